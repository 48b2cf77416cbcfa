/*
 * Turns browser Origin values and Host headers into one Origin form and decides whether a
 * WebSocket upgrade's Origin and Host name this server. parse and ofHost both end in authority,
 * which checks the host's characters and the port and lower-cases the host, so an Origin and a
 * Host compare field by field. allowed and hostAllowed walk every header themselves, so a repeated
 * Origin or Host is refused instead of one copy being read.
 */
#include "remote/UpgradeOrigin.h"

#include "platform/LoopbackHttpServer.h"

#include <QHostAddress>

namespace UpgradeOrigin {

namespace {

bool isHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~';
}

bool isIpv6Char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "host[:port]" with the default port filled in; none when malformed.
std::optional<Origin> authority(QByteArrayView text, QByteArray scheme, quint16 defaultPort)
{
    QByteArrayView host;
    QByteArrayView rest;
    // A bracketed host runs to the first ']' and keeps its brackets: "[::1]:8080" gives host
    // "[::1]" and rest ":8080". close < 2 refuses both "[]" and a missing ']' (indexOf gives -1).
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close < 2) return std::nullopt;
        host = text.first(close + 1);
        // Only hex digits, colons and dots are checked; nothing here tests that they form a real
        // address.
        for (char c : host.sliced(1, host.size() - 2)) {
            if (!isIpv6Char(c)) return std::nullopt;
        }
        rest = text.sliced(close + 1);
    } else {
        // The first colon starts the port, so an unbracketed "::1" leaves an empty host and is
        // refused.
        const qsizetype colon = text.indexOf(':');
        host = colon < 0 ? text : text.first(colon);
        rest = colon < 0 ? QByteArrayView() : text.sliced(colon);
        if (host.isEmpty()) return std::nullopt;
        for (char c : host) {
            if (!isHostChar(c)) return std::nullopt;
        }
    }
    quint16 port = defaultPort;
    if (!rest.isEmpty()) {
        // The port part is a colon plus one to five digits, so "host:" and "host:123456" fail.
        // Five digits cannot overflow a quint32: "99999" reaches 99999 and is refused by the 65535
        // check, while "0" is taken as port 0.
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
        quint32 value = 0;
        for (char c : rest.sliced(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + quint32(c - '0');
        }
        if (value > 65535) return std::nullopt;
        port = quint16(value);
    }
    return Origin{std::move(scheme), host.toByteArray().toLower(), port};
}

} // namespace

std::optional<Origin> parse(QByteArrayView text)
{
    // Only the first "://" splits, and an empty scheme ("://x") is refused. "null" has no
    // separator and fails. A trailing path also fails: "a.b/p" reaches authority and '/' is no
    // host character.
    const qsizetype sep = text.indexOf("://");
    if (sep <= 0) return std::nullopt;
    const QByteArray scheme = text.first(sep).toByteArray().toLower();
    quint16 defaultPort = 0;
    if (scheme == "http") defaultPort = 80;
    else if (scheme == "https") defaultPort = 443;
    else return std::nullopt;
    return authority(text.sliced(sep + 3), scheme, defaultPort);
}

// A Host header carries no scheme, so it is taken as http: "localhost:3000" gives {"http",
// "localhost", 3000}. An https page's origin therefore never equals its own Host and can only pass
// through `extra`.
std::optional<Origin> ofHost(QByteArrayView host) { return authority(host, QByteArrayLiteral("http"), 80); }

bool allowed(const HttpRequest& request, const QList<QByteArray>& extra)
{
    std::optional<QByteArray> value;
    for (const auto& [name, v] : request.headers) {
        if (name.compare("Origin", Qt::CaseInsensitive) != 0) continue;
        if (value) return false;
        value = v;
    }
    // No Origin at all passes; a native client sends none.
    if (!value) return true;
    const auto origin = parse(value->trimmed());
    if (!origin) return false;
    if (const auto host = request.header("Host")) {
        if (ofHost(host->trimmed()) == origin) return true;
    }
    for (const QByteArray& e : extra) {
        if (parse(e) == origin) return true;
    }
    return false;
}

bool isLoopbackHost(QByteArrayView host)
{
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QByteArrayView literal = host;
    if (literal.startsWith('[') && literal.endsWith(']')) literal = literal.sliced(1, literal.size() - 2);
    // Digits, dots and colons only: QHostAddress also reads some other forms.
    if (literal.isEmpty()) return false;
    for (char c : literal) {
        if (!isIpv6Char(c)) return false;
    }
    const QHostAddress address(QString::fromLatin1(literal));
    return !address.isNull() && address.isLoopback();
}

bool hostAllowed(const HttpRequest& request, const QList<QByteArray>& names)
{
    std::optional<QByteArray> value;
    for (const auto& [name, v] : request.headers) {
        if (name.compare("Host", Qt::CaseInsensitive) != 0) continue;
        if (value) return false;
        value = v;
    }
    // Unlike a missing Origin, a missing Host is refused.
    if (!value) return false;
    const auto parsed = ofHost(value->trimmed());
    if (!parsed) return false;
    if (isLoopbackHost(parsed->host)) return true;
    for (const QByteArray& n : names) {
        // The port plays no part here, and empty names are skipped.
        if (!n.isEmpty() && n.compare(parsed->host, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

} // namespace UpgradeOrigin
