/*
 * Turns one mouse event into the report bytes of the requested mode and encoding. It returns an
 * empty array when the mode filters out the event or a coordinate does not fit the encoding.
 */
#include "platform/terminal/TerminalMouseEncoder.h"

namespace {

// Writes v as one byte below 0x80, or as a two-byte UTF-8 sequence; callers keep v at or below
// 2047.
void putUtf8Coordinate(QByteArray& out, int v)
{
    if (v < 0x80) {
        out.append(char(v));
    } else {
        out.append(char(0xC0 | (v >> 6)));
        out.append(char(0x80 | (v & 0x3F)));
    }
}

} // namespace

QByteArray TerminalMouseEncoder::encode(TerminalModeTracker::Mouse mode, TerminalModeTracker::Encoding encoding,
                                        int button, bool release, int column, int row,
                                        Qt::KeyboardModifiers modifiers)
{
    using Mouse = TerminalModeTracker::Mouse;
    using Encoding = TerminalModeTracker::Encoding;
    if (mode == Mouse::off || button < 0 || column < 0 || row < 0)
        return {};
    // Bit 32 marks motion: x10 and normal report presses (normal also releases) but no motion,
    // while buttonEvent and anyEvent pass motion through.
    const bool motion = button & 32;
    if (mode == Mouse::x10) {
        // X10 compatibility: presses only, no modifiers.
        if (release || motion)
            return {};
        modifiers = Qt::NoModifier;
    }
    if (motion && mode == Mouse::normal)
        return {};

    // Modifiers are added to the button code: Ctrl+Shift with button 0 gives 20.
    int code = button;
    if (modifiers & Qt::ShiftModifier)
        code |= 4;
    if (modifiers & Qt::AltModifier)
        code |= 8;
    if (modifiers & Qt::ControlModifier)
        code |= 16;
    const int x = column + 1;
    const int y = row + 1;

    switch (encoding) {
    case Encoding::sgr:
        // SGR keeps the real button and marks a release with the final 'm'.
        return "\x1b[<" + QByteArray::number(code) + ';' + QByteArray::number(x) + ';' + QByteArray::number(y)
            + (release ? 'm' : 'M');
    case Encoding::urxvt:
        // This form cannot name the released button: the low two bits become 3, so releasing
        // button 1 reports code 3.
        if (release)
            code = (code & ~3) | 3;
        return "\x1b[" + QByteArray::number(code + 32) + ';' + QByteArray::number(x) + ';' + QByteArray::number(y)
            + 'M';
    case Encoding::utf8: {
        if (release)
            code = (code & ~3) | 3;
        // The offset of 32 limits coordinates to 2015 here and to 223 in the single-byte form
        // below.
        if (x + 32 > 2047 || y + 32 > 2047)
            return {};
        QByteArray out = "\x1b[M";
        out.append(char(code + 32));
        putUtf8Coordinate(out, x + 32);
        putUtf8Coordinate(out, y + 32);
        return out;
    }
    case Encoding::x10:
        break;
    }
    if (release)
        code = (code & ~3) | 3;
    if (x + 32 > 255 || y + 32 > 255)
        return {};
    QByteArray out = "\x1b[M";
    out.append(char(code + 32));
    out.append(char(x + 32));
    out.append(char(y + 32));
    return out;
}
