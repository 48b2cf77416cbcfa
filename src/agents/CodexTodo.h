#pragma once

#include <QString>

#include <optional>

// The Markdown todo file handed to Codex: "- [ ]" items are open tasks.
namespace CodexTodo {

// A line that, trimmed of horizontal white space, begins with "- [ ]".
bool hasUncheckedTask(const QString& text);
// That first line, trimmed; absent when there is none.
std::optional<QString> firstUncheckedTask(const QString& text);

// The first unchecked task with its line number (from 0): two tasks worded
// alike are still two tasks.
struct OpenTask {
    qsizetype line = 0;
    QString text;
    bool operator==(const OpenTask&) const = default;
};
std::optional<OpenTask> firstOpenTask(const QString& text);

} // namespace CodexTodo
