// A typed line's round trip from a phone: a `ws` phone drives a terminal
// session whose program answers each line with "you said: LINE" (the fake
// `claude`, then a shell loop of builtins) and times each input frame until
// the answer has come back in output frames, one line every 4 ms after the
// last answer. Baseline, in the
// same run: the same program on a bare pseudo-terminal, written to and read
// from directly, with the same lines at the same pace.
// Prints p50 and p99 of both and their ratios. Then the floor of any phone
// round trip: a plain Node `ws` server answering each input frame at once
// (tests/peers/echo-floor.mjs), timed by the same phone; the shell loop's
// baseline is below it.
// Usage: bench_phone_roundtrip [lines]   (needs node and `make npm-deps`)

#include "BenchPhone.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "model/AppState.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"
#include "BenchTerminalPhoneServer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kGapMs = 4;

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(double(v.size() - 1) * p)];
}

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// The program on a pseudo-terminal of its own, no application in between.
std::vector<double> bareRoundTrips(const QString& program, const QProcessEnvironment& env, const QString& cwd, int n)
{
    std::vector<double> values;
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    int master = -1;
    const QByteArray prog = program.toLocal8Bit();
    QList<QByteArray> envBytes;
    for (const QString& kv : env.toStringList()) envBytes.append(kv.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& kv : envBytes) envp.push_back(kv.data());
    envp.push_back(nullptr);
    const QByteArray dir = cwd.toLocal8Bit();
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return values;
    if (pid == 0) {
        if (chdir(dir.constData()) != 0) _exit(126);
        char* argv[] = {const_cast<char*>(prog.constData()), nullptr};
        execve(prog.constData(), argv, envp.data());
        _exit(127);
    }
    QByteArray text;
    auto readUntil = [&](const QByteArray& marker, int ms) {
        QDeadlineTimer deadline(ms);
        while (!text.contains(marker)) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0) return false;
            char buf[65536];
            const ssize_t got = read(master, buf, sizeof buf);
            if (got <= 0) return false;
            text.append(buf, got);
        }
        return true;
    };
    auto type = [&](const QByteArray& line) {
        text.clear();
        const QByteArray bytes = line + '\r';
        return write(master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    };
    // Warm up: the program has started once it answers.
    if (type("warm") && readUntil("you said: warm\r", 10000)) {
        for (int i = 0; i < n; ++i) {
            const QByteArray line = "b" + QByteArray::number(i);
            QElapsedTimer t;
            t.start();
            if (!type(line) || !readUntil("you said: " + line + '\r', 10000)) break;
            values.push_back(double(t.nsecsElapsed()) / 1e6);
            QThread::msleep(kGapMs);
        }
    }
    kill(pid, SIGKILL);
    close(master);
    waitpid(pid, nullptr, 0);
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int n = argc > 1 ? std::max(10, atoi(argv[1])) : 500;
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()
        || !QFile::exists(BenchPhone::peersDir() + QStringLiteral("/node_modules/ws/package.json"))) {
        std::fprintf(stderr, "needs node and the ws peer (make npm-deps)\n");
        return 1;
    }

    QTemporaryDir root;
    const QString home = root.path() + QStringLiteral("/home");
    QDir().mkpath(home + QStringLiteral("/.local/bin"));
    const QString claude = home + QStringLiteral("/.local/bin/claude");
    QFile::copy(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/fakes/claude"), claude);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    env.insert(QStringLiteral("CLAUDE_CODE_ENTRYPOINT"), QStringLiteral("cli"));
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    TerminalBridge::defaultOptions().baseEnvironment = env;
    TerminalSessionView::installHooks();

    BenchTerminalPhoneServer phoneServer(root.path(), home);
    if (!phoneServer.started) return 1;
    AppState& state = phoneServer.state;
    RemoteServer& server = phoneServer.server;
    const QString& token = phoneServer.token;

    BenchPhone phone;
    const QString c = QStringLiteral("P");
    phone.command({{"op", "open"}, {"c", c}, {"url", QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort())}});
    if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "open"; })) return 2;
    phone.command({{"op", "send"}, {"c", c}, {"text", QStringLiteral("{\"t\":\"pair\",\"token\":\"%1\"}").arg(token)}});
    if (!phone.wait([&](const QJsonObject& o) { return o["text"].toString().startsWith("{\"t\":\"sessions\""); })) return 2;
    // Each program in turn is the session's `claude`: the fake agent (a
    // shell script that starts a process or two per line, as the test
    // suites run it) and a shell loop that answers from builtins only, where
    // the way there and back is most of the time.
    const QByteArray fake = [] {
        QFile f(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/fakes/claude"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QList<std::pair<const char*, QByteArray>> programs = {
        {"fake agent", fake},
        {"shell loop", "#!/bin/sh\nwhile IFS= read -r l; do printf 'you said: %s\\r\\n' \"$l\"; done\n"},
    };
    // The phone's own timing of `lines` typed lines on connection `conn`.
    const auto typedLines = [&](const QString& conn, const QString& id, int lines,
                                const QString& prefix) -> std::optional<std::vector<double>> {
        const qsizetype from = phone.events.size();
        phone.command({{"op", "typeRtt"}, {"c", conn}, {"id", id}, {"n", lines}, {"gapMs", kGapMs},
                       {"prefix", prefix}, {"reply", "you said: "}});
        const auto e = phone.wait([](const QJsonObject& o) { return o["ev"] == "typeRtt"; }, 120000, from);
        if (!e) return std::nullopt;
        std::vector<double> v;
        for (const QJsonValue x : (*e)["values"].toArray()) v.push_back(x.toDouble());
        return v;
    };
    std::printf("lines: %d, %d ms after each answer\n", n, kGapMs);
    for (const auto& [name, text] : programs) {
        QFile::remove(claude);
        {
            QFile f(claude);
            if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) return 1;
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        auto session = state.createSession(AgentKind::claude, std::nullopt, root.path());
        const QString id = idText(session->id());
        const qsizetype claimed = phone.events.size();
        phone.command({{"op", "send"}, {"c", c}, {"text", QStringLiteral("{\"t\":\"claimView\",\"id\":\"%1\"}").arg(id)}});
        if (!phone.wait([&](const QJsonObject& o) { return o["text"].toString().startsWith("{\"t\":\"attached\""); },
                        60000, claimed))
            return 3;
        const auto typed = [&](int lines, const QString& prefix) { return typedLines(c, id, lines, prefix); };
        // Warm up: the program has started once a line comes back.
        if (!typed(5, QStringLiteral("w"))) return 4;
        const auto ours = typed(n, QStringLiteral("k"));
        if (!ours || int(ours->size()) != n) return 4;
        const std::vector<double> base = bareRoundTrips(claude, env, root.path(), n);
        if (int(base.size()) != n) return 5;
        state.removeSession(session.data());

        const double o50 = percentile(*ours, 0.5), o99 = percentile(*ours, 0.99);
        const double b50 = percentile(base, 0.5), b99 = percentile(base, 0.99);
        std::printf("%s, ours (phone, input frame to answer in output frames): p50 %.2f ms, p99 %.2f ms\n", name, o50, o99);
        std::printf("%s, baseline (the same program on a bare pty): p50 %.2f ms, p99 %.2f ms\n", name, b50, b99);
        std::printf("ratio: %.2f (ours / baseline) %s, p50 typed-line round trip (goal: at most 2)\n", o50 / b50, name);
        std::printf("ratio: %.2f (ours / baseline) %s, p99 typed-line round trip (goal: at most 2)\n", o99 / b99, name);
        std::fflush(stdout);
    }

    QProcess floorServer;
    floorServer.setProgram(QStandardPaths::findExecutable(QStringLiteral("node")));
    floorServer.setArguments({BenchPhone::peersDir() + QStringLiteral("/echo-floor.mjs")});
    floorServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    floorServer.start();
    if (!floorServer.waitForReadyRead(60000)) return 6;
    const int floorPort = QJsonDocument::fromJson(floorServer.readLine()).object()["port"].toInt();
    const QString e = QStringLiteral("E");
    phone.command({{"op", "open"}, {"c", e}, {"url", QStringLiteral("ws://127.0.0.1:%1/").arg(floorPort)}});
    if (!phone.wait([&](const QJsonObject& o) { return o["c"] == e && o["ev"] == "open"; })) return 6;
    if (!typedLines(e, QStringLiteral("FLOOR"), 5, QStringLiteral("w"))) return 6;
    const auto floor = typedLines(e, QStringLiteral("FLOOR"), n, QStringLiteral("k"));
    floorServer.closeWriteChannel();
    if (!floorServer.waitForFinished(3000)) floorServer.kill();
    if (!floor || int(floor->size()) != n) return 6;
    std::printf("floor (a Node ws server answering each input frame at once, no program): p50 %.2f ms, p99 %.2f ms\n",
                percentile(*floor, 0.5), percentile(*floor, 0.99));
    return 0;
}
