#pragma once

#include <array>
#include <cstdint>

// The colours a terminal paints with. Colours are 0x00RRGGBB. The 16 ANSI
// colours follow the appearance, chosen so that text in any of them stays
// readable on that appearance's background (at least 3:1, but for black on
// dark and bright white on light, which are the background's own kind);
// indices 16-255 are xterm's fixed cube and grey ramp, the same everywhere.
namespace TerminalPalette {

using Ansi = std::array<std::uint32_t, 16>;

// For a background near #161616.
const Ansi& dark();
// For a background near #E8E8E8.
const Ansi& light();

// xterm's 6×6×6 cube (16-231) and grey ramp (232-255); 0 for other indices.
std::uint32_t extended(int index);

} // namespace TerminalPalette

// What the terminal currently paints with: what colour queries are answered from.
struct TerminalColorScheme {
    std::uint32_t foreground = 0xE6E6E6;
    std::uint32_t background = 0x161616;
    TerminalPalette::Ansi ansi = TerminalPalette::dark();

    // Any of the 256 indexed colours.
    std::uint32_t indexed(int index) const
    {
        return index >= 0 && index < 16 ? ansi[std::size_t(index)] : TerminalPalette::extended(index);
    }
    bool operator==(const TerminalColorScheme&) const = default;
};
