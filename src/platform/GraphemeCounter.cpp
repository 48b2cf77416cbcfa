/*
 * Counts grapheme clusters incrementally. Each update scans only the newly added text for syllabic
 * scripts, then segments from m_restart and adds the clusters already closed before that point. It
 * then saves the last boundary after printable ASCII as the next restart point.
 */
#include "platform/GraphemeCounter.h"

#include <QTextBoundaryFinder>

namespace {

// Scripts whose cluster boundaries Qt tailors by syllable.
bool syllabic(char32_t c)
{
    const QChar::Script s = QChar::script(c);
    return (s >= QChar::Script_Devanagari && s <= QChar::Script_Sinhala) || s == QChar::Script_Thai
        || s == QChar::Script_Tibetan || s == QChar::Script_Myanmar || s == QChar::Script_Khmer;
}

} // namespace

qsizetype GraphemeCounter::update(QStringView text)
{
    if (text.isEmpty()) {
        reset();
        return 0;
    }
    if (!m_syllabic) {
        // A surrogate pair cut by the last update is read whole.
        qsizetype from = m_scanned;
        if (from > 0 && from < text.size() && text.at(from).isLowSurrogate()) --from;
        for (qsizetype i = from; i < text.size() && !m_syllabic; ++i) {
            char32_t c = text.at(i).unicode();
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
                ++i;
            }
            m_syllabic = syllabic(c);
        }
        m_scanned = text.size();
    }
    // Once a syllabic script has been seen, the restart point is dropped for good, so every later
    // update segments the whole text.
    if (m_syllabic) {
        m_restart = 0;
        m_before = 0;
    }
    const QStringView tail = text.mid(m_restart);
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, tail);
    qsizetype closed = 0;
    qsizetype restart = 0;
    qsizetype closedAtRestart = 0;
    // Boundaries at 0 and at the end are skipped, so closed counts only clusters ending inside the
    // tail. For example, "ab" has a boundary at 1 after 'a', giving restart 1, closed 1 and count
    // 0+1+1 = 2; then "abc" segments "bc" for 1+1+1 = 3.
    for (qsizetype next = f.toNextBoundary(); next > 0 && next < tail.size(); next = f.toNextBoundary()) {
        ++closed;
        const char16_t before = tail.at(next - 1).unicode();
        if (before >= 0x20 && before <= 0x7E) {
            restart = next;
            closedAtRestart = closed;
        }
    }
    // The cluster running to the end may still grow.
    m_count = m_before + closed + 1;
    if (!m_syllabic) {
        m_restart += restart;
        m_before += closedAtRestart;
    }
    return m_count;
}
