/*
 * Pure helpers for the cards: splitting diff text into numbered rows, the plan's progress count
 * and entry label, and a clock-driven pulse opacity; each result depends only on its arguments.
 */
#include "transcript/CardRules.h"

#include <cmath>

QList<DiffRow> diffLines(const QString& text, const QString& prefix, const QColor& color)
{
    QList<DiffRow> rows;
    rows.reserve(text.count(QLatin1Char('\n')) + 1);
    qsizetype start = 0;
    int id = 0;
    while (true) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        const qsizetype stop = end < 0 ? text.size() : end;
        // For "a\r\nb" the first piece has length 2 and is trimmed to 1, which gives rows "a" (id
        // 0) and "b" (id 1); a trailing line feed adds a last, empty row.
        qsizetype length = stop - start;
        if (length > 0 && text.at(stop - 1) == QLatin1Char('\r'))
            --length;
        rows.append({id++, prefix + text.mid(start, length), color});
        if (end < 0)
            break;
        start = end + 1;
    }
    return rows;
}

QString planCountText(const QList<PlanEntrySnapshot>& entries)
{
    qsizetype done = 0;
    for (const PlanEntrySnapshot& e : entries)
        if (e.status == PlanEntrySnapshot::Status::completed)
            ++done;
    return QStringLiteral("%1 / %2").arg(done).arg(entries.size());
}

QString planEntryText(const PlanEntrySnapshot& entry)
{
    if (entry.status == PlanEntrySnapshot::Status::inProgress && entry.activeForm && !entry.activeForm->isEmpty())
        return *entry.activeForm;
    return entry.content;
}

double secondsSinceReferenceDate(qint64 msecsSinceEpoch)
{
    return double(msecsSinceEpoch) / 1000.0 - 978307200.0;
}

double pulseOpacity(bool active, bool reduceMotion, qint64 msecsSinceEpoch)
{
    if (!active)
        return 1.0;
    if (reduceMotion)
        return 0.7;
    const double t = secondsSinceReferenceDate(msecsSinceEpoch);
    // The sine's range of −1…1 maps to 0…1, so the opacity runs from 0.55 to 1.0, one cycle every
    // 2π/2.6 ≈ 2.4 seconds.
    return 0.55 + 0.45 * (std::sin(2.6 * t) + 1.0) / 2.0;
}
