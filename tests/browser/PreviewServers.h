#pragma once

#include "browser/LocalhostPortDetector.h"

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <memory>

// Development servers for the preview's tests: real python servers on
// loopback ports, ended with the test.
namespace PreviewServers {

// A port nothing listens on, on either loopback address, when asked.
inline int freePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer v4;
        if (!v4.listen(QHostAddress::LocalHost, 0))
            continue;
        const quint16 port = v4.serverPort();
        QTcpServer v6;
        if (v6.listen(QHostAddress::LocalHostIPv6, port))
            return port;
    }
    return 0;
}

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
    if (!server->process->waitForStarted(10000))
        return nullptr;
    const QHostAddress address(bindAddress);
    const bool up = QTest::qWaitFor([&] { return LocalhostPortDetector::probe(address, port); }, 15000);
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
    if (!server->process->waitForStarted(10000))
        return nullptr;
    if (!QTest::qWaitFor([&] { return server->process->canReadLine(); }, 15000))
        return nullptr;
    server->port = server->process->readLine().trimmed().toInt();
    return server->port > 0 ? std::move(server) : nullptr;
}

} // namespace PreviewServers
