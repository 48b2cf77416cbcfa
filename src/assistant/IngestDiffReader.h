#pragma once

#include "assistant/IngestProposal.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Splits git's diff text, fed in pieces as it is read, into one section per
// file, and holds a bounded part of it: a file whose section would pass
// fileBound, and every file from the one that would take the text kept so far
// past totalBound, keeps only its header lines (those before its first hunk or
// binary marker) followed by one line "(not shown: <size>)", its section's
// size in bytes. Path and status come from the whole section either way. What
// it holds stays below about totalBound + fileBound plus the header lines
// (each file's at most the larger of fileBound and 64 KiB), whatever the
// input. Any thread; one at a time.
class IngestDiffReader {
public:
    static constexpr qsizetype kFileBound = qsizetype(1) << 20;
    static constexpr qsizetype kTotalBound = qsizetype(16) << 20;

    explicit IngestDiffReader(qsizetype fileBound = kFileBound, qsizetype totalBound = kTotalBound);

    void feed(QByteArrayView piece);
    // The files, in the order of the diff; the reader is empty afterwards.
    QList<IngestFileDiff> finish();

    static QString notShownLine(qint64 size);

private:
    enum class LineKind { Preamble, Header, Body };

    void startLine();
    // The first bytes of the current line are known (or the line ended).
    void classify();
    void take(QByteArrayView bytes);
    void closeSection();

    const qsizetype m_fileBound;
    const qsizetype m_totalBound;
    const qsizetype m_headerBound;

    QList<IngestFileDiff> m_files;
    qsizetype m_keptWhole = 0; // bytes of the sections kept whole so far
    bool m_overTotal = false;

    // The current line: its first bytes until it is classified.
    bool m_classified = true;
    QByteArray m_lineHead;
    LineKind m_lineKind = LineKind::Preamble;

    // The current section.
    bool m_inSection = false;
    bool m_inHeader = false;
    QByteArray m_header;
    QByteArray m_body;
    qint64 m_size = 0;          // every byte of it, read or dropped
    bool m_truncated = false;   // bytes were dropped
    bool m_endsWithLineFeed = false;
    QString m_status;
};
