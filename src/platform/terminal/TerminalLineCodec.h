#pragma once

#include "platform/terminal/TerminalCell.h"

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

// Packs a line of cells for the scroll-back: runs of cells that look alike
// share one attribute record, and each cell costs the UTF-8 of its text
// (one byte for ASCII). Trailing blank cells are not stored.
//
// Layout: repeated runs of [cell count varint][fg 4][bg 4][flags 2][cells],
// each cell being UTF-8 of its first character (a 0 byte for an empty
// cell), prefixed by 0xFE when it is two columns wide; further characters of
// the same cell (combining marks) follow, each prefixed by 0xFF. Those two
// bytes never occur in UTF-8.
class TerminalLineCodec {
public:
    // Room encode() may need for count cells.
    static qsizetype maxPackedSize(int count);
    // Packs into out (maxPackedSize(count) bytes) and returns the bytes used.
    static qsizetype encode(const TerminalCell* cells, int count, unsigned char* out);
    static QByteArray encode(const TerminalCell* cells, int count);
    // Appends the cells of a packed line to out (wide characters give a
    // continuation cell after them) and returns the number of columns added.
    static int decode(QByteArrayView packed, std::vector<TerminalCell>& out);
};
