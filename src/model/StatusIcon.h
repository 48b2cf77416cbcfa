#pragma once

#include "model/AgentStatus.h"

#include <QList>
#include <QString>

// One session's state as the live activity and the menu-bar item sum it up.
enum class StatusIcon { working, needsAttention, errored, exited, idle };

// Errored first, then attention, then the plain status.
inline StatusIcon statusIconFor(AgentStatus status, bool needsAttention)
{
    if (status == AgentStatus::errored)
        return StatusIcon::errored;
    if (needsAttention)
        return StatusIcon::needsAttention;
    switch (status) {
    case AgentStatus::busy: return StatusIcon::working;
    case AgentStatus::idle: return StatusIcon::idle;
    case AgentStatus::exited: return StatusIcon::exited;
    case AgentStatus::errored: return StatusIcon::errored;
    }
    return StatusIcon::idle;
}

// One icon for a whole list: the first of errored, attention, working, idle,
// exited that occurs; idle for none. A single idle session among exited ones
// keeps the sum idle.
inline StatusIcon menuBarStatus(const QList<StatusIcon>& icons)
{
    for (StatusIcon candidate : {StatusIcon::errored, StatusIcon::needsAttention, StatusIcon::working,
                                 StatusIcon::idle, StatusIcon::exited})
        if (icons.contains(candidate))
            return candidate;
    return StatusIcon::idle;
}

// The symbol name of each case.
inline QString statusIconSymbol(StatusIcon icon)
{
    switch (icon) {
    case StatusIcon::working: return QStringLiteral("ellipsis.circle.fill");
    case StatusIcon::needsAttention: return QStringLiteral("exclamationmark.circle.fill");
    case StatusIcon::errored: return QStringLiteral("xmark.circle.fill");
    case StatusIcon::exited: return QStringLiteral("minus.circle.fill");
    case StatusIcon::idle: return QStringLiteral("checkmark.circle.fill");
    }
    return QString();
}

// Worded for the sum of all sessions; also the description of one session's image.
inline QString statusIconStateText(StatusIcon icon)
{
    switch (icon) {
    case StatusIcon::working: return QStringLiteral("working");
    case StatusIcon::needsAttention: return QStringLiteral("needs attention");
    case StatusIcon::errored: return QStringLiteral("a session errored");
    case StatusIcon::exited: return QStringLiteral("all sessions exited");
    case StatusIcon::idle: return QStringLiteral("idle");
    }
    return QString();
}
