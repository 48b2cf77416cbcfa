// The phone frames as both sides read them: every input is decoded as a
// client frame (what the computer reads) and as a server frame (what a phone
// reads). A frame that decodes is encoded again, and what it encodes to
// decodes to the same frame and encodes to the same text; its whole numbers
// are the ones the shared JSON number reading finds in the input.

#include "FuzzSupport.h"

#include "platform/JsonNumbers.h"
#include "remote/ClientFrame.h"
#include "remote/ServerFrame.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

QJsonObject objectOf(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// Each number the writer wrote at the top level of the frame stands in the
// input under the same key, with the same whole value.
void checkNumbers(const QByteArray& input, const QByteArray& encoded)
{
    const QJsonObject in = objectOf(input);
    const QJsonObject out = objectOf(encoded);
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (!it->isDouble()) continue;
        const QJsonValue original = in.value(it.key());
        FUZZ_CHECK(original.isDouble(), "a number the input did not hold");
        const auto a = JsonNumbers::integer(original);
        const auto b = JsonNumbers::integer(*it);
        if (a) FUZZ_CHECK(b && *a == *b, "a whole number changed on the way through");
        else FUZZ_CHECK(original.toDouble() == it->toDouble(), "a number changed on the way through");
    }
}

template <class Frame>
void roundTrip(const QByteArray& input, const std::optional<QByteArray>& encoded, const Frame& frame)
{
    if (!encoded) return; // a frame that cannot be written is dropped
    const auto again = Frame::decode(*encoded);
    FUZZ_CHECK(again.has_value(), "an encoded frame does not decode");
    FUZZ_CHECK(*again == frame, "decode, encode, decode changed the frame");
    checkNumbers(input, *encoded);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);

    if (const auto client = ClientFrame::decode(input)) {
        const QByteArray encoded = client->encode();
        roundTrip(input, std::optional<QByteArray>(encoded), *client);
        FUZZ_CHECK(ClientFrame::decode(encoded)->encode() == encoded, "the client writer is not stable");
    } else {
        FUZZ_CHECK(!client.error().description.isEmpty(), "a refusal without a reason");
    }

    if (const auto server = ServerFrame::decode(input)) {
        const auto encoded = server->encode();
        roundTrip(input, encoded, *server);
        if (encoded) FUZZ_CHECK(ServerFrame::decode(*encoded)->encode() == encoded, "the server writer is not stable");
    } else {
        FUZZ_CHECK(!server.error().description.isEmpty(), "a refusal without a reason");
    }
    return 0;
}
