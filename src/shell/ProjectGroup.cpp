/*
 * Groups sessions by project folder, keeping the order in which each folder first appears.
 */
#include "shell/ProjectGroup.h"

QString ProjectGroup::keyFor(const AgentSession& session)
{
    const auto wt = session.worktree();
    if (wt && wt->base)
        return *wt->base;
    return session.workingDirectory();
}

QList<ProjectGroup> ProjectGroup::grouped(const QList<AgentSessionPtr>& sessions)
{
    QList<ProjectGroup> groups;
    for (const AgentSessionPtr& s : sessions) {
        const QString key = keyFor(*s);
        // Linear search over the groups made so far; sessions with equal keys end up in one group
        // whatever sits between them.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const ProjectGroup& g) { return g.dir == key; });
        if (it != groups.end())
            it->sessions << s;
        else
            groups << ProjectGroup{key, {s}};
    }
    return groups;
}
