#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

struct HttpRequest;

// Which web origins may open the phone socket. A browser sends the origin of
// the page that opens a WebSocket, so any page could reach a loopback server;
// a native phone client sends no Origin, or the server's own.
namespace UpgradeOrigin {

// An http or https origin: scheme and host lower-case, the port explicit.
struct Origin {
    QByteArray scheme;
    QByteArray host; // an IPv6 address keeps its brackets
    quint16 port = 0;
    bool operator==(const Origin&) const = default;
};

// "scheme://host[:port]" as browsers serialize it (no user, path, query or
// fragment); none for anything else, "null" included.
std::optional<Origin> parse(QByteArrayView text);
// The origin a plain-http request with this Host header ("host[:port]") was made to.
std::optional<Origin> ofHost(QByteArrayView host);

// An upgrade without Origin is allowed; one with a single Origin only when it
// is the origin of the request's own Host header or one of `extra` (origins
// as a browser writes them). Two Origin headers are refused.
bool allowed(const HttpRequest& request, const QList<QByteArray>& extra);

// A loopback address literal ("127.0.0.1", "[::1]") or "localhost".
bool isLoopbackHost(QByteArrayView host);
// The request names this server in a single Host header: a loopback host,
// or one of `names` (lower-case host names, the tailnet name while
// published), any port. A page on another name that resolves to 127.0.0.1
// (DNS rebinding) sends its own name and is refused.
bool hostAllowed(const HttpRequest& request, const QList<QByteArray>& names);

} // namespace UpgradeOrigin
