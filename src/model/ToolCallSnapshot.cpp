/*
 * Maps tool-call statuses to and from their stored text; the two functions are inverses for all
 * four statuses, and any other text gives none.
 */
#include "model/ToolCallSnapshot.h"

QString rawValue(ToolCallSnapshot::Status status)
{
    switch (status) {
    case ToolCallSnapshot::Status::pending: return QStringLiteral("pending");
    case ToolCallSnapshot::Status::inProgress: return QStringLiteral("inProgress");
    case ToolCallSnapshot::Status::completed: return QStringLiteral("completed");
    case ToolCallSnapshot::Status::failed: return QStringLiteral("failed");
    }
    // Reached only for a value outside the enum.
    return QString();
}

// Case-sensitive: "InProgress" or "in_progress" gives none.
std::optional<ToolCallSnapshot::Status> ToolCallSnapshot::statusFromRaw(const QString& raw)
{
    if (raw == u"pending") return Status::pending;
    if (raw == u"inProgress") return Status::inProgress;
    if (raw == u"completed") return Status::completed;
    if (raw == u"failed") return Status::failed;
    return std::nullopt;
}
