/*
 * Folds a message's blocks into display groups, and keys the tool calls of a run. Each group takes
 * its id from a counter that moves only when a group is appended, so every id equals the group's
 * index in the list.
 */
#include "transcript/DisplayGroup.h"

#include <QHash>

QList<DisplayGroup> displayGroups(const ChatMessage& message)
{
    QList<DisplayGroup> groups;
    int n = 0;
    // True only when a group exists and the latest one is of this kind, so merging only looks at
    // the group just before.
    auto lastIs = [&groups](DisplayGroup::Kind kind) { return !groups.isEmpty() && groups.last().kind == kind; };
    for (const ChatMessage::Block& block : message.blocks) {
        if (const auto* text = std::get_if<ChatMessage::TextBlock>(&block)) {
            groups.append({n++, DisplayGroup::Kind::text, text->text, {}, {}});
        } else if (const auto* thinking = std::get_if<ChatMessage::ThinkingBlock>(&block)) {
            // A thinking block joins a thinking group right before it, even when it is empty; an
            // empty one with nothing to join adds no group and uses no id.
            if (lastIs(DisplayGroup::Kind::thinking))
                groups.last().text += thinking->text;
            else if (!thinking->text.isEmpty())
                groups.append({n++, DisplayGroup::Kind::thinking, thinking->text, {}, {}});
        } else if (const auto* call = std::get_if<ChatMessage::ToolCallBlock>(&block)) {
            if (lastIs(DisplayGroup::Kind::toolCalls))
                groups.last().calls.append(call->toolCall);
            else
                groups.append({n++, DisplayGroup::Kind::toolCalls, {}, {}, {call->toolCall}});
        } else if (const auto* plan = std::get_if<ChatMessage::PlanBlock>(&block)) {
            groups.append({n++, DisplayGroup::Kind::plan, {}, plan->entries, {}});
        }
    }
    return groups;
}

QStringList toolCallKeys(const QList<ToolCallSnapshot>& calls)
{
    QStringList keys;
    keys.reserve(calls.size());
    QHash<QString, int> seen;
    for (const ToolCallSnapshot& call : calls) {
        // The count before the increment: ids a, b, a give a#0, b#0, a#1.
        const int occurrence = seen[call.id]++;
        keys.append(call.id + QLatin1Char('#') + QString::number(occurrence));
    }
    return keys;
}
