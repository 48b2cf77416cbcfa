// What an agent prints on its standard output: the line framer, then every
// message decoder on each line.

#include "FuzzSupport.h"

#include "platform/acp/AcpError.h"
#include "platform/acp/AcpLineFramer.h"
#include "platform/acp/AcpSchema.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Satisfied by a type that has a static fromJson taking a JSON value and a toJson that yields an
// object; only such types get the round-trip check in decode, the rest are only decoded.
template <class T>
concept RoundTrips = requires(const T& t, const QJsonValue& v) {
    { T::fromJson(v) };
    { t.toJson() } -> std::convertible_to<QJsonObject>;
};

// Decodes v as T; where T also encodes, what it encodes decodes again to the
// same encoding.
template <class T>
void decode(const QJsonValue& v)
{
    const auto decoded = T::fromJson(v);
    if constexpr (RoundTrips<T>) {
        // A value that does not decode has nothing to encode. The second encoding is compared with
        // the first, not with the input, so members a decoder ignores cannot fail the check.
        if (!decoded) return;
        const QJsonObject once = decoded->toJson();
        const auto again = T::fromJson(once);
        FUZZ_CHECK(again.has_value(), "an encoded message does not decode");
        FUZZ_CHECK(again->toJson() == once, "decode-encode round trip");
    }
}

// The fuzzer cannot tell which message a value is meant to be, so every decoder sees every value.
void decodeAll(const QJsonValue& v)
{
    using namespace acp;
    decode<ContentBlock>(v);
    decode<ToolCallContent>(v);
    decode<ToolCall>(v);
    decode<ToolCallUpdate>(v);
    decode<PlanEntry>(v);
    decode<AvailableCommand>(v);
    decode<UsageUpdate>(v);
    decode<SessionModeState>(v);
    decode<SessionModelState>(v);
    decode<SessionUpdate>(v);
    decode<SessionNotification>(v);
    decode<InitializeResponse>(v);
    decode<NewSessionResponse>(v);
    decode<LoadSessionResponse>(v);
    decode<PromptResponse>(v);
    decode<ListSessionsResponse>(v);
    decode<ReadTextFileRequest>(v);
    decode<WriteTextFileRequest>(v);
    decode<CreateTerminalRequest>(v);
    decode<TerminalRequest>(v);
    decode<PermissionOption>(v);
    decode<RequestPermissionRequest>(v);
    // AcpError::fromJson returns a value rather than an optional, so its round trip is checked on
    // every input, again encoding against encoding.
    const AcpError e = AcpError::fromJson(v);
    const AcpError again = AcpError::fromJson(e.toJson());
    FUZZ_CHECK(again.toJson() == e.toJson(), "error round trip");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the cut points; with no bytes there is nothing to cut by.
    if (size < 1) return 0;
    const QByteArray stream = FuzzSupport::bytes(data + 1, size - 1);

    // Lines come out the same however the stream is cut into reads.
    AcpLineFramer framer;
    QList<QByteArray> lines;
    // All complete lines are drained after each piece, before the next one is appended, so the
    // framer only ever carries a line's unfinished start between pieces.
    FuzzSupport::forEachPiece(stream, data[0], [&](const QByteArray& piece) {
        framer.append(piece);
        QByteArray line;
        while (framer.next(line)) lines.append(line);
    });
    const QByteArray rest = framer.takeRest();
    FUZZ_CHECK(framer.buffered() == 0, "bytes left after taking the rest");

    // Reference split of the whole stream: the last element is whatever follows the final line
    // feed, empty when the stream ends with one. Example "a\r\nb": lines ["a"], rest "b".
    QList<QByteArray> expected = stream.split('\n');
    const QByteArray expectedRest = expected.takeLast();
    for (auto& l : expected) {
        if (l.endsWith('\r')) l.chop(1);
    }
    FUZZ_CHECK(lines == expected, "split feed gives other lines than the whole stream");
    FUZZ_CHECK(rest == expectedRest, "unterminated rest");

    // An unterminated last line can still be a whole JSON object, so it is decoded like the
    // others.
    lines.append(rest);
    for (const QByteArray& line : lines) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) continue;
        const QJsonObject msg = doc.object();
        decodeAll(msg);
        // The envelope members are decoded as well, so the decoders see both the whole message and
        // what it carries.
        for (const char* key : {"params", "result", "error", "update"}) {
            const QJsonValue member = msg.value(QLatin1String(key));
            if (!member.isUndefined()) decodeAll(member);
        }
    }
    return 0;
}
