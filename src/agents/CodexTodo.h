#pragma once

#include <QString>

#include <optional>

// The Markdown todo file handed to Codex: "- [ ]" items are open tasks.
namespace CodexTodo {

// A line that, trimmed of horizontal white space, begins with "- [ ]".
bool hasUncheckedTask(const QString& text);
// That first line, trimmed; absent when there is none.
std::optional<QString> firstUncheckedTask(const QString& text);

} // namespace CodexTodo
