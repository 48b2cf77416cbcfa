// The Origin check of the phone socket's upgrade. The input is an Origin
// value and a Host value separated by the first line feed. Checks that the
// verdict follows from the two parses alone, that a parsed origin written out
// again parses the same, and that the server's own origin (http:// and the
// Host) is always let in. The Host check: a loopback host or a named one,
// never a missing or doubled Host.

#include "FuzzSupport.h"

#include "platform/LoopbackHttpServer.h"
#include "remote/UpgradeOrigin.h"

namespace {

HttpRequest request(const std::optional<QByteArray>& host, const QList<QByteArray>& origins)
{
    HttpRequest r;
    if (host) r.headers.append({QByteArray("Host"), *host});
    for (const QByteArray& o : origins) r.headers.append({QByteArray("Origin"), o});
    return r;
}

QByteArray written(const UpgradeOrigin::Origin& o)
{
    return o.scheme + "://" + o.host + ':' + QByteArray::number(o.port);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const qsizetype cut = input.indexOf('\n');
    const QByteArray origin = cut < 0 ? input : input.left(cut);
    const QByteArray host = cut < 0 ? QByteArray() : input.mid(cut + 1);

    const auto parsed = UpgradeOrigin::parse(origin.trimmed());
    if (parsed) {
        const auto again = UpgradeOrigin::parse(written(*parsed));
        FUZZ_CHECK(again && *again == *parsed, "an origin written out parses differently");
        FUZZ_CHECK(parsed->scheme == "http" || parsed->scheme == "https", "an origin of another scheme");
        FUZZ_CHECK(parsed->host == parsed->host.toLower(), "a host not folded to lower case");
    }
    const auto own = UpgradeOrigin::ofHost(host.trimmed());

    FUZZ_CHECK(UpgradeOrigin::allowed(request(host, {}), {}), "an upgrade without Origin refused");
    const bool allowed = UpgradeOrigin::allowed(request(host, {origin}), {});
    FUZZ_CHECK(allowed == (parsed && own && *parsed == *own), "the verdict does not follow from the parses");
    FUZZ_CHECK(!UpgradeOrigin::allowed(request(host, {origin, origin}), {}), "two Origin headers allowed");
    if (own) {
        FUZZ_CHECK(UpgradeOrigin::allowed(request(host, {"http://" + host.trimmed()}), {}),
                   "the server's own origin refused");
    }
    if (parsed) {
        FUZZ_CHECK(UpgradeOrigin::allowed(request(std::nullopt, {origin}), {written(*parsed)}),
                   "a published origin refused");
    }

    // The Host check: only a loopback host passes without names, a named
    // host always, never a missing or doubled Host.
    FUZZ_CHECK(!UpgradeOrigin::hostAllowed(request(std::nullopt, {}), {}), "an upgrade without Host allowed");
    const bool hostOnly = UpgradeOrigin::hostAllowed(request(host, {}), {});
    FUZZ_CHECK(hostOnly == (own && UpgradeOrigin::isLoopbackHost(own->host)), "a Host allowed that is not loopback");
    if (own) {
        FUZZ_CHECK(UpgradeOrigin::hostAllowed(request(host, {}), {own->host}), "a named Host refused");
        HttpRequest twice = request(host, {});
        twice.headers.append({QByteArray("Host"), host});
        FUZZ_CHECK(!UpgradeOrigin::hostAllowed(twice, {own->host}), "two Host headers allowed");
    }
    return 0;
}
