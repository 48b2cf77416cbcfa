#pragma once

#include "platform/terminal/TerminalCell.h"
#include "platform/terminal/TerminalInputGuard.h"
#include "platform/terminal/TerminalModeTracker.h"
#include "platform/terminal/TerminalPalette.h"
#include "platform/terminal/TerminalScrollback.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class TerminalScreen;
struct VTerm;
struct VTermState;

// The parser and screen state of one terminal, without any painting: bytes
// in, a grid of cells plus a capped scroll-back out. Lines are numbered
// 0 .. rows-1 on the screen and -1, -2, … into the scroll-back (-1 newest).
class TerminalEmulation {
public:
    TerminalEmulation(int rows, int columns, int scrollbackLimit = 10000);
    ~TerminalEmulation();
    TerminalEmulation(const TerminalEmulation&) = delete;
    TerminalEmulation& operator=(const TerminalEmulation&) = delete;

    // Replies the terminal owes the program (device attributes, cursor reports).
    std::function<void(const QByteArray&)> onReply;
    std::function<void(const QString&)> onTitle;
    std::function<void(const QString&)> onDirectory;
    std::function<void()> onBell;

    void feed(QByteArrayView bytes);
    void resize(int rows, int columns);
    // Focus reports, for programs that asked for them.
    void setFocused(bool focused);
    // The colours the view paints with, for answering colour queries.
    void setColorScheme(const TerminalColorScheme& colors) { m_colors = colors; }
    const TerminalColorScheme& colorScheme() const { return m_colors; }
    int rows() const { return m_rows; }
    int columns() const { return m_columns; }

    int scrollbackCount() const { return m_scrollback.size(); }
    int scrollbackLimit() const { return m_scrollbackLimit; }
    // Lines that entered the scroll-back since the last call (for keeping a
    // scrolled-back view in place).
    int takePushedLines();
    // Rows of the screen that moved up or down since the last call, in
    // order: rows [top, bottom) moved by delta. A move into the scroll-back
    // (top 0, delta < 0) takes every scroll-back line along; otherwise rows
    // leaving the range are lost. `overflowed` when there were too many to keep.
    struct RowMove {
        int top = 0;
        int bottom = 0;
        int delta = 0;
        bool intoScrollback = false;
    };
    struct RowMoves {
        std::vector<RowMove> moves;
        bool overflowed = false;
    };
    RowMoves takeRowMoves();
    static constexpr std::size_t maxRowMoves = 64;
    void clearScrollback();

    // Cells of one line, exactly columns() wide (short scroll-back lines are padded).
    void lineCells(int line, std::vector<TerminalCell>& out) const;
    QString lineText(int line) const;
    QString screenText() const;

    int cursorRow() const { return m_cursorRow; }
    int cursorColumn() const { return m_cursorColumn; }
    bool cursorVisible() const { return m_cursorVisible; }
    bool isAlternateScreen() const { return m_altScreen; }
    bool reverseVideo() const { return m_reverseVideo; }
    enum class CursorShape { block, underline, bar };
    CursorShape cursorShape() const { return m_cursorShape; }
    const TerminalModeTracker& modes() const { return m_modes; }

    // Rows whose cells the screen moved one by one so far: scrolling a region
    // as wide as the screen moves none.
    std::uint64_t rowsCopied() const;

    static QString cellsText(const std::vector<TerminalCell>& cells, int from, int to);

private:
    friend struct TerminalEmulationCallbacks;

    void screenCell(int row, int column, TerminalCell& out) const;
    void write(const char* bytes, qsizetype length);
    void pushScrollback(const TerminalCell* cells, int count);
    void pushGridRow(int row);
    void noteRowMove(int top, int bottom, int delta, bool intoScrollback);
    void resizeGrid(int rows, int columns, int& cursorShift);
    void keepStateInBounds();

    VTerm* m_vt = nullptr;
    VTermState* m_state = nullptr;
    std::unique_ptr<TerminalScreen> m_grid;
    int m_rows;
    int m_columns;
    int m_scrollbackLimit;
    TerminalScrollback m_scrollback;
    int m_pushed = 0;
    RowMoves m_rowMoves;
    bool m_resizing = false;
    int m_cursorRow = 0;
    int m_cursorColumn = 0;
    bool m_cursorVisible = true;
    bool m_altScreen = false;
    bool m_reverseVideo = false;
    CursorShape m_cursorShape = CursorShape::block;
    TerminalModeTracker m_modes;
    TerminalColorScheme m_colors;
    TerminalInputGuard m_guard;
    QByteArray m_replyBuffer;
    QByteArray m_utf8Carry;
    bool m_inFeed = false;
    mutable std::vector<TerminalCell> m_scratch;
};
