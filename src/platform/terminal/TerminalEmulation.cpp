#include "platform/terminal/TerminalEmulation.h"

#include "platform/terminal/TerminalColorQueries.h"
#include "platform/terminal/TerminalEmulationTesting.h"
#include "platform/terminal/TerminalLineCodec.h"
#include "platform/terminal/TerminalPalette.h"
#include "platform/terminal/TerminalScreen.h"

#include <QUrl>

#include <vterm.h>

// The parser's own character widths; libvterm keeps them internal.
extern "C" int vterm_unicode_width(uint32_t codepoint);

#include <algorithm>

namespace {

std::uint32_t colorOf(VTermColor color, bool foreground)
{
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color))
        return TerminalCell::defaultColor;
    // The 16 ANSI colours are the view's, by appearance; the rest are fixed.
    if (VTERM_COLOR_IS_INDEXED(&color))
        return color.indexed.idx < 16 ? TerminalCell::ansiColor(color.indexed.idx)
                                      : TerminalPalette::extended(color.indexed.idx);
    return std::uint32_t(color.rgb.red) << 16 | std::uint32_t(color.rgb.green) << 8 | color.rgb.blue;
}

// Columns the parser gives a character: its own width table (third_party/libvterm/unicode.c).
int parserWidth(char32_t c)
{
    // Nothing before the Hangul Jamo is wide.
    if (c < 0x1100)
        return 1;
    return vterm_unicode_width(std::uint32_t(c)) == 2 ? 2 : 1;
}

// The screen keeps half a wide character when a program writes over the
// other half. Shown the way the usual terminals show it: a wide character
// whose right half was overwritten is blanked, one whose right half was only
// erased stays (in one column), and a lone right half is blank.
void repairWideCharacters(TerminalCell* cells, int count)
{
    for (int i = 0; i < count; ++i) {
        TerminalCell& c = cells[i];
        if (c.flags & TerminalCell::continuation) {
            const bool owned = i > 0 && cells[i - 1].width == 2 && !(cells[i - 1].flags & TerminalCell::continuation);
            if (!owned) {
                c.flags &= ~TerminalCell::continuation;
                c.charCount = 0;
            }
            continue;
        }
        if (c.charCount == 0 || c.chars[0] < 0x300)  {
            if (c.width == 2 && i + 1 < count) {
                // A narrow character written over the left half.
                c.width = 1;
                cells[i + 1].flags &= ~TerminalCell::continuation;
                cells[i + 1].charCount = 0;
                ++i;
            }
            continue;
        }
        if (c.width == 1 && parserWidth(c.chars[0]) == 2) {
            const TerminalCell* next = i + 1 < count ? &cells[i + 1] : nullptr;
            if (next && next->charCount != 0)
                c.charCount = 0;
        }
    }
}

// A wide character needs two columns: the parser writes past a one-column row.
int parserColumns(int columns)
{
    return std::max(2, columns);
}

} // namespace

struct TerminalEmulationCallbacks {
    static VTermState* state(TerminalEmulation& e) { return e.m_state; }

    static int moveCursor(VTermPos pos, VTermPos, int visible, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        self->m_cursorRow = pos.row;
        self->m_cursorColumn = pos.col;
        self->m_cursorVisible = visible != 0;
        return 1;
    }

    static int setTermProp(VTermProp prop, VTermValue* val, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        switch (prop) {
        case VTERM_PROP_ALTSCREEN:
            self->m_altScreen = val->boolean != 0;
            self->m_grid->setAlternate(self->m_altScreen);
            break;
        case VTERM_PROP_CURSORVISIBLE:
            self->m_cursorVisible = val->boolean != 0;
            break;
        case VTERM_PROP_REVERSE:
            self->m_reverseVideo = val->boolean != 0;
            break;
        case VTERM_PROP_CURSORSHAPE:
            self->m_cursorShape = val->number == VTERM_PROP_CURSORSHAPE_UNDERLINE ? TerminalEmulation::CursorShape::underline
                : val->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT                  ? TerminalEmulation::CursorShape::bar
                                                                                  : TerminalEmulation::CursorShape::block;
            break;
        case VTERM_PROP_TITLE:
            if (self->onTitle)
                self->onTitle(QString::fromUtf8(val->string ? val->string : ""));
            break;
        default:
            break;
        }
        return 1;
    }

    static int bell(void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        if (self->onBell)
            self->onBell();
        return 1;
    }

    static int osc(const char* command, size_t length, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        const QByteArray text(command, qsizetype(length));
        if (text.startsWith("7;")) {
            const QUrl url(QString::fromUtf8(text.mid(2)));
            // The host part names the machine; only the path matters here.
            const QString dir = url.path(QUrl::FullyDecoded);
            if (!dir.isEmpty() && self->onDirectory)
                self->onDirectory(dir);
            return 1;
        }
        return 0;
    }

    // The state layer drives our own grid from here on.
    static int putGlyph(VTermGlyphInfo* info, VTermPos pos, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        TerminalScreen& grid = *self->m_grid;
        if (pos.row < 0 || pos.row >= grid.rows() || pos.col < 0 || pos.col >= grid.columns())
            return 0;
        TerminalCell* cells = grid.rowUpTo(pos.row, pos.col + std::max(1, info->width));
        TerminalCell& cell = cells[pos.col];
        int n = 0;
        while (n < VTERM_MAX_CHARS_PER_CELL && n < TerminalCell::maxChars && info->chars[n] != 0) {
            cell.chars[n] = char32_t(info->chars[n]);
            ++n;
        }
        if (n > 0) {
            cell.flags = grid.pen().flags;
            cell.fg = grid.pen().fg;
            cell.bg = grid.pen().bg;
        } else {
            cell.flags &= ~TerminalCell::continuation;
        }
        cell.charCount = std::uint8_t(n);
        for (int c = 1; c < info->width && pos.col + c < grid.columns(); ++c) {
            cells[pos.col + c].flags |= TerminalCell::continuation;
            cells[pos.col + c].charCount = 0;
        }
        if (info->protected_cell)
            cell.flags |= TerminalScreen::protectedCell;
        else
            cell.flags &= ~TerminalScreen::protectedCell;
        return 1;
    }

    // A run of printable ASCII on one row, all in the pen: filled in one go.
    static int putGlyphRun(const uint32_t* chars, int count, VTermGlyphInfo* info, VTermPos pos, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        TerminalScreen& grid = *self->m_grid;
        if (pos.row < 0 || pos.row >= grid.rows() || pos.col < 0 || pos.col >= grid.columns())
            return 1;
        count = std::min(count, grid.columns() - pos.col);
        TerminalCell look;
        look.charCount = 1;
        look.flags = std::uint16_t((grid.pen().flags & ~TerminalScreen::protectedCell)
                                   | (info->protected_cell ? TerminalScreen::protectedCell : 0));
        look.fg = grid.pen().fg;
        look.bg = grid.pen().bg;
        TerminalCell* cells = grid.rowUpTo(pos.row, pos.col + count) + pos.col;
        for (int i = 0; i < count; ++i) {
            cells[i] = look;
            cells[i].chars[0] = char32_t(chars[i]);
        }
        return 1;
    }

    static int scrollRect(VTermRect rect, int downward, int, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        // A single row scrolls by erasing it: it enters the scroll-back first.
        if (self->m_grid->rows() == 1 && downward > 0 && rect.start_row == 0 && rect.start_col == 0
            && rect.end_col >= self->m_grid->columns() && !self->m_grid->isAlternate())
        {
            self->pushGridRow(0);
            self->noteRowMove(0, 1, -1, true);
        }
        return 0; // the state layer moves and erases through moveRect and eraseRect
    }

    static int moveRect(VTermRect dest, VTermRect src, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        TerminalScreen& grid = *self->m_grid;
        // Rows leaving the top of the main screen enter the scroll-back as they are.
        const bool fullWidth = dest.start_col == 0 && dest.end_col == grid.columns();
        if (fullWidth && dest.start_row == 0 && !grid.isAlternate()) {
            for (int r = 0; r < src.start_row && r < grid.rows(); ++r)
                self->pushGridRow(r);
            if (src.start_row > 0)
                self->noteRowMove(0, src.end_row, -src.start_row, true);
        } else if (fullWidth && dest.start_row != src.start_row) {
            self->noteRowMove(std::min(dest.start_row, src.start_row), std::max(dest.end_row, src.end_row),
                              dest.start_row - src.start_row, false);
        }
        grid.move(dest.start_row, dest.start_col, src.start_row, src.start_col, dest.end_row - dest.start_row,
                  dest.end_col - dest.start_col);
        return 1;
    }

    static int eraseRect(VTermRect rect, int selective, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        self->m_grid->erase(rect.start_row, rect.end_row, rect.start_col, rect.end_col, selective != 0);
        return 1;
    }

    static int setPenAttr(VTermAttr attr, VTermValue* val, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        TerminalCell& pen = self->m_grid->pen();
        const auto flag = [&](std::uint16_t f, bool on) {
            if (on)
                pen.flags |= f;
            else
                pen.flags &= ~f;
        };
        switch (attr) {
        case VTERM_ATTR_BOLD:
            flag(TerminalCell::bold, val->boolean);
            break;
        case VTERM_ATTR_UNDERLINE:
            flag(TerminalCell::underline, val->number == VTERM_UNDERLINE_SINGLE);
            flag(TerminalCell::doubleUnderline, val->number == VTERM_UNDERLINE_DOUBLE);
            flag(TerminalCell::curlyUnderline, val->number == VTERM_UNDERLINE_CURLY);
            break;
        case VTERM_ATTR_ITALIC:
            flag(TerminalCell::italic, val->boolean);
            break;
        case VTERM_ATTR_BLINK:
            flag(TerminalCell::blink, val->boolean);
            break;
        case VTERM_ATTR_REVERSE:
            flag(TerminalCell::reverse, val->boolean);
            break;
        case VTERM_ATTR_STRIKE:
            flag(TerminalCell::strike, val->boolean);
            break;
        case VTERM_ATTR_FOREGROUND:
            pen.fg = colorOf(val->color, true);
            break;
        case VTERM_ATTR_BACKGROUND:
            pen.bg = colorOf(val->color, false);
            break;
        default:
            break;
        }
        return 1;
    }

    static int gridResize(int rows, int columns, VTermPos* delta, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        self->resizeGrid(rows, columns, delta->row);
        return 1;
    }

    static int setLineInfo(int row, const VTermLineInfo* now, const VTermLineInfo* before, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        // A double-width line shows only its left half.
        if (now->doublewidth
            && (now->doublewidth != before->doublewidth || now->doubleheight != before->doubleheight)) {
            const int columns = self->m_grid->columns();
            self->m_grid->erase(row, row + 1, columns / 2, columns, false);
        }
        return 1;
    }

    static void output(const char* s, size_t len, void* user)
    {
        auto* self = static_cast<TerminalEmulation*>(user);
        if (self->m_inFeed) {
            self->m_replyBuffer.append(s, qsizetype(len));
        } else if (self->onReply) {
            self->onReply(QByteArray(s, qsizetype(len)));
        }
    }
};

namespace {

const VTermStateCallbacks stateCallbacks = {
    &TerminalEmulationCallbacks::putGlyph,
    &TerminalEmulationCallbacks::moveCursor,
    &TerminalEmulationCallbacks::scrollRect,
    &TerminalEmulationCallbacks::moveRect,
    &TerminalEmulationCallbacks::eraseRect,
    nullptr, // initpen: the state sets every attribute on a reset
    &TerminalEmulationCallbacks::setPenAttr,
    &TerminalEmulationCallbacks::setTermProp,
    &TerminalEmulationCallbacks::bell,
    &TerminalEmulationCallbacks::gridResize,
    &TerminalEmulationCallbacks::setLineInfo,
    &TerminalEmulationCallbacks::putGlyphRun,
};

// The same without runs: every glyph on its own (for tests).
const VTermStateCallbacks glyphByGlyphCallbacks = [] {
    VTermStateCallbacks c = stateCallbacks;
    c.putglyphrun = nullptr;
    return c;
}();

const VTermParserCallbacks fallbacks = {
    nullptr, nullptr, nullptr, nullptr, &TerminalEmulationCallbacks::osc, nullptr, nullptr,
};

} // namespace

TerminalEmulation::TerminalEmulation(int rows, int columns, int scrollbackLimit)
    : m_rows(std::max(1, rows))
    , m_columns(std::max(1, columns))
    , m_scrollbackLimit(scrollbackLimit)
{
    m_vt = vterm_new(m_rows, parserColumns(m_columns));
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, &TerminalEmulationCallbacks::output, this);
    m_state = vterm_obtain_state(m_vt);
    m_grid = std::make_unique<TerminalScreen>(m_rows, parserColumns(m_columns));
    vterm_state_set_callbacks(m_state, &stateCallbacks, this);
    vterm_state_set_unrecognised_fallbacks(m_state, &fallbacks, this);
    vterm_state_reset(m_state, 1);
}

// A row leaving the screen, handed to the scroll-back without the blank
// cells at its end. The row is about to be reused, so it is fixed up in place.
void TerminalEmulation::pushGridRow(int row)
{
    if (m_scrollbackLimit <= 0)
        return;
    // Cells past the row's extent are blank: the scan for the last used one starts there.
    int used = m_grid->extent(row);
    TerminalCell* cells = m_grid->rowUpTo(row, used);
    while (used > 0) {
        const TerminalCell& c = cells[used - 1];
        if (c.charCount != 0 || c.flags != 0 || c.fg != TerminalCell::defaultColor || c.bg != TerminalCell::defaultColor)
            break;
        --used;
    }
    // Only a row with right halves or characters that may be wide has widths
    // to work out and halves to repair.
    bool mayBeWide = false;
    for (int i = 0; i < used; ++i) {
        TerminalCell& c = cells[i];
        c.flags &= ~TerminalScreen::protectedCell;
        c.width = 1;
        mayBeWide = mayBeWide || (c.flags & TerminalCell::continuation) || (c.charCount != 0 && c.chars[0] >= 0x1100);
    }
    if (mayBeWide) {
        for (int i = 0; i + 1 < used; ++i)
            cells[i].width = (cells[i + 1].flags & TerminalCell::continuation) ? 2 : 1;
        repairWideCharacters(cells, used);
    }
    pushScrollback(cells, used);
}

// As the parser's own screen did: a shorter screen first scrolls the lines
// above the cursor into the scroll-back (blank lines below it just go); a
// taller one takes lines back from the scroll-back.
void TerminalEmulation::resizeGrid(int rows, int columns, int& cursorShift)
{
    TerminalScreen& grid = *m_grid;
    const bool alternate = grid.isAlternate();
    const int oldRows = grid.rows();
    const int oldColumns = grid.columns();
    if (!alternate && rows < oldRows) {
        VTermPos cursor;
        vterm_state_get_cursorpos(m_state, &cursor);
        int r = oldRows - 1;
        for (; r >= rows; --r) {
            if (!grid.rowIsEmpty(r) || cursor.row == r)
                break;
        }
        const int firstBlank = r + 1;
        if (firstBlank > rows) {
            vterm_scroll_rect(VTermRect{0, oldRows, 0, oldColumns}, firstBlank - rows, 0, &TerminalEmulationCallbacks::moveRect,
                              &TerminalEmulationCallbacks::eraseRect, this);
            cursorShift -= firstBlank - rows;
        }
    }
    grid.resize(rows, columns);
    if (alternate || rows <= oldRows)
        return;
    for (int added = rows - oldRows; added > 0 && !m_scrollback.empty(); --added) {
        m_scratch.clear();
        TerminalLineCodec::decode(m_scrollback.newest(), m_scratch);
        m_scrollback.popNewest();
        m_pushed = std::max(0, m_pushed - 1);
        vterm_scroll_rect(VTermRect{0, rows, 0, columns}, -1, 0, &TerminalEmulationCallbacks::moveRect,
                          &TerminalEmulationCallbacks::eraseRect, this);
        TerminalCell* cells = grid.row(0);
        const TerminalCell empty;
        for (int c = 0; c < columns;) {
            const TerminalCell& from = size_t(c) < m_scratch.size() ? m_scratch[size_t(c)] : empty;
            TerminalCell& to = cells[c];
            std::copy_n(from.chars, TerminalCell::maxChars, to.chars);
            to.charCount = (from.flags & TerminalCell::continuation) ? 0 : from.charCount;
            to.flags = from.flags & ~TerminalCell::continuation;
            to.fg = from.fg;
            to.bg = from.bg;
            // A wide character cut at the right edge would leave half a cell.
            if (from.width == 2 && c + 1 >= columns) {
                to.charCount = 0;
                break;
            }
            if (from.width == 2) {
                cells[c + 1].flags |= TerminalCell::continuation;
                cells[c + 1].charCount = 0;
                c += 2;
            } else {
                ++c;
            }
        }
        ++cursorShift;
    }
}

TerminalEmulation::~TerminalEmulation()
{
    vterm_free(m_vt);
}

void TerminalEmulation::feed(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    m_modes.scan(bytes);
    m_guard.scan(bytes);
    const qsizetype chunkSize = bytes.size();
    // The parser loses characters whose UTF-8 bytes are split across two
    // writes, and reads split at any byte: an unfinished character at the
    // end waits for the next chunk.
    QByteArray joined;
    if (!m_utf8Carry.isEmpty()) {
        joined = m_utf8Carry;
        joined.append(bytes);
        m_utf8Carry.clear();
        bytes = joined;
    }
    qsizetype keep = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((b & 0xC0) == 0x80)
            continue; // continuation byte: look further back
        if (b >= 0xC0) {
            const qsizetype need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            if (back < need)
                keep = bytes.size() - back;
        }
        break;
    }
    if (keep < bytes.size())
        m_utf8Carry = bytes.sliced(keep).toByteArray();
    m_inFeed = true;
    const qsizetype shift = joined.isEmpty() ? 0 : bytes.size() - chunkSize;
    // Writes [from, to) without the bytes the guard cut out.
    const auto& cuts = m_guard.cuts();
    size_t nextCut = 0;
    auto writeGuarded = [&](qsizetype from, qsizetype to) {
        while (from < to) {
            while (nextCut < cuts.size() && cuts[nextCut].to + shift <= from)
                ++nextCut;
            qsizetype until = to;
            if (nextCut < cuts.size())
                until = std::min(to, std::max(from, cuts[nextCut].from + shift));
            if (until > from)
                write(bytes.data() + from, until - from);
            from = until;
            if (nextCut < cuts.size() && from >= cuts[nextCut].from + shift)
                from = std::min(to, cuts[nextCut].to + shift);
        }
    };
    // "Erase saved lines" and colour queries are ours to do, at their place
    // in the stream (so answers keep their order among the parser's).
    qsizetype done = 0;
    const auto writeUpTo = [&](qsizetype offset) {
        const qsizetype at = std::min(keep, offset + shift);
        if (at > done)
            writeGuarded(done, at);
        done = std::max(done, at);
    };
    const auto& queries = m_modes.colorQueries();
    std::size_t query = 0;
    const auto answerUpTo = [&](qsizetype offset) {
        for (; query < queries.size() && queries[query].end <= offset; ++query) {
            writeUpTo(queries[query].end);
            m_replyBuffer += TerminalColorQueries::reply(queries[query].body, m_colors, queries[query].belTerminated);
        }
    };
    for (const qsizetype clearAt : m_modes.scrollbackClears()) {
        answerUpTo(clearAt);
        writeUpTo(clearAt);
        clearScrollback();
    }
    answerUpTo(chunkSize);
    if (keep > done)
        writeGuarded(done, keep);
    m_inFeed = false;
    if (!m_replyBuffer.isEmpty()) {
        const QByteArray reply = std::exchange(m_replyBuffer, {});
        if (onReply)
            onReply(reply);
    }
}

void TerminalEmulation::pushScrollback(const TerminalCell* cells, int count)
{
    m_scrollback.push(cells, count);
    if (m_scrollback.size() > m_scrollbackLimit)
        m_scrollback.popOldest();
    ++m_pushed;
}

void TerminalEmulation::write(const char* bytes, qsizetype length)
{
    vterm_input_write(m_vt, bytes, size_t(length));
}

void TerminalEmulation::resize(int rows, int columns)
{
    rows = std::max(1, rows);
    columns = std::max(1, columns);
    if (rows == m_rows && columns == m_columns)
        return;
    m_rows = rows;
    m_columns = columns;
    m_resizing = true;
    vterm_set_size(m_vt, rows, parserColumns(columns));
    m_resizing = false;
    keepStateInBounds();
}

// The parser keeps scrolling margins and the cursor as they were across a
// resize; margins beyond the new edges and a cursor above the top row make it
// write outside its buffers. Such margins are dropped (as other terminals do
// on a resize) and the cursor is brought back onto the screen.
void TerminalEmulation::keepStateInBounds()
{
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    QByteArray fix;
    if (m_guard.regionTop() >= m_rows)
        fix += "\x1b[r";
    if (m_guard.regionLeft() >= parserColumns(m_columns))
        fix += "\x1b[s";
    if (!fix.isEmpty() || pos.row < 0 || pos.col < 0) {
        // Setting margins homes the cursor: put it back where it was.
        const int row = std::clamp(pos.row, 0, m_rows - 1);
        const int column = std::clamp(pos.col, 0, parserColumns(m_columns) - 1);
        fix += "\x1b[" + QByteArray::number(row + 1) + ';' + QByteArray::number(column + 1) + 'H';
        // A sequence cut short by the resize is cancelled first.
        if (!m_guard.inGround())
            fix.prepend('\x18');
        m_modes.scan(fix);
        m_guard.scan(fix);
        m_guard.marginsReset();
        vterm_input_write(m_vt, fix.constData(), size_t(fix.size()));
        vterm_state_get_cursorpos(m_state, &pos);
    }
    m_cursorRow = pos.row;
    m_cursorColumn = pos.col;
}

void TerminalEmulation::setFocused(bool focused)
{
    if (focused)
        vterm_state_focus_in(m_state);
    else
        vterm_state_focus_out(m_state);
}

std::uint64_t TerminalEmulation::rowsCopied() const
{
    return m_grid->rowsCopied();
}

int TerminalEmulation::takePushedLines()
{
    return std::exchange(m_pushed, 0);
}

void TerminalEmulation::noteRowMove(int top, int bottom, int delta, bool intoScrollback)
{
    // A resize moves rows to fit the new size, not the program's text.
    if (m_resizing || m_rowMoves.overflowed)
        return;
    std::vector<RowMove>& moves = m_rowMoves.moves;
    // Lines scrolling into the scroll-back one after another are one move.
    if (intoScrollback && !moves.empty() && moves.back().intoScrollback && moves.back().bottom == bottom) {
        moves.back().delta += delta;
        return;
    }
    if (moves.size() >= maxRowMoves) {
        moves.clear();
        m_rowMoves.overflowed = true;
        return;
    }
    moves.push_back({top, bottom, delta, intoScrollback});
}

TerminalEmulation::RowMoves TerminalEmulation::takeRowMoves()
{
    return std::exchange(m_rowMoves, {});
}

void TerminalEmulation::clearScrollback()
{
    m_scrollback.clear();
    m_pushed = 0;
}

void TerminalEmulation::screenCell(int row, int column, TerminalCell& out) const
{
    const TerminalCell* cells = std::as_const(*m_grid).row(row);
    out = cells[column];
    out.flags &= ~TerminalScreen::protectedCell;
    // Wide when the next cell is its right half.
    out.width = (column + 1 < m_grid->columns() && (cells[column + 1].flags & TerminalCell::continuation)) ? 2 : 1;
}

void TerminalEmulation::lineCells(int line, std::vector<TerminalCell>& out) const
{
    out.clear();
    if (line >= 0) {
        if (line >= m_rows) {
            out.resize(size_t(m_columns));
            return;
        }
        out.resize(size_t(m_columns));
        for (int c = 0; c < m_columns; ++c)
            screenCell(line, c, out[size_t(c)]);
        repairWideCharacters(out.data(), m_columns);
        return;
    }
    const int index = m_scrollback.size() + line;
    if (index >= 0)
        TerminalLineCodec::decode(m_scrollback.line(index), out);
    if (int(out.size()) > m_columns) {
        out.resize(size_t(m_columns));
        if (out.back().width == 2) {
            out.back() = TerminalCell();
        }
    }
    out.resize(size_t(m_columns));
}

QString TerminalEmulation::cellsText(const std::vector<TerminalCell>& cells, int from, int to)
{
    std::u32string text;
    from = std::max(0, from);
    to = std::min(int(cells.size()), to);
    for (int i = from; i < to; ++i) {
        const TerminalCell& c = cells[size_t(i)];
        if (c.flags & TerminalCell::continuation)
            continue;
        if (c.charCount == 0)
            text.push_back(U' ');
        else
            text.append(c.chars, c.charCount);
    }
    while (!text.empty() && text.back() == U' ')
        text.pop_back();
    return QString::fromUcs4(text.data(), qsizetype(text.size()));
}

QString TerminalEmulation::lineText(int line) const
{
    lineCells(line, m_scratch);
    return cellsText(m_scratch, 0, m_columns);
}

QString TerminalEmulation::screenText() const
{
    QStringList lines;
    lines.reserve(m_rows);
    for (int r = 0; r < m_rows; ++r)
        lines.append(lineText(r));
    return lines.join(QLatin1Char('\n'));
}

void putGlyphsOneByOne(TerminalEmulation& emulation)
{
    vterm_state_set_callbacks(TerminalEmulationCallbacks::state(emulation), &glyphByGlyphCallbacks, &emulation);
}
