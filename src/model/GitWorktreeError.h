#pragma once

#include <QString>

// A worktree command that git refused or could not run. `message` is git's
// standard error, or its standard output when standard error was empty, not
// trimmed.
struct GitWorktreeError {
    // cancelled: the command's future ended without an answer (nothing is
    // known to have been done).
    enum class Kind { commandFailed, cancelled };

    Kind kind = Kind::commandFailed;
    QString message;

    static GitWorktreeError commandFailed(const QString& message) { return {Kind::commandFailed, message}; }
    static GitWorktreeError cancelled() { return {Kind::cancelled, QString()}; }

    bool operator==(const GitWorktreeError&) const = default;

    // `commandFailed("fatal: …\n")`: the message as an escaped, double-quoted
    // literal, the form the callers put into their own messages.
    QString description() const;
    // What a person reads: git's own message without its trailing line
    // break, or a sentence of ours when git gave none.
    QString readableText() const;
};
