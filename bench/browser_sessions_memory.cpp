// Resident memory of ten sessions whose agents have only started: each
// agent's start-up exchange with the browser endpoint (initialize,
// notifications/initialized, tools/list) with browser control on, against
// the same ten sessions with browser control off (no endpoint, no requests).
// Each side runs in a fresh process of its own; the figure is the resident
// set summed over that process and every process under it (web engine
// renderers included). The agents' own processes are the same on both sides
// and left out.
//
// Needs a display, as the application does (xvfb-run -a on a headless machine).
// Usage: bench_browser_sessions_memory [sessions]   (default 10)

#include "browser/BrowserMCPServer.h"
#include "browser/WebEngineSetup.h"
#include "platform/RuntimeModule.h"
#include "model/AgentSession.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include "terminal_workloads.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <malloc.h>

namespace {

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    malloc_trim(0);
}

// One JSON-RPC request over a plain loopback connection, as an agent's
// HTTP client sends it; the answer's status line.
QByteArray post(const QString& url, const QJsonObject& body)
{
    const QUrl u(url);
    QTcpSocket s;
    s.connectToHost(u.host(), quint16(u.port()));
    if (!s.waitForConnected(5000)) return {};
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    s.write("POST " + u.path().toUtf8() + " HTTP/1.1\r\nHost: " + u.authority().toUtf8()
            + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: "
            + QByteArray::number(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
    QByteArray answer;
    QEventLoop loop;
    QObject::connect(&s, &QTcpSocket::readyRead, &loop, [&] { answer += s.readAll(); });
    QObject::connect(&s, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    answer += s.readAll();
    return answer.left(answer.indexOf("\r\n"));
}

// This process and all under it: pid -> parent from /proc.
qint64 treeResidentKb(int* processes)
{
    QHash<qint64, qint64> parent;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok) continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        parent.insert(pid, fields.value(1).toLongLong());
    }
    const qint64 self = QCoreApplication::applicationPid();
    qint64 total = 0;
    *processes = 0;
    for (auto it = parent.cbegin(); it != parent.cend(); ++it) {
        qint64 p = it.key();
        while (p > 1 && p != self) p = parent.value(p, 0);
        if (p != self) continue;
        const qint64 kb = bench::residentKb(it.key());
        if (kb > 0) {
            total += kb;
            ++*processes;
        }
    }
    return total;
}

int runSide(bool browserControl, int sessions)
{
    std::vector<std::unique_ptr<AgentSession>> open;
    std::unique_ptr<BrowserMCPServer> server;
    if (browserControl) {
        server = std::make_unique<BrowserMCPServer>();
        if (!server->start(0)) {
            std::fprintf(stderr, "could not listen\n");
            return 1;
        }
        server->installRuntimeHooks();
    }
    for (int i = 0; i < sessions; ++i) {
        AgentSession::Init init;
        init.name = QStringLiteral("s%1").arg(i);
        init.workingDirectory = QDir::tempPath();
        open.push_back(std::make_unique<AgentSession>(init));
        if (!server) continue;
        const QString url = server->url(open.back()->id());
        const QByteArray a = post(url, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                        {"params", QJsonObject{{"protocolVersion", "2025-03-26"}}}});
        post(url, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        const QByteArray b = post(url, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
        if (!a.contains(" 200") || !b.contains(" 200")) {
            std::fprintf(stderr, "start-up exchange failed: %s / %s\n", a.constData(), b.constData());
            return 1;
        }
    }
    // Renderers start shortly after their page; give them time to appear.
    settle(3000);
    int processes = 0;
    const qint64 kb = treeResidentKb(&processes);
    std::printf("%lld %d\n", static_cast<long long>(kb), processes);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && qstrcmp(argv[1], "--side") == 0) {
        const bool on = qstrcmp(argv[2], "on") == 0;
        const int sessions = argc > 3 ? std::max(1, atoi(argv[3])) : 10;
        WebEngineSetup::prepareProcess();
        QApplication app(argc, argv);
        // A bench has no web engine beside it: the one beside the application.
        RuntimeModule::setTestFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/../src"));
        return runSide(on, sessions);
    }
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const auto side = [&](const char* which) -> std::optional<std::pair<qint64, int>> {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--side"), QString::fromLatin1(which), QString::number(sessions)});
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return std::nullopt;
        const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split('\n').last().split(' ');
        return std::pair{f.value(0).toLongLong(), f.value(1).toInt()};
    };
    const auto on = side("on");
    const auto off = side("off");
    if (!on || !off || off->first <= 0) {
        std::fprintf(stderr, "a side failed (on %s, off %s)\n", on ? "ok" : "failed", off ? "ok" : "failed");
        return 1;
    }
    std::printf("%d sessions, agents started, browser control on:  %.1f MiB in %d processes\n", sessions,
                on->first / 1024.0, on->second);
    std::printf("%d sessions, agents started, browser control off: %.1f MiB in %d processes\n", sessions,
                off->first / 1024.0, off->second);
    std::printf("ratio: %.2f (browser control on / off)\n", double(on->first) / double(off->first));
    return 0;
}
