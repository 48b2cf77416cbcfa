/*
 * Gives each AgentStatus case its lowercase name; a value outside the four cases yields an empty
 * string.
 */
#pragma once

#include <QString>

// Run state of a session, whatever its style.
enum class AgentStatus { busy, idle, exited, errored };

inline QString agentStatusName(AgentStatus s)
{
    switch (s) {
    case AgentStatus::busy: return QStringLiteral("busy");
    case AgentStatus::idle: return QStringLiteral("idle");
    case AgentStatus::exited: return QStringLiteral("exited");
    case AgentStatus::errored: return QStringLiteral("errored");
    }
    return QString();
}
