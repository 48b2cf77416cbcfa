/*
 * Converts a chat message role to and from its stored text. Both functions use the same three
 * words, so a role survives a round trip and any other text gives none.
 */
#include "model/ChatMessage.h"

QString rawValue(ChatMessage::Role role)
{
    switch (role) {
    case ChatMessage::Role::user: return QStringLiteral("user");
    case ChatMessage::Role::assistant: return QStringLiteral("assistant");
    case ChatMessage::Role::system: return QStringLiteral("system");
    }
    return QString();
}

std::optional<ChatMessage::Role> ChatMessage::roleFromRaw(const QString& raw)
{
    if (raw == u"user") return Role::user;
    if (raw == u"assistant") return Role::assistant;
    if (raw == u"system") return Role::system;
    return std::nullopt;
}
