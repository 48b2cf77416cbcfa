#include "composer/InlineMarkdown.h"

#include <QVarLengthArray>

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

bool isMdSpace(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 128) return u == u' ' || u == u'\t' || u == u'\n' || u == u'\f' || u == u'\r';
    return c.category() == QChar::Separator_Space;
}

bool isMdPunct(QChar c)
{
    // In ASCII the punctuation and symbol categories hold exactly these.
    if (c.unicode() < 128) return isAsciiPunct(c);
    switch (c.category()) {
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
        return true;
    default:
        return false;
    }
}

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

// The first character from `i` that can start markup, or `n`. Eight at a
// time: most of a message is plain text.
int32_t nextSpecial(const QChar* s, int32_t i, int32_t n)
{
    using Lanes = uint16_t __attribute__((vector_size(16)));
    for (; std::endian::native == std::endian::little && i + 8 <= n; i += 8) {
        Lanes v;
        std::memcpy(&v, s + i, sizeof v);
        const auto hit = (v == u'\\') | (v == u'`') | (v == u'*') | (v == u'_') | (v == u'~') | (v == u'[') |
                         (v == u']') | (v == u'<');
        uint64_t half[2];
        std::memcpy(half, &hit, sizeof half);
        if (half[0]) return i + int32_t(std::countr_zero(half[0]) / 16);
        if (half[1]) return i + 4 + int32_t(std::countr_zero(half[1]) / 16);
    }
    while (i < n && !isSpecial(s[i])) ++i;
    return i;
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

// What becomes of one character.
enum Mark : uint8_t {
    Deleted = 1,    // markup: not shown
    Code = 2,       // inside a code span
    CodeStart = 4,  // first character of a code span
    // On the first character a delimiter match uses: where emphasis or
    // strong emphasis begins or ends.
    EmOpen = 1 << 3,
    EmClose = 2 << 3,
    StrongOpen = 3 << 3,
    StrongClose = 4 << 3,
    EventMask = 7 << 3,
};

enum DelimChar : uint8_t { Star, Underscore, Tilde };

struct Delim {
    int32_t start;  // the run's characters no match has used: [start, end)
    int32_t end;
    int32_t prev;   // the delimiter before it, possibly removed since
    uint8_t ch : 2;
    uint8_t canOpen : 1;
    uint8_t canClose : 1;
    uint8_t removed : 1;
    uint8_t mod3 : 2;  // the run's first length, modulo 3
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
        if (count >= First && qsizetype(size_t(count - First) >> Shift) == blocks.size())
            blocks.push_back(std::make_unique_for_overwrite<T[]>(Block));
        at(count++) = value;
    }
    void pop_back() { --count; }
    void truncate(int32_t size) { count = std::min(count, size); }
    void release()
    {
        blocks.clear();
        blocks.squeeze();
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
        return blocks[qsizetype(j >> Shift)][j & Mask];
    }

    std::array<T, First> first;
    QVarLengthArray<std::unique_ptr<T[]>, 8> blocks;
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
    QVarLengthArray<std::pair<int32_t, int32_t>, 8> closed;  // "(" after a "]" and its ")", by position
};

class Parser {
public:
    explicit Parser(const QString& line) : s(line.constData()), n(int32_t(line.size())), marks(line.size())
    {
        std::fill(marks.begin(), marks.end(), uint8_t(0));
        ob.fill(0);
    }

    // `i` is the first character that may start markup.
    QList<InlineRun> run(int32_t i)
    {
        while (i < n) {
            const QChar c = s[i];
            if (c == u'\\' && i + 1 < n && isAsciiPunct(s[i + 1])) {
                marks[i] |= Deleted;
                i += 2;
            } else if (c == u'`') {
                i = codeSpan(i);
            } else if (c == u'*' || c == u'_' || c == u'~') {
                i = delimiterRun(i);
            } else if (c == u'[') {
                brackets.push_back(i);
                ++i;
            } else if (c == u']') {
                i = closeBracket(i);
            } else if (c == u'<') {
                i = autolink(i);
            } else {
                i = nextSpecial(s, i + 1, n);
            }
        }
        processEmphasis(0, ob, cursor);
        // What is left is in the marks; free the rest before the runs are made.
        delims.release();
        brackets.release();
        stretch = ParenStretch();
        backtickRuns.clear();
        return runs();
    }

private:
    void markRange(int32_t from, int32_t to, uint8_t m)
    {
        for (int32_t k = from; k < to; ++k) marks[k] |= m;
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
        markRange(i, from, Deleted);
        markRange(to, to + run, Deleted);
        if (to - from >= 2 && s[from] == u' ' && s[to - 1] == u' ' && !allSpace) {
            marks[from] |= Deleted;
            marks[to - 1] |= Deleted;
            ++from;
            --to;
        }
        markRange(from, to, Code);
        marks[from] |= CodeStart;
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
            for (int32_t k = from; k < n;) {
                if (s[k] != u'`') {
                    ++k;
                    continue;
                }
                int32_t len = 0;
                while (k + len < n && s[k + len] == u'`') ++len;
                if (len == length) return k;
                k += len;
            }
            backticksListed = true;
            for (int32_t k = from; k < n;) {
                if (s[k] != u'`') {
                    ++k;
                    continue;
                }
                int32_t len = 0;
                while (k + len < n && s[k + len] == u'`') ++len;
                backtickRuns[len].push_back(k);
                k += len;
            }
            return -1;
        }
        const auto it = backtickRuns.find(length);
        if (it == backtickRuns.end()) return -1;
        const auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
        return at == it->second.end() ? -1 : *at;
    }

    // ---- emphasis ----

    int32_t delimiterRun(int32_t i)
    {
        const QChar ch = s[i];
        int32_t run = 0;
        while (i + run < n && s[i + run] == ch) ++run;
        if (ch == u'~' && run > 2) return i + run;
        const QChar before = i > 0 ? s[i - 1] : QChar(u' ');
        const QChar after = i + run < n ? s[i + run] : QChar(u' ');
        const bool left = !isMdSpace(after) && (!isMdPunct(after) || isMdSpace(before) || isMdPunct(before));
        const bool right = !isMdSpace(before) && (!isMdPunct(before) || isMdSpace(after) || isMdPunct(after));
        bool canOpen = left, canClose = right;
        if (ch == u'_') {
            canOpen = left && (!right || isMdPunct(before));
            canClose = right && (!left || isMdPunct(after));
        }
        // A run that can neither open nor close is only text.
        if (!canOpen && !canClose) return i + run;
        Delim d{};
        d.start = i;
        d.end = i + run;
        d.prev = delims.size() - 1;
        d.ch = ch == u'*' ? Star : ch == u'_' ? Underscore : Tilde;
        d.canOpen = canOpen;
        d.canClose = canClose;
        d.mod3 = uint8_t(run % 3);
        delims.push_back(d);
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
            markRange(o.end, o.end + use, Deleted);
            markRange(c.start, c.start + use, Deleted);
            if (c.ch != Tilde) {
                marks[o.end] |= use == 2 ? StrongOpen : EmOpen;
                marks[c.start] |= use == 2 ? StrongClose : EmClose;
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
            marks[opener] |= Deleted;
            markRange(i, end, Deleted);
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
        marks[i] |= Deleted;
        marks[end - 1] |= Deleted;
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

    // The first index from `k` below `to` whose mark has a bit of `bits`,
    // or `to`; eight marks at a time where it can.
    int32_t skipMarks(int32_t k, int32_t to, uint8_t bits) const
    {
        const uint64_t wide = uint64_t(bits) * 0x0101010101010101u;
        for (; k + 8 <= to; k += 8) {
            uint64_t word;
            std::memcpy(&word, marks.constData() + k, sizeof word);
            if (word & wide) return k + std::countr_zero(word & wide) / 8;
        }
        while (k < to && !(marks[k] & bits)) ++k;
        return k;
    }

    struct Span {
        int32_t from;    // first character of the run
        int32_t to;      // after its last character
        int32_t length;  // characters shown
        uint8_t style;   // code, strong, emphasis
    };

    // Runs are where the shown characters change style, or a code span starts.
    using Spans = QVarLengthArray<Span, 32>;

    Spans spans() const
    {
        Spans out;
        int em = 0, strong = 0;
        for (int32_t k = 0; k < n; ++k) {
            const uint8_t m = marks[k];
            if (m == 0 && !out.empty() && out.back().to == k && out.back().style == ((strong > 0) << 1 | (em > 0))) {
                // Plain text going on in the same style: the common case.
                const int32_t j = skipMarks(k + 1, n, 0xFF);
                out.back().length += j - k;
                out.back().to = j;
                k = j - 1;
                continue;
            }
            switch (m & EventMask) {
            case EmOpen: ++em; break;
            case EmClose: --em; break;
            case StrongOpen: ++strong; break;
            case StrongClose: --strong; break;
            default: break;
            }
            if (m & Deleted) continue;
            const uint8_t style = uint8_t((m & Code ? 4 : 0) | (strong > 0) << 1 | (em > 0));
            if (out.empty() || out.back().style != style || (m & CodeStart)) out.push_back({k, k, 0, style});
            ++out.back().length;
            out.back().to = k + 1;
        }
        return out;
    }

    QList<InlineRun> runs() const
    {
        const Spans all = spans();
        QList<InlineRun> out;
        out.reserve(qsizetype(all.size()));
        for (const Span& span : all) {
            QString text(span.length, Qt::Uninitialized);
            QChar* w = text.data();
            for (int32_t k = span.from; k < span.to;) {
                if (marks[k] & Deleted) {
                    ++k;
                    continue;
                }
                const int32_t j = skipMarks(k + 1, span.to, Deleted);
                std::copy(s + k, s + j, w);
                w += j - k;
                k = j;
            }
            out.append({std::move(text), bool(span.style & 1), bool(span.style & 2), bool(span.style & 4)});
        }
        return out;
    }

    struct TitleScan {
        int32_t from = -1;   // where the last scan of this kind started
        int32_t close = -1;  // the closing character it found, or -1
        int32_t end = -1;    // the link's end after it, or -1
    };

    const QChar* const s;
    const int32_t n;
    // On the stack for the lines of ordinary messages.
    QVarLengthArray<uint8_t, 1024> marks;
    static constexpr int32_t Unknown = -2;
    int32_t brokenSurrogate = Unknown;
    BlockStack<Delim> delims;
    int32_t cursor = 0;  // delimiters from here on wait to be matched
    OpenersBottom ob;
    int32_t highestBound = 0;  // of ob
    BlockStack<int32_t> brackets;  // positions of the open "["
    int32_t lastLinkClose = -1;
    bool backticksListed = false;
    std::unordered_map<int32_t, std::vector<int32_t>> backtickRuns;
    ParenStretch stretch;
    std::array<TitleScan, 3> titles;
};

} // namespace

QList<InlineRun> parseInlineMarkdown(const QString& line)
{
    if (line.isEmpty()) return {};
    // Most lines hold no markup: they come back as they are, shared.
    // Positions are kept in 32 bits; no message line comes near.
    if (line.size() >= std::numeric_limits<int32_t>::max()) return {InlineRun{line, false, false, false}};
    const int32_t first = nextSpecial(line.constData(), 0, int32_t(line.size()));
    if (first == line.size()) return {InlineRun{line, false, false, false}};
    return Parser(line).run(first);
}
