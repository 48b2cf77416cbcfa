#include "composer/LinkDetector.h"

#include <algorithm>
#include <array>
#include <vector>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// One left-to-right scan stops at the characters a candidate hangs on ("://",
// "www.", "@", ".") and makes the candidate there: an address with a scheme,
// a "www." host, an e-mail address or a bare host under a generic domain.
// A candidate starts at most 253 characters before the character it hangs
// on, so candidates wait in a short queue, in order of their start, until
// the scan is far enough past them. Where two overlap, the earlier start
// wins, and at one start the longer one (on equal length the kind listed
// first). A candidate that starts inside a link already taken is dropped
// before its end is looked for, so the run of address characters behind it
// is not scanned again: a long run full of "://" or "www." costs one scan,
// not one per candidate.

namespace {

bool isAsciiAlnum(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

bool isHostChar(QChar c) { return isAsciiAlnum(c) || c == u'-' || (c.unicode() >= 0x80 && c.isLetterOrNumber()); }

// Characters an address can hold at all.
bool isUrlChar(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80) return u > 0x20 && u != u'<' && u != u'>' && u != u'"' && u != u'`' && u != 0x7F;
    if (c.isSpace()) return false;
    return c.category() != QChar::Separator_Space;
}

bool isTrailingPunctuation(QChar c)
{
    switch (c.unicode()) {
    case u'.': case u',': case u';': case u':': case u'!': case u'?': case u'\'': case u'*':
        return true;
    default:
        return false;
    }
}

// 0, 1, 2 for ( [ {, and for ) ] } in `closer`; -1 otherwise.
int bracketIndex(QChar c, bool& closer)
{
    switch (c.unicode()) {
    case u'(': closer = false; return 0;
    case u'[': closer = false; return 1;
    case u'{': closer = false; return 2;
    case u')': closer = true; return 0;
    case u']': closer = true; return 1;
    case u'}': closer = true; return 2;
    default: return -1;
    }
}

// Where an address that starts at `from` ends: its characters, less trailing
// punctuation and closing brackets without an opener inside. The brackets
// are counted in the forward scan and the counts follow the end back.
qsizetype urlEnd(const QString& text, qsizetype from)
{
    const QChar* s = text.constData();
    const qsizetype n = text.size();
    std::array<qsizetype, 3> opens{}, closes{};
    qsizetype e = from;
    for (; e < n && isUrlChar(s[e]); ++e) {
        bool closer = false;
        const int k = bracketIndex(s[e], closer);
        if (k >= 0) ++(closer ? closes : opens)[k];
    }
    while (e > from) {
        const QChar c = s[e - 1];
        if (isTrailingPunctuation(c)) {
            --e;
            continue;
        }
        bool closer = false;
        const int k = bracketIndex(c, closer);
        if (k >= 0 && closer && opens[k] < closes[k]) {
            --closes[k];
            --e;
            continue;
        }
        break;
    }
    return e;
}

// The common generic top-level domains; `label` is ASCII letters and digits.
bool isGenericTld(QStringView label)
{
    if (label.size() < 2 || label.size() > 4) return false;
    char lower[4];
    for (qsizetype i = 0; i < label.size(); ++i) {
        const char16_t u = label[i].unicode();
        lower[i] = char(u >= u'A' && u <= u'Z' ? u + (u'a' - u'A') : u);
    }
    static constexpr std::string_view tlds[] = {"com", "org", "net", "io", "dev", "app", "ai", "edu", "gov", "info"};
    const std::string_view l(lower, size_t(label.size()));
    return std::find(std::begin(tlds), std::end(tlds), l) != std::end(tlds);
}

// A host starts here: nothing that could belong to a longer word or path before it.
bool hostBoundaryBefore(const QString& s, qsizetype i)
{
    if (i == 0) return true;
    const QChar c = s[i - 1];
    return !(isHostChar(c) || c == u'.' || c == u'@' || c == u'/' || c == u'_' || c == u'\\' || c == u':' ||
             c == u'$' || c == u'%' || c == u'~');
}

enum class Kind { scheme, www, mail, bare }; // the order decides between equal candidates

struct Candidate {
    qsizetype start;
    Kind kind;
    qsizetype anchor; // scheme: the "://"; mail: the address's end; bare: the domain's end
};

// The farthest a candidate starts before the character it hangs on (the walk
// back over a bare host's labels).
constexpr qsizetype lookBack = 253;

class Detector {
public:
    explicit Detector(const QString& text) : m_text(text), s(text.constData()), n(text.size()) {}

    QList<DetectedLink> run()
    {
        qsizetype i = 0;
#if defined(__SSE2__)
        // Eight positions at a time, looking at the characters that follow
        // each: most blocks of prose hold no "://", "www.", "@" or "." before
        // a letter, and those are all a candidate can hang on.
        const auto eq = [](__m128i v, char16_t c) { return _mm_cmpeq_epi16(v, _mm_set1_epi16(short(c))); };
        const auto isW = [](__m128i v) { return _mm_cmpeq_epi16(_mm_or_si128(v, _mm_set1_epi16(0x20)), _mm_set1_epi16('w')); };
        const auto isAsciiLetter = [](__m128i v) {
            const __m128i x = _mm_sub_epi16(_mm_or_si128(v, _mm_set1_epi16(0x20)), _mm_set1_epi16('a'));
            return _mm_and_si128(_mm_cmpgt_epi16(x, _mm_set1_epi16(-1)), _mm_cmplt_epi16(x, _mm_set1_epi16(26)));
        };
        for (; i + 11 <= n; i += 8) {
            const auto load = [&](qsizetype k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k)); };
            const __m128i v0 = load(0), v1 = load(1), v2 = load(2), v3 = load(3);
            const __m128i scheme = _mm_and_si128(eq(v0, ':'), _mm_and_si128(eq(v1, '/'), eq(v2, '/')));
            const __m128i www = _mm_and_si128(_mm_and_si128(isW(v0), isW(v1)), _mm_and_si128(isW(v2), eq(v3, '.')));
            const __m128i host = _mm_and_si128(eq(v0, '.'), isAsciiLetter(v1));
            const __m128i hits = _mm_or_si128(_mm_or_si128(scheme, www), _mm_or_si128(host, eq(v0, '@')));
            // Two mask bits per position.
            for (unsigned mask = unsigned(_mm_movemask_epi8(hits)); mask; mask &= mask - 1)
                if (!(__builtin_ctz(mask) & 1)) visit(i + __builtin_ctz(mask) / 2);
        }
#endif
        for (; i < n; ++i) visit(i);
        settle(n + 1);
        return m_out;
    }

private:
    const QString& m_text;
    const QChar* s;
    const qsizetype n;
    // The queue: m_queue[m_head ..] in order of start. Its storage is kept and
    // reused, so the memory taken is that of the longest queue, however many
    // candidates pass through.
    std::vector<Candidate> m_queue;
    size_t m_head = 0;
    QList<DetectedLink> m_out;
    qsizetype m_cursor = 0;
    qsizetype m_endFrom = -1, m_end = -1;
    // The last position a walk back over host labels started from, and where
    // that walk stopped: a later walk that reaches it stops there too.
    qsizetype m_walkFrom = -1, m_walkStop = 0;

    void visit(qsizetype i)
    {
        switch (s[i].unicode()) {
        case u':': scheme(i); break;
        case u'w': case u'W': www(i); break;
        case u'@': mail(i); break;
        case u'.': bare(i); break;
        default: return;
        }
        settle(i - lookBack);
    }

    void add(const Candidate& c)
    {
        // Kinds differ in how far back they start, so a candidate may start
        // before ones already queued; within a kind starts never go back.
        auto at = m_queue.end();
        const auto first = m_queue.begin() + qsizetype(m_head);
        while (at != first) {
            const Candidate& before = *(at - 1);
            if (before.start < c.start || (before.start == c.start && before.kind <= c.kind)) break;
            --at;
        }
        m_queue.insert(at, c);
    }

    bool queued() const { return m_head < m_queue.size(); }

    void popFront()
    {
        if (++m_head == m_queue.size()) {
            m_queue.clear();
            m_head = 0;
        } else if (m_head >= 256 && m_head * 2 >= m_queue.size()) {
            m_queue.erase(m_queue.begin(), m_queue.begin() + qsizetype(m_head));
            m_head = 0;
        }
    }

    // Decides every queued candidate that starts before `limit`.
    void settle(qsizetype limit)
    {
        while (queued() && m_queue[m_head].start < limit) {
            const qsizetype start = m_queue[m_head].start;
            qsizetype bestEnd = -1;
            Kind bestKind = Kind::scheme;
            for (; queued() && m_queue[m_head].start == start; popFront()) {
                if (start < m_cursor) continue;
                const qsizetype e = end(m_queue[m_head]);
                if (e > bestEnd) {
                    bestEnd = e;
                    bestKind = m_queue[m_head].kind;
                }
            }
            if (bestEnd <= start) continue;
            const QStringView body = QStringView(m_text).sliced(start, bestEnd - start);
            QString url;
            switch (bestKind) {
            case Kind::scheme: break;
            case Kind::www:
            case Kind::bare: url = QStringLiteral("http://"); break;
            case Kind::mail: url = QStringLiteral("mailto:"); break;
            }
            url.reserve(url.size() + body.size());
            url += body;
            m_out.append({start, bestEnd - start, url});
            m_cursor = bestEnd;
        }
    }

    qsizetype urlEndFrom(qsizetype from)
    {
        if (from != m_endFrom) {
            m_endFrom = from;
            m_end = urlEnd(m_text, from);
        }
        return m_end;
    }

    // The candidate's end, or -1 when it is no link after all.
    qsizetype end(const Candidate& c)
    {
        switch (c.kind) {
        case Kind::scheme: {
            const qsizetype e = urlEndFrom(c.start);
            return e > c.anchor + 3 ? e : -1;
        }
        case Kind::www: {
            // The second dot of the host (before any "/"), looked for in the
            // untrimmed run first: most hosts are settled without the run's end.
            qsizetype dots = 0;
            qsizetype i = c.start;
            for (; i < n && isUrlChar(s[i]) && s[i] != u'/'; ++i)
                if (s[i] == u'.' && ++dots == 2) break;
            if (dots < 2) return -1;
            const qsizetype e = urlEndFrom(c.start);
            return e > c.start + 4 && i < e ? e : -1;
        }
        case Kind::mail:
            return c.anchor;
        case Kind::bare: {
            qsizetype e = c.anchor;
            if (e < n && (s[e] == u'/' || s[e] == u':' || s[e] == u'?' || s[e] == u'#'))
                e = std::max(e, urlEndFrom(c.start));
            return e;
        }
        }
        return -1;
    }

    // Letters, digits, "+", "." or "-" before "://", starting with a letter.
    void scheme(qsizetype p)
    {
        if (p + 2 >= n || s[p + 1] != u'/' || s[p + 2] != u'/') return;
        qsizetype b = p;
        while (b > 0 && p - b < 32 && (isAsciiAlnum(s[b - 1]) || s[b - 1] == u'+' || s[b - 1] == u'.' || s[b - 1] == u'-'))
            --b;
        while (b < p && !s[b].isLetter()) ++b;
        if (b == p || (b > 0 && isAsciiAlnum(s[b - 1]))) return;
        if (p + 3 >= n || !isHostChar(s[p + 3])) return;
        add({b, Kind::scheme, p});
    }

    static bool isW(QChar c) { return c == u'w' || c == u'W'; }

    // A host starting with "www." (any letter case), whose host name holds two dots.
    void www(qsizetype p)
    {
        if (p + 4 >= n || !isW(s[p + 1]) || !isW(s[p + 2]) || s[p + 3] != u'.') return;
        if (!hostBoundaryBefore(m_text, p) || !isHostChar(s[p + 4])) return;
        add({p, Kind::www, p});
    }

    static bool isLocalChar(QChar c)
    {
        switch (c.unicode()) {
        case u'.': case u'_': case u'%': case u'+': case u'-':
            return true;
        default:
            return isAsciiAlnum(c);
        }
    }

    // A local part of up to 64 characters, "@", a domain whose last label is
    // two letters or more.
    void mail(qsizetype at)
    {
        qsizetype b = at;
        while (b > 0 && at - b < 64 && isLocalChar(s[b - 1])) --b;
        while (b < at && s[b] == u'.') ++b;
        if (b == at) return;
        qsizetype e = at + 1;
        while (e < n && e - at < 254 && (isHostChar(s[e]) || s[e] == u'.')) ++e;
        while (e > at + 1 && (s[e - 1] == u'.' || s[e - 1] == u'-')) --e;
        qsizetype dot = e - 1;
        while (dot > at && s[dot] != u'.') --dot;
        if (dot <= at + 1 || e - dot - 1 < 2) return;
        for (qsizetype k = dot + 1; k < e; ++k)
            if (!s[k].isLetter()) return;
        add({b, Kind::mail, e});
    }

    // Where a walk back over host labels from `from` stops, before the
    // 253-character bound.
    qsizetype walkBack(qsizetype from)
    {
        qsizetype b = from;
        while (b > 0 && b > m_walkFrom &&
               (isHostChar(s[b - 1]) || (s[b - 1] == u'.' && b - 1 > 0 && isHostChar(s[b - 2]))))
            --b;
        if (b == m_walkFrom) b = m_walkStop;
        m_walkFrom = from;
        m_walkStop = b;
        return b;
    }

    // A bare host name under a common generic top-level domain.
    void bare(qsizetype dot)
    {
        qsizetype t = dot + 1;
        while (t < n && t - dot <= 5 && isAsciiAlnum(s[t])) ++t;
        if (t < n && (isHostChar(s[t]) || s[t] == u'_' || s[t] == u'@')) return;
        if (!isGenericTld(QStringView(m_text).sliced(dot + 1, t - dot - 1))) return;
        const qsizetype b = std::max(walkBack(dot), dot - 253);
        if (b == dot || !hostBoundaryBefore(m_text, b) || !isAsciiAlnum(s[b])) return;
        add({b, Kind::bare, t});
    }
};

} // namespace

QList<DetectedLink> detectLinks(const QString& text) { return Detector(text).run(); }
