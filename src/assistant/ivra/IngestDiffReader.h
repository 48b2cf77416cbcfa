#pragma once

#include "assistant/ivra/IngestProposal.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringView>

// Splits git's diff text, fed in pieces as it is read, into one section per
// file, and holds a bounded part of it. A file is kept whole while its
// section stays within fileBound and its header lines (those before its
// first hunk or binary marker) within headerBound; otherwise it keeps its
// header lines followed by one line "(not shown: <size>)", its section's size
// in bytes, or that line alone when its header lines pass headerBound. All
// the text kept counts against totalBound, headers included, measured as a
// phone frame carries it (frameCost): from the first file that would take a
// whole section past it, later files keep at most their header lines; from
// the first that would take even those past it, every later file is listed
// with that one line alone. Path and status come from the whole section
// either way (the path from the first 64 KiB of the first line, at least).
// What it holds stays below totalBound + fileBound + 2 x headerBound (or
// 64 KiB), plus one line and one path a file. Any thread; one at a time.
class IngestDiffReader {
public:
    static constexpr qsizetype kFileBound = qsizetype(1) << 20;
    static constexpr qsizetype kTotalBound = qsizetype(16) << 20;
    static constexpr qsizetype kHeaderBound = qsizetype(64) << 10;

    explicit IngestDiffReader(qsizetype fileBound = kFileBound, qsizetype totalBound = kTotalBound,
                              qsizetype headerBound = kHeaderBound);

    void feed(QByteArrayView piece);
    // The files, in the order of the diff; the reader is empty afterwards.
    QList<IngestFileDiff> finish();

    static QString notShownLine(qint64 size);
    // The bytes the text takes as a string of a phone frame: UTF-8 with
    // JSON's escapes.
    static qsizetype frameCost(QStringView text);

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
    qsizetype m_kept = 0;        // frameCost of every text kept so far
    bool m_onlyHeaders = false;  // a whole section no longer fits the total
    bool m_onlyListed = false;   // nor does a header

    // The current line: its first bytes until it is classified.
    bool m_classified = true;
    QByteArray m_lineHead;
    LineKind m_lineKind = LineKind::Preamble;

    // The current section.
    bool m_inSection = false;
    bool m_inHeader = false;
    QByteArray m_firstLine;     // up to the larger of headerBound and kHeaderBound
    bool m_firstLineDone = false;
    bool m_firstLineCut = false;
    QByteArray m_header;
    QByteArray m_body;
    qint64 m_size = 0;          // every byte of it, read or dropped
    bool m_headerCut = false;   // header bytes were dropped
    bool m_bodyCut = false;     // body bytes were dropped
    bool m_endsWithLineFeed = false;
    QString m_status;
};
