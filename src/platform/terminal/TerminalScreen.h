#pragma once

#include "platform/terminal/TerminalCell.h"

#include <algorithm>
#include <cstdint>
#include <vector>

// The grid of one terminal, main and alternate screen. Rows live in a ring
// behind a table of row indices: scrolling a region that spans the whole
// width turns indices instead of moving cells, so a scrolled line costs one
// cleared row whatever the height. Only regions narrower than the screen
// move cells.
class TerminalScreen {
public:
    // Kept by the grid only (never shown or stored): a cell that a selective
    // erase leaves alone.
    static constexpr std::uint16_t protectedCell = 1u << 15;

    TerminalScreen(int rows, int columns);

    int rows() const { return m_rows; }
    int columns() const { return m_columns; }
    bool isAlternate() const { return m_active == 1; }
    void setAlternate(bool on) { m_active = on ? 1 : 0; }

    // Cells of screen row r (0 .. rows-1) of the shown buffer, columns() long.
    // Writing through it may change any cell of the row.
    TerminalCell* row(int r) { return rowUpTo(r, m_columns); }
    const TerminalCell* row(int r) const
    {
        return m_buffers[m_active].cells.data() + std::size_t(storageRow(r)) * std::size_t(m_columns);
    }
    // The same, for writes that change cells before column end only.
    TerminalCell* rowUpTo(int r, int end)
    {
        Buffer& b = m_buffers[m_active];
        const int s = storageRow(r);
        int& extent = b.extent[std::size_t(s)];
        extent = std::max(extent, std::min(end, m_columns));
        return b.cells.data() + std::size_t(s) * std::size_t(m_columns);
    }
    // From this column on, every cell of row r is an untouched blank
    // (TerminalCell{}): what a scrolled row hands on and an erase refills
    // stops there, whatever the width.
    int extent(int r) const { return m_buffers[m_active].extent[std::size_t(storageRow(r))]; }
    bool rowIsEmpty(int r) const;

    // The pen new text and erased cells take.
    TerminalCell& pen() { return m_pen; }
    TerminalCell blank() const;

    // Rows [top, bottom), columns [left, right), clipped to the grid.
    void erase(int top, int bottom, int left, int right, bool selective);
    // Moves the cells of one rectangle onto another of the same size; the
    // cells it uncovers are left for the caller to erase.
    void move(int destTop, int destLeft, int srcTop, int srcLeft, int height, int width);
    // Keeps the top-left part that still fits; new cells are blank in the pen.
    void resize(int rows, int columns);

    // Row segments whose cells were copied by move(), ever.
    std::uint64_t rowsCopied() const { return m_rowsCopied; }

private:
    struct Buffer {
        std::vector<TerminalCell> cells;
        std::vector<int> order; // ring of storage rows
        std::vector<int> extent; // per storage row, see extent()
        int first = 0;          // ring position of screen row 0
    };

    int storageRow(int r) const
    {
        const Buffer& b = m_buffers[m_active];
        int i = b.first + r;
        if (i >= m_rows)
            i -= m_rows;
        return b.order[std::size_t(i)];
    }
    void resizeBuffer(Buffer& b, int rows, int columns) const;
    // Whether the blank erases write is an untouched one.
    bool blankIsPlain() const
    {
        return (m_pen.flags & ~(TerminalCell::continuation | protectedCell)) == 0 && m_pen.fg == TerminalCell::defaultColor
            && m_pen.bg == TerminalCell::defaultColor;
    }

    int m_rows;
    int m_columns;
    int m_active = 0;
    Buffer m_buffers[2];
    TerminalCell m_pen;
    std::vector<int> m_turn;
    std::uint64_t m_rowsCopied = 0;
};
