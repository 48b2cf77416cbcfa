// What a program prints into a terminal session, with resizes in between.
// Input: two bytes for the starting size, one seed for the split feed, then
// output in which "\xff\xffR" + rows + columns stands for a resize. The same
// output goes to a terminal view, which paints its screen after every step
// (offscreen), so that a character its painting cannot take is found too.

#include "FuzzSupport.h"

#include "platform/terminal/TerminalEmulation.h"
#include "platform/terminal/TerminalEmulationTesting.h"
#include "platform/terminal/TerminalEmulatorView.h"

#include <QImage>

#include <cmath>
#include <vector>

namespace {

constexpr QByteArrayView kResize("\xff\xffR", 3);

struct Step {
    QByteArray output;
    int rows = 0; // 0: no resize after the output
    int columns = 0;
};

std::vector<Step> steps(QByteArrayView rest)
{
    std::vector<Step> out;
    for (;;) {
        const qsizetype at = rest.indexOf(kResize);
        if (at < 0 || at + 5 > rest.size()) {
            out.push_back(Step{rest.toByteArray()});
            return out;
        }
        const auto r = uint8_t(rest[at + 3]);
        const auto c = uint8_t(rest[at + 4]);
        out.push_back(Step{rest.first(at).toByteArray(), 1 + r % 64, 1 + c % 160});
        rest = rest.sliced(at + 5);
    }
}

void sameScreen(const TerminalEmulation& a, const TerminalEmulation& b)
{
    FUZZ_CHECK(a.screenText() == b.screenText(), "split feed gives another screen than the whole feed");
    FUZZ_CHECK(a.cursorRow() == b.cursorRow() && a.cursorColumn() == b.cursorColumn(), "split feed moves the cursor elsewhere");
    FUZZ_CHECK(a.scrollbackCount() == b.scrollbackCount(), "split feed scrolls differently");
    FUZZ_CHECK(a.isAlternateScreen() == b.isAlternateScreen(), "split feed switches screens differently");
}

// Runs of ASCII taken at once against every glyph on its own, fed the same
// writes: every cell must match, not just the text.
void sameCells(const TerminalEmulation& a, const TerminalEmulation& b)
{
    FUZZ_CHECK(a.cursorRow() == b.cursorRow() && a.cursorColumn() == b.cursorColumn(), "runs move the cursor elsewhere");
    FUZZ_CHECK(a.scrollbackCount() == b.scrollbackCount(), "runs scroll differently");
    std::vector<TerminalCell> x;
    std::vector<TerminalCell> y;
    for (int line = -a.scrollbackCount(); line < a.rows(); ++line) {
        a.lineCells(line, x);
        b.lineCells(line, y);
        FUZZ_CHECK(x.size() == y.size(), "runs give a line of another width");
        for (std::size_t i = 0; i < x.size(); ++i) {
            const TerminalCell& p = x[i];
            const TerminalCell& q = y[i];
            bool same = p.charCount == q.charCount && p.width == q.width && p.flags == q.flags && p.fg == q.fg && p.bg == q.bg;
            for (int k = 0; same && k < p.charCount; ++k)
                same = p.chars[k] == q.chars[k];
            FUZZ_CHECK(same, "runs give another cell than glyph by glyph");
        }
    }
}

void sane(const TerminalEmulation& t)
{
    FUZZ_CHECK(t.cursorRow() >= 0 && t.cursorRow() < t.rows(), "cursor row off the screen");
    FUZZ_CHECK(t.cursorColumn() >= 0 && t.cursorColumn() <= t.columns(), "cursor column off the screen");
    FUZZ_CHECK(t.scrollbackCount() <= t.scrollbackLimit(), "scroll-back past its limit");
    std::vector<TerminalCell> cells;
    for (int line = -t.scrollbackCount(); line < t.rows(); ++line) {
        t.lineCells(line, cells);
        FUZZ_CHECK(int(cells.size()) == t.columns(), "a line is not as wide as the grid");
    }
}

// Output the guard edits on its way to libvterm (a sequence cut to 16
// parameters, REP, margins across a resize). The guard follows the parser
// across writes, but where a cut lands can still differ with the writes'
// boundaries, so such output is fed and checked, only not compared.
bool editedByGuard(const std::vector<Step>& all)
{
    bool resized = false;
    QByteArray o;
    for (const Step& s : all) {
        resized = resized || s.rows;
        o += s.output;
    }
    bool margins = false;
    for (qsizetype i = 0; i < o.size(); ++i) {
        const bool csi = o[i] == '[' || uint8_t(o[i]) == 0x9b;
        if (!csi) continue;
        int separators = 0;
        qsizetype j = i + 1;
        for (; j < o.size(); ++j) {
            const auto c = uint8_t(o[j]);
            if (c == ';' || c == ':') ++separators;
            if (c >= 0x40 && c <= 0x7e) break;
        }
        if (separators >= 15) return true;
        if (j < o.size() && o[j] == 'b') return true;
        if (j < o.size() && (o[j] == 'r' || o[j] == 's')) margins = true;
    }
    return margins && resized;
}

// libvterm's handling of invalid UTF-8 depends on where writes begin and
// end (an unfinished sequence ended by a control shows U+FFFD or nothing; the
// DEC graphics set is applied or not after a stray continuation byte), so a
// cut there changes the screen. Such output is still fed, only not compared.
bool hasInvalidUtf8(const QByteArray& o)
{
    return QString::fromUtf8(o).toUtf8() != o;
}

// A combining character in a later write than the character it belongs to
// lands on the next line when that character filled the last column (the
// whole feed attaches it). Such output is still fed, only not compared.
bool hasCombiningCharacter(const QByteArray& o)
{
    for (const uint c : QString::fromUtf8(o).toUcs4()) {
        const auto category = QChar::category(char32_t(c));
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
            || category == QChar::Mark_Enclosing || c == 0x200d || (c >= 0xfe00 && c <= 0xfe0f))
            return true;
    }
    return false;
}

// Paintings per input past which only the last step's is made: each is a
// full screen, and an input may resize hundreds of times.
constexpr int maxPaintedSteps = 8;

void resizeView(TerminalEmulatorView& view, int rows, int columns)
{
    // The widget covers the grid, so that a paint reaches every row; the
    // grid is then set exactly, whatever the widget's size rounds to.
    const QSizeF cell = view.cellSize();
    view.resize(int(std::ceil(columns * cell.width())), int(std::ceil(rows * cell.height())));
    view.resizeTerminal(columns, rows);
}

void paint(TerminalEmulatorView& view)
{
    // One canvas for the whole run: a fresh image per paint costs more in
    // page faults than the painting itself.
    static QImage canvas;
    if (canvas.width() < view.width() || canvas.height() < view.height())
        canvas = QImage(view.size().expandedTo(canvas.size()), QImage::Format_ARGB32_Premultiplied);
    FUZZ_CHECK(!canvas.isNull(), "no image to paint the screen on");
    view.render(&canvas);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The terminal's face, a fallback face and colour emoji, and nothing
    // else: some scripts are then covered by no font at all, on any machine.
    const QString dejaVu = QStringLiteral("/usr/share/fonts/truetype/dejavu/");
    FuzzSupport::ensureGuiApplication({dejaVu + QStringLiteral("DejaVuSansMono.ttf"),
                                       dejaVu + QStringLiteral("DejaVuSansMono-Bold.ttf"),
                                       dejaVu + QStringLiteral("DejaVuSans.ttf"),
                                       dejaVu + QStringLiteral("DejaVuSans-Bold.ttf"),
                                       QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf")});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 64 * 1024) return 0;
    const int rows = 1 + data[0] % 64;
    const int columns = 1 + data[1] % 160;
    const uint8_t seed = data[2];
    const auto all = steps(QByteArrayView(reinterpret_cast<const char*>(data) + 3, qsizetype(size) - 3));

    TerminalEmulation whole(rows, columns, 200);
    TerminalEmulation split(rows, columns, 200);
    TerminalEmulation glyphs(rows, columns, 200);
    putGlyphsOneByOne(glyphs);
    bool compare = !editedByGuard(all); // once the screens may differ, they stay apart
    TerminalEmulatorView view;
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    resizeView(view, rows, columns);
    int painted = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Step& s = all[i];
        whole.feed(s.output);
        view.feed(s.output);
        FUZZ_CHECK(view.screenText() == whole.screenText(), "the view shows another screen than its emulation");
        if (painted < maxPaintedSteps || i + 1 == all.size()) {
            paint(view);
            ++painted;
        }
        glyphs.feed(s.output);
        sameCells(whole, glyphs);
        FuzzSupport::forEachPiece(s.output, seed, [&](const QByteArray& piece) { split.feed(piece); });
        if (hasInvalidUtf8(s.output) || hasCombiningCharacter(s.output)) compare = false;
        if (compare) sameScreen(whole, split);
        sane(whole);
        if (!s.rows) continue;
        whole.resize(s.rows, s.columns);
        split.resize(s.rows, s.columns);
        glyphs.resize(s.rows, s.columns);
        resizeView(view, s.rows, s.columns);
        sameCells(whole, glyphs);
        if (compare) sameScreen(whole, split);
        sane(whole);
    }
    // The oldest lines kept, selected (drawn in inverse).
    view.setScrollOffset(view.scrollbackCount());
    view.selectAll();
    paint(view);
    return 0;
}
