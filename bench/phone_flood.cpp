// Phones under a terminal flood: eight `ws` phones (the most the server
// admits), seven each driving its own terminal session that cats a large
// file (25 MB by default), the eighth idle but timing `listSessions` round
// trips. Baseline: a plain Node `ws` server sending the same bytes as
// `output` frames, in chunks of our average size, to seven clients of the
// same kind in the same run.
// Prints the time until all seven have received and decoded every byte, the
// peak resident memory growth while sending, the lateness of a 10 ms
// main-thread timer during our flood and the idle phone's round trip.
// Then the hostile case, in the same run: the seven phones' flood once more
// without and once with eight peers that never pair flooding the server
// (junk, oversize, binary and ping messages, reconnecting whenever closed);
// prints the phones' time with against without them and the timer's
// lateness during both, and an idle paired phone's round trip without and
// with them.
// Usage: bench_phone_flood [megabytes]   (needs node and `make npm-deps`)

#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "model/AppState.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"
#include "BenchTerminalPhoneServer.h"
#include "terminal_workloads.h"
#include "../tests/common/MainThreadLateness.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <time.h>
#include <unistd.h>

namespace {

const QString peers = QStringLiteral(CORVANTA_SOURCE_DIR "/tests/peers");

// One node process speaking JSON lines (tests/peers/phone.mjs or the baseline).
struct Node {
    QProcess proc;
    QList<QJsonObject> events;
    explicit Node(const QString& script)
    {
        proc.setProgram(QStandardPaths::findExecutable(QStringLiteral("node")));
        proc.setArguments({script});
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&proc, &QProcess::readyReadStandardOutput, [this] {
            while (proc.canReadLine()) events.append(QJsonDocument::fromJson(proc.readLine()).object());
        });
        proc.start();
        proc.waitForStarted();
    }
    ~Node()
    {
        proc.closeWriteChannel();
        if (!proc.waitForFinished(3000)) proc.kill();
    }
    void command(const QJsonObject& o) { proc.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'); }
    // Waits for the first event (from index `from`) matching.
    std::optional<QJsonObject> wait(const std::function<bool(const QJsonObject&)>& match, int ms = 30000, int from = 0)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            for (qsizetype i = from; i < events.size(); ++i) {
                if (match(events[i])) return events[i];
            }
            if (deadline.hasExpired()) return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    qint64 digestBytes(const QString& c, const QString& id)
    {
        const qsizetype from = events.size();
        command({{"op", "digest"}, {"c", c}, {"id", id}});
        const auto e = wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "digest"; }, 30000, from);
        return e ? qint64((*e)["bytes"].toDouble()) : -1;
    }
};

qint64 rssBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

double percentile(QList<double> v, double p)
{
    if (v.isEmpty()) return 0;
    std::sort(v.begin(), v.end());
    return v[qsizetype(double(v.size() - 1) * p)];
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Waits until every listed phone has received `bytes` of output for its id.
bool waitAllReceived(Node& phones, const QStringList& names, const QStringList& ids, const QList<qint64>& bytes, int ms)
{
    QDeadlineTimer deadline(ms);
    QList<bool> done(names.size(), false);
    while (!deadline.hasExpired()) {
        bool all = true;
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (!done[i]) done[i] = phones.digestBytes(names[i], ids[i]) >= bytes[i];
            all = all && done[i];
        }
        if (all) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int megabytes = argc > 1 ? atoi(argv[1]) : 25;
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()
        || !QFile::exists(peers + QStringLiteral("/node_modules/ws/package.json"))) {
        std::fprintf(stderr, "needs node and the ws peer (make npm-deps)\n");
        return 1;
    }
    constexpr int kFlooding = 7;

    QTemporaryDir root;
    const QString home = root.path() + QStringLiteral("/home");
    QDir().mkpath(home + QStringLiteral("/.local/bin"));
    QFile::copy(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/fakes/claude"), home + QStringLiteral("/.local/bin/claude"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    env.insert(QStringLiteral("CLAUDE_CODE_ENTRYPOINT"), QStringLiteral("cli"));
    TerminalBridge::defaultOptions().baseEnvironment = env;
    TerminalSessionView::installHooks();

    // The file, and the bytes a terminal turns it into (line feeds become CR LF).
    QByteArray data = bench::makeRecordLines(qsizetype(megabytes) * 1000 * 1000, "\n");
    data += "END-OF-FLOOD\n";
    const QString file = root.path() + QStringLiteral("/flood.txt");
    QByteArray crlf = data;
    crlf.replace("\n", "\r\n");
    {
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(data);
    }

    BenchTerminalPhoneServer phoneServer(root.path(), home);
    if (!phoneServer.started) return 1;
    AppState& state = phoneServer.state;
    RemoteSessionBridge& bridge = phoneServer.bridge;
    RemoteServer& server = phoneServer.server;
    const QString& token = phoneServer.token;

    Node phones(peers + QStringLiteral("/phone.mjs"));
    // The idle phone is a device of its own: its round trips must not wait
    // behind the flooding phones' decoding in one node process.
    Node idle(peers + QStringLiteral("/phone.mjs"));
    QStringList names;
    QStringList ids;
    QList<qint64> produced(kFlooding, 0);
    for (int i = 0; i <= kFlooding; ++i) {
        const QString c = QStringLiteral("P%1").arg(i);
        Node& phone = i == kFlooding ? idle : phones;
        phone.command({{"op", "open"}, {"c", c}, {"url", QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort())}});
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "open"; })) return 2;
        phone.command({{"op", "send"}, {"c", c}, {"text", QStringLiteral("{\"t\":\"pair\",\"token\":\"%1\"}").arg(token)}});
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["text"].toString().startsWith("{\"t\":\"sessions\""); }))
            return 2;
        if (i == kFlooding) break;
        auto s = state.createSession(AgentKind::claude, std::nullopt, root.path());
        names << c;
        ids << idText(s->id());
        phones.command({{"op", "send"}, {"c", c}, {"text", QStringLiteral("{\"t\":\"claimView\",\"id\":\"%1\"}").arg(ids.last())}});
        if (!phones.wait([&](const QJsonObject& o) { return o["c"] == c && o["text"].toString().startsWith("{\"t\":\"attached\""); }))
            return 3;
        TerminalSessionView::bridge(s->id())->terminalView()->outputTap().subscribe(
            [&produced, i](QByteArrayView chunk) { produced[i] += chunk.size(); });
    }
    // Let the fake programs start and settle.
    QDeadlineTimer settle(3000);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QList<qint64> chunks(kFlooding, 0);
    for (int i = 0; i < kFlooding; ++i) {
        phones.command({{"op", "resetDigest"}, {"c", names[i]}, {"id", ids[i]}});
        produced[i] = 0;
        TerminalSessionView::bridge(QUuid(ids[i]))->terminalView()->outputTap().subscribe(
            [&chunks, i](QByteArrayView) { ++chunks[i]; });
    }

    // Our flood.
    QList<double> lateness;
    const qint64 baseRss = rssBytes();
    qint64 peakRss = baseRss;
    QElapsedTimer clock;
    clock.start();
    qint64 due = 10;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        lateness.append(double(std::max<qint64>(0, clock.elapsed() - due)));
        due = clock.elapsed() + 10;
        peakRss = std::max(peakRss, rssBytes());
    });
    tick.start(10);
    const qsizetype rttFrom = idle.events.size();
    idle.command({{"op", "rtt"}, {"c", QStringLiteral("P%1").arg(kFlooding)}, {"n", 200}, {"gapMs", 10}});
    // PHONE_FLOOD_DIAG=1: the main thread's CPU time during our phase, and
    // its thread id (for strace -p), on standard error.
    const bool diag = !qEnvironmentVariableIsEmpty("PHONE_FLOOD_DIAG");
    if (diag) std::fprintf(stderr, "diag: main thread %d\n", int(gettid()));
    const double cpuBefore = threadCpuSeconds();
    QElapsedTimer ours;
    ours.start();
    for (int i = 0; i < kFlooding; ++i) bridge.input(QUuid(ids[i]), ("cat " + file + "\r").toUtf8());
    QList<qint64> want(kFlooding, crlf.size());
    if (!waitAllReceived(phones, names, ids, want, 600000)) return 4;
    const double oursMs = double(ours.nsecsElapsed()) / 1e6;
    if (diag) std::fprintf(stderr, "diag: ours main-thread cpu %.2f s in %.2f s\n", threadCpuSeconds() - cpuBefore, oursMs / 1e3);
    tick.stop();
    const qint64 oursGrowth = peakRss - baseRss;
    const auto rtt = idle.wait([](const QJsonObject& o) { return o["ev"] == "rtt"; }, 60000, int(rttFrom));
    QList<double> rtts;
    if (rtt) for (const auto v : (*rtt)["values"].toArray()) rtts.append(v.toDouble());
    qint64 totalChunks = 0, totalBytes = 0;
    for (int i = 0; i < kFlooding; ++i) {
        totalChunks += chunks[i];
        totalBytes += produced[i];
    }
    const int chunk = int(std::max<qint64>(1, totalBytes / std::max<qint64>(1, totalChunks)));

    // The baseline: the same bytes from a plain ws server to seven clients.
    const QString crlfFile = root.path() + QStringLiteral("/flood-crlf.txt");
    {
        QFile f(crlfFile);
        f.open(QIODevice::WriteOnly);
        f.write(crlf);
    }
    Node baseline(peers + QStringLiteral("/phone-flood-baseline.mjs"));
    const auto port = baseline.wait([](const QJsonObject& o) { return o.contains("port"); });
    if (!port) return 5;
    QStringList bNames;
    QJsonArray bIds;
    for (int i = 0; i < kFlooding; ++i) {
        const QString c = QStringLiteral("B%1").arg(i);
        bNames << c;
        bIds.append(ids[i]);
        phones.command({{"op", "open"}, {"c", c}, {"url", QStringLiteral("ws://127.0.0.1:%1/").arg((*port)["port"].toInt())}});
        if (!phones.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "open"; })) return 6;
    }
    QThread::msleep(200);
    QElapsedTimer base;
    base.start();
    baseline.command({{"file", crlfFile}, {"chunk", chunk}, {"ids", bIds}});
    if (!waitAllReceived(phones, bNames, ids, want, 600000)) return 7;
    const double baseMs = double(base.nsecsElapsed()) / 1e6;
    const auto sent = baseline.wait([](const QJsonObject& o) { return o["ev"] == "sent"; }, 60000);
    const double baseGrowth = sent ? (*sent)["growth"].toDouble() : 0;

    std::printf("flood: %d sessions x %.1f MB, average chunk %d bytes\n", kFlooding, double(crlf.size()) / 1e6, chunk);
    std::printf("ours: all bytes received in %.0f ms\n", oursMs);
    std::printf("baseline: all bytes received in %.0f ms\n", baseMs);
    std::printf("ratio: %.2f (ours / baseline) time until all seven phones have every byte (goal: at most 2)\n",
                oursMs / baseMs);
    std::printf("ours: peak resident growth %.1f MB\n", double(oursGrowth) / 1e6);
    std::printf("baseline: peak resident growth %.1f MB\n", baseGrowth / 1e6);
    std::printf("ratio: %.2f (ours / baseline) peak resident memory growth (goal: at most 2)\n",
                baseGrowth > 0 ? double(oursGrowth) / baseGrowth : 0.0);
    std::printf("timer lateness p99: %.1f ms (goal: under 50 ms), max %.1f ms over %lld ticks\n",
                percentile(lateness, 0.99), percentile(lateness, 1.0), qint64(lateness.size()));
    std::printf("listSessions round trip p99: %.2f ms (goal: under 5 ms), p50 %.2f ms over %lld\n",
                percentile(rtts, 0.99), percentile(rtts, 0.5), qint64(rtts.size()));
    std::fflush(stdout);

    // The hostile case. The idle phone leaves, so that peers without the
    // token find a slot (with eight phones they would only meet "server
    // busy"); both runs below are made without it.
    idle.command({{"op", "close"}, {"c", QStringLiteral("P%1").arg(kFlooding)}});
    const auto settled = [&] {
        QDeadlineTimer d(2000);
        while (!d.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    settled();
    struct Run {
        double ms = 0;
        double cpu = 0; // main-thread CPU seconds
        qint64 p99 = 0;
        qint64 ticks = 0;
    };
    const auto flood = [&]() -> std::optional<Run> {
        for (int i = 0; i < kFlooding; ++i) phones.command({{"op", "resetDigest"}, {"c", names[i]}, {"id", ids[i]}});
        settled();
        MainThreadLateness late;
        late.start();
        QElapsedTimer t;
        t.start();
        const double cpu = threadCpuSeconds();
        for (int i = 0; i < kFlooding; ++i) bridge.input(QUuid(ids[i]), ("cat " + file + "\r").toUtf8());
        if (!waitAllReceived(phones, names, ids, want, 600000)) return std::nullopt;
        Run r;
        r.ms = double(t.nsecsElapsed()) / 1e6;
        r.cpu = threadCpuSeconds() - cpu;
        late.stop();
        r.p99 = late.p99();
        r.ticks = late.ticks();
        return r;
    };
    // Two rounds of a run without and a run with the hostile peers, in
    // turn, so that other load on the machine weighs on both alike.
    const QStringList kinds{"junk", "junk", "oversize", "oversize", "binary", "binary", "ping", "mixed"};
    const QString url = QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort());
    constexpr int kRounds = 2;
    Run calm;
    Run stormy;
    qint64 hostileConnections = 0;
    qint64 hostileSent = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto c = flood();
        if (!c) return 8;
        Node hostile(peers + QStringLiteral("/phone.mjs"));
        for (int i = 0; i < kinds.size(); ++i) {
            hostile.command({{"op", "hostile"}, {"c", QStringLiteral("H%1").arg(i)}, {"url", url}, {"kind", kinds[i]},
                             {"ms", 600000}, {"connections", 100000000}});
        }
        const auto h = flood();
        hostile.command({{"op", "hostileStop"}});
        for (int i = 0; i < kinds.size(); ++i) {
            const QString name = QStringLiteral("H%1").arg(i);
            const auto e = hostile.wait([&](const QJsonObject& o) { return o["c"] == name && o["ev"] == "hostile"; });
            if (!e) continue;
            hostileConnections += (*e)["opened"].toInteger();
            hostileSent += (*e)["sent"].toInteger();
        }
        if (!h) return 9;
        calm.ms += c->ms;
        calm.cpu += c->cpu;
        calm.p99 = std::max(calm.p99, c->p99);
        calm.ticks += c->ticks;
        stormy.ms += h->ms;
        stormy.cpu += h->cpu;
        stormy.p99 = std::max(stormy.p99, h->p99);
        stormy.ticks += h->ticks;
    }
    std::printf("hostile: 8 unpaired peers opened %lld connections and sent %lld messages, main-thread CPU %.0f us "
                "per connection\n",
                hostileConnections, hostileSent,
                hostileConnections > 0 ? (stormy.cpu - calm.cpu) * 1e6 / double(hostileConnections) : 0.0);
    std::printf("without hostile clients: all bytes received in %.0f ms (%d runs), main-thread CPU %.2f s, timer "
                "lateness p99 %lld ms over %lld ticks\n",
                calm.ms, kRounds, calm.cpu, calm.p99, calm.ticks);
    std::printf("with hostile clients: all bytes received in %.0f ms (%d runs), main-thread CPU %.2f s, timer lateness "
                "p99 %lld ms over %lld ticks (goal: under 20 ms)\n",
                stormy.ms, kRounds, stormy.cpu, stormy.p99, stormy.ticks);
    std::printf("ratio: %.2f (with / without hostile clients) time until all seven phones have every byte "
                "(goal: at most 1.2)\n",
                stormy.ms / calm.ms);
    std::fflush(stdout);

    // A paired phone's round trips (its terminal idle now) without and with
    // the unpaired peers flooding.
    const auto roundTripP99 = [&]() -> std::optional<double> {
        const qsizetype from = phones.events.size();
        phones.command({{"op", "rtt"}, {"c", names[0]}, {"n", 150}, {"gapMs", 10}});
        const auto e = phones.wait([&](const QJsonObject& o) { return o["c"] == names[0] && o["ev"] == "rtt"; },
                                   120000, int(from));
        if (!e) return std::nullopt;
        QList<double> v;
        for (const auto x : (*e)["values"].toArray()) v.append(x.toDouble());
        return percentile(v, 0.99);
    };
    const auto calmRtt = roundTripP99();
    std::optional<double> stormyRtt;
    {
        Node hostile(peers + QStringLiteral("/phone.mjs"));
        for (int i = 0; i < kinds.size(); ++i) {
            hostile.command({{"op", "hostile"}, {"c", QStringLiteral("H%1").arg(i)}, {"url", url}, {"kind", kinds[i]},
                             {"ms", 600000}, {"connections", 100000000}});
        }
        QDeadlineTimer started(300);
        while (!started.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        stormyRtt = roundTripP99();
        hostile.command({{"op", "hostileStop"}});
        for (int i = 0; i < kinds.size(); ++i) {
            const QString name = QStringLiteral("H%1").arg(i);
            (void)hostile.wait([&](const QJsonObject& o) { return o["c"] == name && o["ev"] == "hostile"; });
        }
    }
    if (!calmRtt || !stormyRtt) return 10;
    std::printf("paired phone's listSessions round trip p99: %.2f ms with unpaired peers flooding, %.2f ms without "
                "(goal: under 20 ms more)\n",
                *stormyRtt, *calmRtt);
    server.stop();
    for (const auto& s : state.sessions()) TerminalSessionView::removeBridge(s->id());
    return 0;
}
