#pragma once

#include <QFont>

// A face every character of which takes the same width, for a terminal grid
// or a monospace label. The system's monospace face comes first, but where
// fontconfig prefers a face Qt does not count as fixed-pitch (Noto Sans Mono,
// which carries some double-width glyphs), the grid would drift: then
// "DejaVu Sans Mono", then any installed fixed-pitch face, take its place.
namespace FixedPitchFont {

// The face at the system's default size and regular weight; callers set the
// size they need. Needs a GUI application.
QFont font();

} // namespace FixedPitchFont
