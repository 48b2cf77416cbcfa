// Lines an agent prints, read as streamed text chunks without the JSON
// parser. Whatever such a line is read as, the parser and the schema make the
// same of it: the same kind of chunk and the same text, and a line they
// refuse is never read.

#include "FuzzSupport.h"

#include "platform/acp/AcpSchema.h"
#include "platform/acp/AcpTextChunkLine.h"

#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using K = acp::SessionUpdate::Kind;
    for (const QByteArray& line : FuzzSupport::bytes(data, size).split('\n')) {
        const auto chunk = readTextChunkLine(line);
        if (!chunk) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        FUZZ_CHECK(doc.isObject(), "a line the parser refuses was read");
        const QJsonObject msg = doc.object();
        FUZZ_CHECK(msg.value(u"method").toString() == u"session/update", "another method was read");
        FUZZ_CHECK(!msg.contains(u"id"), "a request was read as a notification");
        const auto decoded = acp::SessionNotification::fromJson(msg.value(u"params"));
        FUZZ_CHECK(decoded.has_value(), "an update the schema refuses was read");
        const acp::SessionUpdate& u = decoded->update;
        FUZZ_CHECK(u.kind == (chunk->thought ? K::agentThoughtChunk : K::agentMessageChunk), "another kind of update was read");
        FUZZ_CHECK(u.content.type == acp::ContentBlock::Type::text, "other content was read as text");
        FUZZ_CHECK(u.content.text == chunk->text, "the text differs from the parser's");
    }
    return 0;
}
