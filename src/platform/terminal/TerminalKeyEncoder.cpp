#include "platform/terminal/TerminalKeyEncoder.h"

#include <QList>

namespace {

// xterm's modifier parameter: 1 + Shift(1) + Alt(2) + Ctrl(4).
int modifierParameter(Qt::KeyboardModifiers m)
{
    int p = 1;
    if (m & Qt::ShiftModifier)
        p += 1;
    if (m & Qt::AltModifier)
        p += 2;
    if (m & Qt::ControlModifier)
        p += 4;
    return p;
}

// Cursor-style keys: CSI final (or SS3 final in application mode); with
// modifiers CSI 1;m final.
QByteArray cursorKey(char final, Qt::KeyboardModifiers m, bool application)
{
    const int mod = modifierParameter(m);
    if (mod > 1)
        return QByteArray("\x1b[1;") + QByteArray::number(mod) + final;
    return QByteArray(application ? "\x1bO" : "\x1b[") + final;
}

// Keys sent as CSI n ~ (with modifiers CSI n;m ~).
QByteArray tildeKey(int n, Qt::KeyboardModifiers m)
{
    const int mod = modifierParameter(m);
    QByteArray out = "\x1b[" + QByteArray::number(n);
    if (mod > 1)
        out += ';' + QByteArray::number(mod);
    return out + '~';
}

QByteArray functionKey(int index, Qt::KeyboardModifiers m)
{
    // F1-F4 are SS3 P..S; the others CSI n ~.
    static const int codes[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    if (index < 4) {
        const char final = char('P' + index);
        const int mod = modifierParameter(m);
        if (mod > 1)
            return QByteArray("\x1b[1;") + QByteArray::number(mod) + final;
        return QByteArray("\x1bO") + final;
    }
    return tildeKey(codes[index], m);
}

QByteArray withAlt(QByteArray bytes, Qt::KeyboardModifiers m)
{
    if (m & Qt::AltModifier)
        bytes.prepend('\x1b');
    return bytes;
}

// Ctrl with a printable character, as xterm maps it without its
// modifyOtherKeys extension; 0 when Ctrl does not change the character.
int controlCode(char32_t c)
{
    if (c >= U'a' && c <= U'z')
        return int(c - U'a' + 1);
    if (c >= U'A' && c <= U'Z')
        return int(c - U'A' + 1);
    switch (c) {
    case U' ':
    case U'@':
    case U'2':
        return 0x80; // NUL, marked apart from "no mapping"
    case U'[':
    case U'3':
        return 0x1b;
    case U'\\':
    case U'4':
        return 0x1c;
    case U']':
    case U'5':
        return 0x1d;
    case U'^':
    case U'6':
        return 0x1e;
    case U'_':
    case U'-':
    case U'/':
    case U'7':
        return 0x1f;
    case U'?':
    case U'8':
        return 0x7f;
    default:
        return 0;
    }
}

} // namespace

QByteArray TerminalKeyEncoder::encode(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                      bool applicationCursorKeys)
{
    const Qt::KeyboardModifiers m = modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    switch (key) {
    case Qt::Key_Up:
        return cursorKey('A', m, applicationCursorKeys);
    case Qt::Key_Down:
        return cursorKey('B', m, applicationCursorKeys);
    case Qt::Key_Right:
        return cursorKey('C', m, applicationCursorKeys);
    case Qt::Key_Left:
        return cursorKey('D', m, applicationCursorKeys);
    case Qt::Key_Home:
        return cursorKey('H', m, applicationCursorKeys);
    case Qt::Key_End:
        return cursorKey('F', m, applicationCursorKeys);
    case Qt::Key_Insert:
        return tildeKey(2, m);
    case Qt::Key_Delete:
        return tildeKey(3, m);
    case Qt::Key_PageUp:
        return tildeKey(5, m);
    case Qt::Key_PageDown:
        return tildeKey(6, m);
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return withAlt("\r", m);
    case Qt::Key_Backspace:
        return withAlt((m & Qt::ControlModifier) ? "\x08" : "\x7f", m);
    case Qt::Key_Tab:
        if (m & Qt::ShiftModifier)
            return withAlt("\x1b[Z", m);
        return withAlt("\t", m);
    case Qt::Key_Backtab:
        return withAlt("\x1b[Z", m);
    case Qt::Key_Escape:
        return withAlt("\x1b", m);
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return {};
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return functionKey(key - Qt::Key_F1, m);

    // A character key. With Ctrl the key code is more reliable than the
    // text (which differs between keyboard layouts and platforms).
    char32_t c = 0;
    if (!text.isEmpty()) {
        const auto ucs = text.toUcs4();
        if (ucs.size() == 1 && ucs[0] >= 0x20 && ucs[0] != 0x7f)
            c = ucs[0];
    }
    if (c == 0 && key >= 0x20 && key < 0x7f) {
        c = char32_t(key);
        if (c >= U'A' && c <= U'Z' && !(m & Qt::ShiftModifier))
            c = c - U'A' + U'a';
    }
    if (m & Qt::ControlModifier) {
        const char32_t base = (key >= 0x20 && key < 0x7f) ? char32_t(key) : c;
        const int code = controlCode(base);
        if (code != 0)
            return withAlt(QByteArray(1, char(code == 0x80 ? 0 : code)), m);
    }
    if (c != 0)
        return withAlt(QString::fromUcs4(&c, 1).toUtf8(), m);
    // Text the key produced that we could not map (dead keys, composed input).
    if (!text.isEmpty() && !(m & Qt::ControlModifier))
        return withAlt(text.toUtf8(), m);
    return {};
}
