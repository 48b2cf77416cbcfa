#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>

#include <optional>
#include <string>

// The screen picture and synthesized pointer and keyboard input of the
// desktop the application runs on. Every call runs synchronously on the
// caller's thread and posts its events at once, without waiting; false (or
// none) means the desktop refused an event or the picture, and events posted
// before the refusal stay posted.
class ScreenInput {
public:
    enum class Button { left, right };
    enum class Modifier { control = 1, alt = 2, shift = 4 };
    // The keys a combination can name: a letter a-z, a digit 0-9 or one of these.
    enum class NamedKey { character, returnKey, tab, space, backspace, escape, left, right, down, up };
    struct Key {
        NamedKey named = NamedKey::character;
        char character = 0; // 'a'-'z' or '0'-'9' for NamedKey::character
        bool operator==(const Key&) const = default;
    };

    virtual ~ScreenInput() = default;

    // The size of the screen in the pixels of its picture and of pointer
    // positions; empty when the desktop cannot be reached.
    virtual QSize screenSize() = 0;
    virtual std::optional<QImage> capture() = 0;

    virtual bool move(QPoint to) = 0;
    // `count` presses and releases of the button at the point, at once (two
    // make a double click).
    virtual bool click(QPoint at, Button button, int count) = 0;
    // Press at `from`, move to `to`, release there.
    virtual bool drag(QPoint from, QPoint to) = 0;
    // Wheel clicks where the pointer is put first: positive `vertical` up,
    // negative down; positive `horizontal` left, negative right.
    virtual bool scroll(QPoint at, int vertical, int horizontal) = 0;
    // One press and release per scalar, no modifiers.
    virtual bool type(const std::u32string& scalars) = 0;
    // The modifiers (an or of Modifier) pressed around one press and release of the key.
    virtual bool key(int modifiers, Key key) = 0;
};

// What the desktop lets this process do, asked without prompting anyone.
struct ScreenInputAccess {
    bool screenCapture = false;   // the screen's picture can be read
    bool syntheticInput = false;  // synthesized input reaches the desktop
    bool waylandSession = false;  // a Wayland session: neither is tried
    bool operator==(const ScreenInputAccess&) const = default;
};
