#pragma once

#include <QString>

#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

// The folder chooser for new sessions: folders only, one at a time, folders
// may be created, confirmed with "Select".
namespace WorkingDirectoryPicker {

// Runs the chooser modally; the chosen folder, or none when cancelled.
using Function = std::function<std::optional<QString>(QWidget* parent)>;

QFileDialog* make(QWidget* parent);
std::optional<QString> run(QWidget* parent);

} // namespace WorkingDirectoryPicker
