#include "platform/terminal/TerminalPalette.h"

namespace TerminalPalette {

// Black, red, green, yellow, blue, magenta, cyan, white; then the bright ones.
const Ansi& dark()
{
    static const Ansi colors = {
        0x000000, 0xEF6B6B, 0x5FC35F, 0xD4B63C, 0x6A95FF, 0xCF7BE0, 0x3FC0C0, 0xC8C8C8,
        0x7E7E7E, 0xFF8A80, 0x86E886, 0xF5DC6A, 0x8CB0FF, 0xE79BF5, 0x72E6E6, 0xFFFFFF,
    };
    return colors;
}

// Deeper tones: pale yellow, cyan, green and white vanish on a light ground.
const Ansi& light()
{
    static const Ansi colors = {
        0x000000, 0xB3261E, 0x237A2B, 0x855F00, 0x1F56C9, 0x9230A6, 0x0F7479, 0x6E6E6E,
        0x555555, 0xC93A31, 0x2E8A36, 0x9A7100, 0x3C6BDB, 0xA940BE, 0x138690, 0xFFFFFF,
    };
    return colors;
}

std::uint32_t extended(int index)
{
    if (index >= 16 && index < 232) {
        static constexpr std::uint32_t level[6] = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};
        const int i = index - 16;
        return level[i / 36] << 16 | level[(i / 6) % 6] << 8 | level[i % 6];
    }
    if (index >= 232 && index < 256) {
        const std::uint32_t v = std::uint32_t(8 + 10 * (index - 232));
        return v << 16 | v << 8 | v;
    }
    return 0;
}

} // namespace TerminalPalette
