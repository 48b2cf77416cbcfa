/*
 * Parses IMAP SEARCH and FETCH answers and raw messages into numbers and EmailRecord values,
 * keeping nothing between calls but constant compiled patterns. parseFetchBodies finds each
 * literal by its announced length and passes its bytes to parseRawMessage. That function
 * normalizes line ends, reads headers through header, and picks a body part, converting HTML with
 * stripHTML. stripHTML first removes script and style elements through removeScriptsAndStyles,
 * whose ForwardSearch caches stop any stretch of text from being searched twice for the same
 * thing.
 */
#include "assistant/EmailParsing.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <string_view>

namespace EmailParsing {

namespace {

constexpr qint64 maxCount = std::numeric_limits<qint64>::max();

bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<qint64> decimal(QStringView s)
{
    bool negative = false;
    if (!s.isEmpty() && (s.front() == u'+' || s.front() == u'-')) {
        negative = s.front() == u'-';
        s = s.sliced(1);
    }
    if (s.isEmpty()) return std::nullopt;
    // A negative value may reach 2^63, the magnitude of the smallest qint64:
    // "-9223372036854775808" parses, "9223372036854775808" does not.
    const quint64 limit = quint64(maxCount) + (negative ? 1 : 0);
    quint64 n = 0;
    for (QChar c : s) {
        if (!isAsciiDigit(c.unicode())) return std::nullopt;
        const unsigned d = c.unicode() - u'0';
        // n*10+d exceeds the limit exactly when n > (limit-d)/10 in integer division, so the test
        // comes before any overflow of the unsigned value.
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return negative ? qint64(0 - n) : qint64(n);
}

// Spaces and tabs as header values are trimmed of: every space separator.
bool isHeaderSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QStringView trimHeaderSpaces(QStringView v)
{
    while (!v.isEmpty() && isHeaderSpace(v.front())) v = v.sliced(1);
    while (!v.isEmpty() && isHeaderSpace(v.back())) v.chop(1);
    return v;
}

// Letters compared without regard to case as the pattern engine does it:
// ASCII case, plus the long s that folds to 's'.
bool caselessLetter(QChar c, char lower)
{
    const char16_t u = c.unicode();
    if (u == char16_t(lower)) return true;
    if (lower >= 'a' && lower <= 'z' && u == char16_t(lower - 'a' + 'A')) return true;
    return lower == 's' && u == 0x017F;
}

bool caselessWordAt(QStringView text, qsizetype at, std::string_view word)
{
    if (at < 0 || text.size() - at < qsizetype(word.size())) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (!caselessLetter(text[at + qsizetype(k)], word[k])) return false;
    return true;
}

// The first position at or after `from` where `find` succeeds, remembered so
// that searches from later and later starting points cost one pass in all.
class ForwardSearch {
public:
    template <typename Find>
    qsizetype next(qsizetype from, Find find)
    {
        // The cached answer still holds when the new start lies between the old start and the old
        // match, since nothing matched in between; a failed search stays failed for any later
        // start. Example: searched from 10 and found at 25, next(20) gives 25 at once and next(30)
        // searches again.
        if (m_searchedFrom >= 0 && from >= m_searchedFrom && (m_found < 0 || from <= m_found)) return m_found;
        m_searchedFrom = from;
        m_found = find(from);
        return m_found;
    }

private:
    qsizetype m_searchedFrom = -1;
    qsizetype m_found = -1;
};

// The first pattern of the HTML conversion, "(?is)<(script|style)[^>]*>.*?</\1>"
// replaced by one space, done by hand: as an expression it reads to the end
// of the text again for every opening tag that is never closed.
QString removeScriptsAndStyles(const QString& html)
{
    static constexpr std::string_view words[] = {"script", "style"};
    const QStringView text(html);
    const qsizetype n = text.size();
    // One cache for '>' and one per element name for its closing tag, because each is searched
    // from starting points that only grow as the scan moves right.
    ForwardSearch gtSearch;
    ForwardSearch closeSearch[2];
    QString out;
    qsizetype copied = 0;
    qsizetype at = 0;
    while (at < n) {
        const qsizetype lt = text.indexOf(u'<', at);
        if (lt < 0) break;
        int w = -1;
        // The two names differ in their second letter, so at most one matches; as in the pattern,
        // any characters may follow the name before '>'.
        for (int k = 0; k < 2; ++k)
            if (caselessWordAt(text, lt + 1, words[k])) w = k;
        if (w < 0) {
            at = lt + 1;
            continue;
        }
        const qsizetype nameEnd = lt + 1 + qsizetype(words[w].size());
        const qsizetype gt = gtSearch.next(nameEnd, [&](qsizetype from) { return text.indexOf(u'>', from); });
        if (gt < 0) break; // no tag after this one can end either
        const std::string_view word = words[w];
        const qsizetype close = closeSearch[w].next(gt + 1, [&](qsizetype from) -> qsizetype {
            for (qsizetype p = text.indexOf(u"</", from); p >= 0; p = text.indexOf(u"</", p + 1)) {
                const qsizetype end = p + 2 + qsizetype(word.size());
                if (end < n && caselessWordAt(text, p + 2, word) && text[end] == u'>') return p;
            }
            return -1;
        });
        // An element with no closing tag stays in the text, and the scan goes on just after its
        // '<', as the pattern would retry there.
        if (close < 0) {
            at = lt + 1;
            continue;
        }
        if (out.isEmpty()) out.reserve(n);
        out.append(text.sliced(copied, lt - copied));
        out.append(u' ');
        // Skips past "</name>", which is 2 + name + 1 characters. Example: "a<style x>b</STYLE>c"
        // has lt 1 and close 11, so copying resumes at 19 and the result is "a c".
        at = copied = close + 3 + qsizetype(word.size());
    }
    if (copied == 0) return html;
    out.append(text.sliced(copied));
    return out;
}

// Every CR LF becomes LF, left to right, in one pass over the text.
void crlfToLf(QString& s)
{
    const qsizetype n = s.size();
    const qsizetype first = s.indexOf(u"\r\n");
    if (first < 0) return;
    QChar* d = s.data();
    qsizetype out = first;
    for (qsizetype i = first; i < n; ++i) {
        // Only the CR of a CR LF is dropped and a lone CR stays, so "\r\r\n" becomes "\r\n".
        if (d[i] == u'\r' && i + 1 < n && d[i + 1] == u'\n') continue;
        d[out++] = d[i];
    }
    s.truncate(out);
}

} // namespace

QString imapSinceDate(int daysAgo, const QDateTime& now)
{
    const QDateTime then = now.addSecs(-qint64(daysAgo) * 86400).toLocalTime();
    return QLocale::c().toString(then, QStringLiteral("dd-MMM-yyyy"));
}

QList<qint64> parseSearchUIDs(QStringView response)
{
    QList<qint64> out;
    for (QStringView line : response.tokenize(u"\r\n")) {
        if (!line.startsWith(u"* SEARCH")) continue;
        // Eight characters is the length of "* SEARCH". Example: "* SEARCH 4 17 x\r\nA1 OK" gives
        // 4 and 17, and decimal also takes signed pieces such as "+5".
        for (QStringView piece : line.sliced(8).tokenize(u' ', Qt::SkipEmptyParts))
            if (const auto n = decimal(piece)) out << *n;
        break;
    }
    return out;
}

QList<EmailRecord> parseFetchBodies(QByteArrayView response)
{
    QList<EmailRecord> out;
    const qsizetype n = response.size();
    qsizetype at = 0;
    int counter = 0;
    while (at < n) {
        // Any '{' may start a literal; if it is not followed by digits, an optional '+', '}' and
        // CR LF, the scan resumes one byte past the brace.
        const qsizetype brace = response.indexOf('{', at);
        if (brace < 0) break;
        qsizetype p = brace + 1;
        qint64 length = 0;
        const qsizetype digits = p;
        while (p < n && response[p] >= '0' && response[p] <= '9') {
            const int d = response[p] - '0';
            // Saturates instead of overflowing: an oversized count becomes maxCount and is then
            // cut to the bytes left.
            length = length > (maxCount - d) / 10 ? maxCount : length * 10 + d;
            ++p;
        }
        if (p == digits) {
            at = brace + 1;
            continue;
        }
        if (p < n && response[p] == '+') ++p;
        if (n - p < 3 || response[p] != '}' || response[p + 1] != '\r' || response[p + 2] != '\n') {
            at = brace + 1;
            continue;
        }
        const qsizetype start = p + 3;
        const qsizetype take = qsizetype(std::min<qint64>(length, n - start));
        ++counter;
        out << parseRawMessage(QString::number(counter), QString::fromUtf8(response.sliced(start, take)));
        // Resuming after the literal keeps a brace inside a message from being read as another
        // literal. Example: "* 1 FETCH (BODY[] {5}\r\nhello)\r\n" yields one record with id "1"
        // built from "hello".
        at = start + take;
    }
    return out;
}

QString header(QStringView headerBlock, QLatin1StringView name)
{
    for (QStringView line : headerBlock.tokenize(u'\n')) {
        // A line no longer than the name cannot hold the name and a colon, and skipping it keeps
        // the index below in range; "Subject :" with a space does not match.
        if (line.size() <= name.size() || line[name.size()] != u':') continue;
        bool same = true;
        for (qsizetype k = 0; k < name.size() && same; ++k) {
            const char16_t a = line[k].unicode();
            const char b = name[k].toLatin1();
            const char16_t lowerA = a >= u'A' && a <= u'Z' ? char16_t(a - u'A' + u'a') : a;
            const char lowerB = b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b;
            same = lowerA == char16_t(uchar(lowerB));
        }
        if (same) return trimHeaderSpaces(line.sliced(name.size() + 1)).toString();
    }
    return QString();
}

EmailRecord parseRawMessage(const QString& id, QString raw)
{
    // Line ends are normalized first so that the blank line ending the headers is always "\n\n".
    crlfToLf(raw);
    const QStringView all(raw);
    const qsizetype blank = all.indexOf(u"\n\n");
    const QStringView headers = blank < 0 ? all : all.first(blank);
    QStringView body = blank < 0 ? QStringView() : all.sliced(blank + 2);
    QString converted; // a body that is not a slice of raw

    const QString contentType = header(headers, QLatin1StringView("Content-Type"));
    const qsizetype boundaryAt = contentType.indexOf(QLatin1StringView("boundary="), 0, Qt::CaseInsensitive);
    if (contentType.contains(QLatin1StringView("multipart/"), Qt::CaseInsensitive) && boundaryAt >= 0) {
        QStringView boundary = QStringView(contentType).sliced(boundaryAt + 9);
        if (const qsizetype semicolon = boundary.indexOf(u';'); semicolon >= 0) boundary = boundary.first(semicolon);
        while (!boundary.isEmpty() && (boundary.front() == u' ' || boundary.front() == u'"')) boundary = boundary.sliced(1);
        while (!boundary.isEmpty() && (boundary.back() == u' ' || boundary.back() == u'"')) boundary.chop(1);
        const QString delimiter = QStringLiteral("--") + boundary.toString();
        const auto firstPartWith = [&](QLatin1StringView kind) -> std::optional<QStringView> {
            // A part is chosen when the type appears anywhere in it, in its headers or its text;
            // the text before the first delimiter counts as a part too.
            for (QStringView part : body.tokenize(delimiter))
                if (part.contains(kind, Qt::CaseInsensitive)) return part;
            return std::nullopt;
        };
        bool chosen = false;
        if (const auto plain = firstPartWith(QLatin1StringView("text/plain"))) {
            // A text/plain part with no blank line is passed over for the HTML part; when neither
            // gives a body, the whole multipart body is kept.
            if (const qsizetype b = plain->indexOf(u"\n\n"); b >= 0) {
                body = plain->sliced(b + 2);
                chosen = true;
            }
        }
        if (!chosen) {
            if (const auto html = firstPartWith(QLatin1StringView("text/html"))) {
                if (const qsizetype b = html->indexOf(u"\n\n"); b >= 0) {
                    // The converted text lives in `converted` because body only views it and is
                    // read again when the record is built.
                    converted = stripHTML(html->sliced(b + 2).toString());
                    body = converted;
                }
            }
        }
    } else if (contentType.contains(QLatin1StringView("text/html"), Qt::CaseInsensitive)) {
        converted = stripHTML(body.toString());
        body = converted;
    }

    EmailRecord record;
    record.id = id;
    record.from = header(headers, QLatin1StringView("From"));
    record.subject = header(headers, QLatin1StringView("Subject"));
    record.date = header(headers, QLatin1StringView("Date"));
    record.body = body.trimmed().toString();
    if (QString v = header(headers, QLatin1StringView("Message-ID")); !v.isEmpty()) record.messageID = std::move(v);
    if (QString v = header(headers, QLatin1StringView("References")); !v.isEmpty()) record.references = std::move(v);
    return record;
}

QString stripHTML(const QString& html)
{
    // Compiled once per thread: the pure functions run on any thread.
    static thread_local const QRegularExpression lineBreak(QStringLiteral("(?i)<br\\s*/?>"));
    static thread_local const QRegularExpression paragraphEnd(QStringLiteral("(?i)</p>"));
    static thread_local const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    static thread_local const QRegularExpression spaces(QStringLiteral("[ \\t]+"));

    // Scripts and styles go first; the generic tag pattern would otherwise drop their tags but
    // leave their code as text.
    QString s = removeScriptsAndStyles(html);
    // Line breaks are made before the tag pattern runs, which would otherwise remove <br> and </p>
    // with the other tags.
    s.replace(lineBreak, QStringLiteral("\n"));
    s.replace(paragraphEnd, QStringLiteral("\n"));
    s.replace(tag, QString());
    // "&amp;" last, so that an escaped ampersand never starts another entity.
    s.replace(QLatin1StringView("&nbsp;"), QLatin1StringView(" "));
    // Entities are decoded only after tags are gone, so "&lt;b&gt;" ends as visible text and is
    // never taken for a tag.
    s.replace(QLatin1StringView("&lt;"), QLatin1StringView("<"));
    s.replace(QLatin1StringView("&gt;"), QLatin1StringView(">"));
    s.replace(QLatin1StringView("&quot;"), QLatin1StringView("\""));
    s.replace(QLatin1StringView("&#39;"), QLatin1StringView("'"));
    s.replace(QLatin1StringView("&amp;"), QLatin1StringView("&"));
    s.replace(spaces, QStringLiteral(" "));
    return s;
}

} // namespace EmailParsing
