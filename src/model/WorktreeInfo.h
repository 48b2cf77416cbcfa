#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// A session's git worktree. `base` is the repository folder the worktree was
// made from (a folder path, not a branch).
struct WorktreeInfo {
    QString branch;
    QString path;               // absolute; the session's working folder
    bool createdByCorvanta = false; // only worktrees the program made are removed by it
    std::optional<QString> base;

    bool operator==(const WorktreeInfo&) const = default;

    // Keys "branch", "path", "createdByCorvanta" and, when present, "base".
    QJsonObject toJson() const;
    // The first three keys are required (with their JSON types); "base" may be
    // missing; unknown keys are ignored.
    static std::optional<WorktreeInfo> fromJson(const QJsonObject& object);
};
