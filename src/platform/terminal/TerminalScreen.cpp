/*
 * Keeps two buffers, main and alternate, each with a cell array, a ring of storage-row indices
 * starting at first, and a per-row extent past which the cells are untouched blanks. storageRow()
 * maps a screen row through the ring. Full-width moves therefore only rotate indices, and narrower
 * ones copy cells. erase() uses the extent to skip cells that are already blank when the pen is
 * plain. resize() rebuilds both buffers in screen order and resets their rings.
 */
#include "platform/terminal/TerminalScreen.h"

#include <algorithm>
#include <cstring>
#include <utility>

// Both buffers start as identity rings of blanks in the default pen, with an extent of 0 on every
// row.
TerminalScreen::TerminalScreen(int rows, int columns)
    : m_rows(std::max(1, rows))
    , m_columns(std::max(1, columns))
{
    for (Buffer& b : m_buffers) {
        b.cells.assign(std::size_t(m_rows) * std::size_t(m_columns), blank());
        b.extent.assign(std::size_t(m_rows), 0);
        b.order.resize(std::size_t(m_rows));
        for (int r = 0; r < m_rows; ++r)
            b.order[std::size_t(r)] = r;
    }
}

TerminalCell TerminalScreen::blank() const
{
    TerminalCell c;
    // Continuation and protection belong to single cells, so an erased cell never takes them from
    // the pen.
    c.flags = m_pen.flags & ~(TerminalCell::continuation | protectedCell);
    c.fg = m_pen.fg;
    c.bg = m_pen.bg;
    return c;
}

bool TerminalScreen::rowIsEmpty(int r) const
{
    const TerminalCell* cells = row(r);
    const int end = extent(r);
    for (int c = 0; c < end; ++c) {
        // A continuation cell counts as content even though it holds no characters.
        if (cells[c].charCount != 0 || (cells[c].flags & TerminalCell::continuation))
            return false;
    }
    return true;
}

void TerminalScreen::erase(int top, int bottom, int left, int right, bool selective)
{
    top = std::max(0, top);
    bottom = std::min(m_rows, bottom);
    left = std::max(0, left);
    right = std::min(m_columns, right);
    if (left >= right)
        return;
    const TerminalCell empty = blank();
    const bool plain = blankIsPlain();
    Buffer& b = m_buffers[m_active];
    for (int r = top; r < bottom; ++r) {
        const int s = storageRow(r);
        int& extent = b.extent[std::size_t(s)];
        TerminalCell* cells = b.cells.data() + std::size_t(s) * std::size_t(m_columns);
        // Cells from the extent on already are that blank.
        const int end = plain ? std::min(right, extent) : right;
        // With a plain pen, an erase reaching past the extent pulls it back to left: erasing
        // columns 5 to 80 of a row with extent 40 leaves extent 5. A coloured blank instead pushes
        // the extent out to right.
        if (!selective) {
            if (left < end)
                std::fill(cells + left, cells + end, empty);
            if (!plain)
                extent = std::max(extent, right);
            else if (right >= extent)
                extent = std::min(extent, left);
            continue;
        }
        // A selective erase leaves protected cells as they are, so it never lowers the extent.
        for (int c = left; c < end; ++c) {
            if (!(cells[c].flags & protectedCell))
                cells[c] = empty;
        }
        if (!plain)
            extent = std::max(extent, right);
    }
}

void TerminalScreen::move(int destTop, int destLeft, int srcTop, int srcLeft, int height, int width)
{
    if (height <= 0 || width <= 0 || (destTop == srcTop && destLeft == srcLeft))
        return;
    // Positive when the source lies below the destination, that is, when content moves up the
    // screen.
    const int downward = srcTop - destTop;
    if (destLeft == 0 && srcLeft == 0 && width == m_columns) {
        Buffer& b = m_buffers[m_active];
        const int top = std::min(destTop, srcTop);
        const int span = height + std::abs(downward);
        // With 24 rows, moving rows 1-23 onto rows 0-22 gives downward 1, top 0 and span 24, so
        // first advances by one. The old row 0 then shows as row 23, for the caller to erase.
        if (top == 0 && span == m_rows) {
            // The whole screen: turn the ring.
            b.first = ((b.first + downward) % m_rows + m_rows) % m_rows;
            return;
        }
        // Part of the height: turn just those rows' indices.
        m_turn.resize(std::size_t(span));
        // The indices of the span's ring slots are rotated left by downward, or right when it is
        // negative, which brings the source rows onto the destination rows.
        for (int i = 0; i < span; ++i)
            m_turn[std::size_t(i)] = b.order[std::size_t((b.first + top + i) % m_rows)];
        if (downward > 0)
            std::rotate(m_turn.begin(), m_turn.begin() + downward, m_turn.end());
        else
            std::rotate(m_turn.begin(), m_turn.end() + downward, m_turn.end());
        for (int i = 0; i < span; ++i)
            b.order[std::size_t((b.first + top + i) % m_rows)] = m_turn[std::size_t(i)];
        return;
    }
    // Narrower than the screen: the cells themselves move, row by row, in the
    // order that never reads a row already written.
    const auto copyRow = [&](int i) {
        const TerminalCell* from = std::as_const(*this).row(srcTop + i) + srcLeft;
        // rowUpTo raises the destination extent to destLeft + width, because the copied cells need
        // not be blank.
        std::memmove(static_cast<void*>(rowUpTo(destTop + i, destLeft + width) + destLeft), from,
                     std::size_t(width) * sizeof(TerminalCell));
        ++m_rowsCopied;
    };
    // Copying from the bottom row up when content moves down, and from the top when it moves up,
    // keeps overlapping source rows intact; memmove covers overlap within a row.
    if (downward < 0) {
        for (int i = height - 1; i >= 0; --i)
            copyRow(i);
    } else {
        for (int i = 0; i < height; ++i)
            copyRow(i);
    }
}

void TerminalScreen::resizeBuffer(Buffer& b, int rows, int columns) const
{
    std::vector<TerminalCell> cells(std::size_t(rows) * std::size_t(columns), blank());
    const int keepRows = std::min(rows, m_rows);
    const int keepColumns = std::min(columns, m_columns);
    for (int r = 0; r < keepRows; ++r) {
        // Rows are copied in screen order, so the new cell array matches an identity ring with
        // first at 0.
        const int from = b.order[std::size_t((b.first + r) % m_rows)];
        std::copy_n(b.cells.data() + std::size_t(from) * std::size_t(m_columns), keepColumns,
                    cells.data() + std::size_t(r) * std::size_t(columns));
    }
    b.cells = std::move(cells);
    // New cells take the pen, which need not be a plain blank.
    b.extent.assign(std::size_t(rows), columns);
    b.order.resize(std::size_t(rows));
    for (int r = 0; r < rows; ++r)
        b.order[std::size_t(r)] = r;
    b.first = 0;
}

void TerminalScreen::resize(int rows, int columns)
{
    rows = std::max(1, rows);
    columns = std::max(1, columns);
    // When the size is unchanged, both buffers and their rings stay untouched.
    if (rows == m_rows && columns == m_columns)
        return;
    // The hidden buffer is resized too, so switching screens later always finds the current size.
    for (Buffer& b : m_buffers)
        resizeBuffer(b, rows, columns);
    m_rows = rows;
    m_columns = columns;
}
