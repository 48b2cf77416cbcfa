// How the agent's "session/update" notifications change a session's state.
#include "agents/ACPSession.h"

#include "agents/SessionUpdateRules.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>

#include <cstring>
#include <type_traits>

namespace {

// Streamed reply and thought text is nearly all an agent sends, and progress
// of its tool calls most of the rest; both are read here without building
// the whole typed update. Anything else, or anything unusual, takes the full
// decoding, so what is read here is only ever what that would give.
//
// The lookups go through the CBOR view of the same parsed data: it shares the
// storage, finds a key by a plain scan of the few keys an update has, and
// compares string values in place, where the JSON accessors search by order
// and make a string of every value they compare.
struct QuickUpdate {
    enum class Kind { none, text, thought, toolCallUpdate };
    Kind kind = Kind::none;
    QString text;
    std::optional<acp::ToolCallUpdate> toolCallUpdate; // raw stays empty: applying never reads it
};

// Absent and null are no value; a value of another type is left to the full
// decoding.
bool readOptionalString(const QCborMap& m, QLatin1StringView key, std::optional<QString>& out)
{
    const auto it = m.constFind(key);
    if (it == m.constEnd() || it.value().isNull()) return true;
    if (!it.value().isString()) return false;
    out = it.value().toString();
    return true;
}

template <class E>
bool readOptionalWord(const QCborMap& m, QLatin1StringView key, std::optional<E> (*mapping)(const QString&), std::optional<E>& out)
{
    std::optional<QString> word;
    if (!readOptionalString(m, key, word)) return false;
    if (!word) return true;
    out = mapping(*word);
    return out.has_value();
}

// Only text content items; terminals, diffs and other blocks are left to the
// full decoding.
bool readTextContent(const QCborArray& items, QList<acp::ToolCallContent>& out)
{
    static const QCborValue contentType(QLatin1StringView("content"));
    static const QCborValue textType(QLatin1StringView("text"));
    out.reserve(items.size());
    for (const QCborValue& item : items) {
        const QCborMap m = item.toMap();
        const auto type = m.constFind(QLatin1StringView("type"));
        if (type == m.constEnd() || type.value() != contentType) return false;
        const auto inner = m.constFind(QLatin1StringView("content"));
        if (inner == m.constEnd()) return false;
        const QCborMap block = inner.value().toMap();
        const auto blockType = block.constFind(QLatin1StringView("type"));
        if (blockType == block.constEnd() || blockType.value() != textType) return false;
        const auto text = block.constFind(QLatin1StringView("text"));
        if (text == block.constEnd() || !text.value().isString()) return false;
        acp::ToolCallContent c;
        c.type = acp::ToolCallContent::Type::content;
        c.content.type = acp::ContentBlock::Type::text;
        c.content.text = text.value().toString();
        out.append(std::move(c));
    }
    return true;
}

bool readToolCallUpdate(const QCborMap& u, acp::ToolCallUpdate& out)
{
    const auto id = u.constFind(QLatin1StringView("toolCallId"));
    if (id == u.constEnd() || !id.value().isString()) return false;
    out.toolCallId = id.value().toString();
    if (!readOptionalString(u, QLatin1StringView("title"), out.title)) return false;
    if (!readOptionalWord(u, QLatin1StringView("kind"), &acp::toolKindFromWire, out.kind)) return false;
    if (!readOptionalWord(u, QLatin1StringView("status"), &acp::toolCallStatusFromWire, out.status)) return false;
    const auto content = u.constFind(QLatin1StringView("content"));
    if (content == u.constEnd() || content.value().isNull()) return true;
    if (!content.value().isArray()) return false;
    QList<acp::ToolCallContent> items;
    if (!readTextContent(content.value().toArray(), items)) return false;
    out.content = std::move(items);
    return true;
}

void readQuick(const QJsonValue& params, QuickUpdate& out)
{
    using K = QuickUpdate::Kind;
    static const QCborValue messageChunk(QLatin1StringView("agent_message_chunk"));
    static const QCborValue thoughtChunk(QLatin1StringView("agent_thought_chunk"));
    static const QCborValue toolCallUpdate(QLatin1StringView("tool_call_update"));
    static const QCborValue textType(QLatin1StringView("text"));
    // Qt 6.4 matches these two longer keys faster given as QString than as
    // Latin-1, and the shorter ones the other way round.
    static const QString sessionIdKey = QStringLiteral("sessionId");
    static const QString sessionUpdateKey = QStringLiteral("sessionUpdate");
    if (!params.isObject()) return;
    // Iterators, not value(): a member is only looked at, never copied out.
    const QCborMap p = QCborMap::fromJsonObject(params.toObject());
    const auto pEnd = p.constEnd();
    const auto sessionId = p.constFind(sessionIdKey);
    if (sessionId == pEnd || !sessionId.value().isString()) return;
    const auto update = p.constFind(QLatin1StringView("update"));
    if (update == pEnd) return;
    const QCborMap u = update.value().toMap();
    const auto uEnd = u.constEnd();
    const auto kind = u.constFind(sessionUpdateKey);
    if (kind == uEnd) return;
    K found = K::none;
    if (kind.value() == messageChunk) found = K::text;
    else if (kind.value() == thoughtChunk) found = K::thought;
    else if (kind.value() == toolCallUpdate) found = K::toolCallUpdate;
    else return;
    if (found == K::toolCallUpdate) {
        if (readToolCallUpdate(u, out.toolCallUpdate.emplace())) out.kind = found;
        return;
    }
    const auto content = u.constFind(QLatin1StringView("content"));
    if (content == uEnd) return;
    const QCborMap c = content.value().toMap();
    const auto cEnd = c.constEnd();
    const auto type = c.constFind(QLatin1StringView("type"));
    if (type == cEnd || type.value() != textType) return;
    const auto t = c.constFind(QLatin1StringView("text"));
    if (t == cEnd) return;
    const QCborValue text = t.value();
    if (!text.isString()) return;
    out.text = text.toString();
    out.kind = found;
}

} // namespace

void ACPSession::handle(const AcpNotification& notification)
{
    if (notification.textChunk) {
        if (notification.method != QLatin1StringView("session/update")) return;
        if (notification.textChunk->thought) appendAssistantThinking(notification.textChunk->text);
        else appendAssistantText(notification.textChunk->text);
        return;
    }
    // Latin-1: its length is known at compile time, so most other methods
    // differ by their size alone.
    if (notification.method != QLatin1StringView("session/update") || !notification.hasParams()) return;
    QuickUpdate quick;
    readQuick(notification.params, quick);
    switch (quick.kind) {
    case QuickUpdate::Kind::text:
        appendAssistantText(quick.text);
        return;
    case QuickUpdate::Kind::thought:
        appendAssistantThinking(quick.text);
        return;
    case QuickUpdate::Kind::toolCallUpdate:
        applyToolCallDetails(*quick.toolCallUpdate);
        return;
    case QuickUpdate::Kind::none:
        break;
    }
    // One that does not read as the protocol defines it is ignored whole.
    const auto decoded = acp::SessionNotification::fromJson(notification.params);
    if (!decoded) return;
    applyUpdate(decoded->update);
}

void ACPSession::applyUpdate(const acp::SessionUpdate& update)
{
    using K = acp::SessionUpdate::Kind;
    switch (update.kind) {
    case K::userMessageChunk:
    case K::configOptionUpdate:
        break;
    case K::agentMessageChunk:
        if (update.content.type == acp::ContentBlock::Type::text) appendAssistantText(update.content.text);
        break;
    case K::agentThoughtChunk:
        if (update.content.type == acp::ContentBlock::Type::text) appendAssistantThinking(update.content.text);
        break;
    case K::toolCall:
        applyToolCallUpdate(update.toolCall);
        break;
    case K::toolCallUpdate:
        applyToolCallDetails(update.toolCallUpdate);
        break;
    case K::plan:
        applyPlan(update.entries);
        break;
    case K::availableCommandsUpdate:
        m_availableCommands = update.availableCommands;
        emit availableCommandsChanged();
        break;
    case K::currentModeUpdate:
        if (m_currentModeId != update.currentModeId) {
            m_currentModeId = update.currentModeId;
            emit modesChanged();
        }
        break;
    case K::sessionInfoUpdate:
        if (update.title && !update.title->isEmpty()) setAgentTitle(update.title);
        break;
    case K::usageUpdate: {
        UsageReport report;
        report.used = update.usage.used;
        report.size = update.usage.size;
        if (update.usage.cost) report.cost = UsageCost{update.usage.cost->amount, update.usage.cost->currency};
        report.raw = update.usage.raw;
        m_usage = report;
        emit usageChanged();
        break;
    }
    }
}

// QUuid's own == compares the last eight bytes one by one, and this runs for
// every streamed chunk; the same sixteen bytes compared whole.
static bool sameId(const QUuid& a, const QUuid& b)
{
    static_assert(sizeof(QUuid) == 16 && std::has_unique_object_representations_v<QUuid>);
    return std::memcmp(&a, &b, sizeof(QUuid)) == 0;
}

qsizetype ACPSession::currentAssistantIndex() const
{
    if (!m_currentAssistantMessageID) return -1;
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i)
        if (sameId(m_messages.at(i).id, *m_currentAssistantMessageID)) return i;
    return -1;
}

void ACPSession::appendTranscript(const QList<ChatMessage>& messages)
{
    m_messages.append(messages);
    m_toolCards.clear();
    emit messagesChanged();
}

void ACPSession::appendMessage(const ChatMessage& message)
{
    m_messages.append(message);
    m_toolCards.clear();
    emit messagesChanged();
}

void ACPSession::startAssistantMessage(const ChatMessage::Block& first)
{
    ChatMessage m = ChatMessage::make(ChatMessage::Role::assistant, {first});
    m_currentAssistantMessageID = m.id;
    appendMessage(m);
}

template <class BlockType>
static bool appendToLast(QList<ChatMessage::Block>& blocks, const QString& chunk)
{
    if (!blocks.isEmpty()) {
        if (auto* last = std::get_if<BlockType>(&blocks.last())) {
            last->text.append(chunk); // in place: the text grows, nothing is copied
            return true;
        }
    }
    blocks.append(BlockType{chunk});
    return false;
}

void ACPSession::appendAssistantText(const QString& chunk)
{
    const qsizetype i = currentAssistantIndex();
    if (i < 0) {
        startAssistantMessage(ChatMessage::TextBlock{chunk});
        return;
    }
    appendToLast<ChatMessage::TextBlock>(m_messages[i].blocks, chunk);
    emit messageUpdated(int(i));
}

void ACPSession::appendAssistantThinking(const QString& chunk)
{
    const qsizetype i = currentAssistantIndex();
    if (i < 0) {
        startAssistantMessage(ChatMessage::ThinkingBlock{chunk});
        return;
    }
    appendToLast<ChatMessage::ThinkingBlock>(m_messages[i].blocks, chunk);
    emit messageUpdated(int(i));
}

void ACPSession::applyToolCallUpdate(const acp::ToolCall& call)
{
    attachToCurrentAssistant(SessionUpdateRules::snapshotFor(call));
}

void ACPSession::attachToCurrentAssistant(const ToolCallSnapshot& snapshot)
{
    const qsizetype i = currentAssistantIndex();
    if (i < 0) {
        startAssistantMessage(ChatMessage::ToolCallBlock{snapshot});
        return;
    }
    m_messages[i].blocks.append(ChatMessage::ToolCallBlock{snapshot});
    m_toolCards.remove(snapshot.id); // it may now be the newest message with that id
    emit messageUpdated(int(i));
}

std::pair<qsizetype, qsizetype> ACPSession::toolCardFor(const QString& id)
{
    const auto isCard = [&](qsizetype i, qsizetype b) {
        if (i < 0 || i >= m_messages.size()) return false;
        const QList<ChatMessage::Block>& blocks = std::as_const(m_messages).at(i).blocks;
        if (b < 0 || b >= blocks.size()) return false;
        const auto* card = std::get_if<ChatMessage::ToolCallBlock>(&blocks.at(b));
        return card && card->toolCall.id == id;
    };
    if (const auto known = m_toolCards.constFind(id); known != m_toolCards.constEnd() && isCard(known->first, known->second))
        return *known;
    // The newest message that shows the call; within it, the first card.
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i) {
        const qsizetype n = std::as_const(m_messages).at(i).blocks.size();
        for (qsizetype b = 0; b < n; ++b) {
            if (!isCard(i, b)) continue;
            m_toolCards.insert(id, {i, b});
            return {i, b};
        }
    }
    return {-1, -1};
}

void ACPSession::applyToolCallDetails(const acp::ToolCallUpdate& update)
{
    const auto [i, b] = toolCardFor(update.toolCallId);
    if (i < 0) return;
    auto& target = std::get<ChatMessage::ToolCallBlock>(m_messages[i].blocks[b]).toolCall;
    SessionUpdateRules::applyDetails(target, update);
    emit messageUpdated(int(i));
}

void ACPSession::applyPlan(const QList<acp::PlanEntry>& entries)
{
    const ChatMessage::PlanBlock plan{SessionUpdateRules::planFor(entries)};
    const qsizetype i = currentAssistantIndex();
    if (i < 0) {
        startAssistantMessage(plan);
        return;
    }
    QList<ChatMessage::Block>& blocks = m_messages[i].blocks;
    for (ChatMessage::Block& b : blocks) {
        if (std::holds_alternative<ChatMessage::PlanBlock>(b)) {
            b = plan;
            emit messageUpdated(int(i));
            return;
        }
    }
    blocks.append(plan);
    emit messageUpdated(int(i));
}

void ACPSession::failUnfinishedToolCalls()
{
    // Nothing will ever finish a call the replay left open (the turn that
    // ran it ended with the last run of the application): shown as failed,
    // not spinning.
    for (qsizetype i = 0; i < m_messages.size(); ++i) {
        bool changed = false;
        for (ChatMessage::Block& b : m_messages[i].blocks)
            if (auto* t = std::get_if<ChatMessage::ToolCallBlock>(&b))
                if (t->toolCall.status == ToolCallSnapshot::Status::pending ||
                    t->toolCall.status == ToolCallSnapshot::Status::inProgress) {
                    t->toolCall.status = ToolCallSnapshot::Status::failed;
                    changed = true;
                }
        if (changed) emit messageUpdated(int(i));
    }
}
