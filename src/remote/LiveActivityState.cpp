/*
 * Sums the session list up into live-activity content. shouldRun decides whether any session is
 * active, aggregate picks the overall icon, and content fills in the machine and human texts along
 * with the detail.
 */
#include "remote/LiveActivityState.h"

#include <algorithm>

namespace LiveActivityState {

bool isActive(StatusIcon icon)
{
    // Idle and exited sessions do not keep the activity running.
    return icon == StatusIcon::working || icon == StatusIcon::needsAttention || icon == StatusIcon::errored;
}

bool shouldRun(const QList<Session>& sessions)
{
    // An empty list gives false.
    return std::any_of(sessions.cbegin(), sessions.cend(), [](const Session& s) { return isActive(s.icon); });
}

StatusIcon aggregate(const QList<StatusIcon>& icons)
{
    // The same precedence as the status item's.
    return menuBarStatus(icons);
}

LiveActivityContent content(const QList<Session>& sessions)
{
    QList<StatusIcon> icons;
    QList<const Session*> active;
    for (const Session& s : sessions) {
        icons << s.icon;
        // Pointers into sessions, which is not changed during this call.
        if (isActive(s.icon)) active << &s;
    }
    LiveActivityContent c;
    c.count = int(sessions.size());
    // Examples: with three sessions of which one is working, the detail is that session's title;
    // with two of three active, it is "3 sessions"; a lone idle session gives its own title.
    if (active.size() == 1)
        c.detail = active.first()->title;
    else if (sessions.size() == 1)
        c.detail = sessions.first().title;
    else
        // Counts every session, active or not.
        c.detail = QString::number(sessions.size()) + QStringLiteral(" sessions");
    // A value outside these five cases would leave aggregate and headline empty.
    switch (aggregate(icons)) {
    case StatusIcon::working:
        c.aggregate = QStringLiteral("working");
        c.headline = QStringLiteral("Working");
        break;
    case StatusIcon::needsAttention:
        c.aggregate = QStringLiteral("needsAttention");
        c.headline = QStringLiteral("Needs attention");
        break;
    case StatusIcon::errored:
        c.aggregate = QStringLiteral("errored");
        c.headline = QStringLiteral("A session errored");
        break;
    case StatusIcon::exited:
        c.aggregate = QStringLiteral("exited");
        c.headline = QStringLiteral("Sessions exited");
        break;
    case StatusIcon::idle:
        c.aggregate = QStringLiteral("idle");
        c.headline = QStringLiteral("Idle");
        break;
    }
    return c;
}

} // namespace LiveActivityState
