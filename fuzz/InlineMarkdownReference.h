/*
 * Parses one line of inline Markdown into runs flagged as emphasis, strong or code. A single pass
 * appends literal text to the last node of `nodes`, each delimiter run to `delims` and each "[" to
 * `brackets`, while escapes, code spans and autolinks become text at once. A "]" with an inline
 * link tail settles the emphasis inside its label and drops the brackets and the target.
 * processEmphasis then pairs what remains and flags the nodes between each pair. Empty nodes are
 * skipped and neighbouring plain runs with equal flags are merged.
 */
#pragma once

// The inline Markdown parser as it was before it was made linear: each "]"
// read the rest of the line for a link tail and each "<" ran two regular
// expressions over the rest of it. Kept only as the reference the harness
// compares the production parser with, on inputs small enough for it.

#include "composer/InlineMarkdown.h"

#include <QRegularExpression>

#include <array>
#include <vector>

namespace reference {
namespace {
// emphasis and strong are set on every node between a matched pair, so one node can carry both.
struct Node {
    QString text;
    bool emphasis = false;
    bool strong = false;
    bool code = false;
};

// count is what stays unmatched, and origCount keeps the run's length for the multiple-of-3 check;
// later searches skip removed delimiters.
struct Delim {
    int node = 0;
    QChar ch;
    int count = 0;
    int origCount = 0;
    bool canOpen = false;
    bool canClose = false;
    bool removed = false;
};

struct Bracket {
    int node = 0;
    int delimBottom = 0;  // delimiters at or above this index lie inside
    // Cleared once a link closes inside this "[", so it can no longer open a link.
    bool active = true;
};

bool isMdSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\n' || u == u'\f' || u == u'\r' || c.category() == QChar::Separator_Space;
}

bool isMdPunct(QChar c)
{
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

// These are the characters that can start a construct; other text is copied in stretches, so a
// backslash before anything but ASCII punctuation stays literal.
bool isSpecial(QChar c)
{
    switch (c.unicode()) {
    case u'\\': case u'`': case u'*': case u'_': case u'~': case u'[': case u']': case u'<':
        return true;
    default:
        return false;
    }
}

bool isAsciiPunct(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

class Parser {
public:
    // Keeps a reference to the line, which must outlive the parser.
    explicit Parser(const QString& line) : s(line) {}

    QList<InlineRun> run()
    {
        nodes.push_back({});
        qsizetype i = 0;
        const qsizetype n = s.size();
        while (i < n) {
            const QChar c = s[i];
            if (c == u'\\' && i + 1 < n && isAsciiPunct(s[i + 1])) {
                literal(s[i + 1]);
                i += 2;
            } else if (c == u'`') {
                i = codeSpan(i);
            } else if (c == u'*' || c == u'_' || c == u'~') {
                i = delimiterRun(i);
            } else if (c == u'[') {
                nodes.push_back({QStringLiteral("["), {}, {}, {}});
                brackets.push_back({int(nodes.size()) - 1, int(delims.size()), true});
                nodes.push_back({});
                ++i;
            } else if (c == u']') {
                i = closeBracket(i);
            } else if (c == u'<') {
                i = autolink(i);
            } else {
                // A stretch of ordinary characters goes in at once.
                qsizetype j = i + 1;
                while (j < n && !isSpecial(s[j])) ++j;
                nodes.back().text += QStringView(s).mid(i, j - i);
                i = j;
            }
        }
        processEmphasis(0);
        QList<InlineRun> out;
        for (const Node& node : nodes) {
            if (node.text.isEmpty()) continue;
            // Matched delimiter nodes end up empty and are dropped. Code nodes never merge, so two
            // adjacent code spans stay separate runs.
            if (!out.isEmpty() && out.last().emphasis == node.emphasis && out.last().strong == node.strong &&
                out.last().code == node.code && !node.code)
                out.last().text += node.text;
            else
                out.append({node.text, node.emphasis, node.strong, node.code});
        }
        return out;
    }

private:
    // Every delimiter, bracket or code node is followed by a fresh text
    // node, so literal text always goes to the last one.
    void literal(QChar c) { nodes.back().text += c; }
    void literal(const QString& t) { nodes.back().text += t; }

    // Looks for a closing run of exactly as many backticks; longer or shorter runs are skipped
    // whole, so "``a`b``" gives the code "a`b".
    qsizetype codeSpan(qsizetype i)
    {
        const qsizetype n = s.size();
        qsizetype run = 0;
        while (i + run < n && s[i + run] == u'`') ++run;
        qsizetype j = i + run;
        while (j < n) {
            if (s[j] != u'`') {
                ++j;
                continue;
            }
            qsizetype k = 0;
            while (j + k < n && s[j + k] == u'`') ++k;
            if (k == run) {
                QString content = s.mid(i + run, j - i - run);
                bool allSpace = true;
                for (QChar c : content)
                    if (c != u' ') allSpace = false;
                // One space comes off each end only if both ends have one and not all the content
                // is spaces: "` a `" gives "a".
                if (content.size() >= 2 && content.front() == u' ' && content.back() == u' ' && !allSpace)
                    content = content.mid(1, content.size() - 2);
                nodes.push_back({content, false, false, true});
                nodes.push_back({});
                return j + k;
            }
            j += k;
        }
        literal(s.mid(i, run));
        return i + run;
    }

    qsizetype delimiterRun(qsizetype i)
    {
        const QChar ch = s[i];
        const qsizetype n = s.size();
        qsizetype run = 0;
        while (i + run < n && s[i + run] == ch) ++run;
        if (ch == u'~' && run > 2) {
            literal(s.mid(i, run));
            return i + run;
        }
        // Line edges count as spaces. Left-flanking needs a non-space after, and allows
        // punctuation after only when space or punctuation precedes; right-flanking mirrors it. In
        // "a*b" the star is both, so it can open and close.
        const QChar before = i > 0 ? s[i - 1] : QChar(u' ');
        const QChar after = i + run < n ? s[i + run] : QChar(u' ');
        const bool left = !isMdSpace(after) && (!isMdPunct(after) || isMdSpace(before) || isMdPunct(before));
        const bool right = !isMdSpace(before) && (!isMdPunct(before) || isMdSpace(after) || isMdPunct(after));
        Delim d;
        d.ch = ch;
        d.count = d.origCount = int(run);
        // An underscore between letters can neither open nor close, so "snake_case_name" stays
        // literal.
        if (ch == u'_') {
            d.canOpen = left && (!right || isMdPunct(before));
            d.canClose = right && (!left || isMdPunct(after));
        } else {
            d.canOpen = left;
            d.canClose = right;
        }
        nodes.push_back({s.mid(i, run), {}, {}, {}});
        d.node = int(nodes.size()) - 1;
        delims.push_back(d);
        nodes.push_back({});
        return i + run;
    }

    // An inline link's "(destination "title")" from `i`; the index after it, or -1.
    qsizetype linkTail(qsizetype i) const
    {
        const qsizetype n = s.size();
        if (i >= n || s[i] != u'(') return -1;
        ++i;
        const auto skipSpace = [&]() {
            while (i < n && isMdSpace(s[i])) ++i;
        };
        skipSpace();
        if (i < n && s[i] == u'<') {
            ++i;
            while (i < n && s[i] != u'>') {
                if (s[i] == u'<' || s[i] == u'\n') return -1;
                if (s[i] == u'\\' && i + 1 < n) ++i;
                ++i;
            }
            if (i >= n) return -1;
            ++i;
        } else {
            // A bare destination stops at a space or control character and balances parentheses:
            // "(a(b)c)" ends after the last ")", and an unbalanced one fails.
            int depth = 0;
            while (i < n && !isMdSpace(s[i]) && s[i].unicode() >= 0x20) {
                if (s[i] == u'\\' && i + 1 < n && isAsciiPunct(s[i + 1])) {
                    i += 2;
                    continue;
                }
                if (s[i] == u'(') ++depth;
                if (s[i] == u')') {
                    if (depth == 0) break;
                    --depth;
                }
                ++i;
            }
            if (depth != 0) return -1;
        }
        const qsizetype beforeSpace = i;
        skipSpace();
        if (i < n && i > beforeSpace && (s[i] == u'"' || s[i] == u'\'' || s[i] == u'(')) {
            const QChar close = s[i] == u'(' ? QChar(u')') : s[i];
            ++i;
            while (i < n && s[i] != close) {
                if (s[i] == u'\\' && i + 1 < n) ++i;
                ++i;
            }
            if (i >= n) return -1;
            ++i;
            skipSpace();
        }
        if (i < n && s[i] == u')') return i + 1;
        return -1;
    }

    // The nearest "[" is popped in every case. When none is open, it is inactive or no tail
    // follows, "]" is literal and "[" keeps its text.
    qsizetype closeBracket(qsizetype i)
    {
        if (brackets.empty()) {
            literal(u']');
            return i + 1;
        }
        Bracket opener = brackets.back();
        brackets.pop_back();
        if (!opener.active) {
            literal(u']');
            return i + 1;
        }
        const qsizetype end = linkTail(i + 1);
        if (end < 0) {
            literal(u']');
            return i + 1;
        }
        // A link: its label stays, the brackets and the target go.
        processEmphasis(opener.delimBottom);
        // The label's delimiters were settled and removed just above, so none pairs with one
        // outside; the "[" text goes, and "]" and the target were never added.
        nodes[opener.node].text.clear();
        // Open brackets around this link are disabled, so links don't nest: "[a [b](u)](v)" links
        // only "b" and keeps "[a " and "](v)" as text.
        for (Bracket& b : brackets) b.active = false;
        nodes.push_back({});
        return end;
    }

    // Tries a URI, then an e-mail address, anchored at the "<". A match adds the enclosed text as
    // plain text; otherwise "<" is literal.
    qsizetype autolink(qsizetype i)
    {
        static const QRegularExpression uri(QStringLiteral("\\G<([A-Za-z][A-Za-z0-9+.-]{1,31}:[^\\x00-\\x20<>]*)>"));
        static const QRegularExpression mail(QStringLiteral(
            "\\G<([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
            "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)>"));
        for (const QRegularExpression* re : {&uri, &mail}) {
            const auto m = re->match(s, i, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
            if (m.hasMatch()) {
                literal(m.captured(1));
                return m.capturedEnd(0);
            }
        }
        literal(u'<');
        return i + 1;
    }

    void processEmphasis(int bottom)
    {
        // Lowest opener index still worth looking at, per kind of closer.
        std::array<int, 18> openersBottom;
        openersBottom.fill(bottom);
        const auto kindIndex = [](const Delim& d) {
            const int c = d.ch == u'*' ? 0 : d.ch == u'_' ? 1 : 2;
            return c * 6 + (d.canOpen ? 3 : 0) + d.origCount % 3;
        };
        int closer = bottom;
        const int size = int(delims.size());
        while (closer < size) {
            Delim& c = delims[closer];
            if (c.removed || !c.canClose) {
                ++closer;
                continue;
            }
            int found = -1;
            for (int o = closer - 1; o >= std::max(bottom, openersBottom[kindIndex(c)]); --o) {
                const Delim& d = delims[o];
                if (d.removed || d.ch != c.ch || !d.canOpen) continue;
                if (c.ch == u'~') {
                    if (d.count != c.count) continue;
                } else if ((d.canClose || c.canOpen) && (d.origCount + c.origCount) % 3 == 0 &&
                           !(d.origCount % 3 == 0 && c.origCount % 3 == 0)) {
                    // When either side could both open and close, lengths summing to a multiple of
                    // 3 don't pair unless both are multiples of 3. In "*foo**bar*" the "**" pairs
                    // with neither star, so "foo**bar" is emphasised and its stars stay literal.
                    continue;
                }
                found = o;
                break;
            }
            if (found < 0) {
                // No opener of this kind lies below, so later closers of this kind search only
                // above it.
                openersBottom[kindIndex(c)] = closer;
                if (!c.canOpen) c.removed = true;
                ++closer;
                continue;
            }
            Delim& o = delims[found];
            // Tildes use their whole run. Stars and underscores use 2 when both sides have two
            // left, else 1, so "***a***" pairs twice and makes "a" both strong and emphasised.
            const int use = c.ch == u'~' ? c.count : (c.count >= 2 && o.count >= 2 ? 2 : 1);
            for (int k = o.node + 1; k < c.node; ++k) {
                if (c.ch == u'~') continue;
                if (use == 2) nodes[k].strong = true;
                else nodes[k].emphasis = true;
            }
            o.count -= use;
            c.count -= use;
            // Markers come off the inner ends: "***a**" keeps one literal "*" before a strong "a".
            nodes[o.node].text.chop(use);
            nodes[c.node].text.remove(0, use);
            // Delimiters between the pair stay literal and can't pair across it.
            for (int k = found + 1; k < closer; ++k) delims[k].removed = true;
            if (o.count == 0) o.removed = true;
            if (c.count == 0) {
                c.removed = true;
                ++closer;
            }
        }
        // Everything from bottom up is spent, so the final pass from 0 skips delimiters already
        // settled inside a link label.
        for (int k = bottom; k < size; ++k) delims[k].removed = true;
    }

    const QString& s;
    std::vector<Node> nodes;
    std::vector<Delim> delims;
    std::vector<Bracket> brackets;
};

} // namespace

inline QList<InlineRun> parseInlineMarkdown(const QString& line) { return Parser(line).run(); }

} // namespace reference
