// 1,000 sequential "tools/list" calls from the MCP SDK's streamable HTTP
// client against the browser endpoint and against the SDK's reference
// server (@modelcontextprotocol/server-everything), in one run.
// Needs `make npm-deps` (tests/peers). Prints p50/p99 of both and the ratio.
#include "browser/BrowserMCPServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

// Tools are never called here; the endpoint only needs a driver to hold.
class IdleDriver : public BrowserDriving {
public:
    using BrowserDriving::BrowserDriving;
    // Each override calls its Done callback at once with an empty text result. A call that did
    // arrive would finish without a page or a browser.
    void navigate(const QString&, Done d) override { d(BrowserToolResult::makeText({})); }
    void screenshot(Done d) override { d(BrowserToolResult::makeText({})); }
    void read(const std::optional<QString>&, Done d) override { d(BrowserToolResult::makeText({})); }
    void click(const QString&, Done d) override { d(BrowserToolResult::makeText({})); }
    void type(const QString&, const QString&, Done d) override { d(BrowserToolResult::makeText({})); }
    void scroll(const std::optional<QString>&, const std::optional<QString>&, Done d) override
    {
        d(BrowserToolResult::makeText({}));
    }
    void waitFor(const QString&, qint64, Done d) override { d(BrowserToolResult::makeText({})); }
    void back(Done d) override { d(BrowserToolResult::makeText({})); }
    void forward(Done d) override { d(BrowserToolResult::makeText({})); }
    void eval(const QString&, Done d) override { d(BrowserToolResult::makeText({})); }
};

// CORVANTA_SOURCE_DIR is pasted in at compile time. The folder holds the client script and the
// reference server's node_modules.
const QString peers = QStringLiteral(CORVANTA_SOURCE_DIR "/tests/peers");

// Runs the client while this event loop keeps serving.
std::optional<QJsonObject> runClient(const QString& url, int count)
{
    // Waits in a local event loop, not waitForFinished. The server lives in this same thread and
    // must keep answering while node runs.
    QProcess p;
    // Node's stderr goes straight to ours. Stdout is kept for the JSON result.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("node"), {peers + QStringLiteral("/mcp-client.mjs"), QStringLiteral("bench"), url,
                                     QString::number(count)});
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    // A failed start also ends the wait, so a missing script does not hang the bench.
    QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    loop.exec();
    // A crash or a nonzero exit gives nullopt. Output that is not a JSON object gives an empty
    // object, whose p50 then reads as 0.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// Listens on port 0 so the system picks a free port, and reads its number. The port is released
// when s goes out of scope, leaving it free for the reference server.
quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Each try waits up to 200 ms to connect, then 50 ms more. With 20000 ms and refusals that come at
// once, that is about 400 tries.
bool waitForListener(quint16 port, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200)) return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = 1000;
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) {
        std::fprintf(stderr, "node is not installed\n");
        return 1;
    }

    BrowserMCPServer server([](QObject* parent) { return new IdleDriver(parent); });
    if (!server.start(0)) {
        std::fprintf(stderr, "could not listen\n");
        return 1;
    }
    // Our endpoint is measured before the reference process starts, so the two runs never share
    // the machine.
    const auto ours = runClient(server.url(QUuid::createUuid()), count);

    const quint16 port = freePort();
    QProcess reference;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The reference server's port is passed through PORT, copied over the inherited environment.
    env.insert(QStringLiteral("PORT"), QString::number(port));
    reference.setProcessEnvironment(env);
    reference.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reference.start(QStringLiteral("node"),
                    {peers + QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/dist/index.js"),
                     QStringLiteral("streamableHttp")});
    std::optional<QJsonObject> theirs;
    // The reference is queried only if it accepts within 20 s. Otherwise theirs stays empty and
    // the bench fails below.
    if (waitForListener(port, 20000)) theirs = runClient(QStringLiteral("http://127.0.0.1:%1/mcp").arg(port), count);
    // The reference is killed and reaped here, so it never outlives the bench, even after a failed
    // run.
    reference.kill();
    reference.waitForFinished();

    if (!ours || !theirs) {
        std::fprintf(stderr, "a client run failed (ours %s, reference %s)\n", ours ? "ok" : "failed",
                     theirs ? "ok" : "failed");
        return 1;
    }
    const double p50 = ours->value("p50").toDouble(), p99 = ours->value("p99").toDouble();
    const double r50 = theirs->value("p50").toDouble(), r99 = theirs->value("p99").toDouble();
    std::printf("tools/list x%d, ours: p50 %.3f ms, p99 %.3f ms\n", count, p50, p99);
    std::printf("tools/list x%d, reference (server-everything): p50 %.3f ms, p99 %.3f ms\n", count, r50, r99);
    // Only the medians are compared. A reference p50 of 0 prints 0 in place of a division.
    std::printf("ratio: %.2f (ours / reference)\n", r50 > 0 ? p50 / r50 : 0.0);
    return 0;
}
