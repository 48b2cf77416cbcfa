// The three loopback servers under a crowd of slow sockets: some drip a byte
// of a request head now and then, the others connect and say nothing, and
// every one the server drops comes back. A well-behaved client beside them
// gets each request answered within one request deadline.
#include "agents/AttentionReceiver.h"
#include "browser/LocalMCPEndpoint.h"
#include "common/TestSupport.h"
#include "remote/RemoteServer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int openSocket(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The slow sockets, on a thread of their own with plain sockets. Half of
// them send one byte of a head that never ends every `dripMs`; the rest send
// nothing. A socket the server drops is opened again a moment later.
class Crowd {
public:
    Crowd(quint16 port, int size, QByteArray head, int dripMs)
        : m_port(port), m_size(size), m_head(std::move(head)), m_dripMs(dripMs)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Crowd()
    {
        m_stop = true;
        m_thread.join();
    }
    // Sockets that have connected at least once.
    int connected() const { return m_connected; }
    int reopened() const { return m_reopened; }

private:
    struct Slot {
        int fd = -1;
        bool drips = false;
        bool connecting = false;
        qsizetype at = 0;
        qint64 nextMs = 0; // next drip, or the moment to reopen
        bool counted = false;
    };

    void run()
    {
        constexpr int reopenAfterMs = 500;
        constexpr int maxReopens = 100000;
        constexpr int maxOpensPerTurn = 8;
        QElapsedTimer clock;
        clock.start();
        std::vector<Slot> members(static_cast<size_t>(m_size));
        for (int i = 0; i < m_size; ++i) members[size_t(i)].drips = i % 2 == 0;
        std::vector<pollfd> fds;
        std::vector<size_t> index;
        while (!m_stop) {
            const qint64 now = clock.elapsed();
            fds.clear();
            index.clear();
            // A few new connections per turn: the crowd knocks steadily, as
            // clients coming back one by one do, not all in one burst.
            int opens = 0;
            for (size_t i = 0; i < members.size(); ++i) {
                Slot& s = members[i];
                if (s.fd < 0) {
                    if (now < s.nextMs || m_reopened >= maxReopens || opens >= maxOpensPerTurn) continue;
                    ++opens;
                    s.fd = openSocket(m_port);
                    s.connecting = true;
                    s.at = 0;
                    s.nextMs = now + m_dripMs;
                    if (s.counted) ++m_reopened;
                    if (s.fd < 0) {
                        s.nextMs = now + reopenAfterMs;
                        continue;
                    }
                }
                fds.push_back({s.fd, short(POLLIN | (s.connecting ? POLLOUT : 0)), 0});
                index.push_back(i);
            }
            ::poll(fds.data(), nfds_t(fds.size()), 10);
            const qint64 after = clock.elapsed();
            for (size_t k = 0; k < fds.size(); ++k) {
                Slot& s = members[index[k]];
                const short ev = fds[k].revents;
                bool gone = false;
                if (s.connecting && (ev & (POLLOUT | POLLERR | POLLHUP))) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    s.connecting = false;
                    if (err != 0) gone = true;
                    else if (!s.counted) {
                        s.counted = true;
                        ++m_connected;
                    }
                }
                if (!gone && (ev & (POLLIN | POLLHUP | POLLERR))) {
                    char scrap[4096];
                    const ssize_t n = ::recv(s.fd, scrap, sizeof scrap, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) gone = true;
                }
                if (!gone && !s.connecting && s.drips && after >= s.nextMs) {
                    const char byte = s.at < m_head.size() ? m_head[s.at] : 'a';
                    if (::send(s.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++s.at;
                    s.nextMs = after + m_dripMs;
                }
                if (gone) {
                    ::close(s.fd);
                    s.fd = -1;
                    s.nextMs = after + reopenAfterMs;
                }
            }
        }
        for (Slot& s : members) {
            if (s.fd >= 0) ::close(s.fd);
        }
    }

    quint16 m_port;
    int m_size;
    QByteArray m_head;
    int m_dripMs;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_connected = 0;
    std::atomic<int> m_reopened = 0;
    std::thread m_thread;
};

struct Outcome {
    QList<qint64> answeredMs; // per request; -1: no whole answer
    QList<int> statuses;
    QList<QByteArray> bodies;
};

// Reads one answer with a Content-Length body, waiting at most limitMs.
// Returns its status and body, or status -2 when the connection ended first,
// -3 when the time ran out.
std::pair<int, QByteArray> readAnswer(int fd, qint64 limitMs)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray in;
    while (clock.elapsed() < limitMs) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, int(std::max<qint64>(1, limitMs - clock.elapsed())));
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return {-2, {}};
        if (n > 0) in.append(buf, n);
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0) continue;
        qint64 len = 0;
        for (const QByteArray& line : in.left(end).split('\n')) {
            if (line.toLower().startsWith("content-length:")) len = line.mid(15).trimmed().toLongLong();
        }
        if (in.size() >= end + 4 + len) return {in.mid(9, 3).toInt(), in.mid(end + 4, len)};
    }
    return {-3, {}};
}

bool sendAll(int fd, const QByteArray& data)
{
    qsizetype at = 0;
    while (at < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        const ssize_t n = ::send(fd, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        at += n;
    }
    return true;
}

// `count` requests, one every `everyMs`, each on a new connection or all on
// one kept connection; a request counts as answered only when its whole
// answer arrives within `limitMs` of starting it (connecting included).
void wellBehavedClient(quint16 port, const std::function<QByteArray(int)>& request, bool keepAlive, int count,
                       int everyMs, qint64 limitMs, Outcome& out)
{
    int kept = -1;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        while (clock.elapsed() < qint64(i) * everyMs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QElapsedTimer t;
        t.start();
        int fd = kept;
        if (fd < 0) fd = openSocket(port);
        std::pair<int, QByteArray> answer{-1, {}}; // -1: could not send it
        if (fd >= 0 && sendAll(fd, request(i))) answer = readAnswer(fd, limitMs - t.elapsed());
        out.answeredMs.append(answer.first > 0 ? t.elapsed() : -1);
        out.statuses.append(answer.first);
        out.bodies.append(answer.second);
        if (keepAlive && answer.first > 0) {
            kept = fd;
        } else {
            if (fd >= 0) ::close(fd);
            kept = -1;
        }
    }
    if (kept >= 0) ::close(kept);
}

// One of the servers, started with a short request deadline.
struct ServerUnderTest {
    std::unique_ptr<QObject> owner;
    quint16 port = 0;
    QByteArray crowdHead; // what the dripping sockets send, a byte at a time
    std::function<QByteArray(int)> request;
    std::function<bool(int i, int status, const QByteArray& body)> answerIsRight;
    bool counts = true; // whether `handled` sees each request
    int handled = 0;
};

} // namespace

class TestServerSlots : public QObject {
    Q_OBJECT

    static constexpr int kDeadlineMs = 2000;
    static constexpr int kCrowd = 300;

    std::unique_ptr<ServerUnderTest> makeServer(const QString& which, bool keepAlive)
    {
        auto s = std::make_unique<ServerUnderTest>();
        const QByteArray connection = keepAlive ? "" : "Connection: close\r\n";
        if (which == QLatin1String("mcp")) {
            LocalMCPEndpoint::Parameters params;
            params.serverName = QStringLiteral("slots");
            params.configPrefix = QStringLiteral("slots-");
            params.requestDeadlineMs = kDeadlineMs;
            ServerUnderTest* raw = s.get();
            params.handle = [raw](const QUuid&, const QJsonObject& request, LocalMCPEndpoint::Reply reply) {
                ++raw->handled;
                LocalMCPEndpoint::handleRequest(request, QStringLiteral("slots"), QJsonArray{}, {}, reply);
            };
            auto* endpoint = new LocalMCPEndpoint(std::move(params));
            s->owner.reset(endpoint);
            if (!endpoint->start(0)) return nullptr;
            s->port = endpoint->port();
            const QByteArray path = "/mcp/" + endpoint->url(QUuid::createUuid()).section(u'/', -1).toLatin1();
            s->crowdHead = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            s->request = [path, connection](int i) {
                const QByteArray body = "{\"jsonrpc\":\"2.0\",\"id\":" + QByteArray::number(i) + ",\"method\":\"tools/list\"}";
                return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + connection
                     + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            };
            s->answerIsRight = [](int i, int status, const QByteArray& body) {
                return status == 200 && body.startsWith("{\"id\":" + QByteArray::number(i) + ",");
            };
        } else if (which == QLatin1String("attention")) {
            auto limits = AttentionReceiver::defaultLimits();
            limits.requestDeadlineMs = kDeadlineMs;
            ServerUnderTest* raw = s.get();
            auto* receiver = new AttentionReceiver([raw](const AttentionEvent&) { ++raw->handled; },
                                                   TestSupport::makeTempDir(QStringLiteral("slots")) + "/hook-port",
                                                   limits);
            s->owner.reset(receiver);
            if (!receiver->start()) return nullptr;
            s->port = receiver->boundPort();
            s->crowdHead = "POST /attention HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            const QByteArray session = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
            // The hook's own header line, as curl reads it from the secret file.
            const QByteArray secret = TestSupport::readFile(receiver->secretFilePath()).trimmed();
            if (secret.isEmpty()) return nullptr;
            s->request = [session, secret, connection](int) {
                const QByteArray body = "{\"message\":\"hi\"}";
                return "POST /attention HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvanta-Session: " + session + "\r\n"
                     + secret + "\r\n" + connection + "Content-Length: " + QByteArray::number(body.size())
                     + "\r\n\r\n" + body;
            };
            s->answerIsRight = [](int, int status, const QByteArray& body) { return status == 200 && body.isEmpty(); };
        } else {
            RemoteServer::Options options;
            options.requestDeadlineMs = kDeadlineMs;
            // Only the plain HTTP side is reached here: no phone, no pairing.
            auto* server = new RemoteServer(nullptr, nullptr, QStringLiteral("slots"), 0, options);
            s->owner.reset(server);
            bool started = false;
            server->start([&](RemoteServer::StartResult r) { started = r.has_value(); });
            if (!started) return nullptr;
            s->port = server->listeningPort();
            s->crowdHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            s->counts = false;
            s->request = [connection](int) { return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + connection + "\r\n"; };
            s->answerIsRight = [](int, int status, const QByteArray& body) {
                return status == 200 && body == "corvanta";
            };
        }
        return s;
    }

private slots:
    void initTestCase()
    {
        // The crowd and the server's side of it are 600 descriptors in this
        // one process; the usual soft limit is 1024.
        rlimit rl{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &rl), 0);
        const rlim_t wanted = 4096;
        if (rl.rlim_cur < wanted) {
            rl.rlim_cur = std::min(wanted, rl.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &rl);
            QCOMPARE(::getrlimit(RLIMIT_NOFILE, &rl), 0);
        }
        if (rl.rlim_cur < 1024) QSKIP("fewer than 1024 descriptors allowed");
    }

    void aWellBehavedClientGetsInBesideSlowSockets_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("keepAlive");
        QTest::newRow("MCP endpoint, one kept connection") << "mcp" << true;
        QTest::newRow("MCP endpoint, a connection per request") << "mcp" << false;
        QTest::newRow("attention receiver") << "attention" << false;
        QTest::newRow("remote server") << "remote" << false;
    }

    void aWellBehavedClientGetsInBesideSlowSockets()
    {
        QFETCH(QString, server);
        QFETCH(bool, keepAlive);
        auto s = makeServer(server, keepAlive);
        QVERIFY(s);

        auto crowd = std::make_unique<Crowd>(s->port, kCrowd, s->crowdHead, 400);
        QTRY_VERIFY_WITH_TIMEOUT(crowd->connected() >= kCrowd, 10000);
        QTest::qWait(300); // every slot taken, the rest knocking

        // Ten requests over two deadlines, so that the crowd's dropped
        // sockets come back while the client is at it.
        constexpr int count = 10;
        Outcome outcome;
        std::atomic<bool> done = false;
        std::thread client([&] {
            wellBehavedClient(s->port, s->request, keepAlive, count, 2 * kDeadlineMs / count, kDeadlineMs, outcome);
            done = true;
        });
        // The client gives up on each request after one deadline, so this ends.
        while (!done) QTest::qWait(10);
        client.join();
        const int reopened = crowd->reopened();
        crowd.reset();

        QStringList report;
        for (int i = 0; i < count; ++i)
            report << QString::number(outcome.statuses[i]) + u'/' + QString::number(outcome.answeredMs[i]) + "ms";
        const QByteArray what = (report.join(u' ') + QStringLiteral(", crowd reopened %1").arg(reopened)).toLatin1();
        for (int i = 0; i < count; ++i) {
            QVERIFY2(outcome.answeredMs[i] >= 0, what.constData());
            QVERIFY2(s->answerIsRight(i, outcome.statuses[i], outcome.bodies[i]), what.constData());
        }
        if (s->counts) QCOMPARE(s->handled, count);
        // The crowd was dropped and came back while the client was served.
        QVERIFY2(reopened >= kCrowd / 2, what.constData());
    }
};

QTEST_GUILESS_MAIN(TestServerSlots)
#include "tst_serverslots.moc"
