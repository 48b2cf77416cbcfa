// The control MCP server over a recording stand-in for the desktop: the MCP
// SDK's own client, raw HTTP through curl, tokens and the config file, and
// a load of good and bad requests at once.
#include "assistant/control/ControlTestSupport.h"
#include "assistant/control/MacControlMCP.h"
#include "assistant/control/MacControlMCPRegistration.h"
#include "assistant/control/MacControlMCPServer.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

using namespace ControlTestSupport;

namespace {

// Holds the status and body of one curl reply. The status stays 0 when curl printed no header
// block, and tokensAndConfigFile uses that to detect a stopped server.
struct Answer {
    int status = 0;
    QByteArray body;
    bool hasBody = false;
};

// Runs a program while the event loop (and so the server) keeps running.
int runAsync(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err = nullptr,
             int timeoutMs = 120000)
{
    // Returns -1 when the program did not start, -2 after a time-out and kill, and -3 after a
    // crash. Otherwise it returns the program's own exit code.
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(60000)) return -1;
    // Waiting on the spy spins the event loop, so the in-process server can answer the child's
    // requests. A blocking waitForFinished would stall the server and deadlock the child.
    QSignalSpy finished(&p, &QProcess::finished);
    if (!finished.wait(timeoutMs)) {
        // Kill and then reap, so the timed-out child is gone before the QProcess is destroyed.
        p.kill();
        p.waitForFinished();
        return -2;
    }
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
}

Answer post(const QString& url, const QByteArray& body, const QStringList& extra = {})
{
    // The body goes through a file read with --data-binary @file, so bytes such as an empty body
    // or a lone brace reach the server exactly as given.
    const QString file = TestSupport::makeTempDir(QStringLiteral("body")) + QStringLiteral("/body");
    TestSupport::writeFile(file, body);
    QByteArray out;
    // -i puts the headers in stdout, which the split below needs. curl's exit code is ignored, so
    // a connection failure shows up only as status 0.
    runAsync(QStringLiteral("curl"),
             QStringList{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"), QStringLiteral("60"),
                         QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"), u'@' + file,
                         QStringLiteral("-H"), QStringLiteral("Content-Type: application/json")}
                 + extra + QStringList{url},
             &out);
    Answer a;
    // The status is the second space-separated word of the header block; for example, "HTTP/1.1
    // 401 Unauthorized" gives 401. The body is everything after the first blank line.
    const qsizetype end = out.indexOf("\r\n\r\n");
    if (end < 0) return a;
    a.status = out.left(end).split(' ').value(1).toInt();
    a.body = out.mid(end + 4);
    return a;
}

// This is empty when node is not on PATH, which makes the tests that use the SDK client skip.
QString node() { return QStandardPaths::findExecutable(QStringLiteral("node")); }
QString client() { return TestSupport::peersDir() + QStringLiteral("/mcp-client.mjs"); }

// The id is fixed at 9 so raw replies can be matched literally. args is spliced in raw, so passing
// "null" produces "arguments":null.
QByteArray toolCall(const char* name, const QByteArray& args = "{}")
{
    return "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"" + QByteArray(name)
        + "\",\"arguments\":" + args + "}}";
}

// The tool table exactly as agents see it.
QJsonArray goldenTools()
{
    // A missing file or non-array JSON yields an empty array, which then fails every comparison
    // against the tool table.
    return QJsonDocument::fromJson(
               TestSupport::readFile(TestSupport::sourceDir() + QStringLiteral("/tests/assistant/control/golden/control-tools.json")))
        .array();
}

} // namespace

// Drives the control MCP server in two ways: over HTTP, with the SDK client or curl, and directly
// through MacControlMCP::call. A FakeScreenInput records what would reach the desktop.
class TestMacControlMCP : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeScreenInput> m_desktop;
    // The server is reset before a new desktop is built in makeServer, and again in cleanup, so
    // each test function ends with no listener left running.
    std::unique_ptr<MacControlMCPServer> m_server;
    // Holds one line per tool call, as "name compactArgs", appended by the server's event hook.
    QStringList m_events;
    // Holds the PNG bytes handed to the screenshot hook, one entry per successful screenshot.
    QList<QByteArray> m_screenshots;
    QUuid m_session;
    QString m_url;

    // Port 0 lets the system pick a free port. The test later reads the chosen port back from
    // port() to restart on it.
    void makeServer(ControlPermissions permissions)
    {
        m_server.reset();
        m_desktop = std::make_shared<FakeScreenInput>();
        // The permissions are fixed when the server is built, so deniedServer must build a new
        // server to change them.
        m_server = std::make_unique<MacControlMCPServer>(MacControl(permissions, m_desktop));
        m_events.clear();
        m_screenshots.clear();
        m_server->setOnEvent([this](const QString& line) { m_events << line; });
        m_server->setOnScreenshot([this](const QByteArray& png) { m_screenshots << png; });
        bool started = false;
        // The QVERIFY right after start only passes if the callback has already run before start
        // returns.
        m_server->start(0, [&](std::expected<void, MacControlMCPServerError> r) { started = r.has_value(); });
        // QVERIFY returns only from this helper, so a test that calls makeServer carries on after
        // a failed start.
        QVERIFY(started);
        m_session = QUuid::createUuid();
        // The URL carries a token tied to m_session. It stays valid until removeSession.
        m_url = m_server->url(m_session);
    }

private slots:
    // Every test function starts from a granted server with an empty event log.
    void init() { makeServer(ControlPermissions::granted); }
    void cleanup() { m_server.reset(); }

    // The SDK's client through the config file the control job writes.
    void sdkClient()
    {
        if (node().isEmpty()) QSKIP("node is not installed");
        // The client reads the server's URL from this per-session config file, as an agent would.
        const auto config = MacControlMCPRegistration::writeTerminalConfig(m_url, m_session);
        QVERIFY(config);
        QByteArray out, err;
        // Check mode takes the config and then one JSON tool call per argument. The second click
        // passes x as a string, and the text to type holds a non-ASCII letter.
        const int code = runAsync(
            node(),
            {client(), QStringLiteral("check"), *config, QStringLiteral("{\"name\":\"screenshot\"}"),
             QStringLiteral("{\"name\":\"zoom\"}"),
             QStringLiteral("{\"name\":\"click\",\"arguments\":{\"x\":100,\"y\":200,\"button\":\"right\"}}"),
             QStringLiteral("{\"name\":\"click\",\"arguments\":{\"x\":\"100\",\"y\":200}}"),
             QStringLiteral("{\"name\":\"type\",\"arguments\":{\"text\":\"h\u00e9\"}}")},
            &out, &err);
        QVERIFY2(code == 0, err.constData());
        const QJsonObject r = QJsonDocument::fromJson(out).object();
        QCOMPARE(r.value("server").toString(), QStringLiteral("corvanta-maccontrol"));
        QCOMPARE(r.value("serverVersion").toObject(), (QJsonObject{{"name", "corvanta-maccontrol"}, {"version", "1"}}));
        QCOMPARE(r.value("protocolVersion").toString(), QStringLiteral("2025-06-18"));
        QCOMPARE(r.value("tools").toArray(), goldenTools());

        const QJsonArray calls = r.value("calls").toArray();
        // Five calls in, five results out, in the same order as the arguments.
        QCOMPARE(calls.size(), 5);
        const QJsonObject image = calls[0].toObject().value("content").toArray().at(0).toObject();
        QCOMPARE(image.value("type").toString(), QStringLiteral("image"));
        QCOMPARE(image.value("mimeType").toString(), QStringLiteral("image/png"));
        // A successful result leaves isError out entirely rather than setting it to false.
        QVERIFY(!calls[0].toObject().contains("isError"));
        // The hook got exactly the bytes the agent got, once.
        QCOMPARE(m_screenshots.size(), 1);
        // The hook got exactly the bytes the agent got, and they decode to the fake desktop's
        // picture.
        QCOMPARE(QByteArray::fromBase64(image.value("data").toString().toLatin1()), m_screenshots[0]);
        QCOMPARE(QImage::fromData(m_screenshots[0], "PNG"), m_desktop->picture);
        // An unknown tool comes back as a tool result flagged isError, not as a JSON-RPC error.
        QCOMPARE(calls[1].toObject(), QJsonDocument::fromJson(
                                          R"({"content":[{"type":"text","text":"unknown tool: zoom"}],"isError":true})")
                                          .object());
        QCOMPARE(calls[2].toObject(), QJsonDocument::fromJson(R"({"content":[{"type":"text","text":"ok"}]})").object());
        QCOMPARE(calls[3].toObject(),
                 QJsonDocument::fromJson(R"({"content":[{"type":"text","text":"invalid arguments"}],"isError":true})")
                     .object());
        // Every call is reported, including the unknown tool and the rejected click, with argument
        // keys sorted.
        QCOMPARE(m_events, (QStringList{"screenshot {}", "zoom {}", R"(click {"button":"right","x":100,"y":200})",
                                        R"(click {"x":"100","y":200})", "type {\"text\":\"h\u00e9\"}"}));
        // Only the three valid calls reach the desktop. The click with a string x never gets
        // there.
        QCOMPARE(m_desktop->events, (QStringList{"capture", "click right 100 200 1", "type 68 e9"}));
    }

    // Arguments: the button, wrong types, missing coordinates.
    void toolArguments_data()
    {
        // The columns are the tool name, the raw JSON arguments, the expected text ("image" stands
        // for a result with no text), and the desktop events.
        QTest::addColumn<QByteArray>("tool");
        QTest::addColumn<QByteArray>("args");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("events");
        // "Right" in any case gives a right click. Any other button value, whether missing,
        // "middle" or not a string, falls back to left.
        QTest::newRow("button Right") << QByteArray("click") << QByteArray(R"({"x":1,"y":2,"button":"Right"})") << "ok"
                                      << QStringList{"click right 1 2 1"};
        QTest::newRow("button middle") << QByteArray("click") << QByteArray(R"({"x":1,"y":2,"button":"middle"})") << "ok"
                                       << QStringList{"click left 1 2 1"};
        QTest::newRow("no button") << QByteArray("click") << QByteArray(R"({"x":1,"y":2})") << "ok"
                                   << QStringList{"click left 1 2 1"};
        QTest::newRow("button not a string") << QByteArray("click") << QByteArray(R"({"x":1,"y":2,"button":3})") << "ok"
                                             << QStringList{"click left 1 2 1"};
        // Coordinates must be JSON numbers or booleans. A numeric string, null or a missing
        // coordinate is rejected before the desktop sees anything.
        QTest::newRow("x as a string") << QByteArray("click") << QByteArray(R"({"x":"100","y":2})")
                                       << "invalid arguments" << QStringList{};
        QTest::newRow("no y") << QByteArray("click") << QByteArray(R"({"x":100})") << "invalid arguments" << QStringList{};
        QTest::newRow("x null") << QByteArray("move") << QByteArray(R"({"x":null,"y":2})") << "invalid arguments"
                                << QStringList{};
        // Booleans are read as numbers, true as 1 and false as 0.
        QTest::newRow("boolean counts as a number") << QByteArray("move") << QByteArray(R"({"x":true,"y":false})") << "ok"
                                                    << QStringList{"move 1 0"};
        QTest::newRow("double click without x") << QByteArray("double_click") << QByteArray(R"({"y":2})")
                                                << "invalid arguments" << QStringList{};
        QTest::newRow("drag without toY") << QByteArray("drag") << QByteArray(R"({"fromX":1,"fromY":2,"toX":3})")
                                          << "invalid arguments" << QStringList{};
        // Scroll amounts are optional and default to 0. Unlike coordinates, a string amount also
        // reads as 0 instead of failing the call.
        QTest::newRow("scroll without amounts") << QByteArray("scroll") << QByteArray(R"({"x":5,"y":6})") << "ok"
                                                << QStringList{"scroll 5 6 0 0"};
        QTest::newRow("scroll, amount a string") << QByteArray("scroll") << QByteArray(R"({"x":5,"y":6,"dy":"80"})")
                                                 << "ok" << QStringList{"scroll 5 6 0 0"};
        QTest::newRow("scroll without x") << QByteArray("scroll") << QByteArray(R"({"y":6,"dy":80})")
                                          << "invalid arguments" << QStringList{};
        // Out-of-range values must not fail the call; the expected event has x at 1280 and y at 0.
        QTest::newRow("huge coordinates") << QByteArray("move") << QByteArray(R"({"x":1e308,"y":-1e308})") << "ok"
                                          << QStringList{"move 1280 0"};
        // Text that is not a string types nothing but still answers ok.
        QTest::newRow("text not a string") << QByteArray("type") << QByteArray(R"({"text":5})") << "ok"
                                           << QStringList{"type "};
        // A bad or missing combo fails with its own message, not the generic invalid arguments.
        QTest::newRow("invalid combo") << QByteArray("key") << QByteArray(R"({"combo":"cmd++c"})") << "invalid key combo"
                                       << QStringList{};
        QTest::newRow("no combo") << QByteArray("key") << QByteArray("{}") << "invalid key combo" << QStringList{};
    }
    // Calls MacControlMCP directly, without HTTP, on the fixture's fake desktop.
    void toolArguments()
    {
        QFETCH(QByteArray, tool);
        QFETCH(QByteArray, args);
        QFETCH(QString, result);
        QFETCH(QStringList, events);
        // The control shares m_desktop, so its actions land in the fixture's recorder.
        const MacControl control(ControlPermissions::granted, m_desktop);
        QStringList reported;
        const MacControlMCP mcp(control, [&](const QString& line) { reported << line; });
        const ControlToolResult r = mcp.call(QString::fromLatin1(tool), QJsonDocument::fromJson(args).object());
        // Screenshot results carry no text, so empty text is compared as "image".
        QCOMPARE(r.text.isEmpty() ? QStringLiteral("image") : r.text, result);
        // Every expected text other than ok must come back with the failure kind.
        QCOMPARE(r.kind == ControlToolResult::Kind::failure, result != QLatin1String("ok"));
        QCOMPARE(m_desktop->events, events);
        // Each call is reported exactly once, even when rejected, as the tool name, a space, and
        // compactArgs of the parsed arguments.
        QCOMPARE(reported, QStringList{QString::fromLatin1(tool) + u' '
                                       + MacControlMCP::compactArgs(QJsonDocument::fromJson(args).object())});
    }

    // Checks the static tool table against the golden file. It also checks that compactArgs sorts
    // keys and drops spacing: the y, x, button input comes out as button, x, y, and 100.5 keeps
    // its fraction.
    void toolTableAndCompactArgs()
    {
        QCOMPARE(MacControlMCP::tools(), goldenTools());
        QCOMPARE(MacControlMCP::compactArgs({}), QStringLiteral("{}"));
        QCOMPARE(MacControlMCP::compactArgs(QJsonDocument::fromJson(R"({ "y": 200, "x": 100.5, "button": "right" })").object()),
                 QStringLiteral(R"({"button":"right","x":100.5,"y":200})"));
        QCOMPARE(MacControlMCP::compactArgs(QJsonDocument::fromJson("{\"text\":\"a\\nb\\u00e9\"}").object()),
                 QStringLiteral("{\"text\":\"a\\nb\u00e9\"}"));
    }

    // Without the grants every tool reports the permission text, and every
    // call is still reported; a failed screenshot fires no hook.
    void deniedServer()
    {
        // Replaces the granted server from init with a denied one on a new port and token.
        makeServer(ControlPermissions::denied);
        const char* tools[] = {"screenshot", "click", "double_click", "move", "drag", "type", "key", "scroll"};
        for (const char* tool : tools) {
            // A permission failure is still HTTP 200, with a tool result flagged isError.
            const Answer a = post(m_url, toolCall(tool));
            QCOMPARE(a.status, 200);
            const QJsonObject result = QJsonDocument::fromJson(a.body).object().value("result").toObject();
            QCOMPARE(result.value("isError").toBool(), true);
            QCOMPARE(result.value("content").toArray().at(0).toObject().value("text").toString(),
                     QStringLiteral("permission denied: grant Screen Recording + Accessibility to corvanta"));
        }
        // All eight calls are reported even though every one was refused.
        QCOMPARE(m_events.size(), 8);
        QCOMPARE(m_events[0], QStringLiteral("screenshot {}"));
        QVERIFY(m_screenshots.isEmpty());
        // A refused call never touches the desktop.
        QVERIFY(m_desktop->events.isEmpty());

        // A granted server whose desktop refuses the picture: no hook either.
        makeServer(ControlPermissions::granted);
        // refuse makes the fake fail the capture. The request still gets an answer, but the
        // screenshot hook must stay silent.
        m_desktop->refuse = true;
        QCOMPARE(post(m_url, toolCall("screenshot")).status, 200);
        QVERIFY(m_screenshots.isEmpty());
    }

    // Raw answers of the endpoint for this server.
    void rawRequests_data()
    {
        // The token "@" means the server's own URL. Any other value replaces the last path segment
        // of that URL.
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        const QByteArray init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
        // A well-formed token that the server never issued is refused with 401 and an empty body.
        QTest::newRow("unknown token") << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" << init << "" << 401 << QByteArray();
        // A body that is not a JSON object, including an empty one, gets 400 before any method is
        // handled.
        QTest::newRow("not JSON") << "@" << QByteArray("{") << "" << 400 << QByteArray();
        QTest::newRow("array") << "@" << QByteArray("[]") << "" << 400 << QByteArray();
        QTest::newRow("empty") << "@" << QByteArray() << "" << 400 << QByteArray();
        // A foreign Origin header is refused with 403 even though the token is valid.
        QTest::newRow("foreign origin") << "@" << init << "http://evil.example" << 403 << QByteArray();
        // The expected bytes fix the key order: the server writes keys sorted, with id before
        // jsonrpc before result.
        QTest::newRow("initialize") << "@" << init << "" << 200
                                    << QByteArray(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"corvanta-maccontrol","version":"1"}}})");
        // A message without an id is a notification. It gets 202 with no body, even for an unknown
        // method.
        QTest::newRow("notification") << "@" << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")
                                      << "" << 202 << QByteArray();
        // With an id, an unknown method becomes JSON-RPC error -32601 inside a 200, and the string
        // id "q" is echoed back.
        QTest::newRow("unknown method") << "@" << QByteArray(R"({"jsonrpc":"2.0","id":"q","method":"resources/list"})")
                                        << "" << 200
                                        << QByteArray(R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":"q","jsonrpc":"2.0"})");
        QTest::newRow("unknown method, no id") << "@" << QByteArray(R"({"method":"resources/list"})") << "" << 202
                                               << QByteArray();
        // Null arguments still reach tool dispatch and yield the unknown-tool result.
        QTest::newRow("zoom") << "@" << toolCall("zoom", "null") << "" << 200
                              << QByteArray(R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: zoom","type":"text"}],"isError":true}})");
    }
    void rawRequests()
    {
        QFETCH(QString, token);
        QFETCH(QByteArray, body);
        QFETCH(QString, origin);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        // section(u'/', 0, -2) drops the last path segment, so .../mcp/<token> becomes .../mcp
        // before the row's token is appended.
        const QString url = token == QLatin1String("@") ? m_url : m_url.section(u'/', 0, -2) + u'/' + token;
        QStringList extra;
        if (!origin.isEmpty()) extra << QStringLiteral("-H") << QStringLiteral("Origin: ") + origin;
        const Answer a = post(url, body, extra);
        QCOMPARE(a.status, status);
        QCOMPARE(a.body, reply);
        // Only the zoom row reaches a tool, so only it may leave an event. Its null arguments are
        // reported as {}.
        if (QByteArray(QTest::currentDataTag()) == "zoom") QCOMPARE(m_events, QStringList{"zoom {}"});
    }

    // Tokens live from url() to removeSession(), across stops and starts.
    void tokensAndConfigFile()
    {
        // The URL is loopback only, then a port, then a 32-character URL-safe token.
        QVERIFY(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:[0-9]+/mcp/[A-Za-z0-9_-]{32}$")).match(m_url).hasMatch());
        QCOMPARE(m_server->url(m_session), m_url);
        const auto path = MacControlMCPRegistration::writeTerminalConfig(m_url, m_session);
        QVERIFY(path);
        const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/corvanta-mcp");
        QCOMPARE(QFileInfo(*path).absolutePath(), QFileInfo(dir).absoluteFilePath());
        // The file name embeds the session UUID in upper case, without braces.
        QCOMPARE(QFileInfo(*path).fileName(),
                 QStringLiteral("maccontrol-") + m_session.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json"));
        // The file content must be exactly mcpConfigJSON, byte for byte.
        QCOMPARE(TestSupport::readFile(*path), MacControlMCPRegistration::mcpConfigJSON(m_url));
        QCOMPARE(QJsonDocument::fromJson(TestSupport::readFile(*path)).object(),
                 (QJsonObject{{"mcpServers", QJsonObject{{"corvanta-maccontrol", QJsonObject{{"type", "http"}, {"url", m_url}}}}}}));
        // The config file must be private to the owner (0600), and so must its directory (0700).
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(*path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);

        const QByteArray list = R"({"id":1,"method":"tools/list"})";
        // Two posts in a row show the token is not single-use.
        QCOMPARE(post(m_url, list).status, 200);
        QCOMPARE(post(m_url, list).status, 200);
        const quint16 port = m_server->port();
        bool stopped = false;
        // The stop callback must have run before stop returns, like start's.
        m_server->stop([&] { stopped = true; });
        QVERIFY(stopped);
        QCOMPARE(m_server->port(), quint16(0));
        // Status 0 comes from post finding no header block, since nothing listens anymore.
        QCOMPARE(post(m_url, list).status, 0); // nothing listens
        bool started = false;
        // Restart on the same port. The old URL must work again because tokens survive a stop.
        m_server->start(port, [&](auto r) { started = r.has_value(); });
        QVERIFY(started);
        QCOMPARE(m_server->url(m_session), m_url);
        QCOMPARE(post(m_url, list).status, 200);
        // A second start while running changes nothing, whatever the port.
        m_server->start(0, [&](auto r) { started = r.has_value(); });
        QVERIFY(started);
        QCOMPARE(m_server->port(), port);

        // Removing the session revokes its token, giving 401, and deletes its config file.
        m_server->removeSession(m_session);
        QCOMPARE(post(m_url, list).status, 401);
        QVERIFY(!QFile::exists(*path));
        // Removing the same session twice, or an unknown session, must pass without failing the
        // test.
        m_server->removeSession(m_session);
        m_server->removeSession(QUuid::createUuid());
    }

    // Four SDK clients calling tools while bad requests and stalled
    // connections arrive: every answer right, stalls dropped at 15 s.
    void underLoad()
    {
        if (node().isEmpty()) QSKIP("node is not installed");
        QList<QProcess*> clients;
        // Four SDK clients each make 500 tool calls against the same session.
        for (int i = 0; i < 4; ++i) {
            auto* p = new QProcess(this);
            p->start(node(), {client(), QStringLiteral("load"), m_url, QStringLiteral("500")});
            clients << p;
        }
        auto* abuse = new QProcess(this);
        // The abuse counts match the checks below: 200 unknown-token posts, 200 non-JSON posts and
        // 20 stalled connections.
        abuse->start(node(), {client(), QStringLiteral("abuse"), m_url, QStringLiteral("200"), QStringLiteral("200"),
                              QStringLiteral("20")});
        QList<QProcess*> all = clients;
        all << abuse;
        // qWaitFor spins the event loop so the server keeps serving. The whole run is capped at
        // 480 s.
        QVERIFY(QTest::qWaitFor([&] {
            for (QProcess* p : all)
                if (p->state() != QProcess::NotRunning) return false;
            return true;
        }, 480000));
        for (QProcess* p : clients) {
            QCOMPARE(p->exitCode(), 0);
            const QJsonObject r = QJsonDocument::fromJson(p->readAllStandardOutput()).object();
            // The client prints its result as JSON, and a short count is shown in the failure
            // message.
            QVERIFY2(r.value("ok").toInt() == 500, QJsonDocument(r).toJson().constData());
        }
        QCOMPARE(abuse->exitCode(), 0);
        const QJsonObject r = QJsonDocument::fromJson(abuse->readAllStandardOutput()).object();
        // Each map counts replies by status: all 200 unknown-token posts got 401.
        QCOMPARE(r.value("unknownToken").toObject(), (QJsonObject{{"401", 200}}));
        QCOMPARE(r.value("nonJson").toObject(), (QJsonObject{{"400", 200}}));
        const QJsonArray stalled = r.value("stalledMs").toArray();
        QCOMPARE(stalled.size(), 20);
        for (const QJsonValue& ms : stalled)
            // Dropped by the server's time-out, not before it, and not by
            // the client giving up after two minutes.
            QVERIFY2(ms.toInt() >= 14000 && ms.toInt() < 120000, qPrintable(QString::number(ms.toInt())));
        // 4 x 500 calls, each reported.
        QCOMPARE(m_events.size(), 2000);
        // After the load, the server must still answer a normal request.
        QCOMPARE(post(m_url, R"({"id":1,"method":"tools/list"})").status, 200);
        // Every process has finished by now, so deleting them here cannot kill a running child.
        qDeleteAll(all);
    }
};

// A QCoreApplication event loop is enough for the server, the QProcess children and the signal
// spies.
QTEST_GUILESS_MAIN(TestMacControlMCP)
#include "tst_maccontrolmcp.moc"
