#pragma once

#include <QString>
#include <QUuid>

#include <optional>

// One session as the phone sees it.
struct SessionDTO {
    QUuid id;
    QString title;
    QString kind;
    QString status; // "working", "idle", "exited" or "errored"
    QString cwd;
    std::optional<QString> branch;
    bool worktree = false;
    std::optional<QString> base;

    bool operator==(const SessionDTO&) const = default;
};
