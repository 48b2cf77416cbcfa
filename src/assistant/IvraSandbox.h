#pragma once

#include "assistant/IvraRunning.h"

#include <QString>
#include <QStringList>

// A job with file tools runs under bubblewrap: the whole file system is
// mounted read-only and only the folders it may change are bound writable.
// The claude program's own permission rules are no fence here: its write
// tools follow any absolute path the model names.
namespace IvraSandbox {

// The bwrap program on the application's search path (or /usr/bin/bwrap);
// empty when it is not installed.
QString locate();

// Why a job cannot start when the sandbox program is missing.
QString missingText();

// What the claude program keeps of its own and must be able to write: its
// configuration folder (CLAUDE_CONFIG_DIR, else ~/.claude, made when
// missing) and ~/.claude.json when that exists.
QStringList programStateFolders(const IvraEnvironment& env);

// bwrap's arguments before "--": read-only root, fresh /dev and /proc in a
// pid namespace of its own (another process's /proc/<pid>/root would lead
// back into the writable file system), the writable paths bound in place,
// the working folder set.
QStringList arguments(const QStringList& writable, const QString& cwd);

// bwrap's arguments before "--" for a job that is not confined but must end
// with the application: the file system as it is, a process namespace of its
// own (its last process goes when bwrap goes, and bwrap goes with the
// application), a session of its own.
QStringList lifetimeArguments(const QString& cwd);

} // namespace IvraSandbox
