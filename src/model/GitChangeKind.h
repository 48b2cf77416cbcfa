/*
 * Lists the five ways a file can have changed and gives each its lowercase name as a string.
 */
#pragma once

#include <QString>

enum class GitChangeKind { modified, added, deleted, untracked, renamed };

inline QString gitChangeKindName(GitChangeKind k)
{
    switch (k) {
    case GitChangeKind::modified: return QStringLiteral("modified");
    case GitChangeKind::added: return QStringLiteral("added");
    case GitChangeKind::deleted: return QStringLiteral("deleted");
    case GitChangeKind::untracked: return QStringLiteral("untracked");
    case GitChangeKind::renamed: return QStringLiteral("renamed");
    }
    /* Only a value outside the five enumerators, such as a cast integer, gets here. */
    return QString();
}
