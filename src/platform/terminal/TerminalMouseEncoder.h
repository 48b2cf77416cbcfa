#pragma once

#include "platform/terminal/TerminalModeTracker.h"

#include <QByteArray>
#include <Qt>

// Encodes one mouse report the way the program asked for it.
class TerminalMouseEncoder {
public:
    // button: 0-2 for the buttons, 64/65 for the wheel, +32 for motion.
    // column and row are 0-based. Returns nothing when the mode does not
    // report this event or the cell cannot be expressed in the encoding.
    static QByteArray encode(TerminalModeTracker::Mouse mode, TerminalModeTracker::Encoding encoding,
                             int button, bool release, int column, int row,
                             Qt::KeyboardModifiers modifiers = Qt::NoModifier);
};
