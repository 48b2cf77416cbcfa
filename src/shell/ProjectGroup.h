#pragma once

#include "model/AppState.h"

#include <QList>
#include <QString>

// Sessions that share a project folder, as the sidebar lists them. The key is
// the worktree's base folder for a session in a worktree that records one,
// else the session's own folder.
struct ProjectGroup {
    QString dir;
    QList<AgentSessionPtr> sessions;

    static QString keyFor(const AgentSession& session);
    // Groups in the order of their first session; sessions in list order.
    static QList<ProjectGroup> grouped(const QList<AgentSessionPtr>& sessions);
};

// The drop target after the last group; no folder path can equal it.
inline QString projectDropEndZoneKey() { return QStringLiteral("\u0001end-claude"); }
