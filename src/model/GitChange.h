#pragma once

#include "model/GitChangeKind.h"

#include <QString>

// One changed file; its identity is its path (relative to the repository root,
// the real file name even where git printed it quoted).
struct GitChange {
    QString path;
    GitChangeKind kind = GitChangeKind::modified;

    const QString& id() const { return path; }
    bool operator==(const GitChange&) const = default;
};
