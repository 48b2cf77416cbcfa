/*
 * Checks whether anything accepts TCP connections on loopback ports, one non-blocking connect at a
 * time. detect walks the ports in order and tries each address for each port through probe,
 * returning the first port that connects. probe builds an IPv4 or IPv6 socket address, starts a
 * non-blocking connect, waits in poll for at most the limit, and reads SO_ERROR to learn whether
 * the connect succeeded. The socket is closed before probe returns, and nothing is written to it.
 * Both lists are function-local statics, built on first use and shared by every caller.
 */
#include "browser/LocalhostPortDetector.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LocalhostPortDetector {

const QList<int>& commonPorts()
{
    static const QList<int> ports{3000, 5173, 5174, 8080, 4321, 8000, 3001, 4000, 5000, 1234, 9000};
    return ports;
}

const QList<QHostAddress>& loopbackAddresses()
{
    static const QList<QHostAddress> addresses{QHostAddress(QHostAddress::LocalHost),
                                               QHostAddress(QHostAddress::LocalHostIPv6)};
    return addresses;
}

bool probe(const QHostAddress& address, int port, std::chrono::milliseconds limit)
{
    // Out-of-range ports are refused before any socket is made; otherwise the quint16 cast below
    // would wrap 65536 to 0.
    if (port < 1 || port > 65535)
        return false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(quint16(port));
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
        family = AF_INET;
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        return false;
    }
    // SOCK_NONBLOCK makes connect return EINPROGRESS instead of waiting out the kernel's own
    // timeout, so the wait stays bounded by limit.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected = false;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
    } while (rc != 0 && errno == EINTR);
    // A loopback connect may complete at once; any error other than EINPROGRESS (ECONNREFUSED on a
    // closed port, for instance) leaves connected false.
    if (rc == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd p{fd, POLLOUT, 0};
        for (;;) {
            // The remaining time is recomputed on each pass, so a poll restarted after EINTR does
            // not wait the full limit again; a past deadline clamps to 0, which polls without
            // waiting.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int ready = ::poll(&p, 1, int(std::max<qint64>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            // Writability only means the connect finished, and SO_ERROR tells a refusal from a
            // success; a timeout (0) or a poll error leaves connected false.
            if (ready == 1) {
                int error = 0;
                socklen_t size = sizeof error;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return connected;
}

std::optional<int> detect(const QList<int>& ports, const QList<QHostAddress>& addresses,
                          std::chrono::milliseconds limit)
{
    for (const int port : ports) {
        // Checked here as well, so an invalid port skips every address at once.
        if (port < 1 || port > 65535)
            continue;
        for (const QHostAddress& address : addresses)
            if (probe(address, port, limit))
                return port;
    }
    return std::nullopt;
}

std::optional<int> detect() { return detect(commonPorts()); }

} // namespace LocalhostPortDetector
