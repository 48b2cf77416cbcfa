/*
 * Recognises the common streamed text-chunk notification by walking the raw bytes once, without
 * building a JSON document. A small forward-only Scanner offers token-level reads: punctuation,
 * plain words, full strings and objects. readTextChunkLine nests one member callback per object
 * level. Each callback accepts only the keys it expects, each at most once, and reads that key's
 * value in place. Any rejection at any depth unwinds to std::nullopt, so the caller can fall back
 * to full parsing.
 */
#include "platform/acp/AcpTextChunkLine.h"

namespace {

// Cursor over the line's bytes. Every read method returns false instead of throwing, and a failed
// read abandons the whole line, so where the cursor stops after a failure does not matter.
class Scanner {
public:
    explicit Scanner(QByteArrayView line)
        : m_p(line.data())
        , m_end(line.data() + line.size())
    {
    }

    // Skips whitespace first, so callers can expect tokens without handling spacing themselves; c
    // is consumed only when it matches.
    bool eat(char c)
    {
        skipSpace();
        if (m_p == m_end || *m_p != c) return false;
        ++m_p;
        return true;
    }

    bool atEnd()
    {
        skipSpace();
        return m_p == m_end;
    }

    // A string of printable ASCII without escapes, as keys and the shape's
    // words are written; anything else is left to the parser.
    bool plainString(QByteArrayView& out)
    {
        if (!eat('"')) return false;
        const char* start = m_p;
        while (m_p != m_end && *m_p != '"') {
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
            ++m_p;
        }
        if (m_p == m_end) return false;
        out = QByteArrayView(start, m_p - start);
        ++m_p;
        return true;
    }

    // A key is a plain string followed by a colon; eat skips any whitespace before the colon.
    bool key(QByteArrayView& out) { return plainString(out) && eat(':'); }

    // Any string value, decoded into out when it is given.
    bool string(QString* out)
    {
        if (!eat('"')) return false;
        const char* start = m_p;
        bool escaped = false;
        bool ascii = true;
        while (m_p != m_end && *m_p != '"') {
            const auto c = static_cast<unsigned char>(*m_p);
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                if (++m_p == m_end) return false; // the escaped byte is checked when decoding
            } else if (c >= 0x80) {
                ascii = false;
                if (!skipUtf8Sequence()) return false;
                continue;
            }
            ++m_p;
        }
        if (m_p == m_end) return false;
        const QByteArrayView raw(start, m_p - start);
        ++m_p;
        if (!escaped) {
            // Without escapes, pure ASCII takes the cheaper Latin-1 conversion, because ASCII
            // bytes are the same code points in both encodings.
            if (out) *out = ascii ? QString::fromLatin1(raw) : QString::fromUtf8(raw);
            return true;
        }
        QString decoded;
        if (!unescape(raw, decoded)) return false;
        if (out) *out = std::move(decoded);
        return true;
    }

    template <class Member>
    bool object(Member&& member)
    {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        do {
            QByteArrayView k;
            if (!key(k) || !member(k)) return false;
        } while (eat(','));
        return eat('}');
    }

private:
    void skipSpace()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
    }

    static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

    // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past
    // U+10FFFF.
    bool skipUtf8Sequence()
    {
        // The lead byte fixes the length and narrows the range of the second byte. E0 needs
        // A0..BF, which rules out overlong forms. ED needs 80..9F, which rules out D800..DFFF. F0
        // needs 90..BF. F4 needs 80..8F, which rules out anything past U+10FFFF. C0, C1 and F5
        // upward fail outright. For example, ED A0 80 would be U+D800 and fails at its second
        // byte.
        const auto at = [&](qsizetype i) { return static_cast<unsigned char>(m_p[i]); };
        const qsizetype left = m_end - m_p;
        const unsigned char c = at(0);
        qsizetype n = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) n = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else
            return false;
        // left is checked before any byte after the lead is read, so a sequence cut short by the
        // end of the line fails instead of reading past it.
        if (left < n || at(1) < lo || at(1) > hi) return false;
        for (qsizetype i = 2; i < n; ++i)
            if (!continuation(at(i))) return false;
        m_p += n;
        return true;
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits starting at s[at] into one UTF-16 unit; "00e9" gives 0xE9. Too
    // few bytes left, or a non-hex byte, fails.
    static bool hex4(QByteArrayView s, qsizetype at, char16_t& out)
    {
        if (at + 4 > s.size()) return false;
        int v = 0;
        for (qsizetype i = at; i < at + 4; ++i) {
            const int d = hexDigit(s[i]);
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out = static_cast<char16_t>(v);
        return true;
    }

    // The raw text between the quotes, already checked for its UTF-8.
    static bool unescape(QByteArrayView raw, QString& out)
    {
        // Appends each run of unescaped bytes as UTF-8 in one go, then translates the one escape
        // that follows it. The string pass already guaranteed that a byte follows every backslash.
        out.reserve(raw.size());
        qsizetype i = 0;
        while (i < raw.size()) {
            qsizetype run = i;
            while (run < raw.size() && raw[run] != '\\') ++run;
            if (run > i) out.append(QString::fromUtf8(raw.sliced(i, run - i)));
            if (run == raw.size()) break;
            i = run + 1; // the escaped byte
            char16_t unit = 0;
            switch (raw[i]) {
            case '"': unit = u'"'; break;
            case '\\': unit = u'\\'; break;
            case '/': unit = u'/'; break;
            case 'b': unit = u'\b'; break;
            case 'f': unit = u'\f'; break;
            case 'n': unit = u'\n'; break;
            case 'r': unit = u'\r'; break;
            case 't': unit = u'\t'; break;
            case 'u': {
                if (!hex4(raw, i + 1, unit)) return false;
                // Leaves i on the last hex digit, so the ++i at the end of the loop steps past the
                // whole escape.
                i += 4;
                // A low surrogate with no high one before it is a lone half, which goes to the
                // parser.
                if (QChar::isLowSurrogate(unit)) return false;
                if (QChar::isHighSurrogate(unit)) {
                    // Only a whole pair; a lone half is the parser's to judge.
                    char16_t low = 0;
                    if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u' || !hex4(raw, i + 3, low)
                        || !QChar::isLowSurrogate(low))
                        return false;
                    out.append(QChar(unit));
                    unit = low;
                    i += 6;
                }
                break;
            }
            default:
                return false;
            }
            out.append(QChar(unit));
            ++i;
        }
        return true;
    }

    const char* m_p;
    const char* m_end;
};

} // namespace

std::optional<AcpTextChunk> readTextChunkLine(QByteArrayView line)
{
    // The shape is short and fixed; a key seen twice or one it lacks sends
    // the line to the parser, which knows what JSON makes of those.
    Scanner s(line);
    AcpTextChunk chunk;
    bool haveJsonrpc = false, haveMethod = false, haveParams = false;
    bool haveSession = false, haveUpdate = false;
    bool haveKind = false, haveContent = false, haveMessageId = false;
    bool haveType = false, haveText = false;
    // once(flag) is true only the first time it sees a given flag, so a repeated key falls through
    // to return false.
    const auto once = [](bool& seen) { return !std::exchange(seen, true); };

    const auto content = [&](QByteArrayView k) {
        QByteArrayView word;
        // content must be a text block: type has to be the plain word text, and text can be any
        // string, decoded straight into chunk.text.
        if (k == "type" && once(haveType)) return s.plainString(word) && word == "text";
        if (k == "text" && once(haveText)) return s.string(&chunk.text);
        return false;
    };
    const auto update = [&](QByteArrayView k) {
        QByteArrayView word;
        if (k == "sessionUpdate" && once(haveKind)) {
            if (!s.plainString(word)) return false;
            if (word == "agent_message_chunk") chunk.thought = false;
            else if (word == "agent_thought_chunk") chunk.thought = true;
            else return false;
            return true;
        }
        // content only counts when both its type and its text were read inside it.
        if (k == "content" && once(haveContent)) return s.object(content) && haveType && haveText;
        // Agents mark which message a chunk belongs to; the transcript
        // groups by its own current message, so the id is only checked.
        if (k == "messageId" && once(haveMessageId)) return s.string(nullptr);
        return false;
    };
    const auto params = [&](QByteArrayView k) {
        if (k == "sessionId" && once(haveSession)) return s.string(nullptr);
        if (k == "update" && once(haveUpdate)) return s.object(update) && haveKind && haveContent;
        return false;
    };
    const auto message = [&](QByteArrayView k) {
        QByteArrayView word;
        // The jsonrpc value only has to be a plain string; its version is not compared.
        if (k == "jsonrpc" && once(haveJsonrpc)) return s.plainString(word);
        if (k == "method" && once(haveMethod)) return s.plainString(word) && word == "session/update";
        if (k == "params" && once(haveParams)) return s.object(params) && haveSession && haveUpdate;
        return false;
    };
    // The top level needs method and params but not jsonrpc. atEnd rejects anything other than
    // whitespace after the closing brace, such as a second message on the same line.
    if (!s.object(message) || !haveMethod || !haveParams || !s.atEnd()) return std::nullopt;
    return chunk;
}
