#include "composer/InlineMarkdown.h"

#include <QVarLengthArray>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// One pass over the line that writes what becomes of each character into a
// byte per character, then one pass that cuts the runs. Every look-ahead
// (code span closers, link tails, autolinks) is bounded or answered from a
// cache, so that agent text of any shape costs time and memory in
// proportion to its length.

namespace {

bool isAsciiPunct(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

// How a delimiter run's neighbour counts: white space, punctuation, or other.
enum CharClass : uint8_t { Other, Space, Punct };

// In ASCII the punctuation and symbol categories hold exactly the ASCII
// punctuation characters.
constexpr std::array<uint8_t, 128> asciiClasses = [] {
    std::array<uint8_t, 128> t{};
    for (char16_t u = 0; u < 128; ++u) {
        if (u == u' ' || u == u'\t' || u == u'\n' || u == u'\f' || u == u'\r') t[u] = Space;
        else if ((u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E))
            t[u] = Punct;
    }
    return t;
}();

CharClass otherClass(QChar c)
{
    switch (c.category()) {
    case QChar::Separator_Space:
        return Space;
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return Punct;
    default:
        return Other;
    }
}

inline CharClass charClass(QChar c)
{
    return c.unicode() < 128 ? CharClass(asciiClasses[c.unicode()]) : otherClass(c);
}

inline bool isMdSpace(QChar c) { return charClass(c) == Space; }

// The characters that can start markup: \ ` * _ ~ [ ] <, one bit each.
bool isSpecial(QChar c)
{
    constexpr uint64_t low = (uint64_t(1) << '*') | (uint64_t(1) << '<');
    constexpr uint64_t high = (uint64_t(1) << ('\\' - 64)) | (uint64_t(1) << ('`' - 64)) | (uint64_t(1) << ('_' - 64)) |
                              (uint64_t(1) << ('~' - 64)) | (uint64_t(1) << ('[' - 64)) | (uint64_t(1) << (']' - 64));
    const char16_t u = c.unicode();
    if (u >= 128) return false;
    return ((u < 64 ? low : high) >> (u & 63)) & 1;
}

// One bit for each of the 16 characters at `p` that can start markup.
inline uint32_t specialBits(const QChar* p)
{
#if defined(__SSE2__)
    // Narrowed to bytes first: whatever is not Latin-1 becomes 0 or 0xFF,
    // neither of which can start markup.
    const __m128i bytes = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
    // [ \ ] ^ _ ` lie together; all but ^ can start markup.
    const __m128i fromBracket = _mm_sub_epi8(bytes, _mm_set1_epi8('['));
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(fromBracket, _mm_set1_epi8('`' - '[')), fromBracket);
    hit = _mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('^')), hit);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('*')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('~')));
    return uint32_t(_mm_movemask_epi8(hit));
#else
    uint32_t bits = 0;
    for (int k = 0; k < 16; ++k) bits |= uint32_t(isSpecial(p[k])) << k;
    return bits;
#endif
}

// Set bits in `x` (no popcount instruction is assumed).
inline int32_t bitCount(uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return int32_t((x * 0x0101010101010101u) >> 56);
}

// One bit per character of a line, 64 to a word: what the parser notes of
// a character, read back a word at a time. The words are the line's
// `LineWords`.
class LineBits {
public:
    explicit LineBits(uint64_t* words) : words(words) {}

    void set(int32_t k) { words[k >> 6] |= uint64_t(1) << (k & 63); }

    void setRange(int32_t from, int32_t to)
    {
        if (from >= to) return;
        const qsizetype first = from >> 6, last = (to - 1) >> 6;
        const uint64_t head = ~uint64_t(0) << (from & 63), tail = ~uint64_t(0) >> (63 - ((to - 1) & 63));
        if (first == last) {
            words[first] |= head & tail;
            return;
        }
        words[first] |= head;
        for (qsizetype w = first + 1; w < last; ++w) words[w] = ~uint64_t(0);
        words[last] |= tail;
    }

    // The first set bit from `i` below `to`, or `to`.
    int32_t next(int32_t i, int32_t to) const { return scan(i, to, 0); }
    // The first clear bit from `i` below `to`, or `to`.
    int32_t nextClear(int32_t i, int32_t to) const { return scan(i, to, ~uint64_t(0)); }

    // One past the last clear bit below `to` and from `from`, or `from`.
    int32_t lastClearEnd(int32_t from, int32_t to) const
    {
        if (from >= to) return from;
        qsizetype w = (to - 1) >> 6;
        uint64_t bits = ~words[w] & (~uint64_t(0) >> (63 - ((to - 1) & 63)));
        const qsizetype first = from >> 6;
        while (!bits) {
            if (w == first) return from;
            bits = ~words[--w];
        }
        return std::max(from, int32_t(w * 64 + 64 - std::countl_zero(bits)));
    }

    // Set bits in [from, to).
    int32_t count(int32_t from, int32_t to) const
    {
        if (from >= to) return 0;
        const qsizetype first = from >> 6, last = (to - 1) >> 6;
        const uint64_t head = ~uint64_t(0) << (from & 63), tail = ~uint64_t(0) >> (63 - ((to - 1) & 63));
        if (first == last) return bitCount(words[first] & head & tail);
        int32_t c = bitCount(words[first] & head) + bitCount(words[last] & tail);
        for (qsizetype w = first + 1; w < last; ++w) c += bitCount(words[w]);
        return c;
    }

    uint64_t* data() { return words; }

private:
    int32_t scan(int32_t i, int32_t to, uint64_t flip) const
    {
        if (i >= to) return to;
        qsizetype w = i >> 6;
        uint64_t bits = (words[w] ^ flip) & (~uint64_t(0) << (i & 63));
        const qsizetype end = ((to - 1) >> 6) + 1;
        while (!bits) {
            if (++w == end) return to;
            bits = words[w] ^ flip;
        }
        return std::min(to, int32_t(w * 64 + std::countr_zero(bits)));
    }

    uint64_t* const words;
};

// The words of every bit set a line needs, cleared at once: on the stack
// for lines of up to 2048 characters.
class LineWords {
public:
    static constexpr int Planes = 5;  // markup characters, hidden ones, three for the style changes

    explicit LineWords(int32_t n) : perPlane((n + 63) / 64), words(perPlane * Planes)
    {
        std::fill(words.begin(), words.end(), uint64_t(0));
    }

    uint64_t* plane(int k) { return words.data() + k * perPlane; }

private:
    const qsizetype perPlane;
    QVarLengthArray<uint64_t, Planes * 32> words;
};

// The characters of `s` that can start markup, found 16 at a time.
void findSpecials(const QChar* s, int32_t n, LineBits& out)
{
    uint64_t* words = out.data();
    int32_t k = 0;
    for (; k + 16 <= n; k += 16) words[k >> 6] |= uint64_t(specialBits(s + k)) << (k & 63);
    if (k < n) {
        uint64_t bits = 0;
        if (n >= 16) {
            // The last 16 characters, of which those before `k` were seen.
            bits = specialBits(s + n - 16) >> (16 - (n - k));
        } else {
            for (int32_t j = k; j < n; ++j) bits |= uint64_t(isSpecial(s[j])) << (j - k);
        }
        words[k >> 6] |= bits << (k & 63);
    }
}

// The line as one plain run, sharing its text.
QList<InlineRun> wholeLine(const QString& line)
{
    QList<InlineRun> out(1);
    out.first().text = line;
    return out;
}

// The first UTF-16 surrogate, or `n`: most lines have none.
int32_t firstSurrogate(const QChar* s, int32_t n)
{
    using Lanes = uint16_t __attribute__((vector_size(16)));
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Lanes v;
        std::memcpy(&v, s + i, sizeof v);
        const auto hit = (v & 0xF800) == 0xD800;
        uint64_t half[2];
        std::memcpy(half, &hit, sizeof half);
        if (half[0] | half[1]) break;
    }
    while (i < n && !s[i].isSurrogate()) ++i;
    return i;
}

bool isAsciiAlpha(char16_t u) { return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z'); }
bool isAsciiAlnum(char16_t u) { return isAsciiAlpha(u) || (u >= u'0' && u <= u'9'); }

// Ends a link destination written without angle brackets.
bool isDestinationStop(QChar c) { return isMdSpace(c) || c.unicode() < 0x20; }

// Where the style of the shown characters changes.
enum Change : uint8_t {
    NoChange,
    // On the first character a delimiter match uses: where emphasis or
    // strong emphasis begins or ends.
    EmOpen,
    EmClose,
    StrongOpen,
    StrongClose,
    CodeStart,  // first character of a code span
    CodeEnd,    // the character after its last one (always markup)
};

// The changes of style along a line, three bits per character kept as
// three words for each 64 characters: a line has few, and they are found a
// word at a time. A character holds one change at most.
class StyleChanges {
public:
    // Three planes of `LineWords` from `words` on, as three words for each
    // 64 characters.
    explicit StyleChanges(uint64_t* words) : words(words) {}

    void mark(int32_t k, Change change)
    {
        uint64_t* w = words + (k >> 6) * 3;
        const int bit = k & 63;
        w[0] |= uint64_t(change & 1) << bit;
        w[1] |= uint64_t(change >> 1 & 1) << bit;
        w[2] |= uint64_t(change >> 2 & 1) << bit;
    }

    Change at(int32_t k) const
    {
        const uint64_t* w = words + (k >> 6) * 3;
        const int bit = k & 63;
        return Change((w[0] >> bit & 1) | (w[1] >> bit & 1) << 1 | (w[2] >> bit & 1) << 2);
    }

    // The first change from `i` below `to`, or `to`.
    int32_t next(int32_t i, int32_t to) const
    {
        if (i >= to) return to;
        qsizetype w = i >> 6;
        const qsizetype end = ((to - 1) >> 6) + 1;
        uint64_t bits = any(w) & (~uint64_t(0) << (i & 63));
        while (!bits) {
            if (++w == end) return to;
            bits = any(w);
        }
        return std::min(to, int32_t(w * 64 + std::countr_zero(bits)));
    }

private:
    uint64_t any(qsizetype w) const { return words[w * 3] | words[w * 3 + 1] | words[w * 3 + 2]; }

    uint64_t* const words;
};

enum DelimChar : uint8_t { Star, Underscore, Tilde };

struct Delim {
    int32_t start;  // the run's characters no match has used: [start, end)
    int32_t end;
    int32_t prev;   // the delimiter before it, possibly removed since
    uint8_t ch;     // a DelimChar
    bool canOpen;
    bool canClose;
    bool removed;
    uint8_t mod3;  // the run's first length, modulo 3
    int32_t count() const { return end - start; }
};

// A stack kept in blocks, the first inside the parser: nothing is allocated
// for the few entries of an ordinary line, and growing never copies what it
// holds nor holds it twice for a moment.
template <class T>
class BlockStack {
public:
    int32_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& operator[](int32_t i) { return at(i); }
    const T& operator[](int32_t i) const { return const_cast<BlockStack*>(this)->at(i); }
    T& back() { return at(count - 1); }
    const T& back() const { return (*this)[count - 1]; }
    void push_back(const T& value)
    {
        if (count >= First && (size_t(count - First) >> Shift) == blocks.size())
            blocks.push_back(std::make_unique_for_overwrite<T[]>(Block));
        at(count++) = value;
    }
    void pop_back() { --count; }
    void truncate(int32_t size) { count = std::min(count, size); }
    void release()
    {
        blocks.clear();
        blocks.shrink_to_fit();
        count = 0;
    }

private:
    static constexpr int32_t First = 32;
    static constexpr size_t Shift = 9;
    static constexpr size_t Block = size_t(1) << Shift;
    static constexpr size_t Mask = Block - 1;

    T& at(int32_t i)
    {
        if (i < First) return first[size_t(i)];
        const size_t j = size_t(i - First);
        return blocks[j >> Shift][j & Mask];
    }

    std::array<T, First> first;
    std::vector<std::unique_ptr<T[]>> blocks;
    int32_t count = 0;
};

// Lowest opener index still worth looking at, per kind of closer.
using OpenersBottom = std::array<int32_t, 18>;

// The parentheses of one stretch of a line that holds no white space, as a
// link destination reads them (a backslash before ASCII punctuation hides
// the next character).
struct ParenStretch {
    int32_t from = 0;
    int32_t to = -1;           // the first white space or control character, or the end
    int32_t firstStray = -1;   // the first ")" that closes no "(" of the stretch
    int32_t lastOpen = -1;     // the "(" left open last, or -2 when it follows no "]"
    static constexpr qsizetype Inside = 8;
    QVarLengthArray<std::pair<int32_t, int32_t>, Inside> closed;  // "(" after a "]" and its ")", by position
};

class Parser {
public:
    Parser(const QString& line, LineWords& words)
        : line(line), s(line.constData()), n(int32_t(line.size())), special(words.plane(0)), hidden(words.plane(1)),
          changes(words.plane(2))
    {
        ob.fill(0);
    }

    // `i` is the first character that may start markup. Each step reads
    // what starts there and goes on at the next such character after it.
    QList<InlineRun> run(int32_t i)
    {
        for (; i < n; i = special.next(i, n)) {
            switch (s[i].unicode()) {
            case u'\\':
                if (i + 1 < n && isAsciiPunct(s[i + 1])) {
                    hidden.set(i);
                    i += 2;
                } else {
                    ++i;
                }
                break;
            case u'`':
                i = codeSpan(i);
                break;
            case u'*':
            case u'_':
            case u'~':
                i = delimiterRun(i);
                break;
            case u'[':
                brackets.push_back(i);
                ++i;
                break;
            case u']':
                i = closeBracket(i);
                break;
            default:  // "<"
                i = autolink(i);
                break;
            }
        }
        processEmphasis(0, ob, cursor);
        // What is left is in the bits; free the rest before the runs are made.
        delims.release();
        brackets.release();
        if (stretch.closed.capacity() > ParenStretch::Inside) stretch = ParenStretch();
        backtickRuns.reset();
        return runs();
    }

private:
    void markChange(int32_t k, Change change)
    {
        changes.mark(k, change);
        ++changeCount;
    }

    // ---- code spans ----

    int32_t codeSpan(int32_t i)
    {
        int32_t run = 0;
        while (i + run < n && s[i + run] == u'`') ++run;
        const int32_t close = closingBackticks(i + run, run);
        if (close < 0) return i + run;  // the backquotes stay as typed
        int32_t from = i + run, to = close;
        bool allSpace = true;
        for (int32_t k = from; k < to && allSpace; ++k) allSpace = s[k] == u' ';
        hidden.setRange(i, from);
        hidden.setRange(to, to + run);
        if (to - from >= 2 && s[from] == u' ' && s[to - 1] == u' ' && !allSpace) {
            hidden.set(from);
            hidden.set(to - 1);
            ++from;
            --to;
        }
        // Only the ends are marked: the second pass skips the inside as
        // it skips plain text.
        markChange(from, CodeStart);
        markChange(to, CodeEnd);
        return close + run;
    }

    // The first run of exactly `length` backquotes starting at or after
    // `from`, or -1. A span found this way is skipped by the caller, so
    // reading up to it costs nothing extra; once a search reaches the end of
    // the line, every run of the rest is listed by length and later searches
    // look there.
    int32_t closingBackticks(int32_t from, int32_t length)
    {
        if (!backticksListed) {
            for (int32_t k = nextBacktick(from); k < n; k = nextBacktick(k)) {
                int32_t len = 0;
                while (k + len < n && s[k + len] == u'`') ++len;
                if (len == length) return k;
                k += len;
            }
            backticksListed = true;
            backtickRuns = std::make_unique<BacktickRuns>();
            for (int32_t k = nextBacktick(from); k < n; k = nextBacktick(k)) {
                int32_t len = 0;
                while (k + len < n && s[k + len] == u'`') ++len;
                (*backtickRuns)[len].push_back(k);
                k += len;
            }
            return -1;
        }
        const auto it = backtickRuns->find(length);
        if (it == backtickRuns->end()) return -1;
        const auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
        return at == it->second.end() ? -1 : *at;
    }

    int32_t nextBacktick(int32_t i) const
    {
        i = special.next(i, n);
        while (i < n && s[i] != u'`') i = special.next(i + 1, n);
        return i;
    }

    // ---- emphasis ----

    int32_t delimiterRun(int32_t i)
    {
        const QChar ch = s[i];
        int32_t run = 0;
        while (i + run < n && s[i + run] == ch) ++run;
        if (ch == u'~' && run > 2) return i + run;
        const CharClass before = i > 0 ? charClass(s[i - 1]) : Space;
        const CharClass after = i + run < n ? charClass(s[i + run]) : Space;
        const bool left = after != Space && (after != Punct || before != Other);
        const bool right = before != Space && (before != Punct || after != Other);
        bool canOpen = left, canClose = right;
        if (ch == u'_') {
            canOpen = left && (!right || before == Punct);
            canClose = right && (!left || after == Punct);
        }
        // A run that can neither open nor close is only text.
        if (!canOpen && !canClose) return i + run;
        delims.push_back({i, i + run, delims.size() - 1, ch == u'*' ? Star : ch == u'_' ? Underscore : Tilde, canOpen,
                          canClose, false, uint8_t(run % 3)});
        settle();
        return i + run;
    }

    // The live delimiter at or before `k` (removed ones are skipped, and the
    // path to the answer is shortened for the next walk).
    int32_t live(int32_t k)
    {
        int32_t r = k;
        while (r >= 0 && delims[r].removed) r = delims[r].prev;
        while (k >= 0 && k != r) {
            const int32_t next = delims[k].prev;
            if (delims[k].removed) delims[k].prev = r;
            k = next;
        }
        return r;
    }

    static int kindIndex(const Delim& d) { return d.ch * 6 + (d.canOpen ? 3 : 0) + d.mod3; }

    // Closers from index `from` on are matched with the openers before them,
    // none below `bottom`.
    void processEmphasis(int32_t bottom, OpenersBottom& openersBottom, int32_t from)
    {
        int32_t closer = from;
        while (closer < delims.size()) {
            Delim& c = delims[closer];
            if (c.removed || !c.canClose) {
                ++closer;
                continue;
            }
            const int kind = kindIndex(c);
            const int32_t floor = std::max(bottom, openersBottom[size_t(kind)]);
            int32_t found = -1;
            for (int32_t o = live(c.prev); o >= floor; o = live(delims[o].prev)) {
                const Delim& d = delims[o];
                if (d.ch != c.ch || !d.canOpen) continue;
                if (c.ch == Tilde) {
                    if (d.count() != c.count()) continue;
                } else if ((d.canClose || c.canOpen) && (d.mod3 + c.mod3) % 3 == 0 && !(d.mod3 == 0 && c.mod3 == 0)) {
                    continue;
                }
                found = o;
                break;
            }
            if (found < 0) {
                openersBottom[size_t(kind)] = closer;
                if (&openersBottom == &ob) highestBound = std::max(highestBound, closer);
                if (!c.canOpen) c.removed = true;
                ++closer;
                continue;
            }
            Delim& o = delims[found];
            const int32_t use = c.ch == Tilde ? c.count() : (c.count() >= 2 && o.count() >= 2 ? 2 : 1);
            o.end -= use;
            hidden.setRange(o.end, o.end + use);
            hidden.setRange(c.start, c.start + use);
            if (c.ch != Tilde) {
                markChange(o.end, use == 2 ? StrongOpen : EmOpen);
                markChange(c.start, use == 2 ? StrongClose : EmClose);
            }
            c.start += use;
            // Delimiters between the two can no longer match anything.
            for (int32_t k = live(c.prev); k > found; k = live(delims[k].prev)) delims[k].removed = true;
            c.prev = found;
            if (o.count() == 0) o.removed = true;
            if (c.count() == 0) {
                c.removed = true;
                ++closer;
            }
        }
    }

    // Removed delimiters at the end give their places to the next ones; a
    // bound that pointed past the end now points at the first new place.
    void truncateDelims(int32_t size)
    {
        if (size >= delims.size()) return;
        delims.truncate(size);
        cursor = std::min(cursor, size);
        if (size < highestBound) {
            for (int32_t& bound : ob) bound = std::min(bound, size);
            highestBound = size;
        }
    }

    void dropRemovedTail()
    {
        int32_t size = delims.size();
        while (size > 0 && delims[size - 1].removed) --size;
        truncateDelims(size);
    }

    // Closers wait while a bracket that may still become a link is open:
    // inside a link they may only match within its label.
    bool linkMayOpen() const { return !brackets.empty() && brackets.back() > lastLinkClose; }

    void settle()
    {
        if (linkMayOpen()) return;
        processEmphasis(0, ob, cursor);
        dropRemovedTail();
        cursor = delims.size();
    }

    // ---- links ----

    int32_t closeBracket(int32_t i)
    {
        if (brackets.empty()) return i + 1;
        const int32_t opener = brackets.back();
        brackets.pop_back();
        const int32_t end = opener > lastLinkClose ? linkTail(i + 1) : -1;
        if (end >= 0) {
            // A link: its label stays, the brackets and the target go.
            // The first delimiter inside the label (they are kept in order).
            int32_t bottom = 0;
            for (int32_t hi = delims.size(); bottom < hi;) {
                const int32_t mid = bottom + (hi - bottom) / 2;
                if (delims[mid].start > opener) hi = mid;
                else bottom = mid + 1;
            }
            OpenersBottom local;
            local.fill(bottom);
            processEmphasis(bottom, local, std::max(bottom, cursor));
            truncateDelims(bottom);
            hidden.set(opener);
            hidden.setRange(i, end);
            // No bracket before a link can make another one.
            lastLinkClose = i;
        }
        settle();
        return end >= 0 ? end : i + 1;
    }

    int32_t skipSpace(int32_t i) const
    {
        while (i < n && isMdSpace(s[i])) ++i;
        return i;
    }

    // An inline link's "(destination "title")" from `i`; the index after it, or -1.
    int32_t linkTail(int32_t p)
    {
        if (p >= n || s[p] != u'(') return -1;
        int32_t i = skipSpace(p + 1);
        if (i < n && s[i] == u'<') {
            // No "<" can stand inside, so these scans never overlap.
            ++i;
            while (i < n && s[i] != u'>') {
                if (s[i] == u'<' || s[i] == u'\n') return -1;
                if (s[i] == u'\\' && i + 1 < n) ++i;
                ++i;
            }
            if (i >= n) return -1;
            return titleAndClose(i + 1);
        }
        if (i == p + 1) {
            // The destination starts right after this "(": it ends at the
            // ")" that closes it, or at the end of the stretch when nothing
            // after it is left open.
            const ParenStretch& st = parens(p);
            const auto at = std::lower_bound(st.closed.begin(), st.closed.end(), std::pair<int32_t, int32_t>(p, -1));
            if (at != st.closed.end() && at->first == p) return at->second + 1;
            return st.lastOpen == p ? titleAndClose(st.to) : -1;
        }
        // After white space: it ends at the first ")" that closes nothing, or
        // at the end of the stretch when every "(" there is closed.
        const ParenStretch& st = parens(i);
        if (st.firstStray >= 0) return st.firstStray + 1;
        return st.lastOpen == -1 ? titleAndClose(st.to) : -1;
    }

    // The parentheses of the stretch from `from`, read once however many
    // link tails ask about it.
    const ParenStretch& parens(int32_t from)
    {
        if (from >= stretch.from && from < stretch.to) return stretch;
        stretch = ParenStretch();
        stretch.from = from;
        struct Open {
            int32_t pos;    // a "(" right after a "]", or -1 at the bottom
            int32_t plain;  // other "(" open above it
        };
        BlockStack<Open> open;
        open.push_back({-1, 0});
        int32_t j = from;
        while (j < n && !isDestinationStop(s[j])) {
            const QChar c = s[j];
            if (c == u'\\' && j + 1 < n && isAsciiPunct(s[j + 1])) {
                j += 2;
                continue;
            }
            if (c == u'(') {
                if (j > 0 && s[j - 1] == u']') open.push_back({j, 0});
                else ++open.back().plain;
            } else if (c == u')') {
                if (open.back().plain > 0) {
                    --open.back().plain;
                } else if (open.back().pos >= 0) {
                    stretch.closed.append({open.back().pos, j});
                    open.pop_back();
                } else if (stretch.firstStray < 0) {
                    stretch.firstStray = j;
                }
            }
            ++j;
        }
        stretch.to = j;
        if (open.back().plain > 0) stretch.lastOpen = -2;
        else stretch.lastOpen = open.back().pos;
        std::sort(stretch.closed.begin(), stretch.closed.end());
        return stretch;
    }

    // After the destination: an optional title, then ")".
    int32_t titleAndClose(int32_t i)
    {
        const int32_t beforeSpace = i;
        i = skipSpace(i);
        if (i < n && i > beforeSpace && (s[i] == u'"' || s[i] == u'\'' || s[i] == u'(')) {
            const int k = s[i] == u'"' ? 0 : s[i] == u'\'' ? 1 : 2;
            TitleScan& t = titles[size_t(k)];
            // A title in parentheses may hold "(": scans that start inside
            // an earlier one end where it ended.
            if (!(t.from >= 0 && i + 1 > t.from && (t.close < 0 || i + 1 <= t.close))) {
                const QChar close = k == 2 ? QChar(u')') : s[i];
                t.from = i + 1;
                int32_t j = i + 1;
                while (j < n && s[j] != close) {
                    if (s[j] == u'\\' && j + 1 < n) ++j;
                    ++j;
                }
                t.close = j < n ? j : -1;
                t.end = -1;
                if (t.close >= 0) {
                    const int32_t after = skipSpace(t.close + 1);
                    t.end = after < n && s[after] == u')' ? after + 1 : -1;
                }
            }
            return t.end;
        }
        if (i < n && s[i] == u')') return i + 1;
        return -1;
    }

    // ---- autolinks ----

    int32_t autolink(int32_t i)
    {
        const int32_t end = i > lastBrokenSurrogate() ? autolinkEnd(i) : -1;
        if (end < 0) return i + 1;
        hidden.set(i);
        hidden.set(end - 1);
        return end;
    }

    static bool isEmailLocal(char16_t u)
    {
        if (isAsciiAlnum(u)) return true;
        switch (u) {
        case u'.': case u'!': case u'#': case u'$': case u'%': case u'&': case u'\'': case u'*': case u'+':
        case u'/': case u'=': case u'?': case u'^': case u'_': case u'`': case u'{': case u'|': case u'}':
        case u'~': case u'-':
            return true;
        default:
            return false;
        }
    }

    // Qt's expression engine refuses a subject with a broken surrogate after
    // the starting point, so autolinks before one have always stayed text.
    int32_t lastBrokenSurrogate()
    {
        if (brokenSurrogate == Unknown) {
            brokenSurrogate = -1;
            for (int32_t i = firstSurrogate(s, n); i < n; ++i) {
                const QChar c = s[i];
                if (c.isHighSurrogate() && i + 1 < n && s[i + 1].isLowSurrogate()) ++i;
                else if (c.isSurrogate()) brokenSurrogate = i;
            }
        }
        return brokenSurrogate;
    }

    // "<scheme:address>" or "<name@host>" at `i`: the index after ">", or -1.
    // Each scan stops at the next "<", so none overlaps the next one.
    int32_t autolinkEnd(int32_t i) const
    {
        // A scheme of 2 to 32 characters, a letter first.
        int32_t j = i + 1;
        if (j < n && isAsciiAlpha(s[j].unicode())) {
            int32_t k = j + 1;
            while (k < n && k - j < 33) {
                const char16_t u = s[k].unicode();
                if (!(isAsciiAlnum(u) || u == u'+' || u == u'.' || u == u'-')) break;
                ++k;
            }
            if (k - j >= 2 && k - j <= 32 && k < n && s[k] == u':') {
                ++k;
                while (k < n && s[k].unicode() > 0x20 && s[k] != u'<' && s[k] != u'>') ++k;
                if (k < n && s[k] == u'>') return k + 1;
            }
        }
        // An e-mail address.
        while (j < n && isEmailLocal(s[j].unicode())) ++j;
        if (j == i + 1 || j >= n || s[j] != u'@') return -1;
        ++j;
        while (true) {
            const int32_t label = j;
            while (j < n && (isAsciiAlnum(s[j].unicode()) || s[j] == u'-')) ++j;
            const int32_t len = j - label;
            if (len < 1 || len > 63 || !isAsciiAlnum(s[label].unicode()) || !isAsciiAlnum(s[j - 1].unicode())) return -1;
            if (j < n && s[j] == u'.') {
                ++j;
                continue;
            }
            break;
        }
        return j < n && s[j] == u'>' ? j + 1 : -1;
    }

    // ---- the runs ----

    // The runs' texts share one copy of the line: each run's shown
    // characters are moved together at its start, and the character after
    // them, markup or the end, becomes the '\0' that every string's text
    // has; each run owns one reference to the copy. A line then costs two
    // allocations however many runs it has, and most runs need no more than
    // the one copy; a run changed later copies itself out first, as any
    // shared string does. The style changes only at a few marked
    // characters, and between two of them only markup stands between runs.
    QList<InlineRun> runs() const
    {
        const int32_t shown = n - hidden.count(0, n);
        if (shown == 0) return {};
        // Markup characters that change nothing ("snake_case", "~/src"):
        // the line comes back shared.
        if (shown == n && changeCount == 0) return wholeLine(line);

        // How each change moves the depths of emphasis and strong emphasis.
        static constexpr int8_t emStep[8] = {0, 1, -1, 0, 0, 0, 0, 0};
        static constexpr int8_t strongStep[8] = {0, 0, 0, 1, -1, 0, 0, 0};
        struct Run {
            int32_t first;  // its first shown character
            int32_t to;     // the end of its last piece
            uint8_t style;  // code, strong, emphasis
        };
        QVarLengthArray<Run, 32> all;
        int em = 0, strong = 0;
        bool code = false, codeStarts = false;
        uint8_t style = 0;
        for (int32_t from = 0, to = changes.next(0, n);; to = changes.next(from + 1, n)) {
            // [from, to) is shown in `style`.
            if (const int32_t k = hidden.nextClear(from, to); k < to) {
                if (all.empty() || all.back().style != style || codeStarts) all.push_back({k, to, style});
                else all.back().to = to;
            }
            if (to == n) break;
            const Change change = changes.at(to);
            em += emStep[change];
            strong += strongStep[change];
            codeStarts = change == CodeStart;
            code = (code && change != CodeEnd) || codeStarts;
            style = uint8_t(code << 2 | (strong > 0) << 1 | (em > 0));
            from = to;
        }

        QString whole(n, Qt::Uninitialized);
        QString::DataPointer block = std::move(whole.data_ptr());
        char16_t* const copy = block.data();
        std::memcpy(copy, s, size_t(n) * sizeof(char16_t));
        block.d_ptr()->ref_.storeRelaxed(int(all.size()));
        QList<InlineRun> out(all.size());
        InlineRun* r = out.data();
        for (qsizetype i = 0; i < all.size(); ++i, ++r) {
            const Run& run = all[i];
            int32_t length = run.to - run.first;
            // Markup at the run's end is left behind; markup inside it is
            // closed up by moving the shown stretches after it.
            if (const int32_t markup = hidden.next(run.first, run.to); markup < run.to) {
                const int32_t end = hidden.lastClearEnd(markup, run.to);
                char16_t* w = copy + markup;
                for (int32_t k = hidden.nextClear(markup, end); k < end;) {
                    const int32_t j = hidden.next(k, end);
                    w = std::copy(copy + k, copy + j, w);
                    k = hidden.nextClear(j, end);
                }
                length = int32_t(w - copy) - run.first;
            }
            // Markup, or the copy's own '\0' at the end of the line.
            copy[run.first + length] = u'\0';
            if (i + 1 < all.size()) {
                r->text = QString(QString::DataPointer(block.d_ptr(), copy + run.first, length));
            } else {
                // The last run takes over the reference the copy was made with.
                block.ptr = copy + run.first;
                block.size = length;
                r->text = QString(std::move(block));
            }
            r->emphasis = run.style & 1;
            r->strong = run.style & 2;
            r->code = run.style & 4;
        }
        return out;
    }

    struct TitleScan {
        int32_t from = -1;   // where the last scan of this kind started
        int32_t close = -1;  // the closing character it found, or -1
        int32_t end = -1;    // the link's end after it, or -1
    };

    const QString& line;
    const QChar* const s;
    const int32_t n;
    const LineBits special;
    LineBits hidden;  // markup, not shown
    StyleChanges changes;
    int32_t changeCount = 0;
    static constexpr int32_t Unknown = -2;
    int32_t brokenSurrogate = Unknown;
    BlockStack<Delim> delims;
    int32_t cursor = 0;  // delimiters from here on wait to be matched
    OpenersBottom ob;
    int32_t highestBound = 0;  // of ob
    BlockStack<int32_t> brackets;  // positions of the open "["
    int32_t lastLinkClose = -1;
    bool backticksListed = false;
    // Made only for a line whose backquotes were all read.
    using BacktickRuns = std::unordered_map<int32_t, std::vector<int32_t>>;
    std::unique_ptr<BacktickRuns> backtickRuns;
    ParenStretch stretch;
    std::array<TitleScan, 3> titles;
};

} // namespace

QList<InlineRun> parseInlineMarkdown(const QString& line)
{
    if (line.isEmpty()) return {};
    // Most lines hold no markup: they come back as they are, shared.
    // Positions are kept in 32 bits; no message line comes near.
    if (line.size() >= std::numeric_limits<int32_t>::max()) return wholeLine(line);
    const int32_t n = int32_t(line.size());
    LineWords words(n);
    LineBits special(words.plane(0));
    findSpecials(line.constData(), n, special);
    const int32_t first = special.next(0, n);
    if (first == n) return wholeLine(line);
    return Parser(line, words).run(first);
}
