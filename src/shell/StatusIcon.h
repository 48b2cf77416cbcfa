#pragma once

#include "model/AgentStatus.h"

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
