/*
 * Generates a repeatable stream of terminal escape sequences and text for terminal emulation
 * tests. generateTerminalScript seeds a Script and calls build, which keeps choosing a scene
 * routine until the line counter reaches the requested count. Every scene appends to the shared
 * m_out buffer through put and csi, and advances m_lines through newline or alternate-screen
 * placements. All random choices come from one mt19937 in a fixed call order, so adding or
 * removing any pick call shifts every later byte for a given seed.
 */
#pragma once

#include <QByteArray>

#include <random>
#include <string>
#include <vector>

// A reproducible stream of terminal output exercising colours, attributes,
// cursor motion, editing, scroll regions, wide and combined characters and
// the alternate screen. The same seed always gives the same bytes.
struct TerminalScriptOptions {
    // Checked only between scenes, so the output can overshoot by one scene's worth;
    // alternate-screen placements also count although they emit no line feed.
    int lines = 400;          // about this many line feeds
    // When set, build appends one last alternate-screen scene that is never left.
    bool endInAlternate = false;
    bool wideCharacters = true;
    // Emoji of many Unicode versions, with variation selectors and joiners.
    bool emoji = false;
    // Cursor positions are drawn with range(1, columns - 10), so columns must exceed 10 or range
    // gets a non-positive span.
    int columns = 80;
    // scrollRegion needs rows of at least 3 so that top + 2 never exceeds rows.
    int rows = 24;
    // Wide characters at the right margin, characters inserted and deleted
    // inside lines.
    bool marginWork = false;
    // Scroll regions. Lines scrolled out of one go to tmux's history whatever
    // the region, to our scroll-back only from a region at the top: the two
    // differ once a taller screen takes lines back.
    bool scrollRegions = true;
};



namespace terminal_script_detail {

// Holds the generator, the options copy, the output buffer and the line counter; build appends to
// m_out and m_lines without resetting them.
class Script {
public:
    Script(unsigned seed, const TerminalScriptOptions& o)
        : m_rng(seed)
        , m_o(o)
    {
    }

    QByteArray build()
    {
        while (m_lines < m_o.lines) {
            // Weights: cases 0-3 give text 4 times in 10 (or 11), cursor work 2, and the others 1
            // each; with marginWork pick(11) makes 9 margin work and only 10 tabs.
            switch (pick(m_o.marginWork ? 11 : 10)) {
            case 0:
            case 1:
            case 2:
            case 3:
                textLines();
                break;
            case 4:
            case 5:
                cursorWork();
                break;
            case 6:
                editing();
                break;
            case 7:
                if (m_o.scrollRegions)
                    scrollRegion();
                else
                    textLines();
                break;
            case 8:
                alternateScreen(true);
                break;
            case 9:
                if (m_o.marginWork) {
                    marginWork();
                    break;
                }
                // Without marginWork, pick(10) still yields 9, which lands here so tabs keep a
                // one-in-ten share.
                [[fallthrough]];
            default:
                tabsAndErase();
                break;
            }
        }
        if (m_o.endInAlternate)
            alternateScreen(false);
        return m_out;
    }

private:
    // n must be positive; the modulo gives 0 to n-1, e.g. pick(3) yields 0, 1 or 2.
    int pick(int n) { return int(m_rng() % unsigned(n)); }
    // Inclusive on both ends: range(30, 37) calls pick(8) and returns 30 to 37; hi must not be
    // below lo.
    int range(int lo, int hi) { return lo + pick(hi - lo + 1); }
    void put(const std::string& s) { m_out.append(s.data(), qsizetype(s.size())); }
    // Prepends ESC [, so callers pass the parameters and final byte, e.g. "0m".
    void csi(const std::string& s) { put("\x1b[" + s); }
    // CR LF returns to column one and moves down; each call counts as one line.
    void newline()
    {
        put("\r\n");
        ++m_lines;
    }

    std::string word()
    {
        static const std::vector<std::string> ascii = {
            "alpha", "build", "commit", "delta", "error:", "fn()", "git", "hello", "index.ts", "json",
            "kernel", "lambda", "main", "node_modules/", "ok", "pty", "query", "render", "session", "tmux",
            "utf-8", "vterm", "widget", "x", "yes", "zsh", "[42%]", "--flag", "$HOME", "a=b",
        };
        static const std::vector<std::string> wide = {
            "\xe4\xb8\xad\xe6\x96\x87",                   // 中文
            "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",       // 日本語
            "\xed\x95\x9c\xea\xb8\x80",                   // 한글
            "\xf0\x9f\x98\x80",                           // 😀
            "\xf0\x9f\x9a\x80ok",                         // 🚀ok
            "\xef\xbc\xa1\xef\xbc\xa2",                   // ＡＢ (fullwidth)
        };
        static const std::vector<std::string> narrow = {
            "caf\xc3\xa9",          // café (precomposed)
            "e\xcc\x81te",          // ́ combining acute
            "na\xc3\xafve",         // naïve
            "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90", // ──┐
            "\xe2\x9c\xb3 task",    // ✳ task
            "\xce\xbb\xce\xb1",     // λα
        };
        static const std::vector<std::string> emoji = {
            "\xf0\x9f\xa7\xa0",                         // 🧠 (10.0)
            "\xf0\x9f\xa5\xb3 done",                    // 🥳 (11.0)
            "\xf0\x9f\xab\xa1",                         // 🫡 (14.0)
            "\xf0\x9f\x9f\xa2 ok",                      // 🟢 (12.0)
            "\xf0\x9f\xaa\x84",                         // 🪄 (13.0)
            "\xf0\x9f\xa7\xaa test",                    // 🧪 (11.0)
            "\xe2\x9d\xa4\xef\xb8\x8f",                // ❤️ (with VS16)
            "\xe2\x9c\x85",                             // ✅
            "\xe2\x8c\x9a",                             // ⌚
            "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x92\xbb", // 👨‍💻 (joined)
            "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",       // 👍🏽 (skin tone)
            "a\xe2\x80\x8b" "b",                         // zero-width space
            "\xe2\x86\x92",                             // →
        };
        // One draw of k in 0-9 splits the tables: with emoji, 0-3 emoji, 4-5 ascii, 6-7 narrow,
        // 8-9 wide; without emoji, 0-5 ascii. When wideCharacters is off, the wide share falls to
        // narrow. The index is a second draw.
        const int k = pick(10);
        if (m_o.emoji && k < 4)
            return emoji[size_t(pick(int(emoji.size())))];
        if (k < 6)
            return ascii[size_t(pick(int(ascii.size())))];
        if (k < 8 || !m_o.wideCharacters)
            return narrow[size_t(pick(int(narrow.size())))];
        return wide[size_t(pick(int(wide.size())))];
    }

    void sgr()
    {
        // Standard SGR sets: 38;5 and 48;5 pick from the 256-colour palette, 38;2 gives a direct
        // RGB foreground, and the default case turns off bold, italic, underline and inverse and
        // restores default colours.
        switch (pick(9)) {
        case 0:
            csi("0m");
            break;
        case 1:
            csi(std::to_string(range(30, 37)) + "m");
            break;
        case 2:
            csi(std::to_string(range(90, 97)) + ";" + std::to_string(range(40, 47)) + "m");
            break;
        case 3:
            csi("38;5;" + std::to_string(pick(256)) + "m");
            break;
        case 4:
            csi("48;5;" + std::to_string(pick(256)) + "m");
            break;
        case 5:
            csi("38;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";"
                + std::to_string(pick(256)) + "m");
            break;
        case 6:
            csi("1;3m");
            break;
        case 7:
            csi("4;7m");
            break;
        default:
            csi("22;23;24;27;39;49m");
            break;
        }
    }

    // Each word has a one-in-three chance of a new SGR before it and is followed by one space, or
    // two when pick(4) is 0. The closing reset keeps attributes from leaking into the next scene;
    // with zero words only the reset is written.
    void text(int words)
    {
        for (int i = 0; i < words; ++i) {
            if (pick(3) == 0)
                sgr();
            put(word());
            put(pick(4) ? " " : "  ");
        }
        csi("0m");
    }

    void textLines()
    {
        const int n = range(1, 12);
        for (int i = 0; i < n; ++i) {
            // Zero words gives an empty line, and up to 14 words can pass the width and wrap.
            text(range(0, 14)); // long lines wrap
            newline();
        }
    }

    void cursorWork()
    {
        const int n = range(2, 8);
        for (int i = 0; i < n; ++i) {
            switch (pick(7)) {
            case 0:
                // The column stops 10 short of the margin to leave room for the text that follows.
                csi(std::to_string(range(1, m_o.rows)) + ";" + std::to_string(range(1, m_o.columns - 10)) + "H");
                break;
            case 1:
                csi(std::to_string(range(1, 5)) + "A");
                break;
            case 2:
                csi(std::to_string(range(1, 5)) + "B");
                break;
            case 3:
                csi(std::to_string(range(1, 20)) + "C");
                break;
            case 4:
                csi(std::to_string(range(1, 20)) + "D");
                break;
            case 5:
                // ESC 7 saves the cursor and ESC 8 restores it, so the text written to another row
                // leaves the loop's position unchanged.
                put("\x1b" "7");
                csi(std::to_string(range(1, m_o.rows)) + ";1H");
                text(range(1, 3));
                put("\x1b" "8");
                break;
            default:
                csi(std::to_string(range(1, m_o.columns)) + "G");
                break;
            }
            text(range(1, 3));
        }
        newline();
    }

    void editing()
    {
        // Editing acts at a random cell: insert or delete characters, insert or delete lines,
        // erase characters, erase in line (0-2), or erase in display with only 0 or 1, so it never
        // clears the whole screen.
        csi(std::to_string(range(1, m_o.rows)) + ";" + std::to_string(range(1, m_o.columns)) + "H");
        switch (pick(7)) {
        case 0:
            csi(std::to_string(range(1, 6)) + "@");
            break;
        case 1:
            csi(std::to_string(range(1, 6)) + "P");
            break;
        case 2:
            csi(std::to_string(range(1, 3)) + "L");
            break;
        case 3:
            csi(std::to_string(range(1, 3)) + "M");
            break;
        case 4:
            csi(std::to_string(range(1, 10)) + "X");
            break;
        case 5:
            csi(std::to_string(pick(3)) + "K");
            break;
        default:
            csi(std::to_string(pick(2)) + "J");
            break;
        }
        text(range(0, 2));
        newline();
    }

    void scrollRegion()
    {
        // Top lies in the upper half and bottom at least two rows below, e.g. with 24 rows top 12
        // gives bottom 14 to 24.
        const int top = range(1, m_o.rows / 2);
        const int bottom = range(top + 2, m_o.rows);
        csi(std::to_string(top) + ";" + std::to_string(bottom) + "r");
        // Starting on the region's bottom row makes each following newline scroll the region.
        csi(std::to_string(bottom) + ";1H");
        const int n = range(1, 10);
        for (int i = 0; i < n; ++i) {
            text(range(1, 4));
            newline();
        }
        csi(std::to_string(top) + ";1H");
        const int up = range(0, 4);
        for (int i = 0; i < up; ++i) {
            // Reverse index at the region's top scrolls the region down one row before text is
            // written over the new line.
            put("\x1bM");
            text(range(1, 3));
            put("\r");
        }
        if (pick(2))
            csi(std::to_string(range(1, 3)) + "S");
        else
            csi(std::to_string(range(1, 3)) + "T");
        // CSI r with no parameters restores the full-screen region; the cursor then goes to the
        // last row so the next scene continues below.
        csi("r");
        csi(std::to_string(m_o.rows) + ";1H");
        newline();
    }

    void wideWord()
    {
        static const std::vector<std::string> wide = {
            "\xe4\xb8\xad", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "\xef\xbc\xa1",
        };
        // Writes a single entry with no spacing, so marginWork alone decides where it lands.
        put(wide[size_t(pick(int(wide.size())))]);
    }

    void marginWork()
    {
        const int n = range(2, 6);
        for (int i = 0; i < n; ++i) {
            const int row = range(1, m_o.rows);
            switch (pick(4)) {
            case 0: // a wide character on the last column wraps
                csi(std::to_string(row) + ";" + std::to_string(m_o.columns) + "H");
                wideWord();
                text(range(0, 2));
                break;
            case 1: // one that just fits, then more
                // Two cells from the end: the first wide entry can just fit and the second must
                // wrap.
                csi(std::to_string(row) + ";" + std::to_string(m_o.columns - 1) + "H");
                wideWord();
                wideWord();
                break;
            case 2: // characters inserted before wide ones
                csi(std::to_string(row) + ";1H");
                put("insert here ");
                wideWord();
                put(" ");
                wideWord();
                // The cursor returns into the plain prefix before inserting blanks, shifting the
                // wide characters right.
                csi(std::to_string(row) + ";" + std::to_string(range(1, 6)) + "H");
                csi(std::to_string(range(1, 4)) + "@");
                put("ins");
                break;
            default: // and deleted
                csi(std::to_string(row) + ";1H");
                put("delete some ");
                wideWord();
                text(range(1, 3));
                csi(std::to_string(row) + ";" + std::to_string(range(1, 6)) + "H");
                csi(std::to_string(range(1, 6)) + "P");
                break;
            }
        }
        // Parks on the last row so the closing newline scrolls like normal output.
        csi(std::to_string(m_o.rows) + ";1H");
        newline();
    }

    void alternateScreen(bool leave)
    {
        // Mode 1049 switches to the alternate screen, and 2J clears it before placing text at
        // random cells.
        csi("?1049h");
        csi("2J");
        const int n = range(3, 12);
        for (int i = 0; i < n; ++i) {
            csi(std::to_string(range(1, m_o.rows)) + ";" + std::to_string(range(1, m_o.columns - 10)) + "H");
            text(range(1, 4));
            // Counted so that alternate scenes, which emit no line feed, still advance build
            // toward its line count.
            ++m_lines;
        }
        // Passing false leaves the stream on the alternate screen.
        if (leave)
            csi("?1049l");
    }

    void tabsAndErase()
    {
        const int n = range(1, 4);
        for (int i = 0; i < n; ++i) {
            put("\t");
            text(range(1, 2));
            // The pipe after the second tab makes the tab stop position visible in the output.
            put("\t|");
            newline();
        }
        text(3);
        // Moves left 1 to 10 columns into the three words, then CSI K erases from there to the
        // line's end.
        csi(std::to_string(range(1, 10)) + "D");
        csi("K");
        newline();
    }

    // Sole source of randomness; its draw order fixes the output for a seed.
    std::mt19937 m_rng;
    TerminalScriptOptions m_o;
    QByteArray m_out;
    // Incremented by newline and alternate placements; compared with lines in build.
    int m_lines = 0;
};

} // namespace terminal_script_detail

// Builds a temporary Script, so the same seed and options give the same bytes on each call.
inline QByteArray generateTerminalScript(unsigned seed, const TerminalScriptOptions& options)
{
    return terminal_script_detail::Script(seed, options).build();
}
