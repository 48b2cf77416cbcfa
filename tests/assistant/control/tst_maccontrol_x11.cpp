/*
 * Asks an X server directly about keys and the pointer. Each query opens its own connection, and
 * Connection's destructor closes it on every return path, so calls share no state and need no
 * order. keysDown decodes the 32-byte keymap, mapHasKeysym scans every keysym slot of every
 * keycode, and pointer reads root-window coordinates.
 */
#include "tst_maccontrol_x11.h"

#include <X11/Xlib.h>

namespace XProbe {

namespace {

struct Connection {
    explicit Connection(const QByteArray& name)
        : display(XOpenDisplay(name.constData()))
    {
    }
    ~Connection()
    {
        if (display) XCloseDisplay(display);
    }
    Display* display;
};

} // namespace

QList<int> keysDown(const QByteArray& display)
{
    Connection c(display);
    QList<int> down;
    // A lone -1 marks a server that could not be opened, which is different from an empty list.
    if (!c.display) return {-1};
    char keys[32] = {};
    XQueryKeymap(c.display, keys);
    // Bit i%8 of byte i/8 stands for key code i, so key code 38 is bit 6 of byte 4.
    for (int i = 0; i < 256; ++i)
        if (keys[i / 8] & (1 << (i % 8))) down << i;
    return down;
}

bool mapHasKeysym(const QByteArray& display, unsigned long keysym)
{
    Connection c(display);
    if (!c.display) return false;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(c.display, &min, &max);
    KeySym* syms = XGetKeyboardMapping(c.display, KeyCode(min), max - min + 1, &per);
    bool found = false;
    for (int i = 0; syms && i < (max - min + 1) * per; ++i)
        if (syms[i] == keysym) found = true;
    if (syms) XFree(syms);
    return found;
}

std::optional<QPoint> pointer(const QByteArray& display)
{
    Connection c(display);
    if (!c.display) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(c.display, DefaultRootWindow(c.display), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return QPoint(rx, ry);
}

} // namespace XProbe
