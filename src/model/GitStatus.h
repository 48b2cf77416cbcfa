#pragma once

#include "model/GitChange.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// A folder's git status: branch (absent when HEAD is detached or unknown),
// commits ahead/behind the upstream (0 when unknown) and the changed files
// in git's order.
struct GitStatus {
    std::optional<QString> branch;
    int ahead = 0;
    int behind = 0;
    QList<GitChange> changes;

    bool operator==(const GitStatus&) const = default;
};

Q_DECLARE_METATYPE(GitStatus)
