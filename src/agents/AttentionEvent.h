#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

// One post of the agent's notification hook: which session wants the user,
// and what the agent said.
struct AttentionEvent {
    QUuid sessionID;
    QString message;
    bool operator==(const AttentionEvent&) const = default;
};

// The session header must be a UUID in its 36-character form (either case);
// the message is the body's non-empty "message" text, else a stock text.
std::optional<AttentionEvent> parseAttention(const std::optional<QByteArray>& sessionHeader, const QByteArray& body);
