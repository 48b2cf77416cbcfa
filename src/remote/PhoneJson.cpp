/*
 * Reads and writes the JSON of phone frames. Reading starts in parseMessage, which parses the
 * bytes, insists on an object and pulls out its "t" string. The readValue overloads then each
 * check one JSON value against the C++ type wanted and, on a mismatch, fill a PhoneFrameError
 * whose path is spelled out from the Path chain by pathText. Writing goes through Writer, which
 * appends compact JSON text straight to one QByteArray: begin opens the object with "t", key adds
 * each field's comma and name, the writeValue overloads append values, and finish closes the
 * object and hands over the buffer.
 */
#include "remote/PhoneJson.h"

#include "platform/JsonNumbers.h"

#include <cmath>
#include <cstring>

namespace PhoneJson {

// Builds the text from the root down by recursing into the parent first. Keys are joined with dots
// and array positions added in brackets, so a chain of key "items", index 2, key "id" reads
// "items[2].id"; a key at the root gets no leading dot, and a null path gives an empty string.
QString pathText(const Path* p)
{
    if (!p) return QString();
    QString parent = pathText(p->parent);
    if (p->key) return parent.isEmpty() ? QString::fromLatin1(p->key) : parent + u'.' + QLatin1StringView(p->key);
    return parent + u'[' + QString::number(p->index) + u']';
}

// The path is spelled out only here, once a read has already failed, so successful reads never
// build path strings.
PhoneFrameError failure(PhoneFrameError::Kind kind, const Path* p, const QString& description)
{
    return PhoneFrameError{kind, pathText(p), description};
}

const char* jsonTypeName(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "a boolean";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "a string";
    case QJsonValue::Array: return "an array";
    case QJsonValue::Object: return "an object";
    // Undefined, the value looked up for a missing key, is reported as "nothing".
    case QJsonValue::Undefined: break;
    }
    return "nothing";
}

// Always returns false, so a reader can fail in one step with `return mismatch(...)`; with
// expected "Int64" and a string value the text reads "Expected to decode Int64 but found a string
// instead."
static bool mismatch(const QJsonValue& v, const char* expected, const Path* p, PhoneFrameError& e)
{
    e = failure(PhoneFrameError::Kind::typeMismatch, p,
                QStringLiteral("Expected to decode %1 but found %2 instead.")
                    .arg(QLatin1StringView(expected), QLatin1StringView(jsonTypeName(v))));
    return false;
}

// Only null fails here; an undefined (missing) value passes, so callers that require the key check
// for undefined before this.
bool readNotNull(const QJsonValue& v, const Path* p, PhoneFrameError& e)
{
    if (!v.isNull()) return true;
    e = failure(PhoneFrameError::Kind::valueNotFound, p, QStringLiteral("Expected a value but found null instead."));
    return false;
}

// Like every readValue overload in this file, it leaves `out` untouched when it fails.
bool readValue(const QJsonValue& v, QString& out, const Path* p, PhoneFrameError& e)
{
    if (!v.isString()) return mismatch(v, "String", p, e);
    out = v.toString();
    return true;
}

// Gives -1 for anything that is not an ASCII hexadecimal digit, which parseUuid takes as a
// refusal.
static int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Exactly the 36-character 8-4-4-4-12 form, digits in either case; braces
// and the other forms QUuid would take are refused.
static std::optional<QUuid> parseUuid(QStringView s)
{
    // The groups have even lengths (8, 4, 4, 4, 12), so stepping by pairs lands exactly on each
    // dash position. The last pair starts at 34, which keeps s[i + 1] in range, and the 32 digits
    // fill exactly 16 bytes.
    if (s.size() != 36) return std::nullopt;
    char bytes[16];
    int n = 0;
    for (qsizetype i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != u'-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexDigit(s[i].unicode());
        const int lo = hexDigit(s[i + 1].unicode());
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte, high digit first and in text order, which is the byte order
        // fromRfc4122 takes.
        bytes[n++] = char(hi << 4 | lo);
        i += 2;
    }
    return QUuid::fromRfc4122(QByteArrayView(bytes, 16));
}

bool readValue(const QJsonValue& v, QUuid& out, const Path* p, PhoneFrameError& e)
{
    if (!v.isString()) return mismatch(v, "UUID", p, e);
    // A string of the right type but not in the accepted form counts as corrupt data, not a type
    // mismatch.
    const auto id = parseUuid(v.toString());
    if (!id) {
        e = failure(PhoneFrameError::Kind::dataCorrupted, p,
                    QStringLiteral("Attempted to decode UUID from invalid UUID string."));
        return false;
    }
    out = *id;
    return true;
}

bool readValue(const QJsonValue& v, qint64& out, const Path* p, PhoneFrameError& e)
{
    if (!v.isDouble()) return mismatch(v, "Int64", p, e);
    // When JsonNumbers::integer yields no value, the failure is a type mismatch whose message
    // quotes the number as a double.
    const auto n = JsonNumbers::integer(v);
    if (!n) {
        e = failure(PhoneFrameError::Kind::typeMismatch, p,
                    QStringLiteral("Number %1 does not fit in Int64.").arg(v.toDouble()));
        return false;
    }
    out = *n;
    return true;
}

bool readValue(const QJsonValue& v, double& out, const Path* p, PhoneFrameError& e)
{
    if (!v.isDouble()) return mismatch(v, "Double", p, e);
    out = v.toDouble();
    return true;
}

bool readValue(const QJsonValue& v, bool& out, const Path* p, PhoneFrameError& e)
{
    if (!v.isBool()) return mismatch(v, "Bool", p, e);
    out = v.toBool();
    return true;
}

bool readArray(const QJsonValue& v, QJsonArray& out, const Path* p, PhoneFrameError& e)
{
    if (!v.isArray()) return mismatch(v, "an array", p, e);
    out = v.toArray();
    return true;
}

bool readObject(const QJsonValue& v, QJsonObject& out, const Path* p, PhoneFrameError& e)
{
    if (!v.isObject()) return mismatch(v, "an object", p, e);
    out = v.toObject();
    return true;
}

// Used only for the top-level value, so the path is empty.
static PhoneFrameError notAnObject(const QJsonValue& v)
{
    return PhoneFrameError{PhoneFrameError::Kind::typeMismatch, QString(),
                           QStringLiteral("Expected to decode an object but found %1 instead.")
                               .arg(QLatin1StringView(jsonTypeName(v)))};
}

// Returns the object and sets `type` from its "t". It fails if the bytes are not JSON, if the top
// level is not an object, or if "t" is missing, null or not a string.
std::expected<QJsonObject, PhoneFrameError> parseMessage(QByteArrayView utf8, QString& type)
{
    QJsonParseError parseError;
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(utf8.data(), utf8.size()), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // Qt refuses a number or string standing alone; that is valid JSON of
        // the wrong type, not broken data.
        const QByteArray trimmed = utf8.toByteArray().trimmed();
        if (!trimmed.isEmpty() && trimmed[0] != '{' && trimmed[0] != '[') {
            // The lone value is parsed again inside brackets to learn its JSON type: `42` becomes
            // `[42]`, an array of one number, and the error says "found a number". Input that
            // still does not give exactly one element, such as `42 43`, falls through to the
            // corrupt-data error.
            const QJsonArray wrapped = QJsonDocument::fromJson("[" + trimmed + "]").array();
            if (wrapped.size() == 1) return std::unexpected(notAnObject(wrapped.at(0)));
        }
        return std::unexpected(PhoneFrameError{PhoneFrameError::Kind::dataCorrupted, QString(),
                                               QStringLiteral("The given data was not valid JSON: ") +
                                                   parseError.errorString()});
    }
    // Any other valid document is reported as an array.
    if (!doc.isObject()) return std::unexpected(notAnObject(QJsonValue(doc.array())));
    QJsonObject object = doc.object();
    // A root-level Path so that errors about the type name point at "t".
    const Path t{nullptr, "t", -1};
    const QJsonValue tv = object.value(QLatin1StringView("t"));
    PhoneFrameError e;
    // A missing "t" is keyNotFound. A null "t" is valueNotFound through readNotNull, and a
    // non-string "t" is a type mismatch.
    if (tv.isUndefined())
        return std::unexpected(failure(PhoneFrameError::Kind::keyNotFound, &t,
                                       QStringLiteral("No value associated with key \"t\".")));
    if (!readNotNull(tv, &t, e) || !readValue(tv, type, &t, e)) return std::unexpected(e);
    return object;
}

// The path is fixed to "t" because the unknown value is the type name itself; frame name
// "ClientFrame" and type "x" give "Unknown ClientFrame type: x".
PhoneFrameError unknownType(const char* frameName, const QString& type)
{
    return PhoneFrameError{PhoneFrameError::Kind::dataCorrupted, QStringLiteral("t"),
                           QStringLiteral("Unknown %1 type: ").arg(QLatin1StringView(frameName)) + type};
}

// ---- writing ----

void Writer::begin(const char* type)
{
    // The type name is copied as it is, without escaping. Clearing m_first makes the first field's
    // key add the comma after "t".
    m_out.append("{\"t\":\"").append(type).append('"');
    m_first = false;
}

// Moves the buffer out rather than copying it.
QByteArray Writer::finish()
{
    m_out.append('}');
    return std::move(m_out);
}

// Writes a comma before every key except the first in the current object; the key itself is not
// escaped.
void Writer::key(const char* k)
{
    if (!m_first) m_out.append(',');
    m_first = false;
    m_out.append('"').append(k).append("\":");
}

// Units that go out as one byte with no escape: printable ASCII except the quote and the
// backslash.
static inline bool plainAscii(char16_t c)
{
    return c >= 0x20 && c < 0x80 && c != u'"' && c != u'\\';
}

static inline qsizetype escapedLength(char16_t c)
{
    switch (c) {
    case u'"': case u'\\': case u'\b': case u'\f': case u'\n': case u'\r': case u'\t': return 2;
    default: return 6; // \u00XX
    }
}

// Eight UTF-16 units at a time: GCC and Clang vector extensions, which
// compile to SSE2 here and to plain code elsewhere.
using Units8 = unsigned short __attribute__((vector_size(16)));
using Bytes8 = unsigned char __attribute__((vector_size(8)));

// Counts the bytes the string from i onward will take, using the same case order as writeValue, so
// the resize there is exact. For example "é" (U+00E9) counts 2, "€" (U+20AC) 3, a valid surrogate
// pair 4 for both units, and a lone surrogate 6 for its escape.
static inline qsizetype utf8Length(const char16_t* in, qsizetype i, qsizetype n)
{
    qsizetype size = 0;
    for (; i < n; ++i) {
        const char16_t c = in[i];
        if (plainAscii(c)) ++size;
        else if (c < 0x80) size += escapedLength(c);
        else if (c < 0x800) size += 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(in[i + 1])) size += 4, ++i;
        else if (QChar::isSurrogate(c)) size += 6;
        else size += 3;
    }
    return size;
}

void Writer::writeValue(const QString& s)
{
    // Most strings (Base64, ids, paths) are plain ASCII: they are copied
    // narrowed, in blocks, on the guess that they stay plain. At the first
    // character that needs more, the exact size of the rest is counted and
    // the rest written one by one. A lone surrogate is written as its \u
    // escape (as JavaScript does), so every string reads back unchanged.
    const char16_t* in = reinterpret_cast<const char16_t*>(s.constData());
    const qsizetype n = s.size();
    const qsizetype start = m_out.size();
    // Sized for a string that stays plain: one byte per unit plus the two quotes, so "abc" takes 5
    // bytes.
    m_out.resize(start + n + 2);
    char* o = m_out.data() + start;
    *o++ = '"';
    qsizetype i = 0;
    // Each pass loads 8 units and flags any below 0x20, at or above 0x80, a quote or a backslash.
    // The flags are read back as two 64-bit halves, and any set bit stops the block loop with i
    // still at the start of that block.
    for (; i + 8 <= n; i += 8) {
        Units8 v;
        std::memcpy(&v, in + i, sizeof v);
        const auto special = (v < 0x20) | (v >= 0x80) | (v == u'"') | (v == u'\\');
        quint64 halves[2];
        std::memcpy(halves, &special, sizeof halves);
        if (halves[0] | halves[1]) break;
        // Every lane is below 0x80 here, so narrowing to bytes loses nothing.
        const Bytes8 narrow = __builtin_convertvector(v, Bytes8);
        std::memcpy(o + i, &narrow, sizeof narrow);
    }
    // Finishes the tail, and the block that held the flagged unit, one unit at a time up to the
    // first unit needing more than one byte.
    for (; i < n && plainAscii(in[i]); ++i) o[i] = char(in[i]);
    if (i == n) {
        // All plain: the closing quote fills the last reserved byte, since o already points one
        // past the opening quote.
        o[n] = '"';
        return;
    }
    // Regrows to the exact size: the opening quote, the i bytes already written, the counted rest
    // and the closing quote. The pointer is taken again because the resize may move the buffer.
    m_out.resize(start + 1 + i + utf8Length(in, i, n) + 1);
    o = m_out.data() + start + 1 + i;
    static const char hex[] = "0123456789abcdef";
    for (; i < n; ++i) {
        const char16_t c = in[i];
        if (plainAscii(c)) {
            *o++ = char(c);
        } else if (c < 0x80) {
            *o++ = '\\';
            switch (c) {
            case u'"': *o++ = '"'; break;
            case u'\\': *o++ = '\\'; break;
            case u'\b': *o++ = 'b'; break;
            case u'\f': *o++ = 'f'; break;
            case u'\n': *o++ = 'n'; break;
            case u'\r': *o++ = 'r'; break;
            case u'\t': *o++ = 't'; break;
            default:
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 0xf];
            }
        } else if (c < 0x800) {
            *o++ = char(0xc0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(in[i + 1])) {
            // Combines the pair into one code point and steps past the low unit; U+1F600 gives the
            // bytes F0 9F 98 80.
            const char32_t u = QChar::surrogateToUcs4(c, in[++i]);
            *o++ = char(0xf0 | (u >> 18));
            *o++ = char(0x80 | ((u >> 12) & 0x3f));
            *o++ = char(0x80 | ((u >> 6) & 0x3f));
            *o++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isSurrogate(c)) {
            *o++ = '\\';
            *o++ = 'u';
            *o++ = hex[c >> 12];
            *o++ = hex[(c >> 8) & 0xf];
            *o++ = hex[(c >> 4) & 0xf];
            *o++ = hex[c & 0xf];
        } else {
            *o++ = char(0xe0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3f));
            *o++ = char(0x80 | (c & 0x3f));
        }
    }
    *o++ = '"';
}

void Writer::writeValue(const QUuid& id)
{
    // Upper-case hexadecimal in the 8-4-4-4-12 form.
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray b = id.toRfc4122();
    char text[38];
    int j = 0;
    text[j++] = '"';
    for (int i = 0; i < 16; ++i) {
        // A dash before bytes 4, 6, 8 and 10 splits the 16 bytes into groups of 4, 2, 2, 2 and 6,
        // that is 8-4-4-4-12 digits. With the two quotes this fills all 38 characters, in the form
        // parseUuid reads back.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[j++] = '-';
        text[j++] = hex[uchar(b[i]) >> 4];
        text[j++] = hex[uchar(b[i]) & 0xf];
    }
    text[j++] = '"';
    m_out.append(text, j);
}

void Writer::writeValue(qint64 n)
{
    m_out.append(QByteArray::number(n));
}

void Writer::writeValue(double d)
{
    // JSON has no infinity or NaN: such a frame cannot be written.
    if (!std::isfinite(d)) {
        // The frame is marked failed but still finished with null, so the output stays well-formed
        // JSON; encodeFrame reports the failure through its `ok`.
        m_failed = true;
        m_out.append("null");
        return;
    }
    // FloatingPointShortest gives the fewest digits that read back as the same double, so 0.1 is
    // written as "0.1".
    m_out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
}

void Writer::writeValue(bool b)
{
    m_out.append(b ? "true" : "false");
}

void Writer::writeNull()
{
    m_out.append("null");
}

} // namespace PhoneJson
