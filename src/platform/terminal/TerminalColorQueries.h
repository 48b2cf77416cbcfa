#pragma once

#include "platform/terminal/TerminalPalette.h"

#include <QByteArray>
#include <QByteArrayView>

// Answers to a program asking the terminal's colours, so that it can pick
// matching ones (vim chooses its background this way): OSC 10 (foreground),
// OSC 11 (background) and OSC 4 (indexed colours) with "?" in place of a
// colour, answered as xterm does, "rgb:RRRR/GGGG/BBBB" ending the way the
// question ended. Requests that set colours are not answered.
namespace TerminalColorQueries {

// body: the OSC string without its introducer and terminator ("11;?").
// Returns the bytes to send back; empty when nothing was asked.
QByteArray reply(QByteArrayView body, const TerminalColorScheme& colors, bool belTerminated);

// "rgb:RRRR/GGGG/BBBB" of 0x00RRGGBB, each channel scaled to 16 bits.
QByteArray rgbSpec(std::uint32_t color);

} // namespace TerminalColorQueries
