#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Pictures pasted into the prompt editor, kept as files so the prompt can
// name them by path. They live in a per-user private folder ("corvanta-paste"
// beside the MCP config files), never in the shared temporary folder, where
// another user could read them or plant a link in their place.
namespace PastedImages {

// Largest total size of the "pasted-" files the folder keeps.
inline constexpr qint64 kDefaultFolderCap = 64LL * 1024 * 1024;

// The folder, made 0700 when missing; none when it cannot be had privately.
std::optional<QString> folder();

// Writes the data as "pasted-<milliseconds since 1970>.<ext>", created
// exclusively with mode 0600; "-1", "-2" … go before the extension when the
// name is taken. Then the oldest "pasted-" files are removed until the rest
// fits the cap, never the file just written. The file's path, or none.
std::optional<QString> write(const QByteArray& data, const QString& ext);

// Tests make the cap small (0 or less restores the default).
void setFolderCapForTesting(qint64 bytes);

} // namespace PastedImages
