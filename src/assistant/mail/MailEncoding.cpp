#include "assistant/mail/MailEncoding.h"

#include "platform/StreamingProcess.h"

#include <QByteArray>

#include <algorithm>

namespace {

const QLatin1StringView wordOpen("=?UTF-8?B?");
const QLatin1StringView wordClose("?=");
constexpr qsizetype wordOverhead = 12; // "=?UTF-8?B?" and "?="

bool isPlain(char16_t c) { return (c >= 0x20 && c <= 0x7e) || c == u'\t'; }

bool keepsAsItStands(qsizetype prefix, QStringView value)
{
    if (prefix + value.size() > MailEncoding::maxLineBytes) return false;
    // Text that looks like an encoded word would be decoded by the reader.
    if (value.contains(QLatin1StringView("=?"))) return false;
    return std::all_of(value.begin(), value.end(), [](QChar c) { return isPlain(c.unicode()); });
}

// The UTF-8 bytes of the code point at s[i], moving i past it; an unpaired
// surrogate is written as the replacement character.
void appendCodePoint(QStringView s, qsizetype& i, QByteArray& out)
{
    char32_t cp = s[i].unicode();
    if (QChar::isHighSurrogate(cp) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) {
        cp = QChar::surrogateToUcs4(char16_t(cp), s[i + 1].unicode());
        ++i;
    } else if (QChar::isSurrogate(cp)) {
        cp = 0xfffd;
    }
    ++i;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

// How many bytes of text an encoded word of at most `length` characters holds.
qsizetype bytesPerWord(qsizetype length) { return (length - wordOverhead) / 4 * 3; }

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// The bytes an encoded word stands for; none when it is not one this reader
// takes (UTF-8 in "B" or "Q").
std::optional<QByteArray> wordBytes(QStringView word)
{
    if (!word.startsWith(QLatin1StringView("=?")) || !word.endsWith(QLatin1StringView("?=")) || word.size() < 8)
        return std::nullopt;
    const QStringView inner = word.sliced(2, word.size() - 4);
    const qsizetype q1 = inner.indexOf(u'?');
    if (q1 < 0 || inner.sliced(0, q1).compare(QLatin1StringView("UTF-8"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    if (q1 + 2 >= inner.size() || inner[q1 + 2] != u'?') return std::nullopt;
    const char16_t kind = inner[q1 + 1].toUpper().unicode();
    const QStringView text = inner.sliced(q1 + 3);
    if (kind == u'B') {
        for (const QChar c : text)
            if (c.unicode() > 0x7f) return std::nullopt;
        const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        return *decoded;
    }
    if (kind != u'Q') return std::nullopt;
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'_') {
            out += ' ';
        } else if (c == u'=') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexValue(text[i + 1].unicode());
            const int lo = hexValue(text[i + 2].unicode());
            if (hi < 0 || lo < 0) return std::nullopt;
            out += char(hi * 16 + lo);
            i += 2;
        } else if (c > 0x20 && c < 0x7f && c != u'?') {
            out += char(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

} // namespace

namespace MailEncoding {

QString headerLine(QLatin1StringView name, QStringView value)
{
    QString out = name + QLatin1StringView(": ");
    if (keepsAsItStands(out.size(), value)) return out.append(value);

    // The first word shares its line with the name; the others each have a
    // line of their own after the folding space.
    qsizetype budget = std::clamp<qsizetype>(foldedLineLength - out.size(), wordOverhead + 4, maxEncodedWord);
    QByteArray bytes;
    const auto flush = [&] {
        out += wordOpen;
        out += QLatin1StringView(bytes.toBase64());
        out += wordClose;
        bytes.clear();
    };
    QByteArray next;
    for (qsizetype i = 0; i < value.size();) {
        next.clear();
        appendCodePoint(value, i, next);
        // A character never straddles two words.
        if (!bytes.isEmpty() && bytes.size() + next.size() > bytesPerWord(budget)) {
            flush();
            out += QLatin1StringView("\r\n ");
            budget = maxEncodedWord;
        }
        bytes += next;
    }
    if (!bytes.isEmpty()) flush();
    return out;
}

std::optional<QString> decodeHeaderValue(QStringView folded)
{
    // Unfolding drops the CR LF of each fold; the blank after it stays.
    QString value;
    value.reserve(folded.size());
    for (qsizetype i = 0; i < folded.size(); ++i) {
        if (folded[i] == u'\r' && i + 2 < folded.size() && folded[i + 1] == u'\n' && isBlank(folded[i + 2])) {
            ++i;
            continue;
        }
        value += folded[i];
    }

    // Encoded words only count when the whole value is made of them;
    // anything else is plain text, as readers take it.
    QList<QByteArray> words;
    for (const QStringView token : QStringView(value).tokenize(u' ', Qt::SkipEmptyParts)) {
        for (const QStringView piece : token.tokenize(u'\t', Qt::SkipEmptyParts)) {
            auto bytes = wordBytes(piece);
            if (!bytes) return value;
            words << std::move(*bytes);
        }
    }
    if (words.isEmpty()) return value;
    QString text;
    for (const QByteArray& bytes : words) {
        QString part;
        if (!LineBuffer::decodeStrict(bytes, &part)) return std::nullopt;
        text += part;
    }
    return text;
}

QStringList quotedPrintable(QByteArrayView line)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    QStringList out;
    QString current;
    // Room for the soft break "=" at the end of every line but the last.
    constexpr qsizetype room = foldedLineLength - 1;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        QString token;
        if ((byte >= 33 && byte <= 126 && byte != '=') || ((byte == ' ' || byte == '\t') && !last))
            token = QChar(char16_t(byte));
        else
            token = QString(u'=') + QChar(char16_t(hex[byte >> 4])) + QChar(char16_t(hex[byte & 15]));
        if (current.size() + token.size() > room) {
            // A blank before the soft break is not at the line's end.
            out << current + u'=';
            current.clear();
        }
        current += token;
    }
    out << current;
    return out;
}

} // namespace MailEncoding
