/*
 * Turns IMAP server responses and raw MIME messages into EmailRecord values. parseFetchBodies
 * finds each "{n}" literal in a FETCH response and passes its bytes to parseRawMessage. That
 * function changes CR LF to LF, splits the headers from the body, and takes the text from the
 * first text/plain part, else a stripped text/html part, else the raw body. Header values are
 * unfolded, their encoded words decoded, and line-breaking characters turned into spaces. The
 * functions keep no shared state; only stripHTML keeps compiled patterns, one set per thread.
 */
#include "assistant/mail/EmailParsing.h"

#include <QLatin1StringView>
#include <QLocale>
#include <QStringDecoder>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <string_view>

namespace EmailParsing {

namespace {

// The ceiling for signed 64-bit parsing and the value a too-long literal length saturates at.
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
    // A negative number may reach one past the positive maximum, so "-9223372036854775808" fits
    // while "9223372036854775808" does not.
    const quint64 limit = quint64(maxCount) + (negative ? 1 : 0);
    quint64 n = 0;
    for (QChar c : s) {
        if (!isAsciiDigit(c.unicode())) return std::nullopt;
        const unsigned d = c.unicode() - u'0';
        // Checks before multiplying, since n * 10 + d <= limit holds exactly when n <= (limit - d)
        // / 10. For the positive limit 9223372036854775807 with n = 922337203685477580 and d = 8,
        // the bound is 922337203685477579, so the digit is refused.
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    // Negation is done in unsigned arithmetic, and the conversion wraps. For n = 2^63 this gives
    // the smallest qint64 without signed overflow.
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
    // The word's letters are given in lower case; the upper-case ASCII form also matches, and for
    // 's' so does U+017F.
    if (u == char16_t(lower)) return true;
    if (lower >= 'a' && lower <= 'z' && u == char16_t(lower - 'a' + 'A')) return true;
    return lower == 's' && u == 0x017F;
}

bool caselessWordAt(QStringView text, qsizetype at, std::string_view word)
{
    // Fails rather than reads past the end when fewer characters remain than the word has.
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
        // The earlier search from m_searchedFrom found m_found as the first hit, so any later
        // start up to m_found gives the same answer, and a miss stays a miss for every later
        // start. If 10 found 40, then 25 returns 40 unscanned, while 41 searches again. Each
        // instance must be used with one search function only.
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
    ForwardSearch gtSearch;
    ForwardSearch closeSearch[2];
    QString out;
    qsizetype copied = 0;
    qsizetype at = 0;
    while (at < n) {
        const qsizetype lt = text.indexOf(u'<', at);
        if (lt < 0) break;
        int w = -1;
        for (int k = 0; k < 2; ++k)
            if (caselessWordAt(text, lt + 1, words[k])) w = k;
        if (w < 0) {
            at = lt + 1;
            continue;
        }
        const qsizetype nameEnd = lt + 1 + qsizetype(words[w].size());
        // The first '>' after the name ends the opening tag, as "[^>]*>" would.
        const qsizetype gt = gtSearch.next(nameEnd, [&](qsizetype from) { return text.indexOf(u'>', from); });
        if (gt < 0) break; // no tag after this one can end either
        const std::string_view word = words[w];
        // A closing tag must be exactly "</" + word + ">" in any case, with no spaces. The check
        // end < n keeps text[end] in range.
        const qsizetype close = closeSearch[w].next(gt + 1, [&](qsizetype from) -> qsizetype {
            for (qsizetype p = text.indexOf(u"</", from); p >= 0; p = text.indexOf(u"</", p + 1)) {
                const qsizetype end = p + 2 + qsizetype(word.size());
                if (end < n && caselessWordAt(text, p + 2, word) && text[end] == u'>') return p;
            }
            return -1;
        });
        // An opening tag that is never closed stays in the text; the scan moves past its '<'. The
        // remembered miss lets later tags of the same word answer without another pass.
        if (close < 0) {
            at = lt + 1;
            continue;
        }
        // Memory is reserved only once the first block is replaced.
        if (out.isEmpty()) out.reserve(n);
        out.append(text.sliced(copied, lt - copied));
        out.append(u' ');
        // Skips the closing tag itself, "</" plus the word plus ">": for "</style>" that is 3 + 5
        // = 8 characters.
        at = copied = close + 3 + qsizetype(word.size());
    }
    // copied is still 0 only when nothing was replaced, because every replacement moves it past a
    // closing tag. The input is then returned as it is.
    if (copied == 0) return html;
    out.append(text.sliced(copied));
    return out;
}

// Every CR LF becomes LF, left to right, in one pass.
QByteArray crlfToLf(QByteArrayView in)
{
    // The output is never longer than the input, so it is sized once and cut to the length
    // written.
    QByteArray out(in.size(), Qt::Uninitialized);
    char* d = out.data();
    qsizetype o = 0;
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        // Only the CR of a CR LF pair is dropped; a lone CR is kept.
        if (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n') continue;
        d[o++] = in[i];
    }
    out.truncate(o);
    return out;
}

bool isWrapSpace(QChar c) { return c == u' ' || c == u'\t'; }

// Control characters and line or paragraph separators would break the one
// line a header value is shown on.
bool breaksLine(QChar c)
{
    const char16_t u = c.unicode();
    // Also covers NEL (U+0085) and the Unicode line and paragraph separators.
    return u < 0x20 || u == 0x7F || u == 0x85 || u == 0x2028 || u == 0x2029;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Characters a charset name or an encoded word's text may not hold.
bool endsEncodedWordPiece(QChar c) { return c == u'?' || c.isSpace() || breaksLine(c); }

struct EncodedWord {
    qsizetype end = 0; // just after its "?="
    QByteArray charset;
    QByteArray bytes;
};

// The encoded word "=?charset?B|Q?text?=" that starts at `at`, if one does.
std::optional<EncodedWord> encodedWordAt(QStringView v, qsizetype at)
{
    const qsizetype n = v.size();
    qsizetype i = at + 2;
    const qsizetype charsetStart = i;
    while (i < n && !endsEncodedWordPiece(v[i]) && v[i] != u'=') ++i;
    // After the charset there must be room for "?B?" or "?Q?", so i + 2 must still be inside the
    // text.
    if (i == charsetStart || i + 2 >= n || v[i] != u'?') return std::nullopt;
    const QChar kind = v[i + 1];
    const bool base64 = kind == u'B' || kind == u'b';
    if ((!base64 && kind != u'Q' && kind != u'q') || v[i + 2] != u'?') return std::nullopt;
    EncodedWord word;
    word.charset = v.sliced(charsetStart, i - charsetStart).toLatin1();
    // "utf-8*en": a language after the charset is of no use here.
    if (const qsizetype star = word.charset.indexOf('*'); star >= 0) word.charset.truncate(star);
    i += 3;
    const qsizetype textStart = i;
    while (i < n && !endsEncodedWordPiece(v[i])) ++i;
    // The text must end in "?="; white space inside it means this is not an encoded word.
    if (i + 1 >= n || v[i] != u'?' || v[i + 1] != u'=') return std::nullopt;
    const QByteArray text = v.sliced(textStart, i - textStart).toLatin1();
    // Q-encoded text treats '_' as a space; B text is base64.
    word.bytes = base64 ? QByteArray::fromBase64(text) : decodeQuotedPrintable(text, true);
    word.end = i + 2;
    return word;
}

// The value of the header line at `line` (from the colon on) with the
// continuation lines after it, unfolded: the line breaks go, the white
// space stays.
QString unfoldFrom(const QList<QStringView>& lines, qsizetype line, qsizetype valueStart)
{
    QString out = lines[line].sliced(valueStart).toString();
    // Only lines that begin with a space or a tab continue the header; an empty line ends it.
    // "Subject: a\n b" unfolds to " a b" before trimming.
    for (qsizetype k = line + 1; k < lines.size() && !lines[k].isEmpty() && isWrapSpace(lines[k].front()); ++k)
        out += lines[k];
    return out;
}

bool sameHeaderName(QStringView line, QLatin1StringView name)
{
    // The name must be followed directly by ':', so "Subject :" does not match; case is ignored.
    if (line.size() <= name.size() || line[name.size()] != u':') return false;
    return QStringView(line.first(name.size())).compare(name, Qt::CaseInsensitive) == 0;
}

// The text of a message part or body: decoded by the transfer encoding and
// charset its headers declare.
QString decodedContent(QStringView headers, QByteArrayView content)
{
    const QString type = unfoldedHeader(headers, QLatin1StringView("Content-Type"));
    const QString encoding = unfoldedHeader(headers, QLatin1StringView("Content-Transfer-Encoding"));
    return decodeText(content, encoding.toLatin1(), headerParameter(type, QLatin1StringView("charset")).toLatin1());
}

bool containsCaseless(QByteArrayView haystack, QLatin1StringView needle)
{
    // The bytes are read as Latin-1, one character per byte, so an ASCII needle compares without
    // regard to case.
    return QLatin1StringView(haystack.data(), haystack.size()).contains(needle, Qt::CaseInsensitive);
}

} // namespace

QString imapSinceDate(int daysAgo, const QDateTime& now)
{
    // Steps back whole days of 86400 seconds and then takes the local date. The C locale gives
    // English month abbreviations whatever the user's language is.
    const QDateTime then = now.addSecs(-qint64(daysAgo) * 86400).toLocalTime();
    return QLocale::c().toString(then, QStringLiteral("dd-MMM-yyyy"));
}

QList<qint64> parseSearchUIDs(QStringView response)
{
    QList<qint64> out;
    // Only the first "* SEARCH" line is read; the break below stops the loop.
    for (QStringView line : response.tokenize(u"\r\n")) {
        if (!line.startsWith(u"* SEARCH")) continue;
        // Skips the eight characters of "* SEARCH"; pieces that are not decimal numbers are
        // dropped.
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
        // An IMAP literal "{n}" followed by CR LF announces n bytes of message text.
        const qsizetype brace = response.indexOf('{', at);
        if (brace < 0) break;
        qsizetype p = brace + 1;
        qint64 length = 0;
        const qsizetype digits = p;
        while (p < n && response[p] >= '0' && response[p] <= '9') {
            const int d = response[p] - '0';
            // An overlong length saturates instead of overflowing; it is cut to the bytes present
            // below.
            length = length > (maxCount - d) / 10 ? maxCount : length * 10 + d;
            ++p;
        }
        // A '{' with no digits after it is not a literal; the search resumes just after it.
        if (p == digits) {
            at = brace + 1;
            continue;
        }
        // Accepts the '+' of a non-synchronizing literal, "{n+}".
        if (p < n && response[p] == '+') ++p;
        if (n - p < 3 || response[p] != '}' || response[p + 1] != '\r' || response[p + 2] != '\n') {
            at = brace + 1;
            continue;
        }
        const qsizetype start = p + 3;
        // Takes only the bytes present: "{500}" with 120 bytes left takes 120.
        const qsizetype take = qsizetype(std::min<qint64>(length, n - start));
        // Ids count the parsed messages from "1" in response order; they are not the UIDs.
        ++counter;
        out << parseRawMessage(QString::number(counter), response.sliced(start, take));
        // Resumes after the literal, so a "{3}" inside a message body is never read as a literal.
        at = start + take;
    }
    return out;
}

QString header(QStringView headerBlock, QLatin1StringView name)
{
    for (QStringView line : headerBlock.tokenize(u'\n')) {
        // Reads only the first line of the first matching header, without unfolding; the name must
        // be followed directly by ':'.
        if (line.size() <= name.size() || line[name.size()] != u':') continue;
        bool same = true;
        for (qsizetype k = 0; k < name.size() && same; ++k) {
            const char16_t a = line[k].unicode();
            const char b = name[k].toLatin1();
            const char16_t lowerA = a >= u'A' && a <= u'Z' ? char16_t(a - u'A' + u'a') : a;
            const char lowerB = b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b;
            // Only ASCII letters fold case; other characters must be equal.
            same = lowerA == char16_t(uchar(lowerB));
        }
        if (same) return trimHeaderSpaces(line.sliced(name.size() + 1)).toString();
    }
    return QString();
}

QString unfoldedHeader(QStringView headerBlock, QLatin1StringView name)
{
    const QList<QStringView> lines = headerBlock.split(u'\n');
    for (qsizetype k = 0; k < lines.size(); ++k)
        if (sameHeaderName(lines[k], name)) return trimHeaderSpaces(unfoldFrom(lines, k, name.size() + 1)).toString();
    return QString();
}

QString headerParameter(QStringView value, QLatin1StringView name)
{
    for (QStringView piece : value.tokenize(u';')) {
        piece = trimHeaderSpaces(piece);
        // The name must be followed directly by '='. In "text/plain; Charset=\"UTF-8\"", asking
        // for "charset" gives UTF-8.
        if (piece.size() <= name.size() || piece[name.size()] != u'=' || !piece.startsWith(name, Qt::CaseInsensitive))
            continue;
        QStringView v = trimHeaderSpaces(piece.sliced(name.size() + 1));
        // Removes one pair of surrounding quotes only.
        if (v.size() >= 2 && v.front() == u'"' && v.back() == u'"') v = v.sliced(1, v.size() - 2);
        return v.toString();
    }
    return QString();
}

QByteArray decodeQuotedPrintable(QByteArrayView in, bool underscoreIsSpace)
{
    QByteArray out;
    out.reserve(in.size());
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = in[i];
        if (c == '_' && underscoreIsSpace) {
            out += ' ';
        } else if (c != '=') {
            out += c;
        } else if (i + 1 < n && in[i + 1] == '\n') {
            ++i; // a soft line break
        } else if (i + 2 < n && in[i + 1] == '\r' && in[i + 2] == '\n') {
            i += 2;
        } else if (i + 2 < n && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            // "=3D" gives '='; hex digits are accepted in either case.
            out += char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
        } else {
            // A '=' that starts no valid escape stays, so "=G1" is left as "=G1".
            out += c; // not an escape: kept as it stands
        }
    }
    return out;
}

QString decodeCharset(QByteArrayView bytes, QByteArrayView charset)
{
    const QByteArray name = charset.trimmed().toByteArray();
    if (!name.isEmpty()) {
        // A charset name the decoder does not know falls back to UTF-8, as an empty name does.
        QStringDecoder decoder(name.constData());
        if (decoder.isValid()) return decoder.decode(bytes);
    }
    return QString::fromUtf8(bytes);
}

QString decodeText(QByteArrayView bytes, QByteArrayView transferEncoding, QByteArrayView charset)
{
    const QByteArray encoding = transferEncoding.trimmed().toByteArray().toLower();
    if (encoding == "base64") return decodeCharset(QByteArray::fromBase64(bytes.toByteArray()), charset);
    if (encoding == "quoted-printable") return decodeCharset(decodeQuotedPrintable(bytes), charset);
    // "7bit", "8bit", "binary" or no encoding: the bytes are decoded as they are.
    return decodeCharset(bytes, charset);
}

QString decodeHeaderValue(QStringView v)
{
    QString out;
    out.reserve(v.size());
    QByteArray pending; // the bytes of adjacent encoded words in one charset
    QByteArray pendingCharset;
    // Whether the last thing read was an encoded word. Only then is the white space before the
    // next one dropped.
    bool afterWord = false;
    const auto flush = [&] {
        if (!pending.isEmpty()) out += decodeCharset(pending, pendingCharset);
        pending.clear();
    };
    qsizetype i = 0;
    while (i < v.size()) {
        const qsizetype at = v.indexOf(u"=?", i);
        if (at < 0) break;
        const std::optional<EncodedWord> word = encodedWordAt(v, at);
        // A "=?" that starts no valid encoded word is copied as literal text, and the search goes
        // on after it.
        if (!word) {
            flush();
            out += v.sliced(i, at + 2 - i);
            afterWord = false;
            i = at + 2;
            continue;
        }
        const QStringView gap = v.sliced(i, at - i);
        const bool onlySpace = std::all_of(gap.begin(), gap.end(), [](QChar c) { return c.isSpace(); });
        // White space between two encoded words is not part of the text.
        if (!afterWord || !onlySpace) {
            flush();
            out += gap;
        } else if (word->charset.compare(pendingCharset, Qt::CaseInsensitive) != 0) {
            flush();
        }
        pending += word->bytes;
        pendingCharset = word->charset;
        afterWord = true;
        i = word->end;
    }
    flush();
    out += v.sliced(i);
    // Runs after decoding, so a CR or LF hidden in an encoded word cannot break the one-line value
    // either.
    for (QChar& c : out)
        if (breaksLine(c)) c = u' ';
    return trimHeaderSpaces(out).toString();
}

// The text is converted to UTF-8 and parsed as bytes.
EmailRecord parseRawMessage(const QString& id, const QString& raw) { return parseRawMessage(id, QByteArrayView(raw.toUtf8())); }

EmailRecord parseRawMessage(const QString& id, QByteArrayView rawBytes)
{
    // From here line ends are LF only, so the blank line that ends the headers is "\n\n".
    const QByteArray all = crlfToLf(rawBytes);
    const qsizetype blank = all.indexOf("\n\n");
    // A message with no blank line is all headers, with an empty body.
    const QString headers = QString::fromUtf8(blank < 0 ? QByteArrayView(all) : QByteArrayView(all).first(blank));
    const QByteArrayView body = blank < 0 ? QByteArrayView() : QByteArrayView(all).sliced(blank + 2);
    std::optional<QString> text;

    const QString contentType = unfoldedHeader(headers, QLatin1StringView("Content-Type"));
    const qsizetype boundaryAt = contentType.indexOf(QLatin1StringView("boundary="), 0, Qt::CaseInsensitive);
    if (contentType.contains(QLatin1StringView("multipart/"), Qt::CaseInsensitive) && boundaryAt >= 0) {
        // 9 is the length of "boundary=". The value runs to the next ';', if there is one.
        QStringView boundary = QStringView(contentType).sliced(boundaryAt + 9);
        if (const qsizetype semicolon = boundary.indexOf(u';'); semicolon >= 0) boundary = boundary.first(semicolon);
        const auto trimmable = [](QChar c) { return c == u' ' || c == u'"' || c == u'\t'; };
        while (!boundary.isEmpty() && trimmable(boundary.front())) boundary = boundary.sliced(1);
        while (!boundary.isEmpty() && trimmable(boundary.back())) boundary.chop(1);
        const QByteArray delimiter = "--" + boundary.toUtf8();
        // The pieces between delimiters; the preamble and what follows the
        // closing delimiter count as pieces too.
        const auto firstPartWith = [&](QLatin1StringView kind) -> std::optional<QByteArrayView> {
            qsizetype from = 0;
            for (;;) {
                // A piece is taken when its bytes mention the type anywhere, in headers or text,
                // so the preamble or a nested multipart piece can be the one chosen.
                const qsizetype next = body.indexOf(delimiter, from);
                const QByteArrayView part = body.sliced(from, (next < 0 ? body.size() : next) - from);
                if (containsCaseless(part, kind)) return part;
                if (next < 0) return std::nullopt;
                from = next + delimiter.size();
            }
        };
        // A part's own headers name its encoding and charset.
        const auto partText = [](QByteArrayView part) -> std::optional<QString> {
            // A part with no blank line gives no text, and the next choice is tried.
            const qsizetype b = part.indexOf("\n\n");
            if (b < 0) return std::nullopt;
            return decodedContent(QString::fromUtf8(part.first(b)), part.sliced(b + 2));
        };
        if (const auto plain = firstPartWith(QLatin1StringView("text/plain"))) text = partText(*plain);
        if (!text) {
            if (const auto html = firstPartWith(QLatin1StringView("text/html")))
                if (auto t = partText(*html)) text = stripHTML(*t);
        }
        // When neither part gives text, the raw body is used without any decoding.
        if (!text) text = QString::fromUtf8(body);
    } else if (contentType.contains(QLatin1StringView("text/html"), Qt::CaseInsensitive)) {
        text = stripHTML(decodedContent(headers, body));
    } else {
        text = decodedContent(headers, body);
    }

    EmailRecord record;
    record.id = id;
    record.from = decodeHeaderValue(unfoldedHeader(headers, QLatin1StringView("From")));
    record.subject = decodeHeaderValue(unfoldedHeader(headers, QLatin1StringView("Subject")));
    // The date stays as sent, first line only, with no encoded-word decoding.
    record.date = header(headers, QLatin1StringView("Date"));
    record.body = text->trimmed();
    // Message-ID and References are set only when present and not empty.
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

    // Scripts and styles go first, so their contents are not left behind as text once the tags are
    // removed.
    QString s = removeScriptsAndStyles(html);
    s.replace(lineBreak, QStringLiteral("\n"));
    s.replace(paragraphEnd, QStringLiteral("\n"));
    // Runs after the br and /p replacements, which would otherwise be removed with the other tags
    // and leave no line break.
    s.replace(tag, QString());
    // "&amp;" last, so that an escaped ampersand never starts another entity.
    s.replace(QLatin1StringView("&nbsp;"), QLatin1StringView(" "));
    s.replace(QLatin1StringView("&lt;"), QLatin1StringView("<"));
    s.replace(QLatin1StringView("&gt;"), QLatin1StringView(">"));
    s.replace(QLatin1StringView("&quot;"), QLatin1StringView("\""));
    s.replace(QLatin1StringView("&#39;"), QLatin1StringView("'"));
    s.replace(QLatin1StringView("&amp;"), QLatin1StringView("&"));
    // Runs of spaces and tabs become one space; line breaks are kept.
    s.replace(spaces, QStringLiteral(" "));
    return s;
}

} // namespace EmailParsing
