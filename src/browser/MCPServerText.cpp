/*
 * Converts a server's argument list and environment map to and from the one-entry-per-line texts
 * they are edited in. Both readers split on "\n" and trim tabs and Unicode space separators from
 * the ends of each part. The writers join with "\n", and environmentText also orders the lines.
 */
#include "browser/MCPServerText.h"

#include <algorithm>

namespace MCPServerText {

namespace {

// Tabs and the space separators of Unicode; line breaks are not trimmed.
bool isHorizontalSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// Returns a copy of the view without its leading and trailing horizontal space; a view of nothing
// but spaces gives an empty string.
QString trimHorizontal(QStringView s)
{
    qsizetype begin = 0, end = s.size();
    while (begin < end && isHorizontalSpace(s[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(s[end - 1]))
        --end;
    return s.mid(begin, end - begin).toString();
}

} // namespace

QStringList parseArguments(const QString& text)
{
    QStringList out;
    for (QStringView line : QStringView(text).split(u'\n')) {
        const QString t = trimHorizontal(line);
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

QString argumentsText(const QStringList& args) { return args.join(u'\n'); }

QMap<QString, QString> parseEnvironment(const QString& text)
{
    QMap<QString, QString> env;
    for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        qsizetype start = 0;
        // Skipping the leading "=" makes "==A=1" read as key A with value 1, not as an empty key.
        while (start < line.size() && line[start] == u'=')
            ++start;
        const qsizetype eq = line.indexOf(u'=', start);
        if (eq < 0)
            continue;
        const QString key = trimHorizontal(line.mid(start, eq - start));
        if (key.isEmpty())
            continue;
        // insert replaces an earlier value: with "A=1" then "A=2", the map holds A=2.
        env.insert(key, trimHorizontal(line.mid(eq + 1)));
    }
    return env;
}

QString environmentText(const QMap<QString, QString>& env)
{
    // Sorted by the normalised form; shown as stored.
    QList<std::pair<QList<uint>, QString>> lines;
    for (auto it = env.cbegin(); it != env.cend(); ++it) {
        const QString line = it.key() + u'=' + it.value();
        // The sort key is the NFC form as UCS-4 code points, so the order follows code points
        // rather than UTF-16 units; stable_sort keeps map order for lines whose normalised forms
        // are equal.
        lines.append({line.normalized(QString::NormalizationForm_C).toUcs4(), line});
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList out;
    for (const auto& l : std::as_const(lines))
        out << l.second;
    return out.join(u'\n');
}

} // namespace MCPServerText
