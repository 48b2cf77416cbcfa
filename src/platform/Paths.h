#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <expected>
#include <optional>

// Path helpers with the semantics the application relies on.
namespace Paths {

QString home();
// ~/.local/share (the application-support folder on this platform).
QString applicationSupport();
// ~/.local/share/corvanta
QString applicationSupportCorvanta();
// ~/.corvanta
QString corvantaHome();

// "/w/app/" gives "app"; "/" gives "/".
QString lastPathComponent(const QString& path);
// Dot and dot-dot segments removed ("/.." is "/"), repeated and trailing
// slashes dropped.
QString standardized(const QString& path);
// Standardized, with symbolic links resolved as far as the path exists; also
// for a folder that does not exist (its missing tail is kept as written).
QString canonical(const QString& path);
// Replaces the file in one step; the old content survives any failure or
// crash. The file gets `permissions`, or 0600 when none are given.
std::expected<void, QString> writeAtomically(const QString& path, const QByteArray& data,
                                             QFileDevice::Permissions permissions = {});
// mkdir -p with the given mode on the created folders (and on the last one).
bool makePrivateDirectory(const QString& path);
// A folder that only this user can enter, created 0700 when missing: it must
// be a plain folder (not a link) owned by this user; one that is ours but too
// open is tightened. False when it cannot be had so.
bool privateFolder(const QString& path);
// The per-user folder `name` for short-lived private files: inside
// $XDG_RUNTIME_DIR when that is set and exists, else "<temp>/<name>-<uid>".
// Made and checked by privateFolder; none when that fails.
std::optional<QString> privateRuntimeFolder(const QString& name);
// Where privateRuntimeFolder(name) is, made or not.
QString runtimeFolderPath(const QString& name);

} // namespace Paths
