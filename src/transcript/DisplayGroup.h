#pragma once

#include "model/ChatMessage.h"

#include <QList>
#include <QString>

// One group of a message's blocks as the bubble shows it: each text alone, a
// run of thinking joined into one text, a run of tool calls, each plan alone.
// Ids are positions, so a group keeps its id while blocks are only appended
// or changed in place.
struct DisplayGroup {
    enum class Kind { text, thinking, plan, toolCalls };

    int id = 0;
    Kind kind = Kind::text;
    QString text;                     // text and thinking
    QList<PlanEntrySnapshot> entries; // plan
    QList<ToolCallSnapshot> calls;    // toolCalls, in order

    bool operator==(const DisplayGroup&) const = default;
};

QList<DisplayGroup> displayGroups(const ChatMessage& message);

// A key per call that tells repeated agent ids apart: the id, then how many
// earlier calls of the run carried the same id.
QStringList toolCallKeys(const QList<ToolCallSnapshot>& calls);
