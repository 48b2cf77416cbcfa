#include "platform/LoopbackHttpServer.h"
#include "platform/SocketCloseOnExec.h"

#include "common/GrowingTimeout.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A raw client on the same event loop as the server: never blocks the thread.
struct Client {
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;

    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Complete responses seen so far (head + Content-Length body).
    QList<QByteArray> responses() const
    {
        QList<QByteArray> out;
        qsizetype pos = 0;
        while (true) {
            const qsizetype end = received.indexOf("\r\n\r\n", pos);
            if (end < 0) break;
            const QByteArray head = received.mid(pos, end - pos);
            qsizetype len = 0;
            for (const QByteArray& line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:")) len = line.mid(15).trimmed().toLongLong();
            }
            if (received.size() < end + 4 + len) break;
            if (!head.startsWith("HTTP/1.1 100 ")) out.append(received.mid(pos, end + 4 + len - pos));
            pos = end + 4 + len;
        }
        return out;
    }
};

// Sends `count` pipelined requests for /n?<i> at once, reads nothing for
// `pauseMs`, then reads the answers; on its own thread with plain sockets,
// so the pause is real. Counts the answers that came back in order.
struct PipelinedClient {
    int answered = 0;
    int outOfOrder = -1; // index of the first wrong answer
    bool closedEarly = false;

    void run(quint16 port, int count, int pauseMs, int limitMs)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window, so the answers pile up on the server's side.
        const int rcvbuf = 8192;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            closedEarly = true;
            ::close(fd);
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        QByteArray out;
        for (int i = 0; i < count; ++i) out += "GET /n?" + QByteArray::number(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        qsizetype sent = 0;
        QByteArray in;
        qsizetype parsed = 0;
        QElapsedTimer clock;
        clock.start();
        while (answered < count && clock.elapsed() < limitMs) {
            const bool reading = clock.elapsed() >= pauseMs;
            pollfd p{fd, short((sent < out.size() ? POLLOUT : 0) | (reading ? POLLIN : 0)), 0};
            ::poll(&p, 1, 20);
            if (sent < out.size() && (p.revents & POLLOUT)) {
                const ssize_t n = ::send(fd, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
                if (n > 0) sent += n;
            }
            if (!reading || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                closedEarly = true;
                break;
            }
            if (n > 0) in.append(buf, n);
            for (;;) {
                const qsizetype end = in.indexOf("\r\n\r\n", parsed);
                if (end < 0) break;
                const qsizetype cl = in.indexOf("Content-Length: ", parsed);
                const qint64 len = in.mid(cl + 16, in.indexOf("\r\n", cl) - cl - 16).toLongLong();
                if (in.size() < end + 4 + len) break;
                const QByteArray body = in.mid(end + 4, len);
                if (outOfOrder < 0 && !body.startsWith(QByteArray::number(answered) + ' ')) outOfOrder = answered;
                ++answered;
                parsed = end + 4 + len;
            }
            if (parsed > (1 << 20)) {
                in.remove(0, parsed);
                parsed = 0;
            }
        }
        ::close(fd);
    }
};

int statusOf(const QByteArray& response) { return response.mid(9, 3).toInt(); }

QByteArray bodyOf(const QByteArray& response) { return response.mid(response.indexOf("\r\n\r\n") + 4); }

} // namespace

class TestLoopbackHttp : public QObject {
    Q_OBJECT

    static LoopbackHttpServer::Limits smallLimits()
    {
        LoopbackHttpServer::Limits l;
        l.maxBodyBytes = 64 * 1024;
        l.maxHeaderBytes = 8 * 1024;
        l.stallTimeoutMs = 300;
        l.lingerMs = 300;
        return l;
    }

    // Echoes what the route saw, so a test can check parsing.
    static void addEcho(LoopbackHttpServer& server, QList<HttpRequest>* seen)
    {
        auto echo = [seen](const HttpRequest& r) {
            seen->append(r);
            HttpResponse resp = HttpResponse::ok(r.method + ' ' + r.path + '?' + r.query + '|'
                                                     + r.header("X-Test").value_or("-") + '|' + r.body,
                                                 "text/plain");
            resp.status = 201;
            return resp;
        };
        server.route("POST", "/attention", echo);
        server.route("GET", "/mcp/*", echo);
    }

    // TCP_NODELAY of this process's end of a loopback connection, found by
    // its ports; -1 when no such socket is open here.
    static int serverSideNoDelay(quint16 serverPort, quint16 clientPort)
    {
        for (int fd = 3; fd < 4096; ++fd) {
            sockaddr_in local{}, peer{};
            socklen_t len = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
            len = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
            if (ntohs(local.sin_port) != serverPort || ntohs(peer.sin_port) != clientPort) continue;
            int on = 0;
            len = sizeof on;
            if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
            return on;
        }
        return -1;
    }

private slots:
    void acceptedSocketsSendWithoutDelay_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("a route's connection") << QByteArray("POST /attention HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("an upgraded connection") << QByteArray("GET /up HTTP/1.1\r\nUpgrade: x\r\n\r\n");
    }
    // Small answers must not wait for the client's delayed acknowledgement:
    // every accepted socket has Nagle's algorithm off, also one a route takes
    // over (the phone server's WebSockets).
    void acceptedSocketsSendWithoutDelay()
    {
        QFETCH(QByteArray, request);
        LoopbackHttpServer server;
        QList<HttpRequest> seen;
        addEcho(server, &seen);
        QPointer<QTcpSocket> taken;
        server.routeUpgrade("GET", "/up", [&](QTcpSocket* socket, const HttpRequest&) {
            taken = socket;
            socket->setParent(&server);
        });
        const auto port = server.listen();
        QVERIFY(port);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, *port);
        QVERIFY(client.waitForConnected(60000));
        client.write(request);
        QTRY_VERIFY(!seen.isEmpty() || taken);
        QCOMPARE(serverSideNoDelay(*port, client.localPort()), 1);
    }

    void listensOnLoopbackWithASystemPort()
    {
        LoopbackHttpServer server;
        const auto port = server.listen();
        QVERIFY(port.has_value());
        QVERIFY(*port != 0);
        QCOMPARE(server.port(), *port);
        QCOMPARE(server.limits().stallTimeoutMs, 15000);

        // Taken port: an error value, not a crash.
        LoopbackHttpServer other;
        QVERIFY(!other.listen(*port).has_value());
    }

    void answersRoutedAndUnroutedRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("routed post")
            << QByteArray("POST /attention HTTP/1.1\r\nHost: x\r\nx-test: yes\r\nContent-Length: 5\r\n\r\nhello")
            << 201 << QByteArray("POST /attention?|yes|hello");
        QTest::newRow("prefix route with query")
            << QByteArray("GET /mcp/tok-123?a=1 HTTP/1.1\r\nHost: x\r\n\r\n") << 201
            << QByteArray("GET /mcp/tok-123?a=1|-|");
        QTest::newRow("prefix root is not the prefix")
            << QByteArray("GET /mcp HTTP/1.1\r\n\r\n") << 404 << QByteArray();
        QTest::newRow("chunked body")
            << QByteArray("POST /attention HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n")
            << 201 << QByteArray("POST /attention?|-|abcdefg");
        QTest::newRow("other method on a known path")
            << QByteArray("GET /attention HTTP/1.1\r\n\r\n") << 405 << QByteArray();
        QTest::newRow("unknown path") << QByteArray("POST /nothing HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                      << 404 << QByteArray();
        QTest::newRow("not http") << QByteArray("HELLO\r\n\r\n") << 400 << QByteArray();
        QTest::newRow("absolute target") << QByteArray("GET http://x/mcp/a HTTP/1.1\r\n\r\n") << 400
                                         << QByteArray();
        QTest::newRow("bad content length")
            << QByteArray("POST /attention HTTP/1.1\r\nContent-Length: 1x\r\n\r\n") << 400 << QByteArray();
        QTest::newRow("conflicting content lengths")
            << QByteArray("POST /attention HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
            << 400 << QByteArray();
        QTest::newRow("unknown transfer coding")
            << QByteArray("POST /attention HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n") << 501 << QByteArray();
        QTest::newRow("declared body over the cap")
            << QByteArray("POST /attention HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n") << 413 << QByteArray();
        QTest::newRow("chunk over the cap")
            << QByteArray("POST /attention HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA00000\r\n") << 413
            << QByteArray();
        QTest::newRow("chunk size that would overflow the total")
            << QByteArray("POST /attention HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
                          "7FFFFFFFFFFFFFFF\r\n")
            << 413 << QByteArray();
        QTest::newRow("head over the cap")
            << QByteArray("GET /mcp/a HTTP/1.1\r\nX-Big: " + QByteArray(9000, 'a') + "\r\n\r\n") << 431
            << QByteArray();
    }

    void answersRoutedAndUnroutedRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        LoopbackHttpServer server(smallLimits());
        QList<HttpRequest> seen;
        addEcho(server, &seen);
        const quint16 port = server.listen().value();

        Client c(port);
        c.socket.write(request);
        QTRY_COMPARE_WITH_TIMEOUT(c.responses().size(), 1, 3000);
        const QByteArray resp = c.responses().first();
        QCOMPARE(statusOf(resp), status);
        QCOMPARE(bodyOf(resp), body);
        QCOMPARE(seen.size(), status == 201 ? 1 : 0);
        if (status == 405) QVERIFY(resp.contains("\r\nAllow: POST\r\n"));
        // Errors close the connection; the server forgets it.
        if (status >= 400) {
            QTRY_VERIFY_WITH_TIMEOUT(c.closed, 3000);
            QTRY_COMPARE(server.connectionCount(), 0);
        }
    }

    void keepsTheConnectionForPipelinedRequests()
    {
        LoopbackHttpServer::Limits limits = smallLimits();
        limits.stallTimeoutMs = 5000; // the idle time between requests is not under test here
        LoopbackHttpServer server(limits);
        QList<HttpRequest> seen;
        addEcho(server, &seen);
        Client c(server.listen().value());
        c.socket.write("POST /attention HTTP/1.1\r\nContent-Length: 1\r\n\r\naPOST /attention HTTP/1.1\r\n"
                       "Content-Length: 1\r\n\r\nb");
        QTRY_COMPARE(c.responses().size(), 2);
        QCOMPARE(bodyOf(c.responses()[0]), QByteArray("POST /attention?|-|a"));
        QCOMPARE(bodyOf(c.responses()[1]), QByteArray("POST /attention?|-|b"));
        QVERIFY(!c.closed);
        c.socket.write("GET /mcp/x HTTP/1.1\r\nConnection: close\r\n\r\n");
        QTRY_COMPARE(c.responses().size(), 3);
        QVERIFY(c.responses()[2].contains("Connection: close"));
        QTRY_VERIFY(c.closed);
    }

    // A slow handler answers later; the connection waits for it, and an answer
    // for a client that has gone is dropped quietly.
    void asyncHandlersAnswerLater()
    {
        LoopbackHttpServer server(smallLimits());
        QList<LoopbackHttpServer::Responder> pending;
        server.routeAsync("POST", "/slow", [&](const HttpRequest&, LoopbackHttpServer::Responder r) {
            pending.append(std::move(r));
        });
        const quint16 port = server.listen().value();

        Client a(port);
        a.socket.write("POST /slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        QTRY_COMPARE(pending.size(), 1);
        QTest::qWait(400); // past the stall time-out: the server is the slow side, not the client
        QVERIFY(!a.closed);
        pending.takeFirst()(HttpResponse::ok("late"));
        QTRY_COMPARE(a.responses().size(), 1);
        QCOMPARE(bodyOf(a.responses().first()), QByteArray("late"));

        {
            Client b(port);
            b.socket.write("POST /slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
            QTRY_COMPARE(pending.size(), 1);
            b.socket.abort();
        }
        QTRY_COMPARE(server.connectionCount(), 1);
        pending.takeFirst()(HttpResponse::ok("nobody")); // must not crash
    }

    void dropsStalledClients_data()
    {
        QTest::addColumn<QByteArray>("partial");
        QTest::newRow("silent") << QByteArray();
        QTest::newRow("half a head") << QByteArray("POST /attention HTTP/1.1\r\nContent-Le");
        QTest::newRow("half a body") << QByteArray("POST /attention HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
        QTest::newRow("half a chunk")
            << QByteArray("POST /attention HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab");
    }

    void dropsStalledClients()
    {
        QFETCH(QByteArray, partial);
        LoopbackHttpServer server(smallLimits());
        QList<HttpRequest> seen;
        addEcho(server, &seen);
        Client c(server.listen().value());
        QTRY_COMPARE(server.connectionCount(), 1);
        QElapsedTimer t;
        t.start();
        if (!partial.isEmpty()) c.socket.write(partial);
        QTRY_VERIFY_WITH_TIMEOUT(c.closed, 3000);
        QVERIFY(t.elapsed() >= 100); // not at once; the exact moment depends on the load
        QTRY_COMPARE(server.connectionCount(), 0);
        QVERIFY(seen.isEmpty());
    }

    // A client that sends one byte now and then, never quiet long enough for
    // the stall time-out, is still dropped at the request deadline; a second
    // request on a kept connection gets a deadline of its own.
    void dropsADripAtTheRequestDeadline()
    {
        struct Outcome {
            bool answered = false;
            bool openWhileIdle = false;
            bool closed = false;
            qint64 closedAt = 0;
            qsizetype seen = 0;
            bool forgotten = false;
        } out;
        // The idle look must come before the deadline could have passed; a
        // machine too busy for that tries again with a longer deadline.
        const int deadlineMs = EventWaits::growingTimeout(1200, [&](int ms) {
            out = {};
            auto limits = smallLimits();
            limits.stallTimeoutMs = 300000; // only the deadline can end the drip
            limits.requestDeadlineMs = ms;
            LoopbackHttpServer server(limits);
            QList<HttpRequest> seen;
            addEcho(server, &seen);
            Client c(server.listen().value());
            if (!QTest::qWaitFor([&] { return server.connectionCount() == 1; }, 60000)) return true;
            QElapsedTimer t;
            t.start();
            c.socket.write("POST /attention HTTP/1.1\r\nContent-Length: 2\r\n\r\nab");
            if (!QTest::qWaitFor([&] { return c.received.contains("\r\n\r\n") || c.closed; }, 60000)) return true;
            out.answered = c.received.contains("\r\n\r\n");
            // A timer may fire a little early: the look keeps a tenth apart.
            if (!out.answered) return t.elapsed() < ms * 9 / 10;
            QTest::qWait(ms * 2 / 3); // the first request was answered in time: nothing dropped
            out.openWhileIdle = !c.closed;
            if (t.elapsed() >= ms * 9 / 10) return false;
            const QByteArray drip = "POST /attention HTTP/1.1\r\nX-Test: ";
            for (int i = 0; !c.closed && t.elapsed() < ms + 60000; ++i) {
                c.socket.write(drip.mid(i % drip.size(), 1));
                QTest::qWait(100);
            }
            out.closed = c.closed;
            out.closedAt = t.elapsed();
            out.seen = seen.size();
            out.forgotten = QTest::qWaitFor([&] { return server.connectionCount() == 0; }, 60000);
            return true;
        });
        QVERIFY(out.answered);
        QVERIFY(out.openWhileIdle);
        QVERIFY(out.closed);
        // The deadline counts from the end of the first answer.
        QVERIFY2(out.closedAt >= deadlineMs * 9 / 10, qPrintable(QString::number(out.closedAt)));
        QCOMPARE(out.seen, 1);
        QVERIFY(out.forgotten);
    }

    // With every slot taken, a newcomer takes the place of the connection
    // that has waited longest for a request it never completed; failing
    // that, one closing after an error answer, then an idle kept one. A
    // connection whose request is being handled keeps its place, and when
    // all are, the newcomer is refused.
    void aNewcomerTakesTheLongestWaitingSlot()
    {
        auto limits = smallLimits();
        limits.maxConnections = 4;
        limits.stallTimeoutMs = 60000;
        limits.requestDeadlineMs = 60000;
        limits.lingerMs = 60000;
        LoopbackHttpServer server(limits);
        QList<LoopbackHttpServer::Responder> pending;
        server.route("GET", "/fast", [](const HttpRequest&) { return HttpResponse::ok("fast"); });
        server.routeAsync("GET", "/slow", [&](const HttpRequest&, LoopbackHttpServer::Responder r) {
            pending.append(std::move(r));
        });
        const quint16 port = server.listen().value();
        std::list<Client> clients; // stable addresses

        // A kept connection that has had an answer; one closing after an
        // error answer (a plain socket that never reads, so the server keeps
        // draining it); two silent ones; each seen by the server in turn.
        Client& kept = clients.emplace_back(port);
        kept.socket.write("GET /fast HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(kept.responses().size(), 1);
        const int closing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(closing, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        QCOMPARE(::send(closing, "nonsense\r\n\r\n", 12, MSG_NOSIGNAL), ssize_t(12));
        QTRY_COMPARE(server.connectionCount(), 2);
        Client& silent1 = clients.emplace_back(port);
        QTRY_COMPARE(server.connectionCount(), 3);
        Client& silent2 = clients.emplace_back(port);
        QTRY_COMPARE(server.connectionCount(), 4);

        // Each newcomer drops the oldest silent one.
        Client& next1 = clients.emplace_back(port);
        QTRY_VERIFY(silent1.closed);
        QVERIFY(!silent2.closed);
        Client& next2 = clients.emplace_back(port);
        QTRY_VERIFY(silent2.closed);
        QVERIFY(!next1.closed);

        // Newcomers that send their request at once are served and stay.
        next1.socket.write("GET /slow HTTP/1.1\r\n\r\n");
        next2.socket.write("GET /slow HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(pending.size(), 2);
        // The closing connection goes before the kept one.
        Client& next3 = clients.emplace_back(port);
        next3.socket.write("GET /slow HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(pending.size(), 3);
        QVERIFY(!kept.closed);
        // Then the kept one.
        Client& next4 = clients.emplace_back(port);
        QTRY_VERIFY(kept.closed);
        next4.socket.write("GET /slow HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(pending.size(), 4);
        ::close(closing);

        // All four are being handled: a newcomer is refused, nobody dropped.
        Client& refused = clients.emplace_back(port);
        QTRY_VERIFY(refused.closed);
        QVERIFY(!next1.closed && !next2.closed && !next3.closed && !next4.closed);
        for (auto& r : pending) r(HttpResponse::ok("slow"));
        for (Client* c : {&next1, &next2, &next3, &next4}) {
            QTRY_COMPARE(c->responses().size(), 1);
            QCOMPARE(bodyOf(c->responses().first()), QByteArray("slow"));
        }
    }

    // A burst of clients knocking while the server is busy elsewhere: the
    // kernel queues every handshake, so none waits for a retry (a second or
    // more), and each is answered once the server gets to it.
    void aBurstOfClientsIsQueuedWhole()
    {
        LoopbackHttpServer server;
        server.route("GET", "/fast", [](const HttpRequest&) { return HttpResponse::ok("fast"); });
        const quint16 port = server.listen().value();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        // No event is processed meanwhile, so the server accepts none of them.
        constexpr int count = 120;
        std::vector<int> fds;
        const auto closeAll = qScopeGuard([&] {
            for (int fd : fds) ::close(fd);
        });
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            QVERIFY(fd >= 0);
            fds.push_back(fd);
            const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            QVERIFY2(r == 0 || errno == EINPROGRESS, strerror(errno));
        }
        // Nothing accepts meanwhile, so a handshake the kernel dropped for a
        // short queue is dropped again at every retry: however long this
        // waits, only a queue that holds them all gets every one through.
        QElapsedTimer clock;
        clock.start();
        int connected = 0;
        std::vector<bool> done(count, false);
        while (connected < count && clock.elapsed() < 60000) {
            for (int i = 0; i < count; ++i) {
                if (done[size_t(i)]) continue;
                pollfd p{fds[size_t(i)], POLLOUT, 0};
                if (::poll(&p, 1, 0) <= 0) continue;
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fds[size_t(i)], SOL_SOCKET, SO_ERROR, &err, &len);
                QCOMPARE(err, 0);
                done[size_t(i)] = true;
                ++connected;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        QCOMPARE(connected, count);

        const QByteArray request = "GET /fast HTTP/1.1\r\nConnection: close\r\n\r\n";
        for (int fd : fds)
            QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        std::vector<QByteArray> answers(count);
        const auto allAnswered = [&] {
            bool all = true;
            for (int i = 0; i < count; ++i) {
                char buf[512];
                const ssize_t n = ::recv(fds[size_t(i)], buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) answers[size_t(i)].append(buf, n);
                all = all && answers[size_t(i)].endsWith("\r\n\r\nfast");
            }
            return all;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allAnswered(), 30000);
        QVERIFY(answers.front().startsWith("HTTP/1.1 200 "));
    }

    // A client that pipelines many requests and pauses reading for a while:
    // once it reads again, every request is answered, in order.
    void pipelinedRequestsResumeAfterAPauseInReading()
    {
        auto limits = smallLimits();
        limits.stallTimeoutMs = 60000; // far longer than the pause
        LoopbackHttpServer server(limits);
        const QByteArray pad(2000, 'x');
        server.route("GET", "/n", [&](const HttpRequest& r) { return HttpResponse::ok(r.query + ' ' + pad); });
        const quint16 port = server.listen().value();

        constexpr int count = 5000;
        PipelinedClient client;
        std::atomic<bool> done = false;
        std::thread t([&] {
            client.run(port, count, 3000, 300000);
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 360000);
        t.join();
        QCOMPARE(client.outOfOrder, -1);
        QCOMPARE(client.answered, count);
        QVERIFY(!client.closedEarly);
    }

    // A client that sends request after request but never reads the answers
    // gets no more answers queued for it, and is dropped once it stalls.
    void aClientThatDoesNotReadIsNotAnsweredWithoutEnd()
    {
        LoopbackHttpServer server(smallLimits());
        int handled = 0;
        const QByteArray big(4 * 1024 * 1024, 'x');
        server.route("GET", "/big", [&](const HttpRequest&) {
            ++handled;
            return HttpResponse::ok(big);
        });
        const quint16 port = server.listen().value();

        QTcpSocket client;
        client.setReadBufferSize(4096); // reads no more than this: the rest waits in the kernel
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(60000));
        QByteArray requests;
        for (int i = 0; i < 40; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
        client.write(requests);
        QTRY_VERIFY_WITH_TIMEOUT(handled > 0, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, 5000); // dropped after the stall time-out
        QVERIFY2(handled < 10, qPrintable(QString::number(handled)));
    }

    // curl as a real client: a 10 MB body is refused before it is read, the
    // handler never sees it, and the server goes on answering.
    void refusesAHugeBodyFromCurl()
    {
        if (!QFile::exists(QStringLiteral("/usr/bin/curl"))) QSKIP("curl is not installed");
        LoopbackHttpServer server; // default limits
        QList<HttpRequest> seen;
        addEcho(server, &seen);
        const quint16 port = server.listen().value();
        const QString url = QStringLiteral("http://127.0.0.1:%1/attention").arg(port);

        QProcess curl;
        curl.setProcessChannelMode(QProcess::MergedChannels);
        curl.start(QStringLiteral("/usr/bin/curl"),
                   {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                    QStringLiteral("%{http_code}"), QStringLiteral("-m"), QStringLiteral("120"),
                    QStringLiteral("--data-binary"), QStringLiteral("@-"), url});
        QVERIFY(curl.waitForStarted());
        curl.write(QByteArray(10 * 1024 * 1024, 'x'));
        curl.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(curl.state(), QProcess::NotRunning, 150000);
        QCOMPARE(curl.readAll(), QByteArray("413"));
        QVERIFY(seen.isEmpty());
        QTRY_COMPARE(server.connectionCount(), 0);

        curl.start(QStringLiteral("/usr/bin/curl"),
                   {QStringLiteral("-s"), QStringLiteral("-m"), QStringLiteral("120"), QStringLiteral("-H"),
                    QStringLiteral("X-Test: 1"), QStringLiteral("--data-binary"), QStringLiteral("small"), url});
        QTRY_COMPARE_WITH_TIMEOUT(curl.state(), QProcess::NotRunning, 150000);
        QCOMPARE(curl.readAll(), QByteArray("POST /attention?|1|small"));
    }

    // Only the listening socket on that loopback port is marked, not the
    // connections accepted from it, nor listeners on other ports.
    void marksOnlyTheLoopbackListener()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QTRY_VERIFY(listener.hasPendingConnections());
        std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());

        const auto clearCloexec = [](qintptr fd) { ::fcntl(int(fd), F_SETFD, ::fcntl(int(fd), F_GETFD) & ~FD_CLOEXEC); };
        const auto cloexec = [](qintptr fd) { return (::fcntl(int(fd), F_GETFD) & FD_CLOEXEC) != 0; };
        for (qintptr fd : {listener.socketDescriptor(), other.socketDescriptor(), accepted->socketDescriptor(),
                           client.socketDescriptor()})
            clearCloexec(fd);

        QCOMPARE(SocketCloseOnExec::markLoopbackListener(listener.serverPort()), 1);
        QVERIFY(cloexec(listener.socketDescriptor()));
        QVERIFY(!cloexec(other.socketDescriptor()));
        QVERIFY(!cloexec(accepted->socketDescriptor()));
        QVERIFY(!cloexec(client.socketDescriptor()));
        QCOMPARE(SocketCloseOnExec::markLoopbackListener(1), 0);
    }

    void handsUpgradesOverWithTheRequestUnread()
    {
        LoopbackHttpServer server(smallLimits());
        QTcpSocket* taken = nullptr;
        HttpRequest head;
        server.routeUpgrade("GET", "/ws", [&](QTcpSocket* s, const HttpRequest& r) {
            taken = s;
            head = r;
        });
        const QByteArray request = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        Client c(server.listen().value());
        c.socket.write(request);
        QTRY_VERIFY(taken);
        std::unique_ptr<QTcpSocket> owned(taken);
        QCOMPARE(head.header("upgrade").value_or(""), QByteArray("websocket"));
        QCOMPARE(taken->readAll(), request);
        QTest::qWait(500); // no stall time-out from the server any more
        QCOMPARE(taken->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(server.connectionCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLoopbackHttp)
#include "tst_loopbackhttp.moc"
