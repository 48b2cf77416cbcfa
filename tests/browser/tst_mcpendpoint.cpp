// The local MCP endpoint with the browser server's tools, driven by a fake
// browser: the MCP SDK's own client, raw HTTP through curl, tokens and the
// config file, and starting the server.
#include "browser/BrowserMCP.h"
#include "browser/BrowserMCPServer.h"
#include "browser/BrowserToolJS.h"
#include "common/TestSupport.h"
#include "model/BrowserMCPRegistration.h"
#include "model/RuntimeHooks.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Answers every tool at once with a text naming the call, so the dispatcher's
// argument handling shows; "sleep" as a script answers only after sleepMs.
class FakeDriver : public BrowserDriving {
public:
    using BrowserDriving::BrowserDriving;
    // Well past the 15 s time-out: the tool still runs when the time-out's
    // answer comes, however late a busy machine gives it.
    int sleepMs = 25000;

    // Runs onDidNavigate before answering; sdkClient expects this to leave exactly the session's
    // id in m_navigated. The answer echoes the url, so a bare "navigate " shows that the url was
    // absent or was not a string.
    void navigate(const QString& url, Done done) override
    {
        if (onDidNavigate) onDidNavigate();
        done(BrowserToolResult::makeText(QStringLiteral("navigate ") + url));
    }
    // Builds a 4×3 red PNG in memory, with QBuffer writing into png. sdkClient decodes the base64
    // image it gets back and checks that size.
    void screenshot(Done done) override
    {
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        done(BrowserToolResult::makeImage(png));
    }
    // An absent selector echoes "<body>", while an empty one leaves nothing after "read ". This
    // lets the dispatcher rows tell absent apart from empty.
    void read(const std::optional<QString>& selector, Done done) override
    {
        done(BrowserToolResult::makeText(QStringLiteral("read ") + selector.value_or(QStringLiteral("<body>"))));
    }
    void click(const QString& selector, Done done) override
    {
        done(BrowserToolResult::makeText(QStringLiteral("click ") + selector));
    }
    void type(const QString& selector, const QString& text, Done done) override
    {
        done(BrowserToolResult::makeText(QStringLiteral("type ") + selector + u' ' + text));
    }
    void scroll(const std::optional<QString>& to, const std::optional<QString>& selector, Done done) override
    {
        done(BrowserToolResult::makeText(QStringLiteral("scroll ") + to.value_or(QStringLiteral("<none>")) + u' '
                                         + selector.value_or(QStringLiteral("<none>"))));
    }
    // Echoes timeoutMs as a number, so the dispatcher rows can see the default (5000) and the
    // values passed through unchanged.
    void waitFor(const QString& selector, qint64 timeoutMs, Done done) override
    {
        done(BrowserToolResult::makeText(QStringLiteral("wait ") + selector + u' ' + QString::number(timeoutMs)));
    }
    void back(Done done) override { done(BrowserToolResult::makeText(QStringLiteral("back"))); }
    void forward(Done done) override { done(BrowserToolResult::makeText(QStringLiteral("forward"))); }
    // "sleep" is the only script that does not answer at once.
    void eval(const QString& js, Done done) override
    {
        if (js == QLatin1String("sleep")) {
            // The timer has this as its context, so it dies with the driver. Otherwise the answer
            // comes sleepMs later, well after the server has already answered the request with
            // 500.
            QTimer::singleShot(sleepMs, this, [done] { done(BrowserToolResult::makeText(QStringLiteral("late"))); });
            return;
        }
        done(BrowserToolResult::makeText(QStringLiteral("eval ") + js));
    }
};

// One HTTP response parsed from curl -i. status stays 0 and headers stay empty when no complete
// header block came back, for example when the connection failed.
struct Answer {
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Compares names without regard to case, as HTTP header names require.
    bool hasHeader(const QByteArray& name) const
    {
        for (const auto& h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
        return false;
    }
};

// Runs a program while the event loop (and so our server) keeps running.
int runAsync(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err = nullptr,
             int timeoutMs = 120000)
{
    // The child's exit is awaited through QSignalSpy::wait, which spins the event loop, rather
    // than through waitForFinished, which would block it. Blocking would stop the in-process
    // server from answering the child until the time-out.
    QProcess p;
    p.start(program, args);
    // -1 means the program never started.
    if (!p.waitForStarted(60000)) return -1;
    QSignalSpy finished(&p, &QProcess::finished);
    // -2 means the program outlived timeoutMs and was killed.
    if (!finished.wait(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -2;
    }
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    // A crash gives -3, and a normal exit gives its exit code.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
}

// -s hides progress and -i puts the status line and headers in stdout ahead of the body.
// --max-time bounds each request to 60 s. curl's exit code is ignored, so a failed request shows
// up only as status 0.
Answer curl(const QStringList& args)
{
    QByteArray out;
    runAsync(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                                                 QStringLiteral("60")} + args,
             &out);
    Answer a;
    // Interim answers (100 Continue) come first.
    for (;;) {
        // A blank line ends each header block. For "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200
        // OK\r\n…\r\n\r\n{…}", the first pass reads 100 and drops that block. The second pass
        // reads 200, and what remains is the body.
        const qsizetype end = out.indexOf("\r\n\r\n");
        if (end < 0) return a;
        // Splitting on '\n' and then trimming each line removes the trailing '\r'.
        const QList<QByteArray> lines = out.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        // "HTTP/1.1 401 Unauthorized" splits into three words, and the second one, 401, is the
        // status.
        a.status = first.value(1).toInt();
        // Headers of an interim answer are discarded, so only the final answer's headers are kept.
        a.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Lines without a colon, or starting with one, are not headers and are skipped. The
            // value is trimmed of the space after the colon.
            if (colon > 0) a.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        out = out.mid(end + 4);
        if (a.status != 100) break;
    }
    a.body = out;
    return a;
}

// Empty when node is not on PATH; sdkClient skips in that case.
QString nodeProgram() { return QStandardPaths::findExecutable(QStringLiteral("node")); }

// Reads the process's resident size from Linux's /proc. For "VmRSS:   51234 kB", mid(6) and
// trimmed give "51234 kB", and the first word gives 51234. If the file can't be read the result is
// 0, so oversizedBody then compares zeros.
qint64 residentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Listening sockets on the port, as "address:port" texts, from the kernel's tables.
QStringList listeners(quint16 port)
{
    // Both the IPv4 and IPv6 tables are read, so a listener on either family would show up.
    QStringList found;
    for (const QString& table : {QStringLiteral("/proc/net/tcp"), QStringLiteral("/proc/net/tcp6")}) {
        QFile f(table);
        // A table that can't be opened is skipped rather than failing the whole lookup.
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // simplified collapses the runs of spaces used for alignment, so the column indexes
            // are fixed. The header line and the trailing empty line fail the checks below.
            const QList<QByteArray> cols = line.simplified().split(' ');
            // Only rows whose fourth column is "0A" are kept.
            if (cols.size() < 4 || cols[3] != "0A") continue;
            const QList<QByteArray> local = cols[1].split(':');
            // The local column is "address:port" in hex, for example "…:1F90" for port 8080, so
            // the port is parsed with base 16.
            if (local.size() != 2 || local[1].toUInt(nullptr, 16) != port) continue;
            found << QString::fromLatin1(local[0]);
        }
    }
    return found;
}

} // namespace

// Each test function (each row, for data-driven ones) gets a fresh server and session from init,
// torn down in cleanup.
class TestMCPEndpoint : public QObject {
    Q_OBJECT

    std::unique_ptr<BrowserMCPServer> m_server;
    // A new id per test. Its token and URL come from the server in init.
    QUuid m_session;
    // The last path segment of the session's URL, which authorises requests for that session.
    QString m_token;
    QString m_base; // http://127.0.0.1:<port>
    // Session ids passed to onSessionDidNavigate, in call order.
    QList<QUuid> m_navigated;

    // The static_cast holds because init's factory only makes FakeDriver. The driver must already
    // exist for id, or this dereferences whatever driver() returns for a missing one.
    FakeDriver* fake(const QUuid& id) { return static_cast<FakeDriver*>(m_server->driver(id)); }

    // The body goes through a file and --data-binary @file, so curl sends its bytes as they are,
    // empty bodies included. The extra curl arguments are placed before the URL.
    Answer post(const QString& path, const QByteArray& body, const QStringList& extra = {})
    {
        const QString file = TestSupport::makeTempDir(QStringLiteral("body")) + QStringLiteral("/body");
        TestSupport::writeFile(file, body);
        return curl(QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                                u'@' + file, QStringLiteral("-H"), QStringLiteral("Content-Type: application/json")}
                    + extra + QStringList{m_base + path});
    }

private slots:
    void init()
    {
        // Every session's driver comes from this factory as a FakeDriver parented to the object
        // the server passes in.
        m_server = std::make_unique<BrowserMCPServer>([](QObject* p) { return new FakeDriver(p); });
        m_navigated.clear();
        m_server->onSessionDidNavigate = [this](const QUuid& id) { m_navigated << id; };
        // Port 0 lets the system choose a free port, which port() then reports.
        QVERIFY(m_server->start(0).has_value());
        QVERIFY(m_server->port() != 0);
        m_session = QUuid::createUuid();
        const QString url = m_server->url(m_session);
        // The URL has the form base + "/mcp/" + token, so its last '/' section is the token.
        m_token = url.section(u'/', -1);
        m_base = QStringLiteral("http://127.0.0.1:") + QString::number(m_server->port());
    }

    void cleanup()
    {
        // The server goes first, then the shared hooks are cleared. Hooks installed by a test then
        // don't outlive its server.
        m_server.reset();
        RuntimeHooks::shared().browserPort = nullptr;
        RuntimeHooks::shared().browserURLForSession = nullptr;
        RuntimeHooks::shared().browserRemoveSession = nullptr;
    }

    // The MCP SDK's streamable HTTP client, pointed at the URL of our config file.
    void sdkClient()
    {
        if (nodeProgram().isEmpty()) QSKIP("node is not installed");
        // The client reads the URL from this file, just as a terminal would be given it.
        const auto config = BrowserMCPRegistration::writeTerminalConfig(m_server->url(m_session), m_session);
        QVERIFY(config);
        // No browser exists before a request, so its creation below comes from the tool calls.
        QVERIFY(!m_server->hasDriver(m_session));
        QByteArray out, err;
        // The client script in "check" mode takes the config path and three tool calls. It prints
        // one JSON object with the server's version, the protocol version, tools, ping, calls,
        // errors and toolsAfter.
        const int code = runAsync(
            nodeProgram(),
            {TestSupport::peersDir() + QStringLiteral("/mcp-client.mjs"), QStringLiteral("check"), *config,
             QStringLiteral("{\"name\":\"browser_navigate\",\"arguments\":{\"url\":\"http://127.0.0.1:1/x\"}}"),
             QStringLiteral("{\"name\":\"browser_screenshot\"}"), QStringLiteral("{\"name\":\"browser_nope\"}")},
            &out, &err);
        // On failure the client's stderr becomes the message.
        QVERIFY2(code == 0, err.constData());
        const QJsonObject r = QJsonDocument::fromJson(out).object();
        QCOMPARE(r.value("serverVersion").toObject(),
                 (QJsonObject{{"name", "corvanta-browser"}, {"version", "1"}}));
        QCOMPARE(r.value("protocolVersion").toString(), QStringLiteral("2025-06-18"));
        QCOMPARE(r.value("tools").toArray(), BrowserMCP::tools());
        // ping is not implemented. -32601 is JSON-RPC's method-not-found code.
        QCOMPARE(r.value("ping").toObject().value("code").toInt(), -32601);
        QVERIFY(r.value("ping").toObject().value("message").toString().contains("method not found: ping"));

        const QJsonArray calls = r.value("calls").toArray();
        QCOMPARE(calls.size(), 3);
        QCOMPARE(calls[0].toObject(), (QJsonObject{{"content", QJsonArray{QJsonObject{
                                                                  {"type", "text"},
                                                                  {"text", "navigate http://127.0.0.1:1/x"}}}}}));
        // The screenshot result's first content item carries the image.
        const QJsonObject image = calls[1].toObject().value("content").toArray().at(0).toObject();
        QCOMPARE(image.value("type").toString(), QStringLiteral("image"));
        QCOMPARE(image.value("mimeType").toString(), QStringLiteral("image/png"));
        // The base64 data decodes back to the fake's 4×3 PNG.
        QVERIFY(QImage::fromData(QByteArray::fromBase64(image.value("data").toString().toLatin1()), "PNG").size()
                == QSize(4, 3));
        // A successful result leaves out isError rather than setting it to false.
        QVERIFY(!calls[1].toObject().contains("isError"));
        // An unknown tool is a normal result flagged isError, not a JSON-RPC error.
        QCOMPARE(calls[2].toObject().value("isError").toBool(), true);
        QCOMPARE(calls[2].toObject().value("content").toArray().at(0).toObject().value("text").toString(),
                 QStringLiteral("unknown tool: browser_nope"));

        // The optional event stream is refused with 404: reported, survived.
        const QJsonArray errors = r.value("errors").toArray();
        // The refused optional event stream must be reported in the client's first error; the
        // error list goes in the failure message.
        QVERIFY2(errors.size() >= 1 && errors[0].toString().contains("Failed to open SSE stream: Not Found"), QJsonDocument(errors).toJson().constData());
        // After that refusal the client still lists all ten tools, so the session keeps working.
        QCOMPARE(r.value("toolsAfter").toInt(), 10);

        // The session's browser was made for the first request, and the load opened its panel.
        QVERIFY(m_server->hasDriver(m_session));
        // Only the navigate call triggered the navigation hook, and it did so once.
        QCOMPARE(m_navigated, QList<QUuid>{m_session});
        // By now all calls have been answered, so the driver is idle.
        QVERIFY(!fake(m_session)->isDriving());
    }

    // Raw requests: the statuses and bodies of the protocol's edges.
    void rawRequests_data()
    {
        // Each row is one curl request: path, HTTP method, body, optional Origin header, expected
        // status and expected exact body.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        // "@TOKEN@" is replaced in rawRequests. The data function runs before init, and each row
        // gets a new session and token.
        const QString t = QStringLiteral("/mcp/@TOKEN@");
        // Same length as a real token, but never issued.
        const QString bad = QStringLiteral("/mcp/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        const QByteArray init = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}";
        // An unknown token yields 401 whatever the body is, even an empty one.
        QTest::newRow("unknown token, not JSON") << bad << "POST" << QByteArray("nope") << "" << 401 << QByteArray();
        QTest::newRow("unknown token, empty") << bad << "POST" << QByteArray() << "" << 401 << QByteArray();
        // "/mcp/" with nothing after it is an empty token, so 401. Bare "/mcp" below is a
        // different path and gets 404.
        QTest::newRow("no token") << "/mcp/" << "POST" << init << "" << 401 << QByteArray();
        // With a valid token, any body that is not a JSON object gets 400.
        QTest::newRow("array body") << t << "POST" << QByteArray("[]") << "" << 400 << QByteArray();
        QTest::newRow("not JSON") << t << "POST" << QByteArray("{") << "" << 400 << QByteArray();
        QTest::newRow("empty body") << t << "POST" << QByteArray() << "" << 400 << QByteArray();
        // Only POST is served. GET and DELETE get 404, and rawRequests also checks that no Allow
        // header is sent.
        QTest::newRow("GET") << t << "GET" << QByteArray() << "" << 404 << QByteArray();
        QTest::newRow("DELETE") << t << "DELETE" << QByteArray() << "" << 404 << QByteArray();
        QTest::newRow("other path") << "/other/@TOKEN@" << "POST" << init << "" << 404 << QByteArray();
        QTest::newRow("bare /mcp") << "/mcp" << "POST" << init << "" << 404 << QByteArray();
        QTest::newRow("foreign origin") << t << "POST" << init << "http://evil.example" << 403 << QByteArray();
        QTest::newRow("null origin") << t << "POST" << init << "null" << 403 << QByteArray();
        QTest::newRow("lookalike origin") << t << "POST" << init << "http://127.0.0.1.evil.example" << 403
                                          << QByteArray();
        QTest::newRow("foreign origin, unknown token") << bad << "POST" << init << "http://evil.example" << 403
                                                       << QByteArray();
        // Expected replies are compact, with keys in alphabetical order, so they can be compared
        // byte for byte.
        const QByteArray initReply = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},"
                                     "\"protocolVersion\":\"2025-06-18\",\"serverInfo\":{\"name\":\"corvanta-browser\",\"version\":\"1\"}}}";
        // Loopback origins, by name or as IPv6 [::1] with any port, are accepted like a request
        // with no Origin.
        QTest::newRow("loopback origin") << t << "POST" << init << "http://localhost:3000" << 200 << initReply;
        QTest::newRow("IPv6 loopback origin") << t << "POST" << init << "http://[::1]:8080" << 200 << initReply;
        QTest::newRow("initialize") << t << "POST" << init << "" << 200 << initReply;
        // Notifications (no id), known or not, get 202 with an empty body.
        QTest::newRow("initialized notification")
            << t << "POST" << QByteArray("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}") << "" << 202
            << QByteArray();
        QTest::newRow("unknown notification")
            << t << "POST" << QByteArray("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\"}") << "" << 202
            << QByteArray();
        QTest::newRow("ping") << t << "POST" << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}") << "" << 200
                              << QByteArray("{\"error\":{\"code\":-32601,\"message\":\"method not found: ping\"},\"id\":7,\"jsonrpc\":\"2.0\"}");
        // A method that is not a string counts as the empty name. The string id "a" is echoed back
        // as it is.
        QTest::newRow("method not a string") << t << "POST" << QByteArray("{\"id\":\"a\",\"method\":3}") << "" << 200
                                             << QByteArray("{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}");
        // A null id is echoed as null. The call still runs and returns the driver's "back".
        QTest::newRow("null id") << t << "POST" << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"tools/call\",\"params\":{\"name\":\"browser_back\"}}")
                                 << "" << 200
                                 << QByteArray("{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"back\",\"type\":\"text\"}]}}");
        // Without an id the reply carries no id. "@TOOLS@" makes rawRequests compare the tool list
        // structurally.
        QTest::newRow("tools/list without id") << t << "POST" << QByteArray("{\"method\":\"tools/list\"}") << "" << 200
                                               << QByteArray("@TOOLS@");
        QTest::newRow("unknown tool")
            << t << "POST" << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"browser_nope\"}}")
            << "" << 200
            << QByteArray("{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"unknown tool: browser_nope\",\"type\":\"text\"}],\"isError\":true}}");
        // Missing params, or params that are not an object, give the empty tool name and so
        // "unknown tool: ".
        QTest::newRow("tools/call without params")
            << t << "POST" << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\"}") << "" << 200
            << QByteArray("{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"unknown tool: \",\"type\":\"text\"}],\"isError\":true}}");
        QTest::newRow("params not an object")
            << t << "POST" << QByteArray("{\"id\":3,\"method\":\"tools/call\",\"params\":[1]}") << "" << 200
            << QByteArray("{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"unknown tool: \",\"type\":\"text\"}],\"isError\":true}}");
        // Arguments that are not an object count as none, so click runs with an empty selector.
        QTest::newRow("arguments not an object")
            << t << "POST" << QByteArray("{\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"browser_click\",\"arguments\":\"x\"}}")
            << "" << 200 << QByteArray("{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"click \",\"type\":\"text\"}]}}");
    }
    void rawRequests()
    {
        QFETCH(QString, path);
        QFETCH(QString, method);
        QFETCH(QByteArray, body);
        QFETCH(QString, origin);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        // The row's path holds the placeholder, and init has already made this row's token.
        path.replace(QStringLiteral("@TOKEN@"), m_token);
        QStringList args{QStringLiteral("-X"), method};
        // GET sends no body. DELETE and POST send the row's body through a file.
        if (method != QLatin1String("GET")) {
            const QString file = TestSupport::makeTempDir(QStringLiteral("body")) + QStringLiteral("/body");
            TestSupport::writeFile(file, body);
            args << QStringLiteral("--data-binary") << u'@' + file;
        }
        // An empty origin column means no Origin header at all.
        if (!origin.isEmpty()) args << QStringLiteral("-H") << QStringLiteral("Origin: ") + origin;
        const Answer a = curl(args + QStringList{m_base + path});
        QCOMPARE(a.status, status);
        QVERIFY(!a.hasHeader("Allow"));
        if (reply == "@TOOLS@") {
            const QJsonObject o = QJsonDocument::fromJson(a.body).object();
            QVERIFY(!o.contains("id"));
            QCOMPARE(o.value("result").toObject().value("tools").toArray(), BrowserMCP::tools());
        } else {
            QCOMPARE(a.body, reply);
        }
        if (status == 200) {
            // A 200 carries exactly two headers, Content-Type and Content-Length.
            QCOMPARE(a.headers.size(), 2); // Content-Type and Content-Length
            QVERIFY(a.hasHeader("Content-Type"));
        }
        // Only an accepted call of one of the ten tools makes the session's browser.
        const QString tool = QJsonDocument::fromJson(body).object().value("params").toObject().value("name").toString();
        // The session's browser exists only after a 200 for a call naming a real tool. "unknown
        // tool" rows answer 200 but create none.
        QCOMPARE(m_server->hasDriver(m_session), status == 200 && BrowserMCP::isTool(tool));
    }

    // The ten tools as the table gives them.
    void toolTable()
    {
        // The order of the list is checked, so the indexes used below address fixed tools.
        const QJsonArray tools = BrowserMCP::tools();
        QStringList names;
        for (const QJsonValue& v : tools) names << v.toObject().value("name").toString();
        QCOMPARE(names, (QStringList{"browser_navigate", "browser_screenshot", "browser_read", "browser_click",
                                     "browser_type", "browser_scroll", "browser_wait", "browser_back",
                                     "browser_forward", "browser_eval"}));
        // browser_wait's full entry: timeoutMs is optional and only selector is required.
        QCOMPARE(tools[6].toObject(),
                 QJsonDocument::fromJson("{\"name\":\"browser_wait\",\"description\":\"Wait for a selector to appear (ms timeout).\","
                                         "\"inputSchema\":{\"type\":\"object\",\"properties\":{\"selector\":{\"type\":\"string\"},"
                                         "\"timeoutMs\":{\"type\":\"integer\"}},\"required\":[\"selector\"]}}").object());
        // A tool with no arguments still has an empty properties object and an empty required
        // array.
        QCOMPARE(tools[1].toObject().value("inputSchema").toObject(),
                 QJsonDocument::fromJson("{\"type\":\"object\",\"properties\":{},\"required\":[]}").object());
        // browser_type requires both of its arguments, in this order.
        QCOMPARE(tools[4].toObject().value("inputSchema").toObject().value("required").toArray(),
                 (QJsonArray{"selector", "text"}));
    }

    // Arguments of the wrong type count as absent and take the defaults.
    void dispatcher_data()
    {
        // failure is expected true only when the result kind is failure, which here is only for
        // unknown names.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("args");
        QTest::addColumn<bool>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("navigate without url") << "browser_navigate" << QByteArray("{}") << false << "navigate ";
        QTest::newRow("navigate, url a number") << "browser_navigate" << QByteArray("{\"url\":5}") << false << "navigate ";
        QTest::newRow("read, no selector") << "browser_read" << QByteArray("{}") << false << "read <body>";
        QTest::newRow("read, empty selector") << "browser_read" << QByteArray("{\"selector\":\"\"}") << false << "read ";
        QTest::newRow("click, no selector") << "browser_click" << QByteArray("{}") << false << "click ";
        QTest::newRow("type") << "browser_type" << QByteArray("{\"selector\":\"#a\",\"text\":\"hi\"}") << false << "type #a hi";
        QTest::newRow("type, no text") << "browser_type" << QByteArray("{\"selector\":\"#a\"}") << false << "type #a ";
        QTest::newRow("scroll, both") << "browser_scroll" << QByteArray("{\"to\":\"top\",\"selector\":\"#x\"}") << false
                                      << "scroll top #x";
        QTest::newRow("scroll, none") << "browser_scroll" << QByteArray("{}") << false << "scroll <none> <none>";
        // A numeric string is the wrong type, so the default of 5000 applies.
        QTest::newRow("wait, timeout as text") << "browser_wait" << QByteArray("{\"selector\":\"s\",\"timeoutMs\":\"100\"}")
                                               << false << "wait s 5000";
        // 0 is kept as given rather than replaced by the default.
        QTest::newRow("wait, 0") << "browser_wait" << QByteArray("{\"selector\":\"s\",\"timeoutMs\":0}") << false << "wait s 0";
        // A fraction is not an integer and falls back to 5000.
        QTest::newRow("wait, fraction") << "browser_wait" << QByteArray("{\"selector\":\"s\",\"timeoutMs\":2.5}") << false
                                        << "wait s 5000";
        // 2^53 + 1 comes through exactly, so the integer is not rounded through a double on its
        // way to the driver.
        QTest::newRow("wait, whole number beyond 2^53")
            << "browser_wait" << QByteArray("{\"selector\":\"s\",\"timeoutMs\":9007199254740993}") << false
            << "wait s 9007199254740993";
        // 1e19 exceeds the largest 64-bit signed value (about 9.22e18), so the default applies.
        QTest::newRow("wait, beyond 64 bits") << "browser_wait" << QByteArray("{\"selector\":\"s\",\"timeoutMs\":1e19}")
                                              << false << "wait s 5000";
        // A negative whole number passes through unchanged.
        QTest::newRow("wait, negative") << "browser_wait" << QByteArray("{\"selector\":\"s\",\"timeoutMs\":-1}") << false
                                        << "wait s -1";
        QTest::newRow("eval") << "browser_eval" << QByteArray("{\"js\":\"1+1\"}") << false << "eval 1+1";
        QTest::newRow("forward") << "browser_forward" << QByteArray("{}") << false << "forward";
        QTest::newRow("unknown") << "browser_nope" << QByteArray("{}") << true << "unknown tool: browser_nope";
        QTest::newRow("empty name") << "" << QByteArray("{}") << true << "unknown tool: ";
    }
    // Calls the dispatcher directly with a parentless FakeDriver on the stack, with no server or
    // HTTP involved.
    void dispatcher()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, args);
        QFETCH(bool, failure);
        QFETCH(QString, text);
        FakeDriver driver;
        std::optional<BrowserToolResult> result;
        BrowserMCP::call(name, QJsonDocument::fromJson(args).object(), &driver, [&](BrowserToolResult r) { result = r; });
        // The fake answers synchronously, so the callback has already filled result before call
        // returns.
        QVERIFY(result);
        QCOMPARE(result->kind == BrowserToolResult::Kind::failure, failure);
        QCOMPARE(result->text, text);
    }

    // lit must turn text into a double-quoted JavaScript string literal.
    void scriptLiterals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("literal");
        QTest::newRow("plain") << "#a" << "\"#a\"";
        // Double quotes are escaped; single quotes are left as they are.
        QTest::newRow("quotes") << "a[title=\"x\"] 'y'" << "\"a[title=\\\"x\\\"] 'y'\"";
        // A backslash doubles, and newline and carriage return become \n and \r.
        QTest::newRow("backslash and breaks") << "a\\b\nc\r" << "\"a\\\\b\\nc\\r\"";
        QTest::newRow("line separator") << QString(QChar(0x2028)) << "\"\\u2028\"";
        QTest::newRow("empty") << "" << "\"\"";
    }
    void scriptLiterals()
    {
        QFETCH(QString, text);
        QFETCH(QString, literal);
        QCOMPARE(BrowserToolJS::lit(text), literal);
    }

    // Tokens, the config file and the removal of a session.
    void tokensAndConfigFile()
    {
        const QString url = m_server->url(m_session);
        // Asking again for the same session returns the same URL, so the token is not reissued.
        QCOMPARE(m_server->url(m_session), url);
        // The token is 32 characters drawn from letters, digits, '_' and '-'.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{32}$")).match(m_token).hasMatch());
        QCOMPARE(url, m_base + QStringLiteral("/mcp/") + m_token);

        // After installation, the shared hooks answer from this server: its port and each
        // session's URL.
        m_server->installRuntimeHooks();
        QCOMPARE(RuntimeHooks::shared().currentBrowserPort(), m_server->port());
        QCOMPARE(RuntimeHooks::shared().browserURL(m_session), url);

        const auto path = BrowserMCPRegistration::writeTerminalConfig(url, m_session);
        QVERIFY(path);
        // The config lives in a corvanta-mcp directory under XDG_RUNTIME_DIR.
        const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/corvanta-mcp");
        QCOMPARE(QFileInfo(*path).absolutePath(), QFileInfo(dir).absoluteFilePath());
        // The file is named "browser-" + the upper-case uuid without braces + ".json".
        QCOMPARE(QFileInfo(*path).fileName(),
                 QStringLiteral("browser-") + m_session.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json"));
        QCOMPARE(QJsonDocument::fromJson(TestSupport::readFile(*path)).object(),
                 (QJsonObject{{"mcpServers", QJsonObject{{"corvanta-browser",
                                                          QJsonObject{{"type", "http"}, {"url", url}}}}}}));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(*path).constData(), &st), 0);
        // The file is 0600 and its directory 0700, so only the owner can read the token.
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);

        const QByteArray list = "{\"id\":1,\"method\":\"tools/list\"}";
        // The token works before removal.
        QCOMPARE(post(QStringLiteral("/mcp/") + m_token, list).status, 200);
        // Removing the session through the hook deletes the config file, drops the driver and
        // revokes the token.
        RuntimeHooks::shared().removeBrowserSession(m_session);
        QVERIFY(!QFile::exists(*path));
        QVERIFY(!m_server->hasDriver(m_session));
        // The old token now gets 401.
        QCOMPARE(post(QStringLiteral("/mcp/") + m_token, list).status, 401);
        // A later URL for the same session carries a new token, which works.
        const QString next = m_server->url(m_session);
        QVERIFY(next != url);
        QCOMPARE(post(QStringLiteral("/mcp/") + next.section(u'/', -1), list).status, 200);
        // Removing again, or a session that never had anything, is harmless.
        m_server->removeSession(m_session);
        m_server->removeSession(QUuid::createUuid());
    }

    // A body over the cap is never read: 401 or 400, and no memory for it.
    void oversizedBody()
    {
        // 10 MiB, well over the cap.
        const QString file = TestSupport::makeTempDir(QStringLiteral("big")) + QStringLiteral("/big");
        QByteArray big(10 * 1024 * 1024, 'x');
        QVERIFY(TestSupport::writeFile(file, big));
        // Freeing the test's own copy keeps it out of the memory measurement.
        big.clear();
        big.squeeze();
        const qint64 before = residentKiB();
        const QStringList args{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"), u'@' + file};
        // An unknown token gets 401, and a valid token gets 400.
        QCOMPARE(curl(args + QStringList{m_base + QStringLiteral("/mcp/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}).status, 401);
        QCOMPARE(curl(args + QStringList{m_base + QStringLiteral("/mcp/") + m_token}).status, 400);
        // Resident size growing by less than 4 MiB across both 10 MiB requests shows the bodies
        // were not buffered in memory.
        QVERIFY2(residentKiB() - before < 4 * 1024, qPrintable(QString::number(residentKiB() - before)));
        // Sent in chunks, with no length announced, it is read up to the cap only.
        QCOMPARE(curl(args + QStringList{QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"),
                                         m_base + QStringLiteral("/mcp/") + m_token})
                     .status,
                 400);
        // Just under the cap is read and answered.
        const QByteArray padded = "{\"id\":1,\"method\":\"tools/list\",\"pad\":\"" + QByteArray(4 * 1024 * 1024 - 100, 'p') + "\"}";
        QCOMPARE(post(QStringLiteral("/mcp/") + m_token, padded).status, 200);
    }

    // A tool that outlasts the request time-out: 500 at 15 s, its late answer dropped.
    void slowToolTimesOut()
    {
        // The request is timed from before curl starts until its answer comes back.
        QElapsedTimer clock;
        clock.start();
        const Answer a = post(QStringLiteral("/mcp/") + m_token,
                              "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"browser_eval\",\"arguments\":{\"js\":\"sleep\"}}}");
        const qint64 ms = clock.elapsed();
        // The server gives up on the tool and answers 500.
        QCOMPARE(a.status, 500);
        // 14.5 s rather than 15 s allows for timer slack.
        QVERIFY2(ms >= 14500, qPrintable(QString::number(ms)));
        // The fake is still running its 25 s sleep when the 500 arrives.
        QVERIFY(fake(m_session)->isDriving());
        // Waits for the late answer; when it arrives it must not disturb the server.
        QTRY_VERIFY_WITH_TIMEOUT(!fake(m_session)->isDriving(), 30000);
        // The connection's next request is answered as usual.
        QCOMPARE(post(QStringLiteral("/mcp/") + m_token, "{\"id\":1,\"method\":\"tools/list\"}").status, 200);
    }

    // One listener, on 127.0.0.1 only; a second start makes no second server.
    void startOnce()
    {
        const quint16 port = m_server->port();
        // Starting again on the same port or on 0 succeeds without moving the port.
        QVERIFY(m_server->start(port).has_value());
        QVERIFY(m_server->start(0).has_value());
        QCOMPARE(m_server->port(), port);
        const QStringList found = listeners(port);
        // One listening entry, in the IPv4 table, and none on any other address.
        QCOMPARE(found, QStringList{QStringLiteral("0100007F")});
    }

    // A port someone else holds: startTimeout, port 0, no config for terminals.
    void portTaken()
    {
        // python3 binds a free loopback port, prints it, and then holds it for 120 s.
        QProcess squatter;
        squatter.start(QStringLiteral("python3"),
                       {QStringLiteral("-c"),
                        QStringLiteral("import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
                                       "print(s.getsockname()[1],flush=True)\ntime.sleep(120)\n")});
        // The port is known only once the line has been printed.
        QVERIFY(squatter.waitForReadyRead(60000));
        const quint16 port = quint16(squatter.readLine().trimmed().toUInt());
        QVERIFY(port != 0);
        // A second server, separate from the fixture's, so the fixture's listener is not involved.
        BrowserMCPServer other([](QObject* p) { return new FakeDriver(p); });
        // Refused by the listen itself: the start has no wait of its own.
        const auto started = other.start(port);
        QVERIFY(!started);
        // A refused bind is reported as startTimeout.
        QCOMPARE(started.error(), BrowserMCPServerError::startTimeout);
        // A failed start leaves the port at 0.
        QCOMPARE(other.port(), quint16(0));
        other.installRuntimeHooks();
        // Terminals add the config only with a non-zero port.
        QCOMPARE(RuntimeHooks::shared().currentBrowserPort(), quint16(0));
        // Killing the holder frees the port.
        squatter.kill();
        squatter.waitForFinished();
        // Once the port is free, a new start listens.
        QVERIFY(other.start(port).has_value());
        // The hooks installed earlier report the new port without being installed again.
        QCOMPARE(RuntimeHooks::shared().currentBrowserPort(), port);
    }
};

// Runs the tests with a QCoreApplication and no GUI application.
QTEST_GUILESS_MAIN(TestMCPEndpoint)
#include "tst_mcpendpoint.moc"
