/*
 * Display rules for the chat header's pills, kept apart from any widget. Picker labels come from
 * one lookup that falls back to the raw id. All context-usage figures derive from usagePercent:
 * percentText caps it at 100 for display, and percentTone maps it to one of three tones that
 * toneColor turns into colours.
 */
#include "transcript/PillRules.h"

#include "model/UsageFormat.h"

#include <algorithm>
#include <cmath>

namespace PillRules {

namespace {
template <typename Entry, typename IdOf>
QString nameFor(const QList<Entry>& entries, const std::optional<QString>& currentId, IdOf idOf)
{
    if (!currentId)
        return QString(QChar(0x2014));
    // The first entry with a matching id wins. An id absent from the list is shown as it stands,
    // so a picker still has a label for an unknown id.
    for (const Entry& e : entries)
        if (idOf(e) == *currentId)
            return e.name;
    return *currentId;
}
} // namespace

QString currentName(const QList<SessionModeInfo>& modes, const std::optional<QString>& currentId)
{
    return nameFor(modes, currentId, [](const SessionModeInfo& m) { return m.id; });
}

QString currentName(const QList<ModelInfoEntry>& models, const std::optional<QString>& currentId)
{
    return nameFor(models, currentId, [](const ModelInfoEntry& m) { return m.modelId; });
}

qint64 usagePercent(qint64 used, qint64 size)
{
    // Guards the division: a size of 0 or below reads as 0 rather than dividing by zero or
    // flipping the sign.
    if (size < 1)
        return 0;
    // Quotient first, then × 100, as the figures are defined; converting a
    // double outside the integer's range would be undefined, so clamp.
    const double p = static_cast<double>(used) / static_cast<double>(size) * 100.0;
    constexpr double limit = 1e15;
    // Example: 45300 of 200000 gives 22.65, truncated to 22. An overfull report of 300000 of
    // 200000 gives 150, left uncapped here.
    return static_cast<qint64>(std::clamp(std::trunc(p), -limit, limit));
}

QString percentText(qint64 used, qint64 size)
{
    // Only the shown text is capped, so 300000 of 200000 reads 100%.
    return QString::number(std::min<qint64>(usagePercent(used, size), 100)) + u'%';
}

Tone percentTone(qint64 used, qint64 size)
{
    if (size < 1)
        return Tone::secondary;
    const qint64 p = usagePercent(used, size);
    // The thresholds compare against the uncapped percentage: 80 and above alarms, and 50 to 79
    // warns. For example, 100000 of 200000 is exactly 50 and gives a warning.
    if (p >= 80)
        return Tone::alarm;
    if (p >= 50)
        return Tone::warning;
    return Tone::secondary;
}

QColor toneColor(Tone tone, const QColor& secondary)
{
    switch (tone) {
    case Tone::alarm:
        return QColor::fromRgbF(0.9f, 0.35f, 0.32f);
    case Tone::warning:
        return QColor::fromRgbF(0.9f, 0.65f, 0.2f);
    case Tone::secondary:
        break;
    }
    // The secondary tone falls through to the caller's colour, as would any value outside the
    // enum.
    return secondary;
}

QString tokenText(qint64 used, qint64 size)
{
    return UsageFormat::tokens(used) + QStringLiteral(" / ") + UsageFormat::tokens(size);
}

QString usageTooltip(qint64 used, qint64 size)
{
    return QStringLiteral("Context window: %1 / %2 tokens").arg(used).arg(size);
}

} // namespace PillRules
