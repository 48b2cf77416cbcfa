#pragma once

#include "model/DiffSnapshot.h"
#include "model/PlanEntrySnapshot.h"
#include "model/ToolCallSnapshot.h"
#include "platform/acp/AcpSchema.h"

#include <QString>
#include <optional>

// How what an agent reports maps onto transcript values: tool-call cards,
// plan entries and the title taken from a first prompt. Pure functions.
namespace SessionUpdateRules {

// The card's icon name, and the title shown when the agent gave none.
QString symbolFor(std::optional<acp::ToolKind> kind);
QString titleFor(std::optional<acp::ToolKind> kind);

ToolCallSnapshot::Status statusFor(acp::ToolCallStatus status);
PlanEntrySnapshot::Status planStatusFor(acp::PlanEntryStatus status);
PlanEntrySnapshot::Priority planPriorityFor(acp::PlanEntryPriority priority);

// A tool call's content as one text: texts and terminal markers, joined by a
// blank line; diffs and other content give nothing.
QString flatten(const QList<acp::ToolCallContent>& content);
std::optional<DiffSnapshot> firstDiff(const QList<acp::ToolCallContent>& content);

ToolCallSnapshot snapshotFor(const acp::ToolCall& call);
// Applies an update to a snapshot; absent fields leave it as it is.
void applyDetails(ToolCallSnapshot& snapshot, const acp::ToolCallUpdate& update);
QList<PlanEntrySnapshot> planFor(const QList<acp::PlanEntry>& entries);

// The session title derived from a prompt: its first meaningful line with
// white space collapsed, at most 40 characters (then cut and ended with "…");
// a slash command's name is left out when arguments follow it.
std::optional<QString> derivedTitle(const QString& prompt);

} // namespace SessionUpdateRules
