#pragma once

#include "model/PlanEntrySnapshot.h"
#include "model/ToolCallSnapshot.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>
#include <variant>

// One message of a chat-style session's transcript. A plain value: copied on
// assignment, never stored on disk or sent to a phone. Only blocks change
// after a message is made.
struct ChatMessage {
    enum class Role { user, assistant, system };

    struct TextBlock {
        QString text;
        bool operator==(const TextBlock&) const = default;
    };
    struct ThinkingBlock {
        QString text;
        bool operator==(const ThinkingBlock&) const = default;
    };
    struct ToolCallBlock {
        ToolCallSnapshot toolCall;
        bool operator==(const ToolCallBlock&) const = default;
    };
    struct PlanBlock {
        QList<PlanEntrySnapshot> entries;
        bool operator==(const PlanBlock&) const = default;
    };
    // Two blocks are equal when they are the same case with equal payloads, so
    // a text and a thinking block of the same text differ.
    using Block = std::variant<TextBlock, ThinkingBlock, ToolCallBlock, PlanBlock>;

    QUuid id;
    Role role = Role::assistant;
    QList<Block> blocks;
    QDateTime timestamp;

    bool operator==(const ChatMessage&) const = default;

    // A new message with a fresh random id, stamped with the current time.
    static ChatMessage make(Role role, const QList<Block>& blocks = {})
    {
        return {QUuid::createUuid(), role, blocks, QDateTime::currentDateTime()};
    }

    // Exact, case-sensitive match.
    static std::optional<Role> roleFromRaw(const QString& raw);
};

QString rawValue(ChatMessage::Role role);
