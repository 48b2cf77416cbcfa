#pragma once

#include "browser/LocalhostPortDetector.h"
#include "common/ProgressWait.h"

#include <QHostAddress>
#include <QProcess>
#include <QTest>

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Development servers for the preview's tests: real python servers on
// loopback ports, ended with the test.
namespace PreviewServers {

// A port held closed on both loopback addresses: bound, never listening, so
// a connect to it is refused, and while it is held no other process (tests
// run in parallel) can listen on it and no outgoing connect takes it as its
// own port (which on loopback would connect the probe to itself).
class RefusedPort {
public:
    RefusedPort()
    {
        for (int attempt = 0; attempt < 50 && !m_port; ++attempt) {
            if (bindTo(AF_INET, 0) && bindTo(AF_INET6, m_v4port))
                m_port = m_v4port;
            else
                release();
        }
    }
    explicit RefusedPort(int port)
    {
        if (bindTo(AF_INET, port) && bindTo(AF_INET6, port))
            m_port = port;
        else
            release();
    }
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    ~RefusedPort() { release(); }

    // 0 when no port could be held.
    int port() const { return m_port; }

    // Lets the port go, for a server that is about to take it.
    void release()
    {
        for (int* fd : {&m_v4, &m_v6})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        m_port = 0;
        m_v4port = 0;
    }

private:
    bool bindTo(int family, int port)
    {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        (family == AF_INET ? m_v4 : m_v6) = fd;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(quint16(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof a;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0
                || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
                return false;
            m_v4port = ntohs(a.sin_port);
            return true;
        }
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(quint16(port));
        a.sin6_addr = in6addr_loopback;
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    int m_v4 = -1;
    int m_v6 = -1;
    int m_v4port = 0;
    int m_port = 0;
};

// A port nothing listens on, on either loopback address, when asked; free
// for a server of the test's own to take.
inline int freePort() { return RefusedPort().port(); }

struct Server {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    int port = 0;
    ~Server()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
};

// python3 -m http.server <port> --bind <address>, serving `folder`; waits
// until it answers. Null when it does not come up.
inline std::unique_ptr<Server> httpServer(int port, const QString& bindAddress, const QString& folder = QString())
{
    auto server = std::make_unique<Server>();
    server->port = port;
    if (!folder.isEmpty())
        server->process->setWorkingDirectory(folder);
    server->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server->process->start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("http.server"),
                                                       QString::number(port), QStringLiteral("--bind"), bindAddress});
    if (!server->process->waitForStarted(60000))
        return nullptr;
    const QHostAddress address(bindAddress);
    // Python starts slowly on a busy machine, but it keeps computing.
    bool up = false;
    EventWaits::waitWhileProgressing(
        [&] {
            up = LocalhostPortDetector::probe(address, port);
            return up || server->process->state() == QProcess::NotRunning;
        },
        [&] { return EventWaits::processorTime(server->process->processId()); });
    return up ? std::move(server) : nullptr;
}

// A listener on 127.0.0.1 whose backlog is full and which never accepts:
// a connect to it is neither accepted nor refused.
inline std::unique_ptr<Server> stuckListener()
{
    static const char* script = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(('127.0.0.1', 0))
s.listen(0)
port = s.getsockname()[1]
held = []
for _ in range(4):
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setblocking(False)
    try:
        c.connect(('127.0.0.1', port))
    except BlockingIOError:
        pass
    held.append(c)
time.sleep(0.3)
print(port, flush=True)
time.sleep(600)
)";
    auto server = std::make_unique<Server>();
    server->process->start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script)});
    if (!server->process->waitForStarted(60000))
        return nullptr;
    if (!QTest::qWaitFor([&] { return server->process->canReadLine(); }, 60000))
        return nullptr;
    server->port = server->process->readLine().trimmed().toInt();
    return server->port > 0 ? std::move(server) : nullptr;
}

} // namespace PreviewServers
