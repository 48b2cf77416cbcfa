#pragma once

#include <cstdint>

// One cell as the view paints it. Colours are 0x00RRGGBB, defaultColor for
// the terminal's own foreground/background, or ansiColor(i) for one of the 16
// ANSI colours (so a theme change recolours them, in the scroll-back too).
struct TerminalCell {
    static constexpr std::uint32_t defaultColor = 0x01000000u;
    static constexpr std::uint32_t ansiBase = 0x02000000u;
    static constexpr std::uint32_t ansiColor(int index) { return ansiBase | std::uint32_t(index & 15); }
    static constexpr bool isAnsi(std::uint32_t color) { return (color & 0xFF000000u) == ansiBase; }
    static constexpr int maxChars = 6;

    enum Flag : std::uint16_t {
        bold = 1 << 0,
        italic = 1 << 1,
        underline = 1 << 2,
        doubleUnderline = 1 << 3,
        blink = 1 << 4,
        reverse = 1 << 5,
        strike = 1 << 6,
        curlyUnderline = 1 << 7,
        // The right half of a wide character: nothing of its own to paint.
        continuation = 1 << 8,
    };

    char32_t chars[maxChars] = {};
    std::uint8_t charCount = 0;
    std::uint8_t width = 1;
    std::uint16_t flags = 0;
    std::uint32_t fg = defaultColor;
    std::uint32_t bg = defaultColor;

    bool isBlank() const { return charCount == 0 || (charCount == 1 && chars[0] == U' '); }
    bool sameLook(const TerminalCell& o) const { return flags == o.flags && fg == o.fg && bg == o.bg; }
};
