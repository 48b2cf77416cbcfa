#pragma once

#include <QStringView>

// Counts the grapheme clusters of a text that only grows at its end. A
// boundary before the start of the last cluster never moves when text is
// appended (every break rule looks only at what comes before it), so each
// update looks at the last cluster and the new text alone. A single cluster
// that keeps growing is still looked at whole on every update: callers bound
// the text.
class GraphemeCounter {
public:
    // `text` is the whole text so far and extends the text of the last call.
    // Returns its number of clusters.
    qsizetype update(QStringView text);
    qsizetype count() const { return m_count; }
    void reset() { *this = GraphemeCounter(); }

private:
    qsizetype m_settled = 0;   // clusters that end at or before m_lastStart
    qsizetype m_lastStart = 0; // where the last, still open, cluster begins
    qsizetype m_count = 0;
};
