#pragma once

#include <QStringView>

// Counts the grapheme clusters of a text that only grows at its end, giving
// what a count of the whole text gives. Boundaries already found stay when
// text is appended, so an update looks again only at the text after the last
// boundary that follows a printable ASCII character: from there on the
// segmentation does not depend on what came before, while a restart at any
// boundary could (a joined emoji sequence changes how following regional
// indicators pair up). Qt segments some South and Southeast Asian scripts by
// whole syllables, which can move earlier boundaries: a text holding them is
// counted whole on every update. So is a text without such restart points;
// callers bound the text.
class GraphemeCounter {
public:
    // `text` is the whole text so far and extends the text of the last call.
    // Returns its number of clusters.
    qsizetype update(QStringView text);
    qsizetype count() const { return m_count; }
    void reset() { *this = GraphemeCounter(); }

private:
    qsizetype m_restart = 0;  // where the next update starts looking
    qsizetype m_before = 0;   // clusters that end at or before m_restart
    qsizetype m_scanned = 0;  // how much of the text was checked for those scripts
    bool m_syllabic = false;  // one of them was seen
    qsizetype m_count = 0;
};
