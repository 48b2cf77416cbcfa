#pragma once

#include <QList>
#include <QString>
#include <optional>

// How a session runs its agent: over the Agent Client Protocol with a chat
// transcript (acp), or as the agent's command line in a terminal.
enum class ChatStyle { acp, terminal };

inline QString rawValue(ChatStyle s)
{
    switch (s) {
    case ChatStyle::acp: return QStringLiteral("acp");
    case ChatStyle::terminal: return QStringLiteral("terminal");
    }
    return QString();
}

// Exact, case-sensitive match of the stored text.
inline std::optional<ChatStyle> chatStyleFromRaw(const QString& raw)
{
    if (raw == u"acp") return ChatStyle::acp;
    if (raw == u"terminal") return ChatStyle::terminal;
    return std::nullopt;
}

inline QList<ChatStyle> allChatStyles() { return {ChatStyle::acp, ChatStyle::terminal}; }
