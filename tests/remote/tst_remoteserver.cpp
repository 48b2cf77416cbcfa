#include "PhoneClients.h"
#include "common/MainThreadLateness.h"

#include "agents/AttentionReceiver.h"
#include "platform/UrgentInput.h"
#include "model/RemotePairing.h"
#include "remote/ConnectionSession.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessions.h"
#include "remote/TokenBucket.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>

namespace {

// A store that counts its reads and writes, and can fail.
class CountingStore : public TokenStore {
public:
    std::optional<QString> value;
    bool fail = false;
    mutable int reads = 0;
    int writes = 0;
    ReadResult read() const override
    {
        ++reads;
        if (fail) return std::unexpected(TokenStoreError{QStringLiteral("locked")});
        return value;
    }
    WriteResult write(const QString& v) override
    {
        ++writes;
        if (fail) return std::unexpected(TokenStoreError{QStringLiteral("locked")});
        value = v;
        return {};
    }
    WriteResult remove() override
    {
        value.reset();
        return {};
    }
};

// The application as a phone sees it, reduced to one listed session.
class FakeSessions : public RemoteSessions {
public:
    QUuid sessionId = QUuid::createUuid();
    int listed = 0;
    QList<SessionDTO> sessions() override
    {
        ++listed;
        return {SessionDTO{sessionId, QStringLiteral("web"), QStringLiteral("claude"), QStringLiteral("idle"),
                           QStringLiteral("/tmp/web"), std::nullopt, false, std::nullopt}};
    }
    QList<FolderDTO> listFolders() override { return {}; }
    std::optional<QUuid> createSession(const QString&, const QString&) override { return std::nullopt; }
    void renameSession(const QUuid&, const QString&) override {}
    void closeSession(const QUuid&) override {}
    OutputHandler output;
    QList<QUuid> detached;
    QList<QUuid> gone;
    std::optional<TerminalSize> attach(const QUuid& id, const QUuid&, OutputHandler onOutput) override
    {
        if (id != sessionId) return std::nullopt;
        output = std::move(onOutput);
        return TerminalSize{80, 24};
    }
    void detach(const QUuid& id, const QUuid&) override { detached.append(id); }
    void input(const QUuid&, const QByteArray&) override {}
    void resize(const QUuid&, qint64, qint64) override {}
    ViewDriver currentDriver(const QUuid&) override { return ViewDriver::mac(); }
    std::optional<TerminalSize> claimView(const QUuid&, const QUuid&, OutputHandler) override { return std::nullopt; }
    void connectionGone(const QUuid& c) override { gone.append(c); }
    void startPreview(qint64, std::function<void(std::expected<QString, PreviewError>)>) override {}
    void stopPreview(std::function<void()>) override {}
};

const QByteArray kUnpaired = "{\"t\":\"error\",\"message\":\"unpaired\"}";
const QByteArray kListSessions = "{\"t\":\"listSessions\"}";
QByteArray pairFrame(const QString& token) { return "{\"t\":\"pair\",\"token\":\"" + token.toUtf8() + "\"}"; }
constexpr quint64 kSecond = 1'000'000'000ULL;

} // namespace

class TestRemoteServer : public QObject {
    Q_OBJECT

    std::shared_ptr<CountingStore> m_store;
    std::unique_ptr<RemotePairing> m_pairing;
    FakeSessions m_sessions;
    quint64 m_now = 1000 * kSecond;
    QString m_token;

    std::unique_ptr<RemoteServer> makeServer(RemoteServer::Options options = {})
    {
        options.clock = [this] { return m_now; };
        auto server = std::make_unique<RemoteServer>(&m_sessions, m_pairing.get(), QStringLiteral("devbox"), 0,
                                                     std::move(options));
        bool started = false;
        server->start([&](RemoteServer::StartResult r) { started = r.has_value(); });
        return started ? std::move(server) : nullptr;
    }

    // Opens a phone and pairs it; false when that did not happen.
    static bool pairPhone(PhoneClients& phones, const QString& c, quint16 port, const QString& token)
    {
        phones.open(c, port);
        if (!phones.opened(c)) return false;
        const int before = int(phones.messages(c).size());
        phones.send(c, pairFrame(token));
        const auto msgs = phones.waitMessages(c, before + 2);
        return msgs.size() >= before + 2 && msgs[before] == "{\"t\":\"paired\",\"machine\":\"devbox\"}";
    }

private slots:
    void init()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        m_store = std::make_shared<CountingStore>();
        m_pairing = std::make_unique<RemotePairing>(m_store, nullptr, QString());
        m_token = m_pairing->ensureToken().value();
    }

    void tokenBucket()
    {
        TokenBucket b = TokenBucket::full(5 * kSecond);
        for (int i = 0; i < 600; ++i) QVERIFY(b.allow(5 * kSecond));
        QVERIFY(!b.allow(5 * kSecond));
        QVERIFY(!b.allow(5 * kSecond - 1)); // an earlier reading refills nothing
        QVERIFY(!b.allow(5 * kSecond + kSecond / 600));
        const quint64 third = 5 * kSecond + kSecond / 300 + 1; // 1/300 s, rounded up to whole nanoseconds
        QVERIFY(b.allow(third));
        QVERIFY(!b.allow(third));
        QVERIFY(b.allow(100 * kSecond)); // refilled, but never beyond the capacity
        QCOMPARE(b.tokens, 599.0);
    }

    void errorTexts()
    {
        QCOMPARE(remoteServerErrorMessage(RemoteServerStartError(RemoteServerError::startTimeout)),
                 QStringLiteral("Port 8787 is busy — another corvanta or app is using it. Quit it and toggle "
                                "Remote off/on to retry."));
        QCOMPARE(remoteServerErrorMessage(RemoteServerStartError(QStringLiteral("Permission denied"))),
                 QStringLiteral("Couldn't start the remote server: Permission denied"));
        QCOMPARE(AttentionReceiver::defaultLimits().requestDeadlineMs, 15000);
    }

    // Output relayed after teardown, or queued before it, goes nowhere;
    // teardown hands back the views and subscriptions of its connection.
    void outputAfterTeardownIsSentNowhere()
    {
        RemoteConnections connections;
        QStringList sent;
        const QUuid me = QUuid::createUuid();
        auto session = std::make_unique<ConnectionSession>(ConnectionSession::Init{
            &m_sessions, m_pairing.get(), QStringLiteral("devbox"), &connections, me,
            [&](const QString& t) { sent << t; }, [] {}, [this] { return m_now; }});
        session->handle(pairFrame(m_token));
        QCOMPARE(sent.size(), 2);
        QVERIFY(connections.clients.contains(me));
        session->handle("{\"t\":\"attach\",\"id\":\"" + m_sessions.sessionId.toString(QUuid::WithoutBraces).toUtf8() + "\"}");
        QCOMPARE(sent.size(), 3);
        QVERIFY(m_sessions.output);
        m_sessions.output("one");
        QTRY_COMPARE(sent.size(), 4);
        QCOMPARE(sent.last(), QStringLiteral("{\"t\":\"output\",\"id\":\"%1\",\"data\":\"b25l\"}")
                                  .arg(m_sessions.sessionId.toString(QUuid::WithoutBraces).toUpper()));
        m_sessions.output("queued");
        session->teardown();
        m_sessions.output("late");
        QTest::qWait(50);
        QCOMPARE(sent.size(), 4);
        QVERIFY(!connections.clients.contains(me));
        QCOMPARE(m_sessions.gone, QList<QUuid>{me});
        QCOMPARE(m_sessions.detached, QList<QUuid>{m_sessions.sessionId});
        session.reset();
        m_sessions.output("after the session is gone");
        QTest::qWait(20);
        QCOMPARE(sent.size(), 4);
    }

    // Output chunks of one turn leave together, yet each arrives as an
    // output message of its own, in order, whatever its length's header
    // form; also when the phone stops reading for a while, so that part of
    // the output waits in the socket's own buffer behind the system's.
    void outputChunksStaySeparateMessagesInOrder_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::addColumn<int>("rounds");
        QTest::newRow("reading") << false << 20;
        QTest::newRow("paused, then reading again") << true << 200;
    }
    void outputChunksStaySeparateMessagesInOrder()
    {
        QFETCH(bool, paused);
        QFETCH(int, rounds);
        auto server = makeServer();
        QVERIFY(server);
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "A", server->listeningPort(), m_token));
        const QString id = m_sessions.sessionId.toString(QUuid::WithoutBraces).toUpper();
        phones.send("A", "{\"t\":\"attach\",\"id\":\"" + id.toUtf8() + "\"}");
        QCOMPARE(phones.waitMessages("A", 3).value(2), "{\"t\":\"attached\",\"id\":\"" + id.toUtf8() + "\",\"cols\":80,\"rows\":24}");
        if (paused) {
            phones.pause("A");
            QVERIFY(phones.flushCommands());
            QTest::qWait(200);
        }
        // Frames below 126 bytes, below 64 KiB and above it.
        const QList<int> sizes{1, 40, 100, 3000, 49000, 60000};
        QCryptographicHash all(QCryptographicHash::Sha256);
        qint64 bytes = 0;
        qint64 chunks = 0;
        for (int r = 0; r < rounds; ++r) {
            for (const int size : sizes) {
                QByteArray chunk(size, Qt::Uninitialized);
                for (int i = 0; i < size; ++i) chunk[i] = char((i * 7 + r * 13 + size) & 0xff);
                all.addData(chunk);
                bytes += size;
                ++chunks;
                m_sessions.output(chunk);
            }
            QCoreApplication::processEvents();
        }
        if (paused) {
            // Far more than the system buffers of a loopback connection hold.
            QVERIFY(bytes > 20'000'000);
            QTest::qWait(200);
            QCOMPARE(phones.digest("A", id).bytes < bytes, true);
            phones.resume("A");
        }
        QVERIFY(PhoneClients::waitFor(60000, [&] { return phones.digest("A", id).bytes >= bytes; }));
        const auto d = phones.digest("A", id);
        QCOMPARE(d.bytes, bytes);
        QCOMPARE(d.frames, chunks);
        QCOMPARE(d.sha256, QString::fromLatin1(all.result().toHex()));
        QVERIFY(phones.closeCode("A") < 0);
    }

    void rootAnswersAndWebSocketUpgradesOnlyAtWs()
    {
        auto server = makeServer();
        QVERIFY(server);
        const quint16 port = server->listeningPort();
        QVERIFY(port != 0);
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(s.waitForConnected(5000));
        s.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QByteArray got;
        QVERIFY(PhoneClients::waitFor(5000, [&] {
            got += s.readAll();
            return got.contains("\r\n\r\n") && got.endsWith("corvanta");
        }));
        QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(got.contains("Content-Length: 8\r\n"));

        PhoneClients phones;
        phones.open("A", port);
        QVERIFY(phones.opened("A"));
        phones.open("B", port, "/other");
        QCOMPARE(phones.refusedStatus("B"), std::optional<int>(404));
        QCOMPARE(server->connections().openCount, 1);

        // A second start changes nothing.
        bool again = false;
        server->start([&](RemoteServer::StartResult r) { again = r.has_value(); });
        QVERIFY(again);
        QCOMPARE(server->listeningPort(), port);
        QCOMPARE(server->connections().openCount, 1);
    }

    void aTakenPortTimesOutAndIsNotRetried()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        RemoteServer server(&m_sessions, m_pairing.get(), QStringLiteral("devbox"), holder.serverPort());
        std::optional<RemoteServer::StartResult> result;
        QElapsedTimer t;
        t.start();
        server.start([&](RemoteServer::StartResult r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 15000);
        QVERIFY(t.elapsed() >= 4900);
        QVERIFY(!result->has_value());
        QCOMPARE(result->error(), RemoteServerStartError(RemoteServerError::startTimeout));
        QVERIFY(server.isRunning());
        QVERIFY(!server.isListening());

        result.reset();
        t.restart();
        server.start([&](RemoteServer::StartResult r) { result = r; });
        QVERIFY(result.has_value() && result->has_value());
        QVERIFY(t.elapsed() < 1000);
        server.stop();
        QVERIFY(!server.isRunning());
    }

    // A slow drip is dropped 15 s after it connected, however it trickles.
    void aDripIsDroppedAtTheRequestDeadline()
    {
        auto server = makeServer();
        QVERIFY(server);
        QTcpSocket drip;
        QTcpSocket half;
        drip.connectToHost(QHostAddress::LocalHost, server->listeningPort());
        half.connectToHost(QHostAddress::LocalHost, server->listeningPort());
        QVERIFY(drip.waitForConnected(5000) && half.waitForConnected(5000));
        QElapsedTimer t;
        t.start();
        half.write("GET /ws HTTP/1.1\r\nHost: x\r\n");
        const QByteArray request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefgh";
        int sent = 0;
        bool dripClosed = false;
        bool halfClosed = false;
        qint64 dripAt = 0;
        qint64 halfAt = 0;
        connect(&drip, &QTcpSocket::disconnected, this, [&] { dripClosed = true; dripAt = t.elapsed(); });
        connect(&half, &QTcpSocket::disconnected, this, [&] { halfClosed = true; halfAt = t.elapsed(); });
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] { drip.write(request.mid(sent++ % request.size(), 1)); });
        drip.write(request.left(1));
        tick.start(5000);
        QTRY_VERIFY_WITH_TIMEOUT(dripClosed && halfClosed, 25000);
        QVERIFY2(dripAt >= 14000 && dripAt < 20000, QByteArray::number(dripAt));
        QVERIFY2(halfAt >= 14000 && halfAt < 20000, QByteArray::number(halfAt));
    }

    void messageSizes()
    {
        auto server = makeServer();
        QVERIFY(server);
        PhoneClients phones;
        phones.open("A", server->listeningPort());
        QVERIFY(phones.opened("A"));
        const QByteArray head = "{\"t\":\"listSessions\",\"pad\":\"";
        const QByteArray tooLarge = head + QByteArray(16385 - head.size() - 2, 'x') + "\"}";
        QCOMPARE(tooLarge.size(), 16385);
        const QByteArray answer = "{\"t\":\"error\",\"message\":\"message too large\"}";
        phones.send("A", tooLarge);
        QCOMPARE(phones.waitMessages("A", 1).value(0), answer);
        phones.sendFragments("A", tooLarge, 1024);
        QCOMPARE(phones.waitMessages("A", 2).value(1), answer);
        // Exactly at the limit it is decoded (and refused as unpaired).
        phones.send("A", tooLarge.left(16384 - 2) + "\"}");
        QCOMPARE(phones.waitMessages("A", 3).value(2), kUnpaired);
        QCOMPARE(phones.closeCode("A"), -1);
        QCOMPARE(server->connectionSessions().value(0)->failedPairs(), 1);

        phones.send("A", QByteArray(2 * 1024 * 1024, 'x'));
        QVERIFY(phones.waitClosed("A"));
        // Qt answers 1009 and closes; while the phone is still sending, its
        // unread bytes may make the close a reset (1006) on the phone's side.
        QVERIFY2(phones.closeCode("A") == 1009 || phones.closeCode("A") == 1006,
                 QByteArray::number(phones.closeCode("A")));
        QTRY_COMPARE(server->connections().openCount, 0);
    }

    void pairingGate()
    {
        auto server = makeServer();
        QVERIFY(server);
        const quint16 port = server->listeningPort();
        PhoneClients phones;
        phones.open("A", port);
        QVERIFY(phones.opened("A"));
        const int readsBefore = m_store->reads;

        phones.send("A", "not json");
        QCOMPARE(phones.waitMessages("A", 1).value(0), "{\"t\":\"error\",\"message\":\"malformed\"}");
        phones.send("A", kListSessions);
        QCOMPARE(phones.waitMessages("A", 2).value(1), kUnpaired);
        for (int i = 0; i < 7; ++i) phones.send("A", pairFrame(QStringLiteral("wrong")));
        phones.send("A", "{\"t\":\"frobnicate\"}"); // malformed again: no refusal
        phones.send("A", pairFrame(QStringLiteral("wrong")));
        QCOMPARE(phones.waitMessages("A", 11).size(), 11);
        ConnectionSession* session = server->connectionSessions().value(0);
        QVERIFY(session);
        QCOMPARE(session->failedPairs(), 9);

        // Half a second after a refused pair even the right token is refused.
        m_now += kSecond / 2;
        phones.send("A", pairFrame(m_token));
        QCOMPARE(phones.waitMessages("A", 12).value(11), kUnpaired);
        QVERIFY(phones.waitClosed("A"));
        QTRY_COMPARE(server->connections().openCount, 0);

        // Nine refusals keep the socket; the right token a second after the
        // ninth pairs, then lists the sessions.
        phones.open("B", port);
        QVERIFY(phones.opened("B"));
        for (int i = 0; i < 9; ++i) phones.send("B", pairFrame(QStringLiteral("wrong")));
        QCOMPARE(phones.waitMessages("B", 9).size(), 9);
        m_now += kSecond;
        phones.send("B", pairFrame(m_token));
        const auto msgs = phones.waitMessages("B", 11);
        QCOMPARE(msgs.value(9), "{\"t\":\"paired\",\"machine\":\"devbox\"}");
        QVERIFY(msgs.value(10).startsWith("{\"t\":\"sessions\",\"items\":[{\"id\":\""));
        QCOMPARE(phones.closeCode("B"), -1);
        QCOMPARE(server->connections().clients.size(), 1);
        phones.send("B", pairFrame(m_token)); // paired already: no answer
        phones.send("B", kListSessions);
        const auto after = phones.waitMessages("B", 12);
        QVERIFY(after.value(11).startsWith("{\"t\":\"sessions\""));
        QTest::qWait(100);
        QCOMPARE(phones.messages("B").size(), 12);
        QCOMPARE(m_store->reads, readsBefore); // no pair frame asked the store
    }

    void aFailingStorePairsNobody()
    {
        m_store->fail = true;
        QVERIFY(!m_pairing->ensureToken().has_value());
        const int writes = m_store->writes;
        auto server = makeServer();
        QVERIFY(server);
        PhoneClients phones;
        phones.open("A", server->listeningPort());
        QVERIFY(phones.opened("A"));
        for (int i = 0; i < 3; ++i) {
            m_now += 2 * kSecond;
            phones.send("A", pairFrame(m_token));
            QCOMPARE(phones.waitMessages("A", i + 1).value(i), kUnpaired);
        }
        QCOMPARE(m_store->writes, writes);
    }

    void binaryMessages()
    {
        auto server = makeServer();
        QVERIFY(server);
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "A", server->listeningPort(), m_token));
        phones.sendBinary("A", "{\"t\":\"listSessions\",\"x\":\"\xc3\xa9\"}");
        phones.sendBinary("A", "{\"t\":\"listSessions\",\"x\":\"\xc3\x28\"}");
        phones.send("A", "{\"t\":\"listFolders\"}");
        const auto msgs = phones.waitMessages("A", 4);
        QVERIFY(msgs.value(2).startsWith("{\"t\":\"sessions\""));
        QCOMPARE(msgs.value(3), "{\"t\":\"folders\",\"items\":[]}");
        QTest::qWait(100);
        QCOMPARE(phones.messages("A").size(), 4);
    }

    void admission()
    {
        RemoteServer::Options options;
        options.unpairedDeadlineMs = 60000;
        auto server = makeServer(options);
        QVERIFY(server);
        const quint16 port = server->listeningPort();
        PhoneClients phones;
        for (int i = 0; i < 7; ++i) QVERIFY(pairPhone(phones, QStringLiteral("P%1").arg(i), port, m_token));
        phones.open("U", port);
        QVERIFY(phones.opened("U"));
        QTRY_COMPARE(server->connections().openCount, 8);

        // Seven paired and one unpaired: the newcomer takes the unpaired one's place.
        QVERIFY(pairPhone(phones, "P7", port, m_token));
        QVERIFY(phones.waitClosed("U"));
        QCOMPARE(phones.messages("U").size(), 0);
        QCOMPARE(server->connections().openCount, 8);
        QCOMPARE(server->connections().clients.size(), 8);

        // Eight paired: a ninth gets one message and is closed.
        phones.open("N", port);
        QVERIFY(phones.waitClosed("N"));
        QCOMPARE(phones.messages("N"), QList<QByteArray>{"{\"t\":\"error\",\"message\":\"server busy\"}"});
        QCOMPARE(server->connections().openCount, 8);

        // Broadcasts reach the paired phones; stop closes every one at once.
        server->broadcast(ServerFrame::Attention{m_sessions.sessionId, QStringLiteral("web"), QStringLiteral("hi")});
        QVERIFY(phones.waitMessages("P0", 3).value(2).startsWith("{\"t\":\"attention\""));
        server->stop();
        QCOMPARE(server->connections().openCount, 0);
        QVERIFY(server->connections().clients.isEmpty());
        for (int i = 0; i < 8; ++i) QVERIFY(phones.waitClosed(QStringLiteral("P%1").arg(i), 3000));
    }

    // A request waiting on a phone's socket counts as urgent input (bulk
    // terminal output gives way to it) until it is read; an ended connection
    // is no longer watched.
    void phoneRequestsAreUrgentInput()
    {
        auto server = makeServer();
        QVERIFY(server);
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "A", server->listeningPort(), m_token));
        QVERIFY(PhoneClients::waitFor(5000, [] { return !UrgentInput::waiting(); }));
        phones.send("A", "{\"t\":\"listFolders\"}");
        QVERIFY(phones.flushCommands());
        // No event processing here: the request stays unread in the socket.
        QDeadlineTimer deadline(10000);
        while (!UrgentInput::waiting() && !deadline.hasExpired()) QThread::usleep(500);
        QVERIFY(UrgentInput::waiting());
        QCOMPARE(phones.waitMessages("A", 3).value(2), "{\"t\":\"folders\",\"items\":[]}");
        QVERIFY(PhoneClients::waitFor(5000, [] { return !UrgentInput::waiting(); }));
        QCOMPARE(UrgentInput::watchedCount(), 1);
        server->stop();
        QCOMPARE(UrgentInput::watchedCount(), 0);
        QTest::qWait(10);
        QVERIFY(!UrgentInput::waiting());
    }

    void unpairedDeadline_data()
    {
        QTest::addColumn<int>("deadlineMs");
        QTest::newRow("short") << 500;
        QTest::newRow("real") << 60000;
    }

    void unpairedDeadline()
    {
        QFETCH(int, deadlineMs);
        RemoteServer::Options options;
        options.unpairedDeadlineMs = deadlineMs;
        auto server = makeServer(options);
        QVERIFY(server);
        PhoneClients phones;
        QElapsedTimer t;
        t.start();
        phones.open("U", server->listeningPort());
        QVERIFY(phones.opened("U"));
        QVERIFY(pairPhone(phones, "P", server->listeningPort(), m_token));
        QVERIFY(phones.waitClosed("U", deadlineMs + 10000));
        QVERIFY(t.elapsed() >= deadlineMs - 100);
        QTest::qWait(300);
        QCOMPARE(phones.closeCode("P"), -1);
        QCOMPARE(server->connections().openCount, 1);
    }

    // Wrong pair frames in waves cost the main thread next to nothing.
    void refusedPairsDoNotStallTheMainThread()
    {
        auto server = makeServer();
        QVERIFY(server);
        MainThreadLateness lateness;
        lateness.start();
        PhoneClients phones;
        int n = 0;
        for (int wave = 0; wave < 7; ++wave) {
            QStringList names;
            for (int i = 0; i < 8 && n < 50; ++i, ++n) {
                names << QStringLiteral("W%1").arg(n);
                phones.open(names.last(), server->listeningPort());
            }
            for (const QString& c : names) {
                QVERIFY(phones.opened(c));
                for (int k = 0; k < 10; ++k) phones.send(c, pairFrame(QStringLiteral("wrong")));
            }
            for (const QString& c : names) QVERIFY(phones.waitClosed(c));
            m_now += kSecond;
        }
        lateness.stop();
        QVERIFY(lateness.ticks() > 0);
        const qint64 p99 = lateness.p99();
        qInfo("timer lateness p99: %lld ms over %lld ticks", p99, qint64(lateness.ticks()));
        QVERIFY2(p99 < 50, QByteArray::number(p99));
    }
};

QTEST_GUILESS_MAIN(TestRemoteServer)
#include "tst_remoteserver.moc"
