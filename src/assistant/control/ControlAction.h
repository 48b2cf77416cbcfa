#pragma once

#include <QString>

#include <variant>

// One input action of the control tools. Coordinates are screen pixels from
// the top-left corner, y growing downwards.
namespace ControlActions {
struct Screenshot {
    bool operator==(const Screenshot&) const = default;
};
struct Move {
    double x = 0, y = 0;
    bool operator==(const Move&) const = default;
};
struct Click {
    double x = 0, y = 0;
    bool right = false;
    bool operator==(const Click&) const = default;
};
struct DoubleClick {
    double x = 0, y = 0;
    bool operator==(const DoubleClick&) const = default;
};
struct Drag {
    double fromX = 0, fromY = 0, toX = 0, toY = 0;
    bool operator==(const Drag&) const = default;
};
struct Type {
    QString text;
    bool operator==(const Type&) const = default;
};
struct Key {
    QString combo; // e.g. "cmd+c"
    bool operator==(const Key&) const = default;
};
struct Scroll {
    double x = 0, y = 0, dx = 0, dy = 0; // pixels
    bool operator==(const Scroll&) const = default;
};
} // namespace ControlActions

using ControlAction = std::variant<ControlActions::Screenshot, ControlActions::Move, ControlActions::Click,
                                   ControlActions::DoubleClick, ControlActions::Drag, ControlActions::Type,
                                   ControlActions::Key, ControlActions::Scroll>;

// The kind of action a tool stands for.
enum class ControlActionKind { screenshot, move, click, doubleClick, drag, type, key, scroll };
