#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The agent family behind a session; stored as its raw value.
enum class AgentKind { claude };

inline QString rawValue(AgentKind) { return QStringLiteral("claude"); }
inline std::optional<AgentKind> agentKindFromRaw(const QString& raw)
{
    if (raw == u"claude") return AgentKind::claude;
    return std::nullopt;
}
