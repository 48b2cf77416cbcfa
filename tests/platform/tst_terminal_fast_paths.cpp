// The terminal engine's short cuts: runs of printable ASCII reach the screen
// in one call, erases and scrolled rows skip cells known to be blank, and the
// scroll-back packs lines into shared blocks. Each must give exactly what the
// long way gives.
#include "platform/terminal/TerminalEmulation.h"
#include "platform/terminal/TerminalEmulationTesting.h"
#include "platform/terminal/TerminalLineCodec.h"
#include "platform/terminal/TerminalScrollback.h"
#include "platform/terminal/TerminalScreen.h"

#include <QTest>

#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <vector>

namespace {

// How the output reaches the emulation: whole, one byte at a time, or cut
// in two at a given byte.
using Feeder = std::function<void(TerminalEmulation&, const QByteArray&)>;

// Hands the whole output to feed in one call, so runs of ASCII reach the emulation uncut.
void feedWhole(TerminalEmulation& e, const QByteArray& bytes)
{
    e.feed(bytes);
}

// Feeds one byte per call, so every UTF-8 character and escape sequence is split across calls. The
// parser must then carry its partial state from one call to the next.
void feedBytes(TerminalEmulation& e, const QByteArray& bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i)
        e.feed(bytes.sliced(i, 1));
}

// Splits the output in two at `at`, clamped by std::min to the output's length. For example, at 2
// with "abcdef" feeds "ab" and then "cdef". An `at` past the end feeds everything first and then
// an empty array.
Feeder feedCutAt(qsizetype at)
{
    return [at](TerminalEmulation& e, const QByteArray& bytes) {
        const qsizetype cut = std::min(at, bytes.size());
        e.feed(bytes.first(cut));
        e.feed(bytes.sliced(cut));
    };
}

// Writes each character as a four-digit hex code point, followed by count, width, flags and
// colours (the last three in hex). Two cells give equal strings only when all these fields agree,
// and a mismatch message names them.
QString describe(const TerminalCell& c)
{
    QString chars;
    for (int i = 0; i < c.charCount; ++i)
        chars += QStringLiteral("U+%1 ").arg(uint(c.chars[i]), 4, 16, QLatin1Char('0'));
    return QStringLiteral("[%1] count %2 width %3 flags %4 fg %5 bg %6")
        .arg(chars.trimmed())
        .arg(c.charCount)
        .arg(c.width)
        .arg(c.flags, 0, 16)
        .arg(c.fg, 0, 16)
        .arg(c.bg, 0, 16);
}

// Empty when both show the same: every line of screen and scroll-back cell
// by cell, the cursor, and the scroll-back's length.
QString difference(const TerminalEmulation& a, const TerminalEmulation& b)
{
    // The cursor and the scroll-back length are checked first. Only when both agree do the two
    // emulations have the same line range to walk.
    if (a.cursorRow() != b.cursorRow() || a.cursorColumn() != b.cursorColumn())
        return QStringLiteral("cursor %1,%2 against %3,%4")
            .arg(a.cursorRow())
            .arg(a.cursorColumn())
            .arg(b.cursorRow())
            .arg(b.cursorColumn());
    if (a.scrollbackCount() != b.scrollbackCount())
        return QStringLiteral("scroll-back %1 lines against %2").arg(a.scrollbackCount()).arg(b.scrollbackCount());
    std::vector<TerminalCell> x;
    std::vector<TerminalCell> y;
    // Scroll-back lines carry negative numbers. With 3 scroll-back lines and 2 rows, the loop
    // visits lines -3 to 1.
    for (int line = -a.scrollbackCount(); line < a.rows(); ++line) {
        a.lineCells(line, x);
        b.lineCells(line, y);
        // Walks the columns of a's line and reads b's line at the same index.
        for (std::size_t i = 0; i < x.size(); ++i) {
            const QString dx = describe(x[i]);
            const QString dy = describe(y[i]);
            if (dx != dy)
                return QStringLiteral("line %1 column %2: %3 against %4").arg(line).arg(i).arg(dx, dy);
        }
    }
    // An empty string means agreement; callers test isEmpty.
    return {};
}

// Compares the whole chars array byte by byte, including slots beyond charCount, so a leftover
// character past the count still counts as a difference.
bool sameCell(const TerminalCell& a, const TerminalCell& b)
{
    return std::memcmp(a.chars, b.chars, sizeof a.chars) == 0 && a.charCount == b.charCount && a.width == b.width
        && a.flags == b.flags && a.fg == b.fg && a.bg == b.bg;
}

// The grid as plain rows of cells, moved and erased the obvious way.
struct PlainGrid {
    // One buffer for the main screen and one for the alternate, mirroring the screen's two.
    std::vector<std::vector<TerminalCell>> rows[2];
    // Index of the buffer that writes and checks use; it is flipped together with setAlternate.
    int active = 0;

    // Returned by reference so edits land in the active buffer.
    std::vector<std::vector<TerminalCell>>& shown() { return rows[active]; }
};

} // namespace

// Each private slot is a test; a slot ending in _data supplies the rows for the slot of the same
// name.
class TestTerminalFastPaths : public QObject {
    Q_OBJECT

private slots:
    // Each output goes to an emulation that takes runs of ASCII at once and
    // to one that takes every glyph on its own, fed the same way (whole,
    // byte by byte, cut inside a run); all must show the same cells.
    void sameAsGlyphByGlyph_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QByteArray>("output");

        // 36 characters, longer than every row width used below, so a run of it wraps or meets the
        // margin.
        const QByteArray many = QByteArray("0123456789abcdefghijklmnopqrstuvwxyz");
        QTest::newRow("plain lines") << 4 << 20 << QByteArray("hello world\r\nsecond line\r\nthird\r\nfourth\r\nfifth");
        // Ten characters in ten columns fill the row exactly, leaving a wrap pending. The next
        // rows check what settles it: more text or a carriage return.
        QTest::newRow("run fills the row: wrap pending") << 3 << 10 << QByteArray("0123456789");
        QTest::newRow("pending wrap, then more text") << 3 << 10 << QByteArray("0123456789X");
        QTest::newRow("pending wrap, then carriage return") << 3 << 10 << QByteArray("0123456789\rab");
        QTest::newRow("run longer than the row, autowrap") << 3 << 10 << many;
        // 72 characters on a 2×7 screen of 14 cells, so the run pushes lines into the scroll-back.
        QTest::newRow("run longer than the screen, scrolls") << 2 << 7 << many + many;
        QTest::newRow("run past the margin without autowrap") << 3 << 10 << "\x1b[?7l" + many + "\r\nnext";
        QTest::newRow("run from the middle past the margin without autowrap")
            << 3 << 10 << "\x1b[?7labc\x1b[1;6H" + many;
        QTest::newRow("insert mode") << 3 << 20 << QByteArray("abcdefgh\r\x1b[4hXYZ\x1b[4lQ");
        QTest::newRow("insert mode at the margin") << 3 << 10 << QByteArray("\x1b[4h0123456789abc");
        QTest::newRow("DEC graphics set") << 3 << 20 << QByteArray("ab\x1b(0lqqkxjx\x1b(Bcd");
        QTest::newRow("DEC graphics after UTF-8") << 3 << 20 << QByteArray("\x1b(0\xc3\xa9qqq\x1b(Bqq");
        QTest::newRow("single shift") << 3 << 20 << QByteArray("\x1b*0ab\x1bNqrs\x1bOqrs");
        QTest::newRow("locking shift") << 3 << 20 << QByteArray("\x1b)0ab\x0eqqq\x0fqqq");
        QTest::newRow("combining mark after a run") << 3 << 20 << QByteArray("abce\xcc\x81" "fg");
        QTest::newRow("two combining marks after a run") << 3 << 20 << QByteArray("abce\xcc\x81\xcc\xa3" "fg");
        QTest::newRow("combining mark in the last column") << 3 << 10 << QByteArray("012345678e\xcc\x81" "next");
        QTest::newRow("combining mark starting the output") << 3 << 10 << QByteArray("\xcc\x81" "abc");
        QTest::newRow("wide character after a run") << 3 << 20 << QByteArray("abc\xe4\xb8\xad" "def");
        QTest::newRow("wide character at the margin") << 3 << 10 << QByteArray("012345678\xe4\xb8\xad" "x");
        QTest::newRow("emoji between runs") << 3 << 20 << QByteArray("ok \xf0\x9f\x9a\x80 done \xe2\x9c\x85 ok");
        QTest::newRow("run over a wide character's halves")
            << 3 << 20 << QByteArray("\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r\x1b[2Cab\r\nx\xe4\xb8\xad\r\x1b[Cz");
        QTest::newRow("scroll region") << 6 << 20
                                       << "\x1b[2;4r\x1b[2H" + QByteArray("one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix");
        QTest::newRow("left and right margins")
            << 4 << 20 << "\x1b[?69h\x1b[3;8s\x1b[1;3H" + many + "\r\n" + many + "\x1b[?69l";
        QTest::newRow("colours and attributes")
            << 3 << 40 << QByteArray("\x1b[31;44mred\x1b[1mbold\x1b[0m plain \x1b[38;2;1;2;3mrgb\x1b[7mrev\x1b[0m");
        QTest::newRow("erase in a coloured pen")
            << 3 << 20 << QByteArray("abcdef\x1b[44m\x1b[2K\rxy\x1b[0m\r\nnext\x1b[45m\x1b[K");
        QTest::newRow("protected cells, selective erase")
            << 3 << 20 << QByteArray("ab\x1b[1\"qkeep\x1b[0\"qgo\r\x1b[?2Kz");
        QTest::newRow("double-width line") << 3 << 20 << "\x1b#6" + many + "\r\n\x1b#5abc";
        QTest::newRow("repeat after a run") << 3 << 20 << QByteArray("ab\x1b[5bc");
        QTest::newRow("tabs, backspace and delete") << 3 << 20 << QByteArray("ab\tcd\x08" "e\x7f" "f\t\tg");
        // A UTF-8 lead byte is followed by a carriage return instead of its continuation bytes,
        // and text comes right after.
        QTest::newRow("cut UTF-8 sequence, then a run") << 3 << 20 << QByteArray("\xe2\x94\r\nabc\xe2\r\ndef");
        QTest::newRow("stray continuation byte in a run") << 3 << 20 << QByteArray("ab\x80" "cd\xc3" "ef");
        QTest::newRow("scroll-back") << 3 << 12 << QByteArray("line 1\r\nline 2\r\n\x1b[32mline 3\r\nline 4\r\nline 5\r\n")
                                                       + many + "\r\nend";
        // A single column, so every character fills its row.
        QTest::newRow("one column") << 3 << 1 << QByteArray("abc\r\ndef");
        QTest::newRow("alternate screen") << 3 << 10 << "main\x1b[?1049halt " + many + "\x1b[?1049lback";
        QTest::newRow("cursor moves inside a line") << 3 << 20 << QByteArray("abcdefgh\x1b[1;3Hxy\x1b[3Gz\x1b[10Cq");
    }

    void sameAsGlyphByGlyph()
    {
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(QByteArray, output);

        // The middle cut is worked out per row from output.size() / 2; an 11-byte output is cut
        // after 5 bytes.
        const std::pair<const char*, Feeder> feeders[] = {
            {"whole", feedWhole},
            {"byte by byte", feedBytes},
            {"cut after 2 bytes", feedCutAt(2)},
            {"cut in the middle", feedCutAt(output.size() / 2)},
        };
        for (const auto& [how, feed] : feeders) {
            // A fresh pair for each feeder, so nothing carries over from another way of feeding.
            // Both keep 100 scroll-back lines.
            TerminalEmulation runs(rows, columns, 100);
            TerminalEmulation glyphs(rows, columns, 100);
            // Only this emulation is set to take every glyph on its own; runs keeps the fast path.
            putGlyphsOneByOne(glyphs);
            feed(runs, output);
            feed(glyphs, output);
            const QString diff = difference(runs, glyphs);
            QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(how), diff)));
        }
    }

    // Long outputs through both ways, resized in between: the packed
    // scroll-back and the screen stay the same.
    void sameAcrossResizes()
    {
        // 300 lines, each with a colour between 30 and 37, a label, and 0 to 96 copies of one
        // letter (i % 97). Every seventh line adds a wide character with a combining mark.
        QByteArray output;
        for (int i = 0; i < 300; ++i) {
            output += "\x1b[3" + QByteArray::number(i % 8) + "mline " + QByteArray::number(i) + ' ';
            output += QByteArray(i % 97, char('a' + i % 26));
            if (i % 7 == 0)
                output += "\xe4\xb8\xad\xcc\x81";
            output += "\x1b[0m\r\n";
        }
        TerminalEmulation runs(10, 40, 120);
        TerminalEmulation glyphs(10, 40, 120);
        putGlyphsOneByOne(glyphs);
        // The sizes shrink and grow in turn, down to 3×7 and up to 30×120.
        const int sizes[][2] = {{10, 40}, {5, 33}, {24, 80}, {3, 7}, {30, 120}};
        qsizetype at = 0;
        for (const auto& size : sizes) {
            // Each part is a fifth of the output plus one byte, so five parts cover it all. Cuts
            // can fall inside escape or UTF-8 sequences.
            const QByteArray part = output.mid(at, output.size() / 5 + 1);
            at += part.size();
            // Both are resized before every part, the first time to the size they were made with.
            runs.resize(size[0], size[1]);
            glyphs.resize(size[0], size[1]);
            runs.feed(part);
            glyphs.feed(part);
            const QString diff = difference(runs, glyphs);
            QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("%1x%2: %3").arg(size[0]).arg(size[1]).arg(diff)));
        }
        // 300 lines exceed the 120-line limit, so the scroll-back ends full.
        QCOMPARE(runs.scrollbackCount(), 120);
    }

    // The screen skips cells it knows to be untouched blanks when it erases
    // and when a row leaves for the scroll-back. Random writes, erases (plain
    // and coloured pens, selective), moves, screen switches and resizes must
    // leave every cell as a grid that always fills gives, and past each row's
    // extent only untouched blanks.
    void screenSkipsOnlyBlankCells()
    {
        // A fixed seed makes a failing step repeat with the same step number.
        std::mt19937 rng(2027);
        // Returns a value from 0 to n-1, and 0 when n is zero or negative, which avoids a modulo
        // by zero on empty ranges.
        const auto pick = [&](int n) { return n <= 0 ? 0 : int(rng() % unsigned(n)); };
        int rows = 6;
        int columns = 12;
        TerminalScreen screen(rows, columns);
        PlainGrid plain;
        // Both buffers start as default cells, which a new screen must match at the first check.
        for (auto& buffer : plain.rows)
            buffer.assign(std::size_t(rows), std::vector<TerminalCell>(std::size_t(columns)));
        // Erases the screen, then the plain grid with the screen's blank, read after the erase.
        // The loops clamp the bounds to the grid, because callers pass -1 or values past the edge.
        // A selective erase spares protected cells.
        const auto eraseBoth = [&](int top, int bottom, int left, int right, bool selective) {
            screen.erase(top, bottom, left, right, selective);
            const TerminalCell blank = screen.blank();
            for (int r = std::max(0, top); r < std::min(rows, bottom); ++r) {
                for (int c = std::max(0, left); c < std::min(columns, right); ++c) {
                    TerminalCell& cell = plain.shown()[std::size_t(r)][std::size_t(c)];
                    if (!selective || !(cell.flags & TerminalScreen::protectedCell))
                        cell = blank;
                }
            }
        };
        for (int step = 0; step < 20000; ++step) {
            const int op = pick(100);
            // Op ranges: 0–34 text, 35–44 pen, 45–74 erase, 75–91 scroll, 92–95 screen switch,
            // 96–99 resize.
            if (op < 35) {
                // Text: a run, or a cell anywhere through the whole row.
                const int r = pick(rows);
                const int c = pick(columns);
                // n runs from 1 to columns − c, so the run ends at or before the right edge. For
                // example, c 9 in 12 columns gives n from 1 to 3.
                const int n = 1 + pick(columns - c);
                TerminalCell cell;
                cell.chars[0] = char32_t('a' + pick(26));
                // About one cell in four carries a combining acute as its second character.
                cell.chars[1] = pick(4) == 0 ? U'\u0301' : U'\0';
                cell.charCount = cell.chars[1] ? 2 : 1;
                cell.flags = std::uint16_t(pick(3) == 0 ? TerminalScreen::protectedCell : 0)
                    | std::uint16_t(pick(5) == 0 ? TerminalCell::continuation : 0);
                cell.fg = pick(2) ? TerminalCell::defaultColor : 0x123456u;
                // Ops 0–29 get the row through rowUpTo(r, c + n), the rest through row(r), so both
                // ways of getting a writable row are checked.
                TerminalCell* cells = op < 30 ? screen.rowUpTo(r, c + n) : screen.row(r);
                for (int i = c; i < c + n; ++i) {
                    cells[i] = cell;
                    plain.shown()[std::size_t(r)][std::size_t(i)] = cell;
                }
            } else if (op < 45) {
                // The pen decides screen.blank(), so later erases may fill cells with a coloured
                // or bold blank.
                TerminalCell& pen = screen.pen();
                pen = TerminalCell();
                if (pick(3) == 0)
                    pen.bg = TerminalCell::ansiColor(4);
                if (pick(4) == 0)
                    pen.flags = TerminalCell::bold;
            } else if (op < 75) {
                // top and left may be -1, and the bottom and right bounds may pass the edge, so
                // erase gets out-of-range bounds that eraseBoth's clamps mirror.
                const int top = pick(rows + 1) - 1;
                const int left = pick(columns + 1) - 1;
                eraseBoth(top, top + 1 + pick(rows), left, left + 1 + pick(columns + 1), pick(4) == 0);
            } else if (op < 92) {
                // A scroll as the parser does it: move, then erase what it uncovered.
                const bool fullWidth = pick(3) != 0;
                const int left = fullWidth ? 0 : pick(columns);
                const int right = fullWidth ? columns : left + 1 + pick(columns - left);
                const int top = pick(rows);
                const int bottom = top + 1 + pick(rows - top);
                // height is the number of rows that move and may be 0, in which case the band is
                // only erased. For example, top 1, bottom 4, by 1 moves 2 rows.
                const int by = 1 + pick(bottom - top);
                const bool down = pick(2) == 0;
                const int height = bottom - top - by;
                auto& g = plain.shown();
                // A snapshot taken before copying, so overlapping source and target rows read the
                // old contents.
                const auto copy = g;
                if (height > 0) {
                    if (down)
                        screen.move(top, left, top + by, left, height, right - left);
                    else
                        screen.move(top + by, left, top, left, height, right - left);
                    for (int i = 0; i < height; ++i) {
                        const int to = down ? top + i : top + by + i;
                        const int from = down ? top + by + i : top + i;
                        for (int c = left; c < right; ++c)
                            g[std::size_t(to)][std::size_t(c)] = copy[std::size_t(from)][std::size_t(c)];
                    }
                }
                // The band the move left behind is erased with the current blank: the last by rows
                // when rows came from higher indices, else the first by rows.
                if (down)
                    eraseBoth(bottom - by, bottom, left, right, false);
                else
                    eraseBoth(top, top + by, left, right, false);
            } else if (op < 96) {
                // Plain grid and screen switch together, so checks compare the same buffer.
                plain.active = 1 - plain.active;
                screen.setAlternate(plain.active == 1);
            } else {
                const int newRows = 1 + pick(9);
                const int newColumns = 1 + pick(16);
                // The plain buffers keep their top-left cells and fill new rows and columns with
                // the screen's blank after the resize, which the screen must match.
                screen.resize(newRows, newColumns);
                const TerminalCell blank = screen.blank();
                for (auto& buffer : plain.rows) {
                    buffer.resize(std::size_t(newRows), std::vector<TerminalCell>(std::size_t(newColumns), blank));
                    for (auto& row : buffer)
                        row.resize(std::size_t(newColumns), blank);
                }
                rows = newRows;
                columns = newColumns;
            }
            // After every operation the whole grid is compared. Cells at or past a row's extent
            // must also equal a default cell.
            for (int r = 0; r < rows; ++r) {
                const TerminalCell* cells = std::as_const(screen).row(r);
                for (int c = 0; c < columns; ++c) {
                    if (!sameCell(cells[c], plain.shown()[std::size_t(r)][std::size_t(c)]))
                        QFAIL(qPrintable(QStringLiteral("step %1 (op %2): row %3 column %4").arg(step).arg(op).arg(r).arg(c)));
                    if (c >= screen.extent(r) && !sameCell(cells[c], TerminalCell()))
                        QFAIL(qPrintable(QStringLiteral("step %1: row %2 column %3 past the extent").arg(step).arg(r).arg(c)));
                }
            }
        }
    }

    // Lines pushed and taken back at both ends (short, empty, longer than a
    // block) read back as the codec packed them, whatever blocks they share.
    void scrollbackKeepsEveryLine()
    {
        // A fixed seed makes a failing step repeat the same way.
        std::mt19937 rng(25);
        TerminalScrollback store;
        std::deque<QByteArray> expected;
        std::vector<TerminalCell> cells;
        for (int step = 0; step < 20000; ++step) {
            const unsigned op = rng() % 100;
            if (op < 60) {
                // About one push in 200 is 15000 to 19999 cells long. The rest are 0 to 199 cells,
                // empty lines included.
                const int count = rng() % 200 == 0 ? 15000 + int(rng() % 5000) : int(rng() % 200);
                cells.assign(std::size_t(count), TerminalCell());
                for (TerminalCell& c : cells) {
                    c.chars[0] = rng() % 9 == 0 ? char32_t(0x4e00 + rng() % 500) : char32_t('a' + rng() % 26);
                    // About one cell in seven has a charCount of 0.
                    c.charCount = rng() % 7 == 0 ? 0 : 1;
                    c.fg = rng() % 5 == 0 ? std::uint32_t(rng() & 0xFFFFFF) : TerminalCell::defaultColor;
                }
                store.push(cells.data(), count);
                // The expected line is the codec's encoding, so the store's lines are compared as
                // the codec's bytes.
                expected.push_back(TerminalLineCodec::encode(cells.data(), count));
            } else if (op < 85) {
                // Pops also run on an empty store; expected is popped only when not empty, so the
                // store must stay at size 0 then.
                store.popOldest();
                if (!expected.empty())
                    expected.pop_front();
            } else if (op < 99) {
                store.popNewest();
                if (!expected.empty())
                    expected.pop_back();
            } else {
                store.clear();
                expected.clear();
            }
            // Size and both ends are checked at every step; the full walk runs only every 500
            // steps.
            QCOMPARE(store.size(), int(expected.size()));
            if (!expected.empty()) {
                QCOMPARE(store.line(0).toByteArray(), expected.front());
                QCOMPARE(store.newest().toByteArray(), expected.back());
            }
            if (step % 500 == 0) {
                for (int i = 0; i < store.size(); ++i)
                    QCOMPARE(store.line(i).toByteArray(), expected[std::size_t(i)]);
            }
        }
    }
};

// Runs without a GUI application, since only the emulation, screen and scroll-back are used.
QTEST_GUILESS_MAIN(TestTerminalFastPaths)
#include "tst_terminal_fast_paths.moc"
