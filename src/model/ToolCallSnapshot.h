#pragma once

#include "model/DiffSnapshot.h"

#include <QString>
#include <optional>

// A tool call in the transcript, as the agent last reported it. The id is the
// agent's own and is not unique within a transcript.
struct ToolCallSnapshot {
    // Raw values are camel case ("inProgress"), not the protocol's wire words.
    enum class Status { pending, inProgress, completed, failed };

    QString id;
    QString title;
    QString symbol; // name of the card's icon
    Status status = Status::pending;
    QString outputText;
    std::optional<DiffSnapshot> diff;

    bool operator==(const ToolCallSnapshot&) const = default;

    // Exact, case-sensitive match.
    static std::optional<Status> statusFromRaw(const QString& raw);
};

QString rawValue(ToolCallSnapshot::Status status);
