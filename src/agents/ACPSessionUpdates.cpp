// How the agent's "session/update" notifications change a session's state.
#include "agents/ACPSession.h"

#include "agents/SessionUpdateRules.h"

#include <QCborMap>
#include <QCborValue>

namespace {

// Streamed reply and thought text is nearly all an agent sends; it is read
// here without building the whole typed update. Anything else, or anything
// unusual, takes the full decoding.
//
// The lookups go through the CBOR view of the same parsed data: it shares the
// storage, finds a key by a plain scan of the few keys an update has, and
// compares string values in place, where the JSON accessors search by order
// and make a string of every value they compare.
bool readTextChunk(const QJsonValue& params, bool& thought, QString& text)
{
    static const QCborValue messageChunk(QLatin1StringView("agent_message_chunk"));
    static const QCborValue thoughtChunk(QLatin1StringView("agent_thought_chunk"));
    static const QCborValue textType(QLatin1StringView("text"));
    // Qt 6.4 matches these two longer keys faster given as QString than as
    // Latin-1, and the shorter ones the other way round.
    static const QString sessionIdKey = QStringLiteral("sessionId");
    static const QString sessionUpdateKey = QStringLiteral("sessionUpdate");
    if (!params.isObject()) return false;
    // Iterators, not value(): a member is only looked at, never copied out.
    const QCborMap p = QCborMap::fromJsonObject(params.toObject());
    const auto pEnd = p.constEnd();
    const auto sessionId = p.constFind(sessionIdKey);
    if (sessionId == pEnd || !sessionId.value().isString()) return false;
    const auto update = p.constFind(QLatin1StringView("update"));
    if (update == pEnd) return false;
    const QCborMap u = update.value().toMap();
    const auto uEnd = u.constEnd();
    const auto kind = u.constFind(sessionUpdateKey);
    if (kind == uEnd) return false;
    if (kind.value() == messageChunk) thought = false;
    else if (kind.value() == thoughtChunk) thought = true;
    else return false;
    const auto content = u.constFind(QLatin1StringView("content"));
    if (content == uEnd) return false;
    const QCborMap c = content.value().toMap();
    const auto cEnd = c.constEnd();
    const auto type = c.constFind(QLatin1StringView("type"));
    if (type == cEnd || type.value() != textType) return false;
    const auto t = c.constFind(QLatin1StringView("text"));
    if (t == cEnd || !t.value().isString()) return false;
    text = t.value().toString();
    return true;
}

} // namespace

void ACPSession::handle(const AcpNotification& notification)
{
    if (notification.method != u"session/update" || !notification.hasParams()) return;
    bool thought = false;
    QString text;
    if (readTextChunk(notification.params, thought, text)) {
        if (thought) appendAssistantThinking(text);
        else appendAssistantText(text);
        return;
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

qsizetype ACPSession::currentAssistantIndex() const
{
    if (!m_currentAssistantMessageID) return -1;
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i)
        if (m_messages.at(i).id == *m_currentAssistantMessageID) return i;
    return -1;
}

void ACPSession::appendTranscript(const QList<ChatMessage>& messages)
{
    m_messages.append(messages);
    emit messagesChanged();
}

void ACPSession::appendMessage(const ChatMessage& message)
{
    m_messages.append(message);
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
    emit messageUpdated(int(i));
}

void ACPSession::applyToolCallDetails(const acp::ToolCallUpdate& update)
{
    // The newest message that shows the call; within it, the first card.
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i) {
        const QList<ChatMessage::Block>& blocks = std::as_const(m_messages).at(i).blocks;
        for (qsizetype b = 0; b < blocks.size(); ++b) {
            const auto* card = std::get_if<ChatMessage::ToolCallBlock>(&blocks.at(b));
            if (!card || card->toolCall.id != update.toolCallId) continue;
            auto& target = std::get<ChatMessage::ToolCallBlock>(m_messages[i].blocks[b]).toolCall;
            SessionUpdateRules::applyDetails(target, update);
            emit messageUpdated(int(i));
            return;
        }
    }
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
