// What an agent sends as "session/update" parameters, one per line, applied
// to a session's transcript. However a notification is read, the transcript
// changes as its full decoding says: one that decoding refuses changes
// nothing, a tool-call update changes just the card it names, and a text
// chunk adds just its text.

#include "FuzzSupport.h"
#include "../tests/common/DetachedSession.h"

#include "agents/ACPSession.h"
#include "agents/SessionUpdateRules.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

namespace {

// In the newest message that shows the call, its first card.
ToolCallSnapshot* cardFor(QList<ChatMessage>& messages, const QString& id)
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        for (ChatMessage::Block& b : messages[i].blocks)
            if (auto* card = std::get_if<ChatMessage::ToolCallBlock>(&b); card && card->toolCall.id == id) return &card->toolCall;
    return nullptr;
}

qsizetype textSize(const QList<ChatMessage>& messages)
{
    qsizetype n = 0;
    for (const ChatMessage& m : messages)
        for (const ChatMessage::Block& b : m.blocks) {
            if (const auto* t = std::get_if<ChatMessage::TextBlock>(&b)) n += t->text.size();
            if (const auto* t = std::get_if<ChatMessage::ThinkingBlock>(&b)) n += t->text.size();
        }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using K = acp::SessionUpdate::Kind;
    auto session = detachedSession();
    for (const QByteArray& line : FuzzSupport::bytes(data, size).split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) continue;
        const QList<ChatMessage> before = session->messages();
        session->handle(AcpNotification{QStringLiteral("session/update"), doc.object()});
        const QList<ChatMessage>& after = session->messages();
        const auto decoded = acp::SessionNotification::fromJson(doc.object());
        if (!decoded) {
            FUZZ_CHECK(after == before, "a refused update changed the transcript");
            continue;
        }
        const acp::SessionUpdate& u = decoded->update;
        if (u.kind == K::toolCallUpdate) {
            QList<ChatMessage> expected = before;
            if (ToolCallSnapshot* card = cardFor(expected, u.toolCallUpdate.toolCallId))
                SessionUpdateRules::applyDetails(*card, u.toolCallUpdate);
            FUZZ_CHECK(after == expected, "a tool-call update applied otherwise than decoded");
        } else if ((u.kind == K::agentMessageChunk || u.kind == K::agentThoughtChunk) && u.content.type == acp::ContentBlock::Type::text) {
            FUZZ_CHECK(textSize(after) == textSize(before) + u.content.text.size(), "a text chunk added other text");
        }
    }
    return 0;
}
