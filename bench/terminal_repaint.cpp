// Full repaints of one terminal screen: plain text, text with 10 % emoji, a
// screen of emoji and long coloured lines (mixed colours, CJK, symbols), in a visible window. Prints the first repaint (glyphs
// not yet cached) and the median of the following ones.
#include "platform/FixedPitchFont.h"
#include "platform/terminal/TerminalEmulatorView.h"
#include "terminal_workloads.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int columns = 177;
constexpr int rows = 57;

// Homes the cursor and clears, then fills each row from a counter: n * 37 % 100 below emojiPercent
// chooses an emoji (two columns), else a letter. The loop stops when fewer than two columns are
// left, so an all-letter row holds 176 characters. No CR LF follows the last row, so the screen
// does not scroll.
QByteArray screen(int emojiPercent)
{
    static const char* emoji[] = {"\xf0\x9f\x98\x80", "\xf0\x9f\xa7\xa0", "\xf0\x9f\x9a\x80", "\xe2\x9c\x85",
                                  "\xf0\x9f\x94\xa5", "\xf0\x9f\x8e\x89", "\xf0\x9f\x9f\xa2", "\xf0\x9f\xaa\x84"};
    QByteArray out = "\x1b[H\x1b[2J";
    unsigned n = 0;
    for (int r = 0; r < rows; ++r) {
        int c = 0;
        while (c + 2 <= columns) {
            if (int(++n * 37 % 100) < emojiPercent) {
                out += emoji[n % 8];
                c += 2;
            } else {
                out += char('a' + n % 26);
                c += 1;
            }
        }
        if (r + 1 < rows)
            out += "\r\n";
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TerminalEmulatorView view;
    QFont font = FixedPitchFont::font();
    font.setPixelSize(12);
    view.setTerminalFont(font);
    view.resize(int(columns * view.cellSize().width()) + 2, int(rows * view.cellSize().height()) + 2);
    view.show();
    view.resizeTerminal(columns, rows);
    app.processEvents();
    for (const auto& [name, percent] : {std::pair{"plain text", 0}, std::pair{"10 % emoji", 10}, std::pair{"all emoji", 100},
                                        std::pair{"coloured lines", -1}}) {
        // -1 selects a coloured-lines chunk, also preceded by home and clear.
        view.feed(percent >= 0 ? screen(percent) : "\x1b[H\x1b[2J" + bench::makeChunk(64 * 1024, 150, 200));
        std::vector<double> ms;
        // Twenty-one repaints: the first is timed cold. The other twenty are sorted and index 10
        // is printed, which is the upper of their two middle values.
        for (int i = 0; i < 21; ++i) {
            QElapsedTimer t;
            t.start();
            view.repaint();
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        const double first = ms.front();
        std::sort(ms.begin() + 1, ms.end());
        std::printf("full repaint, %s: first %.1f ms, then median %.2f ms (goal for emoji < 10 ms)\n", name, first,
                    ms[ms.size() / 2 + 0]);
    }
    return 0;
}
