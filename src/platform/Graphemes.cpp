/*
 * Counts and cuts text by grapheme clusters, each function walking QTextBoundaryFinder boundaries
 * from the start.
 */
#include "platform/Graphemes.h"

#include <QTextBoundaryFinder>

namespace Graphemes {

qsizetype count(const QString& text)
{
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    qsizetype n = 0;
    while (f.toNextBoundary() > 0) ++n;
    return n;
}

QString left(const QString& text, qsizetype max)
{
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    qsizetype n = 0;
    qsizetype pos = 0;
    while (n < max) {
        const qsizetype next = f.toNextBoundary();
        // With fewer than max clusters the text is returned whole; a max of zero or less gives an
        // empty string.
        if (next < 0) return text;
        pos = next;
        ++n;
    }
    return text.left(pos);
}

QString leftUtf8Bytes(const QString& text, qsizetype maxBytes)
{
    if (text.toUtf8().size() <= maxBytes) return text;
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    qsizetype pos = 0;
    qsizetype bytes = 0;
    for (qsizetype next = f.toNextBoundary(); next > 0; next = f.toNextBoundary()) {
        const qsizetype add = QStringView(text).mid(pos, next - pos).toUtf8().size();
        // Stops at the first cluster that would overflow. For example, maxBytes 4 on "aé€" keeps
        // "aé" (1+2 bytes) and drops the 3-byte euro sign.
        if (bytes + add > maxBytes) break;
        bytes += add;
        pos = next;
    }
    return text.left(pos);
}

} // namespace Graphemes
