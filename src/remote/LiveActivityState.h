#pragma once

#include "model/StatusIcon.h"
#include "remote/LiveActivityContent.h"

#include <QList>
#include <QString>

// Sums the sessions up for the live activity.
namespace LiveActivityState {

// One session, in the order of the application's session list.
struct Session {
    QString title;
    StatusIcon icon = StatusIcon::idle;
    bool operator==(const Session&) const = default;
};

// Working, needing attention or errored.
bool isActive(StatusIcon icon);
// True when at least one session is active.
bool shouldRun(const QList<Session>& sessions);
// The first of errored, attention, working, idle, exited that occurs; idle for none.
StatusIcon aggregate(const QList<StatusIcon>& icons);
LiveActivityContent content(const QList<Session>& sessions);

} // namespace LiveActivityState
