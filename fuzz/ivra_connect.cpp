// The request head a confined job's program sends to the application's
// proxy: finding its end as it arrives in pieces, and reading its CONNECT
// line.
//
// Input: a seed byte (the size of the pieces), then the bytes the program
// sends.

#include "FuzzSupport.h"

#include "assistant/jobs/IvraJobProxy.h"

namespace {

// The head's end found piece by piece, as the proxy searches.
std::optional<qsizetype> arriving(const QByteArray& bytes, int piece)
{
    QByteArray buffer;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const qsizetype before = buffer.size();
        buffer += bytes.mid(at, piece);
        if (const auto end = IvraConnectRequest::headLength(buffer, before)) return end;
    }
    return std::nullopt;
}

bool isHostText(const QString& host)
{
    for (const QChar c : host)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == u'/' || c == u'@' || c == u'[' || c == u']')
            return false;
    return !host.isEmpty();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int piece = 1 + data[0] % 16;
    const QByteArray bytes = FuzzSupport::bytes(data + 1, size - 1);

    const auto whole = IvraConnectRequest::headLength(bytes);
    FUZZ_CHECK(arriving(bytes, piece) == whole, "the end found in pieces differs");
    if (whole) {
        FUZZ_CHECK(*whole >= 4 && *whole <= bytes.size(), "head length out of range");
        FUZZ_CHECK(bytes.mid(*whole - 4, 4) == "\r\n\r\n", "head does not end in a blank line");
    }
    const QByteArray head = whole ? bytes.first(*whole) : bytes;
    const auto target = IvraConnectRequest::parse(head);
    if (target) {
        FUZZ_CHECK(head.startsWith("CONNECT "), "a target without CONNECT");
        FUZZ_CHECK(target->port >= 1, "port 0");
        FUZZ_CHECK(isHostText(target->host), "host with characters no host has");
        FUZZ_CHECK(target->host == target->host.toLower(), "host not in lower case");
    } else {
        FUZZ_CHECK(target.error() == 400 || target.error() == 405, "unknown refusal");
    }

    FuzzSupport::checkLinearCost(
        bytes, [](const QByteArray& text) { (void)arriving(text, 1); }, "head search piece by piece", 8);
    return 0;
}
