/*
 * Turns a raw terminal title into a task summary or rejects it, and formats a log line about each
 * decision. terminalTaskSummary rejects paths, strips leading non-alphanumeric graphemes such as
 * symbols or emoji, and trims blanks. It then rejects what is left if that is empty, a path, or
 * the folder name. debugQuoted and terminalTitleLogLine render the raw title with escapes, and
 * appendTerminalTitleLog appends the resulting line to a log file.
 */
#include "agents/TerminalTitles.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QTextBoundaryFinder>

namespace {

bool isAlphanumeric(char32_t c)
{
    // Letters, combining marks and numbers count; punctuation, symbols and separators do not.
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// Spaces and tabs, not line breaks.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimBlanks(const QString& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s.at(b))) ++b;
    while (e > b && isBlank(s.at(e - 1))) --e;
    return s.mid(b, e - b);
}

// The code point at i and its length in UTF-16 units.
char32_t codePointAt(const QString& s, qsizetype i, qsizetype* length)
{
    const QChar c = s.at(i);
    // A lone surrogate, or a high surrogate at the very end, comes back as its own 16-bit value
    // with length 1.
    if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
        *length = 2;
        return QChar::surrogateToUcs4(c, s.at(i + 1));
    }
    *length = 1;
    return c.unicode();
}

} // namespace

bool looksLikeFilesystemPath(const QString& text)
{
    // Any of these prefixes marks a path, even when spaces follow it.
    if (text.startsWith(u'/') || text.startsWith(QLatin1String("~/")) || text.startsWith(QLatin1String("./"))
        || text.startsWith(QLatin1String("../")))
        return true;
    // Otherwise a slash marks a path only in text without spaces: "src/main.cpp" is a path, "build
    // and/or test" is not.
    if (text.contains(u' ')) return false;
    return text.contains(u'/');
}

std::optional<QString> terminalTaskSummary(const QString& title, const QString& folderName)
{
    QString t = title.trimmed();
    // Checked before stripping, because stripping would turn "~/code" into "code" and hide its
    // path prefix.
    if (looksLikeFilesystemPath(t)) return std::nullopt;
    while (!t.isEmpty()) {
        qsizetype length = 0;
        if (isAlphanumeric(codePointAt(t, 0, &length))) break;
        // Drop a whole grapheme, so an emoji with its modifiers goes at once.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, t);
        const qsizetype next = finder.toNextBoundary();
        // When no boundary lies past 0, one unit is removed anyway, so the text shrinks on every
        // pass and the loop ends.
        t.remove(0, next > 0 ? next : 1);
    }
    t = trimBlanks(t);
    // The comparison ignores case, so a title "MyApp" inside folder "myapp" is rejected.
    if (t.isEmpty() || looksLikeFilesystemPath(t) || t.compare(folderName, Qt::CaseInsensitive) == 0)
        return std::nullopt;
    return t;
}

QString debugQuoted(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (qsizetype i = 0; i < text.size();) {
        qsizetype length = 0;
        const char32_t c = codePointAt(text, i, &length);
        i += length;
        switch (c) {
        case U'"': out += QLatin1String("\\\""); break;
        case U'\\': out += QLatin1String("\\\\"); break;
        case U'\n': out += QLatin1String("\\n"); break;
        case U'\r': out += QLatin1String("\\r"); break;
        case U'\t': out += QLatin1String("\\t"); break;
        case U'\0': out += QLatin1String("\\0"); break;
        default:
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                out += QStringLiteral("\\u{%1}").arg(QString::number(uint(c), 16).toUpper());
            else
                out += QString::fromUcs4(&c, 1);
        }
    }
    out += u'"';
    return out;
}

QString terminalTitleLogLine(const QString& raw, const std::optional<QString>& summary)
{
    return QStringLiteral("raw=") + debugQuoted(raw) + u' '
        + (summary ? QStringLiteral("ACCEPT → ") + *summary : QStringLiteral("REJECT"));
}

void appendTerminalTitleLog(const QString& line, const QDateTime& now, const QString& corvantaHome)
{
    const QString folder = corvantaHome.isEmpty() ? Paths::corvantaHome() : corvantaHome;
    // Makes the folder if needed. If that fails, the open below fails too and the write is
    // skipped.
    QDir().mkpath(folder);
    // The time is always converted to UTC, hence the fixed +0000 suffix.
    const QString stamp = now.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
    QFile file(folder + QStringLiteral("/terminal-titles.log"));
    // A newly made file gets owner-only read and write permissions. A file that can't be opened
    // drops the line silently.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return;
    file.write((stamp + u' ' + line + u'\n').toUtf8());
}
