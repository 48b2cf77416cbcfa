#pragma once

class TerminalEmulation;

// For tests: from now on the parser hands emulation every glyph on its own,
// runs of ASCII included, so the two ways can be compared cell by cell.
void putGlyphsOneByOne(TerminalEmulation& emulation);
