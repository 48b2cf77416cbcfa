/*
 * Keeps a running grapheme count by scanning only from the open last cluster's start, moving that
 * start to the latest boundary found.
 */
#include "assistant/GraphemeCounter.h"

#include <QTextBoundaryFinder>

qsizetype GraphemeCounter::update(QStringView text)
{
    if (text.size() <= m_lastStart) {
        m_count = text.isEmpty() ? 0 : m_settled + 1;
        return m_count;
    }
    const QStringView tail = text.mid(m_lastStart);
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, tail);
    qsizetype lastBoundary = 0;
    qsizetype closed = 0;
    // The tail's end is not taken as a settled boundary: later text may still join the last
    // cluster.
    for (qsizetype next = f.toNextBoundary(); next > 0 && next < tail.size(); next = f.toNextBoundary()) {
        lastBoundary = next;
        ++closed;
    }
    m_settled += closed;
    m_lastStart += lastBoundary;
    m_count = m_settled + 1;
    return m_count;
}
