#pragma once

// The link detector as it was before it was made linear: every candidate
// scans to the end of its run and is copied before the overlap filter, and
// every trailing bracket recounts the address. Quadratic, but plainly right;
// the test and the fuzz harness check the linear detector against it on
// inputs small enough for it.

#include "composer/LinkDetector.h"

#include <QSet>
#include <algorithm>

namespace LinkDetectorReference {

inline bool isAsciiAlnum(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

inline bool isHostChar(QChar c) { return isAsciiAlnum(c) || c == u'-' || (c.unicode() >= 0x80 && c.isLetterOrNumber()); }

// Characters an address can hold at all.
inline bool isUrlChar(QChar c)
{
    if (c.isSpace() || c.unicode() < 0x20) return false;
    switch (c.unicode()) {
    case u'<': case u'>': case u'"': case u'`': case 0x7F:
        return false;
    default:
        return c.category() != QChar::Separator_Space;
    }
}

// Where an address that starts at `from` ends: its characters, less
// trailing punctuation and closing brackets without an opener inside.
inline qsizetype urlEnd(const QString& s, qsizetype from)
{
    qsizetype e = from;
    while (e < s.size() && isUrlChar(s[e])) ++e;
    while (e > from) {
        const QChar c = s[e - 1];
        if (QStringLiteral(".,;:!?'*").contains(c)) {
            --e;
            continue;
        }
        const QChar open = c == u')' ? u'(' : c == u']' ? u'[' : c == u'}' ? u'{' : QChar();
        if (!open.isNull()) {
            const QStringView body(s.constData() + from, e - from);
            if (body.count(open) < body.count(c)) {
                --e;
                continue;
            }
        }
        break;
    }
    return e;
}

inline const QSet<QString>& genericTlds()
{
    static const QSet<QString> set = {QStringLiteral("com"), QStringLiteral("org"), QStringLiteral("net"),
                                      QStringLiteral("io"),  QStringLiteral("dev"), QStringLiteral("app"),
                                      QStringLiteral("ai"),  QStringLiteral("edu"), QStringLiteral("gov"),
                                      QStringLiteral("info")};
    return set;
}

// A host starts here: nothing that could belong to a longer word or path before it.
inline bool hostBoundaryBefore(const QString& s, qsizetype i)
{
    if (i == 0) return true;
    const QChar c = s[i - 1];
    return !(isHostChar(c) || c == u'.' || c == u'@' || c == u'/' || c == u'_' || c == u'\\' || c == u':' ||
             c == u'$' || c == u'%' || c == u'~');
}


inline QList<DetectedLink> detectLinks(const QString& text)
{
    QList<DetectedLink> found;
    const qsizetype n = text.size();

    // Addresses with a scheme.
    for (qsizetype p = text.indexOf(QStringLiteral("://")); p >= 0; p = text.indexOf(QStringLiteral("://"), p + 3)) {
        qsizetype b = p;
        while (b > 0 && p - b < 32 && (isAsciiAlnum(text[b - 1]) || text[b - 1] == u'+' || text[b - 1] == u'.' || text[b - 1] == u'-')) --b;
        while (b < p && !text[b].isLetter()) ++b;
        if (b == p || (b > 0 && isAsciiAlnum(text[b - 1]))) continue;
        if (p + 3 >= n || !isHostChar(text[p + 3])) continue;
        const qsizetype e = urlEnd(text, b);
        if (e > p + 3) found.append({b, e - b, text.mid(b, e - b)});
    }

    // www. hosts.
    for (qsizetype p = text.indexOf(QStringLiteral("www."), 0, Qt::CaseInsensitive); p >= 0;
         p = text.indexOf(QStringLiteral("www."), p + 4, Qt::CaseInsensitive)) {
        if (!hostBoundaryBefore(text, p) || p + 4 >= n || !isHostChar(text[p + 4])) continue;
        const qsizetype e = urlEnd(text, p);
        const QString host = text.mid(p, e - p).section(u'/', 0, 0);
        if (e > p + 4 && host.count(u'.') >= 2) found.append({p, e - p, QStringLiteral("http://") + text.mid(p, e - p)});
    }

    // E-mail addresses.
    for (qsizetype at = text.indexOf(u'@'); at >= 0; at = text.indexOf(u'@', at + 1)) {
        qsizetype b = at;
        while (b > 0 && at - b < 64 &&
               (isAsciiAlnum(text[b - 1]) || QStringLiteral("._%+-").contains(text[b - 1])))
            --b;
        while (b < at && text[b] == u'.') ++b;
        if (b == at) continue;
        qsizetype e = at + 1;
        while (e < n && e - at < 254 && (isHostChar(text[e]) || text[e] == u'.')) ++e;
        while (e > at + 1 && (text[e - 1] == u'.' || text[e - 1] == u'-')) --e;
        const QString domain = text.mid(at + 1, e - at - 1);
        const qsizetype dot = domain.lastIndexOf(u'.');
        if (dot <= 0 || domain.size() - dot - 1 < 2) continue;
        bool tldLetters = true;
        for (qsizetype k = dot + 1; k < domain.size(); ++k)
            if (!domain[k].isLetter()) tldLetters = false;
        if (!tldLetters) continue;
        found.append({b, e - b, QStringLiteral("mailto:") + text.mid(b, e - b)});
    }

    // Bare host names under a common generic top-level domain.
    for (qsizetype dot = text.indexOf(u'.'); dot >= 0; dot = text.indexOf(u'.', dot + 1)) {
        qsizetype t = dot + 1;
        while (t < n && t - dot <= 5 && isAsciiAlnum(text[t])) ++t;
        if (t < n && (isHostChar(text[t]) || text[t] == u'_' || text[t] == u'@')) continue;
        if (!genericTlds().contains(text.mid(dot + 1, t - dot - 1).toLower())) continue;
        // Back over the host's labels.
        qsizetype b = dot;
        int guard = 0;
        while (b > 0 && guard++ < 253 && (isHostChar(text[b - 1]) || (text[b - 1] == u'.' && b - 1 > 0 && isHostChar(text[b - 2]))))
            --b;
        if (b == dot || !hostBoundaryBefore(text, b) || !isAsciiAlnum(text[b])) continue;
        qsizetype e = t;
        if (e < n && (text[e] == u'/' || text[e] == u':' || text[e] == u'?' || text[e] == u'#')) e = std::max(e, urlEnd(text, b));
        found.append({b, e - b, QStringLiteral("http://") + text.mid(b, e - b)});
    }

    std::stable_sort(found.begin(), found.end(), [](const DetectedLink& a, const DetectedLink& b) {
        return a.start != b.start ? a.start < b.start : a.length > b.length;
    });
    QList<DetectedLink> out;
    qsizetype cursor = 0;
    for (const DetectedLink& l : found) {
        if (l.start < cursor) continue;
        out << l;
        cursor = l.start + l.length;
    }
    return out;
}

} // namespace LinkDetectorReference
