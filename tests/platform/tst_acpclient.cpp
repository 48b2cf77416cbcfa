// The Agent Client Protocol client against the scripted agent built on the
// official SDK (tests/peers/acp-agent.mjs), plus its framing and stock handlers.
#include "common/TestSupport.h"

#include "platform/acp/AcpClient.h"
#include "platform/acp/AcpFileSystemHandler.h"
#include "platform/acp/AcpLineFramer.h"
#include "platform/acp/AcpTerminalHandler.h"
#include "platform/acp/AcpWire.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Reads the agent's log as one JSON object per line and skips blank lines. A line that is not a
// JSON object becomes an empty object, so it matches no event filter.
QList<QJsonObject> readLog(const QString& path)
{
    QList<QJsonObject> out;
    for (const QByteArray& line : readFile(path).split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        out.append(QJsonDocument::fromJson(line).object());
    }
    return out;
}

// Keeps the entries whose "event" equals event, and, when key is given, whose key field equals
// value. It rereads the whole file on each call, so QTRY_* loops can poll it until the agent has
// written what they expect.
QList<QJsonObject> logEvents(const QString& path, const QString& event, const QString& key = {}, const QString& value = {})
{
    QList<QJsonObject> out;
    for (const QJsonObject& o : readLog(path)) {
        if (o.value(u"event").toString() != event) continue;
        if (!key.isEmpty() && o.value(key).toString() != value) continue;
        out.append(o);
    }
    return out;
}

// Collects what a stock handler answers, as decoded JSON-RPC messages.
struct ReplyProbe {
    // The sink lambda holds its own copies of these shared pointers, so the list and mutex stay
    // alive as long as the wire can emit. The mutex is needed because handlers may answer from
    // another thread, as the pipe test's reader thread does.
    std::shared_ptr<AcpWire> wire = std::make_shared<AcpWire>();
    std::shared_ptr<QList<QJsonObject>> messages = std::make_shared<QList<QJsonObject>>();
    std::shared_ptr<QMutex> mutex = std::make_shared<QMutex>();
    // Ids come from a pre-increment, so the first reply gets id 1. No reply ever gets id 0, which
    // is what toInt() yields for a message without an id.
    int nextId = 0;

    ReplyProbe()
    {
        // Each line the wire emits is decoded right away. answer() therefore searches objects, not
        // raw lines.
        wire->setSink([m = messages, mx = mutex](const QByteArray& line) {
            QMutexLocker lock(mx.get());
            m->append(QJsonDocument::fromJson(line).object());
        });
    }
    // Hands out a reply bound to a fresh id and writes that id into the caller's variable. Callers
    // that reuse one int lose the earlier id, which is why a wait that must outlive later requests
    // keeps its own variable.
    template <class T>
    AcpReply<T> reply(int& id)
    {
        id = ++nextId;
        return AcpReply<T>(AcpResponder(wire, id));
    }
    // Returns the first recorded message with this id, or nothing yet. The lock guards against a
    // sink append from another thread.
    std::optional<QJsonObject> answer(int id)
    {
        QMutexLocker lock(mutex.get());
        for (const QJsonObject& o : *messages)
            if (o.value(u"id").toInt() == id) return o;
        return std::nullopt;
    }
    // Polls every 5 ms through QTest::qWait, which also runs the event loop, so replies sent
    // through queued calls or timers can arrive. On time-out it returns an empty object, and the
    // caller's value() checks then fail instead of hanging.
    QJsonObject waitAnswer(int id, int ms = EventWaits::minimumMs)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (auto a = answer(id)) return *a;
            QTest::qWait(5);
        }
        return {};
    }
};

// Answers permission requests from the main thread, some time later.
class DeferringHandler : public AcpRequestHandler {
public:
    // The thread the client ran requestPermission on, checked by the test against the test's own
    // thread.
    QThread* calledOn = nullptr;
    void requestPermission(const acp::RequestPermissionRequest& request,
                           AcpReply<acp::RequestPermissionResponse> reply) override
    {
        calledOn = QThread::currentThread();
        // Picks the second offered option. QList::value gives a default-constructed option, with
        // an empty id, when fewer than two are offered. With the test's script the second option
        // is "yes".
        const QString option = request.options.value(1).optionId;
        // Hops to the main thread through a queued call, then answers 50 ms later from a timer
        // there. The handler has therefore returned long before the reply is sent, and the copied
        // reply object alone must carry the answer back.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [reply, option] {
            QTimer::singleShot(50, QCoreApplication::instance(), [reply, option] { reply(acp::RequestPermissionResponse::selected(option)); });
        }, Qt::QueuedConnection);
    }
};

} // namespace

// Each test that talks to the scripted agent calls writeScript first. That sets the directory, log
// and script paths which agentEnv and launch read, so the order writeScript, launch, initialize
// matters.
class TestAcpClient : public QObject {
    Q_OBJECT

private:
    QString m_dir;
    QString m_log;
    QString m_scriptPath;

    // A fresh temporary directory per call keeps one test's agent log from leaking into the next
    // test's logEvents counts.
    void writeScript(const QJsonObject& script)
    {
        m_dir = makeTempDir(QStringLiteral("acp"));
        m_log = m_dir + QStringLiteral("/agent.log");
        m_scriptPath = m_dir + QStringLiteral("/script.json");
        writeFile(m_scriptPath, QJsonDocument(script).toJson());
    }

    // The agent finds its script and log through ACP_SCRIPT and ACP_LOG. The rest of the system
    // environment is kept, so the PATH lookup of node through /usr/bin/env still works.
    QProcessEnvironment agentEnv() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ACP_SCRIPT"), m_scriptPath);
        env.insert(QStringLiteral("ACP_LOG"), m_log);
        return env;
    }

    // Starts the scripted agent and waits until it runs.
    void launch(AcpClient& client)
    {
        // The callback captures these locals by reference. That is only sound because QTRY_VERIFY
        // spins the event loop here until the callback has run.
        bool done = false;
        std::optional<AcpError> error;
        client.launch(QStringLiteral("/usr/bin/env"), {QStringLiteral("node"), peersDir() + QStringLiteral("/acp-agent.mjs")},
                      m_dir, agentEnv(), [&](AcpClient::Result<void> r) {
                          done = true;
                          if (!r) error = r.error();
                      });
        QTRY_VERIFY(done);
        QVERIFY2(!error, qPrintable(error ? error->message : QString()));
        QVERIFY(client.isRunning());
    }

    // The client name and version set here are what the initialize test expects back as clientInfo
    // in the agent's log.
    static acp::InitializeRequest initializeRequest()
    {
        acp::InitializeRequest r;
        r.clientName = QStringLiteral("corvanta");
        r.clientVersion = QStringLiteral("0.1.0");
        return r;
    }

    // Only success matters to the tests that use this helper. The long wait covers the agent
    // process starting up.
    void initialize(AcpClient& client)
    {
        bool ok = false;
        client.initialize(initializeRequest(), [&](auto r) { ok = r.has_value(); });
        QTRY_VERIFY_WITH_TIMEOUT(ok, 30000); // the agent is a child process; a busy machine starts it slowly
    }

private slots:
    // Without the installed SDK package the node agent cannot start, so every later test would
    // fail with a less telling error.
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(peersDir() + QStringLiteral("/node_modules/@agentclientprotocol/sdk")),
                 "run npm ci in tests/peers");
    }

    // Each row feeds chunks in order as separate reads, lists the complete lines expected, and
    // gives what takeRest() must still hold. In the crlf row the "\r" ends one read and its "\n"
    // starts the next, yet the line comes out as "b": the framer must not emit or keep the "\r"
    // before it sees the "\n".
    void framerSplitsLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QByteArray>("rest");
        using L = QList<QByteArray>;
        QTest::newRow("several in one read") << L{"a\nb\nc\n"} << L{"a", "b", "c"} << QByteArray();
        QTest::newRow("split across reads") << L{"ab", "c\nd", "e\n"} << L{"abc", "de"} << QByteArray();
        QTest::newRow("crlf") << L{"a\r\nb\r", "\n"} << L{"a", "b"} << QByteArray();
        QTest::newRow("unterminated tail") << L{"a\nbc"} << L{"a"} << QByteArray("bc");
        QTest::newRow("empty lines kept") << L{"\n\nx\n"} << L{"", "", "x"} << QByteArray();
    }

    // All complete lines are drained after each chunk, before the next one is appended, as a
    // reader would do after each read.
    void framerSplitsLines()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QByteArray, rest);
        AcpLineFramer f;
        QList<QByteArray> got;
        QByteArray line;
        for (const QByteArray& c : chunks) {
            f.append(c);
            while (f.next(line)) got.append(line);
        }
        QCOMPARE(got, lines);
        QCOMPARE(f.takeRest(), rest);
    }

    void framerHandlesHugeLineInSmallReads()
    {
        // An 8 MB line arriving in 1 KB reads: the framer costs little more
        // than appending the reads to a plain buffer, where a rescan of the
        // buffer on every read would scan 32 GB. CPU time of this thread, and
        // the best of three, so that a loaded machine does not count.
        const auto cpuNs = [] {
            // Thread CPU time in nanoseconds, so time this thread spends off the CPU is not
            // counted.
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        };
        // 8 << 20 is 8,388,608 bytes, which takes 8,192 appends of the 1 KB read.
        constexpr qsizetype size = 8 << 20;
        const QByteArray read(1024, 'x');
        const auto framed = [&] {
            AcpLineFramer f;
            QByteArray line;
            const qint64 start = cpuNs();
            for (qsizetype i = 0; i < size; i += read.size()) {
                f.append(read);
                // A line must not come out before its newline arrives. -1 marks that failure, and
                // the QVERIFY below catches it.
                if (f.next(line))
                    return qint64(-1);
            }
            // The single newline must then release exactly one line of the full 8,388,608 bytes.
            f.append("\n");
            if (!f.next(line) || line.size() != size)
                return qint64(-1);
            return cpuNs() - start;
        };
        // The baseline does the bare minimum: the same appends, plus one copy of the line's bytes,
        // as the framer must also hand out.
        const auto plain = [&] {
            QByteArray buffer;
            const qint64 start = cpuNs();
            for (qsizetype i = 0; i < size; i += read.size())
                buffer.append(read);
            buffer.append('\n');
            const QByteArray line = buffer.first(size);
            return line.size() == size ? cpuNs() - start : qint64(-1);
        };
        // Both minima start at the largest qint64, so the first run always replaces them.
        qint64 withFramer = std::numeric_limits<qint64>::max();
        qint64 alone = withFramer;
        for (int i = 0; i < 3; ++i) {
            const qint64 f = framed();
            const qint64 p = plain();
            QVERIFY(f >= 0 && p >= 0);
            withFramer = std::min(withFramer, f);
            alone = std::min(alone, p);
        }
        // The framer may cost up to half again the plain appends plus 100 ms, which absorbs fixed
        // overhead. For example, plain appends taking 20 ms allow the framer 130 ms.
        QVERIFY2(withFramer < alone * 3 / 2 + 100'000'000,
                 qPrintable(QStringLiteral("framer %1 ms, plain appends %2 ms").arg(withFramer / 1e6).arg(alone / 1e6)));
    }

    void initializeAndSessionReachTheSdkAgent()
    {
        // The script fixes the agent's session/new answer, so the test can check how the client
        // parses modes, models and an optional description.
        writeScript(QJsonObject{{"newSession", QJsonObject{
            {"sessionId", "s-42"},
            {"modes", QJsonObject{{"currentModeId", "ask"}, {"availableModes", QJsonArray{QJsonObject{{"id", "ask"}, {"name", "Ask"}}}}}},
            {"models", QJsonObject{{"currentModelId", "m2"}, {"availableModels", QJsonArray{
                QJsonObject{{"modelId", "m1"}, {"name", "One"}}, QJsonObject{{"modelId", "m2"}, {"name", "Two"}, {"description", "second"}}}}}},
        }}});
        AcpClient client;
        launch(client);
        std::optional<AcpClient::Result<acp::InitializeResponse>> init;
        // The third argument is the request's time-out in milliseconds, raised here because the
        // wait includes the agent starting.
        client.initialize(initializeRequest(), [&](auto r) { init = r; }, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(init.has_value(), 30000); // the agent's start is in this wait
        QVERIFY(init->has_value());
        QCOMPARE((*init)->protocolVersion, 1);

        acp::NewSessionRequest req;
        req.cwd = m_dir;
        // The env entries are given TOKEN first, then A. The logged request must keep that order,
        // so the client sends them as a list, not a sorted map.
        req.mcpServers = {acp::McpServerStdio{"files", "/usr/bin/mcp-files", {"--root", "/"}, {{"TOKEN", "t"}, {"A", "b"}}}};
        std::optional<AcpClient::Result<acp::NewSessionResponse>> made;
        client.newSession(req, [&](auto r) { made = r; });
        QTRY_VERIFY(made.has_value());
        QVERIFY2(made->has_value(), qPrintable(made->has_value() ? QString() : made->error().message));
        QCOMPARE((*made)->sessionId, QStringLiteral("s-42"));
        QCOMPARE((*made)->modes->currentModeId, QStringLiteral("ask"));
        QCOMPARE((*made)->models->availableModels.size(), 2);
        QCOMPARE((*made)->models->availableModels[1].description, std::optional<QString>(QStringLiteral("second")));

        // The agent logs each request it receives. Exactly one initialize entry shows the client
        // sent the request once.
        const auto inits = logEvents(m_log, "request", "method", "initialize");
        QCOMPARE(inits.size(), 1);
        const QJsonObject p = inits[0].value(u"params").toObject();
        QCOMPARE(p.value(u"protocolVersion").toInt(), 1);
        // The client always advertises terminal support and text file reading and writing,
        // whatever the request object held.
        QCOMPARE(p.value(u"clientCapabilities").toObject().value(u"terminal").toBool(), true);
        QCOMPARE(p.value(u"clientCapabilities").toObject().value(u"fs").toObject(),
                 (QJsonObject{{"readTextFile", true}, {"writeTextFile", true}}));
        QCOMPARE(p.value(u"clientInfo").toObject(), (QJsonObject{{"name", "corvanta"}, {"version", "0.1.0"}}));

        const auto news = logEvents(m_log, "request", "method", "session/new");
        QCOMPARE(news.size(), 1);
        const QJsonObject server = news[0].value(u"params").toObject().value(u"mcpServers").toArray().at(0).toObject();
        QCOMPARE(server.value(u"command").toString(), QStringLiteral("/usr/bin/mcp-files"));
        // Environment variables go on the wire as an array of name/value objects.
        QCOMPARE(server.value(u"env").toArray(), (QJsonArray{QJsonObject{{"name", "TOKEN"}, {"value", "t"}}, QJsonObject{{"name", "A"}, {"value", "b"}}}));
    }

    void errorAnswerCarriesTheAgentsText()
    {
        // The agent answers session/new with a JSON-RPC error. Both its code and its message must
        // reach the caller unchanged.
        writeScript(QJsonObject{{"newSession", QJsonObject{{"error", QJsonObject{{"code", -32000}, {"message", "boom"}}}}}});
        AcpClient client;
        launch(client);
        initialize(client);
        std::optional<AcpClient::Result<acp::NewSessionResponse>> made;
        client.newSession(acp::NewSessionRequest{m_dir, {}}, [&](auto r) { made = r; });
        QTRY_VERIFY(made.has_value());
        QVERIFY(!made->has_value());
        QCOMPARE(made->error().code, -32000);
        QCOMPARE(made->error().localizedDescription(), QStringLiteral("boom"));
    }

    // Numbers past qint64's range: a usage update is refused, an answer with
    // such an id is no answer to anything of ours.
    void outOfRangeNumbers()
    {
        // 1e300 cannot be held in a qint64, so the whole update is rejected. The largest qint64
        // itself still parses exactly.
        const auto usage = acp::UsageUpdate::fromJson(QJsonDocument::fromJson(R"({"used":1e300,"size":100})").object());
        QVERIFY(!usage.has_value());
        const auto fine = acp::UsageUpdate::fromJson(QJsonDocument::fromJson(R"({"used":9223372036854775807,"size":100})").object());
        QVERIFY(fine.has_value());
        QCOMPARE(fine->used, std::numeric_limits<qint64>::max());

        m_dir = makeTempDir(QStringLiteral("acp"));
        // A shell stands in for the agent. It reads the initialize line, then prints two answers
        // whose ids are out of range, then the real answer with id 1, and then swallows input so
        // the process stays up. Initialize succeeds only if the client skips the first two answers
        // and matches id 1 to its first request.
        const QString agent = QStringLiteral(
            "read line; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1e300,\"result\":{}}' "
            "'{\"jsonrpc\":\"2.0\",\"id\":-1e300,\"result\":{}}' "
            "'{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}'; cat >/dev/null");
        AcpClient client;
        bool launched = false;
        client.launch(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), agent}, m_dir, QProcessEnvironment::systemEnvironment(),
                      [&](AcpClient::Result<void> r) { launched = r.has_value(); });
        QTRY_VERIFY(launched);
        std::optional<AcpClient::Result<acp::InitializeResponse>> init;
        client.initialize(initializeRequest(), [&](auto r) { init = r; });
        QTRY_VERIFY(init.has_value());
        QVERIFY(init->has_value());
        QCOMPARE((*init)->protocolVersion, 1);
    }

    void requestTimesOut()
    {
        // With "hang" the agent never answers initialize, so only the client's own 300 ms timer
        // can finish the request.
        writeScript(QJsonObject{{"initialize", QJsonObject{{"hang", true}}}});
        AcpClient client;
        launch(client);
        std::optional<AcpClient::Result<acp::InitializeResponse>> init;
        QElapsedTimer t;
        t.start();
        client.initialize(initializeRequest(), [&](auto r) { init = r; }, 300);
        QTRY_VERIFY(init.has_value());
        // The check allows 10 ms below the 300 ms time-out for timer coarseness, while still
        // catching a failure that comes far too early.
        QVERIFY(t.elapsed() >= 290);
        QVERIFY(!init->has_value());
        QCOMPARE(init->error().kind, AcpError::Kind::timeout);
        QVERIFY(client.isRunning()); // a time-out does not end the connection
    }

    void terminateFailsWaitingRequestsAndEndsStream()
    {
        // Each prompt hangs, so both prompts stay pending until terminate.
        writeScript(QJsonObject{{"prompts", QJsonArray{QJsonObject{{"steps", QJsonArray{QJsonObject{{"hang", true}}}}}}}});
        AcpClient client;
        QSignalSpy ended(&client, &AcpClient::notificationStreamEnded);
        QSignalSpy exited(&client, &AcpClient::processEnded);
        launch(client);
        initialize(client);
        const qint64 pid = client.processId();
        QVERIFY(processAlive(pid));
        int failures = 0;
        // Both callbacks count only connectionClosed failures, so a failure of any other kind
        // leaves the count short.
        for (int i = 0; i < 2; ++i)
            client.prompt(acp::PromptRequest{"sess-1", {acp::ContentBlock::makeText("x")}}, [&](auto r) {
                if (!r && r.error().kind == AcpError::Kind::connectionClosed) ++failures;
            });
        // Waiting until the agent has logged both prompts ensures they are really in flight when
        // terminate runs.
        QTRY_COMPARE(logEvents(m_log, "request", "method", "session/prompt").size(), 2);
        bool terminated = false;
        client.terminate([&] { terminated = true; });
        QTRY_VERIFY(terminated);
        QCOMPARE(failures, 2);
        QCOMPARE(ended.size(), 1);
        QCOMPARE(exited.size(), 1);
        // The third processEnded argument is true after terminate and false when the agent exits
        // by itself, as the next test checks.
        QCOMPARE(exited[0][2].toBool(), true);
        QTRY_VERIFY(!processAlive(pid));
        // Nothing more to send to.
        std::optional<AcpClient::Result<QJsonValue>> late;
        // After terminate, a request fails at once with notRunning instead of waiting for a
        // time-out.
        client.request("session/list", QJsonObject{}, [&](auto r) { late = r; });
        QTRY_VERIFY(late.has_value());
        QCOMPARE(late->error().kind, AcpError::Kind::notRunning);
    }

    void agentExitFailsWaitingRequests()
    {
        // The agent first writes a line that is not JSON and then exits with code 3. The client
        // must survive the bad line and report the exit code on the waiting prompt.
        writeScript(QJsonObject{{"prompts", QJsonArray{QJsonObject{{"steps", QJsonArray{
            QJsonObject{{"rawLine", "not json at all"}}, QJsonObject{{"exit", 3}}}}}}}});
        AcpClient client;
        QSignalSpy ended(&client, &AcpClient::notificationStreamEnded);
        QSignalSpy exited(&client, &AcpClient::processEnded);
        launch(client);
        initialize(client);
        std::optional<AcpClient::Result<acp::PromptResponse>> result;
        client.prompt(acp::PromptRequest{"sess-1", {acp::ContentBlock::makeText("x")}}, [&](auto r) { result = r; });
        QTRY_VERIFY(result.has_value());
        QVERIFY(!result->has_value());
        QCOMPARE(result->error().kind, AcpError::Kind::connectionClosed);
        QVERIFY2(result->error().message.contains(QStringLiteral("code 3")), qPrintable(result->error().message));
        QCOMPARE(ended.size(), 1);
        QCOMPARE(exited.size(), 1);
        QCOMPARE(exited[0][0].toInt(), 3);
        QCOMPARE(exited[0][2].toBool(), false);
        QVERIFY(client.hasEnded());
    }

    void notificationsArriveInOrderIncludingHugeLines()
    {
        // 10,000 short chunks, one chunk of 5 MB of text, then three short chunks prefixed
        // "after-". The prompt's answer comes only after all of them.
        writeScript(QJsonObject{{"prompts", QJsonArray{QJsonObject{{"steps", QJsonArray{
            QJsonObject{{"burst", QJsonObject{{"count", 10000}}}},
            QJsonObject{{"bigText", 5 * 1024 * 1024}},
            QJsonObject{{"burst", QJsonObject{{"count", 3}, {"text", "after-"}}}},
        }}}}}});
        AcpClient client;
        QStringList texts;
        qint64 bigSize = 0;
        // The lambda fills locals by reference and runs on this thread. That works because
        // QTRY_VERIFY below keeps the event loop turning while they are in scope.
        connect(&client, &AcpClient::notificationReceived, this, [&](const AcpNotification& n) {
            // Plain text chunks, the 5 MB one too, come read off their lines.
            QCOMPARE(n.method, QStringLiteral("session/update"));
            QVERIFY(n.textChunk.has_value());
            // For a plain text chunk the client hands over the decoded text and keeps no params.
            QVERIFY(!n.hasParams());
            const QString text = n.textChunk->text;
            // Only the 5 MB chunk is longer than 1000 characters, so the size alone tells it apart
            // from the numbered chunks.
            if (text.size() > 1000) bigSize = text.size();
            else texts.append(text);
        });
        launch(client);
        initialize(client);
        bool returned = false;
        client.prompt(acp::PromptRequest{"sess-1", {acp::ContentBlock::makeText("go")}}, [&](auto r) { returned = r.has_value(); });
        QTRY_VERIFY_WITH_TIMEOUT(returned, 30000);
        // The answer of the prompt came after every notification before it.
        QCOMPARE(texts.size(), 10003);
        for (int i = 0; i < 10000; ++i) QCOMPARE(texts[i], QString::number(i) + u';');
        QCOMPARE(texts.last(), QStringLiteral("after-2;"));
        QCOMPARE(bigSize, 5 * 1024 * 1024);
    }

    void agentRequestsReachTheHandlerOffTheMainThread()
    {
        // On start the agent sends the client three requests: an unknown method, a file read and a
        // permission request. It logs each answer under its "as" name.
        writeScript(QJsonObject{{"onStart", QJsonArray{
            QJsonObject{{"request", QJsonObject{{"method", "x/unknown"}, {"as", "unknown"}}}},
            QJsonObject{{"request", QJsonObject{{"method", "fs/read_text_file"}, {"as", "read"}, {"params", QJsonObject{{"path", "/etc/hostname"}}}}}},
            QJsonObject{{"request", QJsonObject{{"method", "session/request_permission"}, {"as", "permission"}, {"params", QJsonObject{
                {"toolCall", QJsonObject{{"toolCallId", "t1"}}},
                {"options", QJsonArray{QJsonObject{{"optionId", "no"}, {"name", "No"}, {"kind", "reject_once"}},
                                       QJsonObject{{"optionId", "yes"}, {"name", "Yes"}, {"kind", "allow_once"}}}}}}}}},
        }}});
        AcpClient client;
        auto handler = std::make_shared<DeferringHandler>();
        // DeferringHandler serves only requestPermission, so the file read falls to the handler's
        // default answer.
        client.setRequestHandler(handler);
        launch(client);
        // The agent's start is in this wait, as in initialize().
        QTRY_COMPARE_WITH_TIMEOUT(logEvents(m_log, "result", "as", "permission").size(), 1, 30000);
        const QJsonObject outcome = logEvents(m_log, "result", "as", "permission")[0].value(u"result").toObject().value(u"outcome").toObject();
        QCOMPARE(outcome, (QJsonObject{{"outcome", "selected"}, {"optionId", "yes"}}));
        // The handler ran on a thread other than the test's, and still answered correctly through
        // the main thread.
        QVERIFY(handler->calledOn && handler->calledOn != QThread::currentThread());

        const auto unknown = logEvents(m_log, "error", "as", "unknown");
        QCOMPARE(unknown.size(), 1);
        QCOMPARE(unknown[0].value(u"error").toObject().value(u"code").toInt(), -32601);
        // A handler that does not serve a method answers "method not found" too.
        const auto read = logEvents(m_log, "error", "as", "read");
        QCOMPARE(read.size(), 1);
        QCOMPARE(read[0].value(u"error").toObject().value(u"code").toInt(), -32601);
    }

    void launchFailureIsReported()
    {
        AcpClient client;
        std::optional<AcpClient::Result<void>> r;
        // A working directory that does not exist makes the start fail with launchFailed.
        client.launch(QStringLiteral("/usr/bin/env"), {QStringLiteral("true")}, QStringLiteral("/nonexistent/folder"),
                      QProcessEnvironment::systemEnvironment(), [&](auto res) { r = res; });
        QTRY_VERIFY(r.has_value());
        QVERIFY(!r->has_value());
        QCOMPARE(r->error().kind, AcpError::Kind::launchFailed);
        bool terminated = false;
        // terminate must still call back when no process ever ran.
        client.terminate([&] { terminated = true; });
        QTRY_VERIFY(terminated);
    }

    void destroyingTheClientKillsTheAgentGroup()
    {
        // An empty script leaves the agent idle, so only the client's destruction can end it.
        writeScript(QJsonObject{});
        qint64 pid = 0;
        {
            AcpClient client;
            launch(client);
            pid = client.processId();
            QVERIFY(processAlive(pid));
        }
        // Leaving the scope destroyed the client. The agent's pid must disappear without any
        // terminate call.
        QTRY_VERIFY(!processAlive(pid));
    }

    void readSlicesLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("expected");
        const QString t = QStringLiteral("one\ntwo\nthree\nfour\n");
        QTest::newRow("whole") << t << 0 << 0 << t;
        QTest::newRow("from line 2, 2 lines") << t << 2 << 2 << QStringLiteral("two\nthree\n");
        QTest::newRow("from line 3 to end") << t << 3 << 0 << QStringLiteral("three\nfour\n");
        QTest::newRow("limit only") << t << 0 << 1 << QStringLiteral("one\n");
        QTest::newRow("past the end") << t << 9 << 2 << QString();
        QTest::newRow("limit beyond end") << t << 4 << 5 << QStringLiteral("four\n");
        QTest::newRow("no final newline") << QStringLiteral("a\nb") << 2 << 1 << QStringLiteral("b");
    }

    void readSlicesLines()
    {
        QFETCH(QString, text);
        QFETCH(int, line);
        QFETCH(int, limit);
        QFETCH(QString, expected);
        // Zero maps to no value, so these rows cannot pass an explicit 0 line or limit.
        const auto l = line ? std::optional<qint64>(line) : std::nullopt;
        const auto n = limit ? std::optional<qint64>(limit) : std::nullopt;
        QCOMPARE(AcpFileSystemHandler::sliceLines(text, l, n), expected);
    }

    void fileHandlerReadsAndWrites()
    {
        const QString dir = makeTempDir(QStringLiteral("fs"));
        AcpFileSystemHandler fs;
        ReplyProbe probe;
        int id = 0;
        // The parent folders "new/sub" do not exist yet, so a successful write shows they are
        // created. The file's bytes must be the UTF-8 encoding of the text, "é" included.
        fs.writeTextFile(acp::WriteTextFileRequest{"s", dir + "/new/sub/f.txt", QStringLiteral("é1\n2\n3\n")}, probe.reply<acp::EmptyResponse>(id));
        QCOMPARE(probe.waitAnswer(id).value(u"result").toObject(), QJsonObject());
        QCOMPARE(readFile(dir + "/new/sub/f.txt"), QStringLiteral("é1\n2\n3\n").toUtf8());

        fs.readTextFile(acp::ReadTextFileRequest{"s", dir + "/new/sub/f.txt", 2, 1}, probe.reply<acp::ReadTextFileResponse>(id));
        QCOMPARE(probe.waitAnswer(id).value(u"result").toObject().value(u"content").toString(), QStringLiteral("2\n"));

        fs.readTextFile(acp::ReadTextFileRequest{"s", dir + "/missing.txt", {}, {}}, probe.reply<acp::ReadTextFileResponse>(id));
        QCOMPARE(probe.waitAnswer(id).value(u"error").toObject().value(u"code").toInt(), AcpError::resourceNotFound);

        // A relative path is refused as invalid params and is not resolved against any folder.
        fs.readTextFile(acp::ReadTextFileRequest{"s", "relative.txt", {}, {}}, probe.reply<acp::ReadTextFileResponse>(id));
        QCOMPARE(probe.waitAnswer(id).value(u"error").toObject().value(u"code").toInt(), AcpError::invalidParams);
    }

    // Reading a named pipe would block the connection's I/O thread (and the
    // closing of its session) for good; only plain files are read.
    void fileHandlerRefusesPipes()
    {
        const QString path = makeTempDir(QStringLiteral("fifo")) + QStringLiteral("/pipe");
        // A FIFO with no writer makes a plain blocking open or read wait forever, which is what
        // the handler must not do.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        AcpFileSystemHandler fs;
        ReplyProbe probe;
        int id = 0;
        const auto reply = probe.reply<acp::ReadTextFileResponse>(id);
        // The read runs on its own thread, so a blocked read hangs that thread and not the test.
        std::thread reader([&fs, path, reply] { fs.readTextFile(acp::ReadTextFileRequest{"s", path, {}, {}}, reply); });
        // A blocked read never answers by itself: only a writer lets it go.
        const bool answeredAlone = QTest::qWaitFor([&] { return probe.answer(id).has_value(); }, EventWaits::minimumMs);
        if (!answeredAlone) {
            // Let a blocked reader go before failing.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        // The thread is joined before any failing check returns. A std::thread destroyed while
        // joinable would call std::terminate.
        reader.join();
        QVERIFY2(answeredAlone, "the read blocked");
        QCOMPARE(probe.waitAnswer(id).value(u"error").toObject().value(u"code").toInt(), AcpError::invalidParams);
    }

    void terminalTrimsAtCharacterBoundary_data()
    {
        // trimToLimit keeps the last limit bytes, drops leading UTF-8 continuation bytes so the
        // text starts on a whole character, and returns whether anything was cut. For example,
        // "ab\xc3\xa9xy" is 6 bytes: a limit of 3 leaves "\xa9xy", and dropping the continuation
        // byte leaves "xy".
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("within") << QByteArray("abcd") << 4 << QByteArray("abcd") << false;
        QTest::newRow("ascii") << QByteArray("0123456789") << 4 << QByteArray("6789") << true;
        // "é" is two bytes; a cut inside it drops the whole character.
        QTest::newRow("inside a character") << QByteArray("ab\xc3\xa9xy") << 3 << QByteArray("xy") << true;
        QTest::newRow("at a character") << QByteArray("ab\xc3\xa9xy") << 4 << QByteArray("\xc3\xa9xy") << true;
        // A limit of 0 empties the buffer and still reports truncation.
        QTest::newRow("zero") << QByteArray("abc") << 0 << QByteArray() << true;
    }

    void terminalTrimsAtCharacterBoundary()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(int, limit);
        QFETCH(QByteArray, expected);
        QFETCH(bool, truncated);
        QCOMPARE(AcpTerminalHandler::trimToLimit(buffer, limit), truncated);
        QCOMPARE(buffer, expected);
    }

    // Output beyond the limit is dropped from the front, also when the agent
    // set none: an endless command cannot grow the buffer without bound.
    void terminalKeepsTheTailOfLongOutput_data()
    {
        // kept is the expected length of the output text. The output is all ASCII, so characters
        // equal bytes.
        QTest::addColumn<int>("limit"); // -1: none given
        QTest::addColumn<int>("kept");
        QTest::newRow("no limit from the agent") << -1 << int(AcpTerminalHandler::defaultOutputByteLimit);
        QTest::newRow("the agent's limit") << 10 << 10;
        // The command prints 3,145,728 "a"s and then "END", 3,145,731 bytes in all. A 4 MB limit
        // therefore keeps every byte.
        QTest::newRow("a limit above the default") << 4 * 1024 * 1024 << 3 * 1024 * 1024 + 3;
    }
    void terminalKeepsTheTailOfLongOutput()
    {
        QFETCH(int, limit);
        QFETCH(int, kept);
        ReplyProbe probe;
        int id = 0;
        AcpTerminalHandler term(makeTempDir(QStringLiteral("term")));
        std::optional<qint64> requested;
        // -1 leaves the limit unset, so the handler falls back to its default.
        if (limit >= 0) requested = limit;
        term.createTerminal(acp::CreateTerminalRequest{"s", "sh", {"-c", "head -c 3145728 /dev/zero | tr '\\0' a; printf END"}, {}, {}, requested},
                            probe.reply<acp::CreateTerminalResponse>(id));
        const QString t = probe.waitAnswer(id).value(u"result").toObject().value(u"terminalId").toString();
        term.waitForTerminalExit(acp::TerminalRequest{"s", t}, probe.reply<acp::TerminalExitStatus>(id));
        QCOMPARE(probe.waitAnswer(id).value(u"result").toObject().value(u"exitCode").toInt(), 0);
        term.terminalOutput(acp::TerminalRequest{"s", t}, probe.reply<acp::TerminalOutputResponse>(id));
        const QJsonObject out = probe.waitAnswer(id).value(u"result").toObject();
        const QString text = out.value(u"output").toString();
        QCOMPARE(text.size(), kept);
        // The tail must end in "END", or in its last kept characters when fewer than 3 are kept.
        // With a limit of 10 that is "aaaaaaaEND".
        QVERIFY(text.endsWith(QStringLiteral("END").right(std::min(3, kept))));
        // truncated is reported exactly when fewer than all 3,145,731 bytes were kept.
        QCOMPARE(out.value(u"truncated").toBool(), kept < 3 * 1024 * 1024 + 3);
    }

    void terminalRunsWaitsKillsAndReleases()
    {
        // The handler lives in an inner scope, so its destruction can be checked against the last
        // sleeper's pid afterwards.
        const QString dir = makeTempDir(QStringLiteral("term"));
        ReplyProbe probe;
        int id = 0;
        QString pidFile = dir + "/pid";
        {
            AcpTerminalHandler term(dir);
            // No working directory is given, so pwd prints the folder the handler was built with.
            // printf writes no newline, so the output is "hi there" joined straight to that path.
            term.createTerminal(acp::CreateTerminalRequest{"s", "sh", {"-c", "printf 'hi %s' \"$GREETING\"; pwd; exit 3"}, {{"GREETING", "there"}}, {}, {}},
                                probe.reply<acp::CreateTerminalResponse>(id));
            const QString t1 = probe.waitAnswer(id).value(u"result").toObject().value(u"terminalId").toString();
            QVERIFY(!t1.isEmpty());
            term.waitForTerminalExit(acp::TerminalRequest{"s", t1}, probe.reply<acp::TerminalExitStatus>(id));
            QCOMPARE(probe.waitAnswer(id).value(u"result").toObject().value(u"exitCode").toInt(), 3);
            term.terminalOutput(acp::TerminalRequest{"s", t1}, probe.reply<acp::TerminalOutputResponse>(id));
            const QJsonObject out = probe.waitAnswer(id).value(u"result").toObject();
            QCOMPARE(out.value(u"output").toString(), QStringLiteral("hi there") + dir + u'\n');
            QCOMPARE(out.value(u"truncated").toBool(), false);
            QCOMPARE(out.value(u"exitStatus").toObject().value(u"exitCode").toInt(), 3);

            // A long runner is killed; its exit shows the signal.
            term.createTerminal(acp::CreateTerminalRequest{"s", "sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 100"}, {}, dir, 4},
                                probe.reply<acp::CreateTerminalResponse>(id));
            const QString t2 = probe.waitAnswer(id).value(u"result").toObject().value(u"terminalId").toString();
            // The wait keeps its own id, because the kill and release below reuse id and would
            // otherwise make this answer unreachable.
            int waitId = 0;
            term.waitForTerminalExit(acp::TerminalRequest{"s", t2}, probe.reply<acp::TerminalExitStatus>(waitId));
            // Waiting for the pid file ensures the sleeper has started before it is killed.
            QTRY_VERIFY(!readFile(pidFile).trimmed().isEmpty());
            term.killTerminal(acp::TerminalRequest{"s", t2}, probe.reply<acp::EmptyResponse>(id));
            QVERIFY(probe.waitAnswer(id).contains(u"result"));
            QCOMPARE(probe.waitAnswer(waitId).value(u"result").toObject().value(u"signal").toString(), QStringLiteral("SIGKILL"));

            // After release the terminal id is unknown, so asking for its output fails with
            // resourceNotFound.
            term.releaseTerminal(acp::TerminalRequest{"s", t2}, probe.reply<acp::EmptyResponse>(id));
            QVERIFY(probe.waitAnswer(id).contains(u"result"));
            term.terminalOutput(acp::TerminalRequest{"s", t2}, probe.reply<acp::TerminalOutputResponse>(id));
            QCOMPARE(probe.waitAnswer(id).value(u"error").toObject().value(u"code").toInt(), AcpError::resourceNotFound);

            // Still running when the handler goes away.
            writeFile(pidFile, "");
            term.createTerminal(acp::CreateTerminalRequest{"s", "sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 100"}, {}, {}, {}},
                                probe.reply<acp::CreateTerminalResponse>(id));
            QVERIFY(probe.waitAnswer(id).contains(u"result"));
            QTRY_VERIFY(!readFile(pidFile).trimmed().isEmpty());

            // A command that cannot be started answers the create request with an error, not with
            // a terminal id.
            term.createTerminal(acp::CreateTerminalRequest{"s", "no-such-command-anywhere", {}, {}, {}, {}},
                                probe.reply<acp::CreateTerminalResponse>(id));
            QVERIFY(probe.waitAnswer(id).contains(u"error"));
        }
        // Once the handler is destroyed, the sleeper it left running must be gone too.
        QTRY_VERIFY(!processAlive(readFile(pidFile).trimmed().toLongLong()));
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include is needed because the test
// class with Q_OBJECT is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestAcpClient)
#include "tst_acpclient.moc"
