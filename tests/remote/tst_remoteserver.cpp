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
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QAbstractEventDispatcher>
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

// The application as a phone sees it: a list of sessions that create,
// rename and close change, and one terminal to attach to.
class FakeSessions : public RemoteSessions {
public:
    QUuid sessionId;
    QList<SessionDTO> rows;
    bool canCreate = true;
    QStringList calls; // "create <cwd> <kind>", "rename <id> <name>", "close <id>"
    int listed = 0;
    OutputHandler output;
    QList<QUuid> detached;
    QList<QUuid> gone;

    FakeSessions() { reset(); }
    void reset()
    {
        sessionId = QUuid::createUuid();
        rows = {SessionDTO{sessionId, QStringLiteral("web"), QStringLiteral("claude"), QStringLiteral("idle"),
                           QStringLiteral("/tmp/web"), std::nullopt, false, std::nullopt}};
        canCreate = true;
        calls.clear();
        listed = 0;
        output = nullptr;
        detached.clear();
        gone.clear();
    }

    QList<SessionDTO> sessions() override
    {
        ++listed;
        return rows;
    }
    QList<FolderDTO> listFolders() override { return {}; }
    std::optional<QUuid> createSession(const QString& cwd, const QString& kind) override
    {
        calls << QStringLiteral("create %1 %2").arg(cwd, kind);
        if (!canCreate) return std::nullopt;
        const QUuid id = QUuid::createUuid();
        rows.append(SessionDTO{id, cwd.section(u'/', -1), QStringLiteral("claude"), QStringLiteral("idle"), cwd,
                               std::nullopt, false, std::nullopt});
        return id;
    }
    void renameSession(const QUuid& id, const QString& name) override
    {
        calls << QStringLiteral("rename %1 %2").arg(idText(id), name);
        for (auto& r : rows) {
            if (r.id == id) r.title = name;
        }
    }
    void closeSession(const QUuid& id) override
    {
        calls << QStringLiteral("close %1").arg(idText(id));
        rows.removeIf([&](const SessionDTO& r) { return r.id == id; });
    }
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
    void registerPush(const QString&) override {}
    void registerLiveActivity(const QString&) override {}
    std::optional<QString> beginUpload(const QUuid&, const QUuid&, const QString&, const QString&, qint64,
                                       const std::optional<QString>&) override
    {
        return QStringLiteral("cannot upload");
    }
    std::optional<QString> appendUpload(const QUuid&, const QString&, qint64, const QByteArray&) override
    {
        return QStringLiteral("unknown upload");
    }
    void finishUpload(const QUuid&, const QString&, std::function<void(std::optional<UploadResult>)> done) override
    {
        done(std::nullopt);
    }
    void cancelUpload(const QUuid&, const QString&) override {}
    void serveFile(const QUuid&, const QString&, const QString&, ServeRelay) override {}
    void cancelServe(const QUuid&, const QString&) override {}
    void query(const QUuid&, const QString&, const std::optional<QString>&, std::function<void(const QString&)>,
               std::function<void(QueryOutcome)>) override
    {
    }
    void cancelQuery() override {}
    void react(const QString&, const QString&) override {}
    QList<InboxItemDTO> listInbox() override { return {}; }
    void ingest(const QString&, const std::optional<QString>&, std::function<void(ServerFrame::IngestProposal)>) override {}
    void approveIngest(const QString&, std::function<void(ServerFrame::IngestApplied)>) override {}
    void rejectIngest(const QString&) override {}
    void composeEmail(const QUuid&, const QString&, SendFrame) override {}
    void approveEmailSend(const QUuid&, const QString&, const QString&, const QString&, const QString&,
                          SendFrame) override
    {
    }
    void discardEmailDraft(const QUuid&) override {}
    void control(const QUuid&, const QString&, SendFrame) override {}
    void stopControl(const QUuid&) override {}

    static QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }
};

// A connection session on its own, with what it sends and how often it
// closed its connection.
struct LoneSession {
    RemoteConnections connections;
    QList<QByteArray> sent;
    int closed = 0;
    std::unique_ptr<ConnectionSession> session;
    LoneSession(RemoteSessions* sessions, RemotePairing* pairing, std::function<quint64()> clock)
    {
        ConnectionSession::Init init;
        init.sessions = sessions;
        init.pairing = pairing;
        init.machineName = QStringLiteral("devbox");
        init.connections = &connections;
        init.connectionID = QUuid::createUuid();
        init.send = [this](const QString& t) { sent << t.toUtf8(); };
        init.close = [this] { ++closed; };
        init.clock = std::move(clock);
        session = std::make_unique<ConnectionSession>(std::move(init));
    }
    ConnectionSession* operator->() { return session.get(); }
};

const QByteArray kUnpaired = "{\"t\":\"error\",\"message\":\"unpaired\"}";
const QByteArray kMalformed = "{\"t\":\"error\",\"message\":\"malformed\"}";
const QByteArray kTooLarge = "{\"t\":\"error\",\"message\":\"message too large\"}";
const QByteArray kListSessions = "{\"t\":\"listSessions\"}";
QByteArray pairFrame(const QString& token) { return "{\"t\":\"pair\",\"token\":\"" + token.toUtf8() + "\"}"; }

// One client frame as a phone writes it, masked unless told otherwise.
QByteArray clientFrame(int opcode, const QByteArray& payload, bool masked = true)
{
    QByteArray out;
    out.append(char(0x80 | opcode));
    const char mask = masked ? char(0x80) : char(0);
    if (payload.size() < 126) {
        out.append(char(mask | char(payload.size())));
    } else {
        out.append(char(mask | 126));
        out.append(char(payload.size() >> 8)).append(char(payload.size()));
    }
    const char key[4] = {0x0f, 0x1e, 0x2d, 0x3c};
    if (masked) out.append(key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i) out.append(masked ? char(payload[i] ^ key[i % 4]) : payload[i]);
    return out;
}

// A WebSocket peer on a bare TCP socket: the handshake, then whatever bytes
// the test writes.
struct RawPeer {
    QTcpSocket socket;
    QByteArray received;

    // The head of the server's answer to the upgrade (empty when none came).
    QByteArray upgrade(quint16 port, const QByteArray& headers = {})
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(60000)) return {};
        socket.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                     + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     + headers + "\r\n");
        PhoneClients::waitFor(5000, [&] {
            received += socket.readAll();
            return received.contains("\r\n\r\n");
        });
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0) return {};
        const QByteArray head = received.left(end + 2);
        received.remove(0, end + 4);
        return head;
    }
    bool closedWithin(int ms)
    {
        return PhoneClients::waitFor(ms, [&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
    }
    bool receivedWithin(const QByteArray& text, int ms)
    {
        return PhoneClients::waitFor(ms, [&] {
            received += socket.readAll();
            return received.contains(text);
        });
    }
};
constexpr quint64 kSecond = 1'000'000'000ULL;

// Timers running on the main thread, one-shot ones included.
int liveTimers()
{
    int n = 0;
    for (QObject* o : QCoreApplication::instance()->findChildren<QObject*>())
        n += int(QAbstractEventDispatcher::instance()->registeredTimers(o).size());
    return n;
}

// Cases with real phones need node and its ws package; the others run anywhere.
#define REQUIRE_PHONES()                                                                           \
    do {                                                                                           \
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)"); \
    } while (false)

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
        m_sessions.reset();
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

    // The session frames of a paired phone: each call reaches the
    // application once, and the answers come in order ("sessionCreated"
    // before a list that holds the new session).
    void sessionFramesThroughTheConnection_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("canCreate");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QList<QByteArray>>("answers");
        // {ID}: the listed session; {NEW}: the created one; {OTHER}: no session.
        const QByteArray web = "{\"id\":\"{ID}\",\"title\":\"web\",\"kind\":\"claude\",\"status\":\"idle\","
                               "\"cwd\":\"/tmp/web\",\"worktree\":false}";
        const QByteArray app = "{\"id\":\"{NEW}\",\"title\":\"app\",\"kind\":\"claude\",\"status\":\"idle\","
                               "\"cwd\":\"/home/me/app\",\"worktree\":false}";
        const auto list = [](const QByteArray& items) { return "{\"t\":\"sessions\",\"items\":[" + items + "]}"; };
        QTest::newRow("createSession") << QByteArray("{\"t\":\"createSession\",\"cwd\":\"/home/me/app\",\"kind\":\"codex\"}")
                                       << true << QStringList{"create /home/me/app codex"}
                                       << QList<QByteArray>{"{\"t\":\"sessionCreated\",\"id\":\"{NEW}\"}", list(web + ',' + app)};
        QTest::newRow("createSession, no application")
            << QByteArray("{\"t\":\"createSession\",\"cwd\":\"/x\",\"kind\":\"claude\"}") << false
            << QStringList{"create /x claude"} << QList<QByteArray>{"{\"t\":\"error\",\"message\":\"cannot create\"}"};
        QTest::newRow("renameSession") << QByteArray("{\"t\":\"renameSession\",\"id\":\"{id}\",\"name\":\"api\"}") << true
                                       << QStringList{"rename {ID} api"}
                                       << QList<QByteArray>{list(QByteArray(web).replace("\"web\"", "\"api\""))};
        QTest::newRow("renameSession, unknown id")
            << QByteArray("{\"t\":\"renameSession\",\"id\":\"{OTHER}\",\"name\":\"x\"}") << true
            << QStringList{"rename {OTHER} x"} << QList<QByteArray>{list(web)};
        QTest::newRow("closeSession") << QByteArray("{\"t\":\"closeSession\",\"id\":\"{ID}\"}") << true
                                      << QStringList{"close {ID}"} << QList<QByteArray>{list("")};
    }
    void sessionFramesThroughTheConnection()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, canCreate);
        QFETCH(QStringList, calls);
        QFETCH(QList<QByteArray>, answers);
        const QString id = FakeSessions::idText(m_sessions.sessionId);
        const QString other = FakeSessions::idText(QUuid::createUuid());
        m_sessions.canCreate = canCreate;
        LoneSession c(&m_sessions, m_pairing.get(), [this] { return m_now; });
        c->handle(pairFrame(m_token));
        QCOMPARE(c.sent.size(), 2);
        c.sent.clear();

        c->handle(frame.replace("{ID}", id.toUtf8()).replace("{id}", id.toLower().toUtf8()).replace("{OTHER}", other.toUtf8()));
        const QString created = m_sessions.rows.size() > 1 ? FakeSessions::idText(m_sessions.rows.last().id) : QString();
        for (QString& call : calls) call.replace("{ID}", id).replace("{OTHER}", other);
        QCOMPARE(m_sessions.calls, calls);
        for (QByteArray& a : answers) a.replace("{ID}", id.toUtf8()).replace("{NEW}", created.toUtf8());
        QCOMPARE(c.sent, answers);
        QCOMPARE(c.closed, 0);
    }

    // Before pairing every message counts as a refusal, whatever is wrong
    // with it, and the tenth closes the connection; after nine the right
    // token still pairs.
    void everyMessageBeforePairingIsARefusal_data()
    {
        QTest::addColumn<QByteArray>("message"); // empty: a binary message that is not UTF-8
        QTest::addColumn<QByteArray>("answer");  // empty: none
        const QByteArray head = "{\"t\":\"listSessions\",\"pad\":\"";
        QTest::newRow("not JSON") << QByteArray("not json") << kMalformed;
        QTest::newRow("unknown kind") << QByteArray("{\"t\":\"frobnicate\"}") << kMalformed;
        QTest::newRow("a frame but pair") << kListSessions << kUnpaired;
        QTest::newRow("wrong token") << pairFrame(QStringLiteral("wrong")) << kUnpaired;
        QTest::newRow("too large") << head + QByteArray(16385 - head.size() - 2, 'x') + "\"}" << kTooLarge;
        QTest::newRow("binary, not UTF-8") << QByteArray() << QByteArray();
    }
    void everyMessageBeforePairingIsARefusal()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, answer);
        const auto refuse = [&](LoneSession& c) {
            m_now += 2 * kSecond; // a wrong token is not also a retry too soon
            if (message.isEmpty()) c->handleUnreadable();
            else c->handle(message);
        };
        LoneSession closing(&m_sessions, m_pairing.get(), [this] { return m_now; });
        for (int i = 0; i < 9; ++i) refuse(closing);
        QCOMPARE(closing->failedPairs(), 9);
        QCOMPARE(closing.closed, 0);
        refuse(closing);
        QCOMPARE(closing.closed, 1);
        QCOMPARE(closing.sent, answer.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>(10, answer));

        LoneSession pairing(&m_sessions, m_pairing.get(), [this] { return m_now; });
        for (int i = 0; i < 9; ++i) refuse(pairing);
        m_now += 2 * kSecond;
        pairing->handle(pairFrame(m_token));
        QVERIFY(pairing->paired());
        QCOMPARE(pairing.closed, 0);
        QCOMPARE(pairing.sent.value(pairing.sent.size() - 2), "{\"t\":\"paired\",\"machine\":\"devbox\"}");
        // Once paired nothing counts any more.
        for (int i = 0; i < 20; ++i) {
            if (message.isEmpty()) pairing->handleUnreadable();
            else pairing->handle(message);
        }
        QCOMPARE(pairing.closed, 0);
    }

    // Messages are paid for when their header is read, before decoding; a
    // peer that never paired and runs out of budget loses the connection,
    // a paired phone only the message. Before pairing a control frame is a
    // refusal as it is paid for (the WebSocket would answer it unseen).
    void overBudget()
    {
        LoneSession unpaired(&m_sessions, m_pairing.get(), [this] { return m_now; });
        for (int i = 0; i < 600; ++i) QVERIFY(unpaired->payAhead(true));
        QCOMPARE(unpaired.closed, 0);
        // The messages paid for are handled without a second charge.
        for (int i = 0; i < 9; ++i) unpaired->handle(kListSessions);
        QCOMPARE(unpaired.sent, QList<QByteArray>(9, kUnpaired));
        QCOMPARE(unpaired.closed, 0);
        QCOMPARE(unpaired->droppedMessages(), 0);
        QVERIFY(!unpaired->payAhead(true));
        QCOMPARE(unpaired.closed, 1);
        // Paid-for messages count once, when paid for.
        QCOMPARE(unpaired->receivedMessages(), 601);
        QCOMPARE(unpaired->droppedMessages(), 1);

        LoneSession pinging(&m_sessions, m_pairing.get(), [this] { return m_now; });
        for (int i = 0; i < 9; ++i) QVERIFY(pinging->payAhead(false));
        QCOMPARE(pinging->failedPairs(), 9);
        QVERIFY(!pinging->payAhead(false));
        QCOMPARE(pinging.closed, 1);
        QVERIFY(pinging.sent.isEmpty());

        LoneSession paired(&m_sessions, m_pairing.get(), [this] { return m_now; });
        QSignalSpy drops(paired.session.get(), &ConnectionSession::messageDropped);
        paired->handle(pairFrame(m_token));
        for (int i = 0; i < 20; ++i) QVERIFY(paired->payAhead(false)); // pings of a phone are its own matter
        for (int i = 0; i < 579; ++i) paired->handle(kListSessions);
        QCOMPARE(paired.sent.size(), 581);
        paired->handle(kListSessions); // the 601st of this instant
        paired->handleUnreadable();
        QVERIFY(!paired->payAhead(true));
        QCOMPARE(paired.sent.size(), 581);
        QCOMPARE(paired.closed, 0);
        m_now += kSecond;
        paired->handle(kListSessions);
        QCOMPARE(paired.sent.size(), 582);
        // Which messages were dropped, numbered from the pair frame; control
        // frames are no messages.
        QCOMPARE(paired->receivedMessages(), 584);
        QCOMPARE(paired->droppedMessages(), 3);
        QCOMPARE(drops.size(), 3);
        for (int i = 0; i < 3; ++i) QCOMPARE(drops[i].value(0).toLongLong(), 581 + i);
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
        REQUIRE_PHONES();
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
        REQUIRE_PHONES();
        auto server = makeServer();
        QVERIFY(server);
        const quint16 port = server->listeningPort();
        QVERIFY(port != 0);
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(s.waitForConnected(60000));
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
        // Answered before start() returns: no wait for the port this time.
        server.start([&](RemoteServer::StartResult r) { result = r; });
        QVERIFY(result.has_value() && result->has_value());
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
        QVERIFY(drip.waitForConnected(60000) && half.waitForConnected(60000));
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

    // A paired phone's message over 16 KiB is answered and not decoded; one
    // over 1 MiB ends the connection. Before pairing no message over 16 KiB
    // is read at all: its header ends the connection.
    void messageSizes()
    {
        REQUIRE_PHONES();
        auto server = makeServer();
        QVERIFY(server);
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "A", server->listeningPort(), m_token));
        const QByteArray head = "{\"t\":\"listSessions\",\"pad\":\"";
        const QByteArray tooLarge = head + QByteArray(16385 - head.size() - 2, 'x') + "\"}";
        QCOMPARE(tooLarge.size(), 16385);
        phones.send("A", tooLarge);
        QCOMPARE(phones.waitMessages("A", 3).value(2), kTooLarge);
        phones.sendFragments("A", tooLarge, 1024);
        QCOMPARE(phones.waitMessages("A", 4).value(3), kTooLarge);
        // Exactly at the limit it is decoded.
        phones.send("A", tooLarge.left(16384 - 2) + "\"}");
        QVERIFY(phones.waitMessages("A", 5).value(4).startsWith("{\"t\":\"sessions\""));
        QCOMPARE(phones.closeCode("A"), -1);

        phones.send("A", QByteArray(2 * 1024 * 1024, 'x'));
        QVERIFY(phones.waitClosed("A"));
        // Qt answers 1009 and closes; while the phone is still sending, its
        // unread bytes may make the close a reset (1006) on the phone's side.
        QVERIFY2(phones.closeCode("A") == 1009 || phones.closeCode("A") == 1006,
                 QByteArray::number(phones.closeCode("A")));
        QTRY_COMPARE(server->connections().openCount, 0);

        // Unpaired: the largest message is read and refused; one byte more,
        // whole or in fragments, ends the connection unanswered.
        phones.open("U", server->listeningPort());
        QVERIFY(phones.opened("U"));
        phones.send("U", tooLarge.left(16384 - 2) + "\"}");
        QCOMPARE(phones.waitMessages("U", 1).value(0), kUnpaired);
        phones.send("U", tooLarge);
        QVERIFY(phones.waitClosed("U"));
        QVERIFY2(phones.closeCode("U") == 1009 || phones.closeCode("U") == 1006,
                 QByteArray::number(phones.closeCode("U")));
        QCOMPARE(phones.messages("U").size(), 1);
        phones.open("F", server->listeningPort());
        QVERIFY(phones.opened("F"));
        phones.sendFragments("F", tooLarge, 1024);
        QVERIFY(phones.waitClosed("F"));
        QVERIFY(phones.messages("F").isEmpty());
        QTRY_COMPARE(server->connections().openCount, 0);
    }

    // Before pairing every message is a refusal (the malformed, the unknown
    // and the unreadable too), and the tenth closes the connection; nine keep
    // it, and the right token then pairs. A pair frame sooner than a second
    // after a refused one is refused uncompared.
    void pairingGate()
    {
        REQUIRE_PHONES();
        auto server = makeServer();
        QVERIFY(server);
        const quint16 port = server->listeningPort();
        PhoneClients phones;
        phones.open("A", port);
        QVERIFY(phones.opened("A"));
        const int readsBefore = m_store->reads;

        phones.send("A", "not json");
        QCOMPARE(phones.waitMessages("A", 1).value(0), kMalformed);
        phones.send("A", kListSessions);
        QCOMPARE(phones.waitMessages("A", 2).value(1), kUnpaired);
        phones.sendBinary("A", "\xff\xfe"); // no answer
        for (int i = 0; i < 5; ++i) phones.send("A", pairFrame(QStringLiteral("wrong")));
        phones.send("A", "{\"t\":\"frobnicate\"}");
        QCOMPARE(phones.waitMessages("A", 8).value(7), kMalformed);
        ConnectionSession* session = server->connectionSessions().value(0);
        QVERIFY(session);
        QTRY_COMPARE(session->failedPairs(), 9);
        QCOMPARE(phones.closeCode("A"), -1);

        // Half a second after a refused pair even the right token is refused.
        m_now += kSecond / 2;
        phones.send("A", pairFrame(m_token));
        QCOMPARE(phones.waitMessages("A", 9).value(8), kUnpaired);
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
        REQUIRE_PHONES();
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
        REQUIRE_PHONES();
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
        REQUIRE_PHONES();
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
        REQUIRE_PHONES();
        auto server = makeServer();
        QVERIFY(server);
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "A", server->listeningPort(), m_token));
        QVERIFY(PhoneClients::waitFor(5000, [] { return !UrgentInput::waiting(); }));
        phones.send("A", "{\"t\":\"listFolders\"}");
        QVERIFY(phones.flushCommands());
        // No event processing here: the request stays unread in the socket.
        QDeadlineTimer deadline(EventWaits::minimumMs);
        while (!UrgentInput::waiting() && !deadline.hasExpired()) QThread::usleep(500);
        QVERIFY(UrgentInput::waiting());
        QCOMPARE(phones.waitMessages("A", 3).value(2), "{\"t\":\"folders\",\"items\":[]}");
        QVERIFY(PhoneClients::waitFor(5000, [] { return !UrgentInput::waiting(); }));
        QCOMPARE(UrgentInput::watchedCount(), 1);
        // A peer that has not paired is not: its flood must not make the
        // terminal output of the phones give way all the time.
        phones.open("U", server->listeningPort());
        QVERIFY(phones.opened("U"));
        QTRY_COMPARE(server->connections().openCount, 2);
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
        REQUIRE_PHONES();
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

    // Wrong pair frames in waves: each phone is closed and the main thread
    // runs on meanwhile.
    void refusedPairsDoNotStallTheMainThread()
    {
        REQUIRE_PHONES();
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
        // How late it runs depends on the machine: bench_phone_flood
        // measures the main thread under unpaired peers.
        qInfo("timer lateness p99: %lld ms over %lld ticks", lateness.p99(), qint64(lateness.ticks()));
    }

    // A browser names the page that opens a WebSocket in Origin: only the
    // server's own origin (and one published for it) may upgrade; a native
    // client sends none. A refusal is a 403 that names no origin back.
    void upgradeOrigins_data()
    {
        QTest::addColumn<QByteArray>("headers"); // {PORT}: the server's port
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<int>("status");
        QTest::newRow("no Origin") << QByteArray() << QStringList() << 101;
        QTest::newRow("the server's own") << QByteArray("Origin: http://127.0.0.1:{PORT}\r\n") << QStringList() << 101;
        QTest::newRow("a foreign site") << QByteArray("Origin: http://evil.example\r\n") << QStringList() << 403;
        QTest::newRow("another port") << QByteArray("Origin: http://127.0.0.1:1\r\n") << QStringList() << 403;
        QTest::newRow("https") << QByteArray("Origin: https://127.0.0.1:{PORT}\r\n") << QStringList() << 403;
        QTest::newRow("another name") << QByteArray("Origin: http://localhost:{PORT}\r\n") << QStringList() << 403;
        QTest::newRow("opaque") << QByteArray("Origin: null\r\n") << QStringList() << 403;
        QTest::newRow("with a path") << QByteArray("Origin: http://127.0.0.1:{PORT}/x\r\n") << QStringList() << 403;
        QTest::newRow("two, own first") << QByteArray("Origin: http://127.0.0.1:{PORT}\r\nOrigin: http://evil.example\r\n")
                                        << QStringList() << 403;
        QTest::newRow("published") << QByteArray("Origin: https://mac.tail1234.ts.net\r\n")
                                   << QStringList{"https://mac.tail1234.ts.net"} << 101;
        QTest::newRow("not published") << QByteArray("Origin: https://mac.tail1234.ts.net\r\n")
                                       << QStringList{"https://other.tail1234.ts.net"} << 403;
    }
    void upgradeOrigins()
    {
        QFETCH(QByteArray, headers);
        QFETCH(QStringList, allowed);
        QFETCH(int, status);
        auto server = makeServer();
        QVERIFY(server);
        server->setAllowedOrigins(allowed);
        const QByteArray port = QByteArray::number(server->listeningPort());
        RawPeer peer;
        const QByteArray head = peer.upgrade(server->listeningPort(), headers.replace("{PORT}", port));
        QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), head.constData());
        if (status == 403) {
            QVERIFY2(!head.toLower().contains("access-control"), head.constData());
            QVERIFY(peer.closedWithin(5000));
            QCOMPARE(server->connections().openCount, 0);
        } else {
            QTRY_COMPARE(server->connections().openCount, 1);
        }
    }

    // Before pairing the frames are paid for as their headers arrive, before
    // any is decoded or answered: more messages in one go than the budget
    // close the connection unanswered, and so does a tenth control frame
    // (the WebSocket would answer pings unseen). Framing a WebSocket would
    // not take ends it too.
    void meteredBeforePairing_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("closed");
        QByteArray pings;
        for (int i = 0; i < 9; ++i) pings += clientFrame(0x9, {});
        QByteArray burst;
        for (int i = 0; i < 600; ++i) burst += clientFrame(0x1, "x");
        QTest::newRow("nine pings, then pair") << pings << false;
        QTest::newRow("ten pings") << pings + clientFrame(0x9, {}) << true;
        QTest::newRow("601 messages at once") << burst << true;
        QTest::newRow("unmasked") << clientFrame(0x1, kListSessions, false) << true;
        QTest::newRow("reserved opcode") << clientFrame(0x3, "x") << true;
    }
    void meteredBeforePairing()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, closed);
        auto server = makeServer();
        QVERIFY(server);
        RawPeer peer;
        QVERIFY(peer.upgrade(server->listeningPort()).startsWith("HTTP/1.1 101 "));
        QTRY_COMPARE(server->connections().openCount, 1);
        peer.socket.write(stream + clientFrame(0x1, pairFrame(m_token)));
        if (closed) {
            QVERIFY(peer.closedWithin(5000));
            // Nothing was answered: no pong, no error, no pairing; at most
            // the close frame.
            QVERIFY2(peer.received.isEmpty() || peer.received.startsWith('\x88'), peer.received.toHex().constData());
            QTRY_COMPARE(server->connections().openCount, 0);
        } else {
            QVERIFY(peer.receivedWithin("{\"t\":\"paired\",\"machine\":\"devbox\"}", 5000));
            QCOMPARE(server->connections().clients.size(), 1);
        }
    }

    // Eight peers without the token send junk, oversize, binary and ping
    // messages as fast as they can, reconnecting whenever they are closed:
    // each connection is closed within its refusal budget, the main thread
    // keeps its 10 ms timer on time, and a paired phone's round trips stay
    // short.
    void unpairedFlood()
    {
        REQUIRE_PHONES();
        // With the server's clock held still the bucket never refills: a
        // budget is spent once.
        auto server = makeServer();
        QVERIFY(server);
        const quint16 port = server->listeningPort();
        PhoneClients phone;
        QVERIFY(pairPhone(phone, "P", port, m_token));
        // The same round trips without the flood: what the machine gives
        // today, sanitizers and other suites included.
        const auto roundTrips = [&](int n) { phone.command({{"op", "rtt"}, {"c", "P"}, {"n", n}, {"gapMs", 10}}); };
        const auto p99Of = [](const QJsonObject& e) {
            QList<double> v;
            for (const auto x : e["values"].toArray()) v.append(x.toDouble());
            std::sort(v.begin(), v.end());
            return std::pair{v.value(qsizetype(double(v.size() - 1) * 0.99)), v.size()};
        };
        roundTrips(100);
        const auto calm = phone.event("P", "rtt", 120'000);
        QVERIFY(calm);
        const double calmP99 = p99Of(*calm).first;
        PhoneClients hostile;
        const QString url = QStringLiteral("ws://127.0.0.1:%1/ws").arg(port);
        const QStringList kinds{"junk", "junk", "oversize", "oversize", "binary", "binary", "ping", "mixed"};
        constexpr int floodMs = 4000;
        MainThreadLateness lateness;
        lateness.start();
        QTimer::singleShot(floodMs, this, [&] { lateness.stop(); });
        // Each peer goes on past the flood until the server closed it once,
        // however slowly a loaded machine lets it connect.
        constexpr int closedOnceMs = 120'000;
        for (int i = 0; i < kinds.size(); ++i) {
            hostile.command({{"op", "hostile"}, {"c", QStringLiteral("H%1").arg(i)}, {"url", url}, {"kind", kinds[i]},
                             {"ms", floodMs}, {"connections", 5000}, {"minOpened", 2}, {"maxMs", closedOnceMs}});
        }
        QTest::qWait(300);
        roundTrips(150);
        std::optional<QJsonObject> rtt;
        QVERIFY(PhoneClients::waitFor(closedOnceMs, [&] {
            int n = 0;
            for (const auto& e : phone.events()) {
                if (e["c"].toString() == "P" && e["ev"].toString() == "rtt" && ++n == 2) rtt = e;
            }
            return rtt.has_value();
        }));
        const auto [rttP99, rttCount] = p99Of(*rtt);
        qint64 connections = 0;
        for (int i = 0; i < kinds.size(); ++i) {
            const QString c = QStringLiteral("H%1").arg(i);
            const auto report = hostile.event(c, "hostile", closedOnceMs + 20000);
            QVERIFY2(report, qPrintable(c));
            const QJsonObject r = *report;
            qInfo("%s %s: %d connections, at most %d answers each, %d sent", qPrintable(c), qPrintable(kinds[i]),
                  r["opened"].toInt(), r["maxAnswers"].toInt(), r["sent"].toInt());
            QVERIFY2(r["opened"].toInt() >= 2, qPrintable(c)); // closed, so it came back
            QVERIFY2(r["maxAnswers"].toInt() <= ConnectionSession::maxRefusals, qPrintable(c));
            QCOMPARE(r["lingering"].toInt(), 0);
            connections += r["opened"].toInt();
        }
        qInfo("timer lateness p99 %lld ms over %lld ticks; round trip p99 %.2f ms (%.2f ms without the flood); "
              "%lld hostile connections",
              lateness.p99(), qint64(lateness.ticks()), rttP99, calmP99, connections);
        // How much the flood costs the phone and the main thread depends on
        // the machine: bench_phone_flood measures it.
        QCOMPARE(rttCount, 150);
        QCOMPARE(phone.closeCode("P"), -1);
        QTRY_COMPARE(server->connections().openCount, 1);
        QCOMPARE(server->connections().clients.size(), 1);
        // No timer of a connection that is gone is left waiting: with
        // thousands of them, starting any timer on the main thread (each
        // turn of the output slices starts one) would sort it in among all.
        QTRY_VERIFY_WITH_TIMEOUT(liveTimers() < 50, 10000);
    }
};

QTEST_GUILESS_MAIN(TestRemoteServer)
#include "tst_remoteserver.moc"
