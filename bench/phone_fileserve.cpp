// A 50 MiB vault file downloaded by a `ws` phone (tests/peers/phone.mjs),
// from the request until the phone has decoded and hashed the last chunk,
// against `curl` fetching the same file from `python3 -m http.server` on
// loopback in the same run. Medians of several rounds; the phone's sha256 is
// checked each round.
// Usage: bench_phone_fileserve [rounds]   (needs node, `make npm-deps`, python3, curl)

#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"
#include "BenchSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

const QString peers = QStringLiteral(CORVANTA_SOURCE_DIR "/tests/peers");

struct Node {
    QProcess proc;
    QList<QJsonObject> events;
    Node()
    {
        proc.setProgram(QStandardPaths::findExecutable(QStringLiteral("node")));
        proc.setArguments({peers + QStringLiteral("/phone.mjs")});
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
    std::optional<QJsonObject> wait(const std::function<bool(const QJsonObject&)>& match, qsizetype from, int ms = 60000)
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
};

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()
        || !QFile::exists(peers + QStringLiteral("/node_modules/ws/package.json"))
        || QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "needs node with the ws peer (make npm-deps), python3 and curl\n");
        return 1;
    }

    QTemporaryDir root;
    const QString vault = root.path() + QStringLiteral("/vault");
    QDir().mkpath(vault);
    constexpr qint64 size = 50LL * 1024 * 1024;
    QByteArray data(size, Qt::Uninitialized);
    std::mt19937 rng(42);
    for (qint64 i = 0; i < size; i += 4) {
        const quint32 v = rng();
        std::memcpy(data.data() + i, &v, 4);
    }
    {
        QFile f(vault + QStringLiteral("/big.pdf"));
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != size) return 1;
    }
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    data = QByteArray();

    UserDefaults defaults(root.path() + QStringLiteral("/defaults.json"));
    defaults.set(QStringLiteral("ivraVaultPath"), vault);
    UserDefaults::setStandard(&defaults);
    RemoteSessionBridge bridge(nullptr);
    auto store = std::make_shared<UserDefaultsTokenStore>(defaults, QStringLiteral("pairing"));
    RemotePairing pairing(store, nullptr, QString());
    const QString token = pairing.ensureToken().value();
    RemoteServer server(&bridge, &pairing, QStringLiteral("bench"), 0);
    bool started = false;
    server.start([&](RemoteServer::StartResult r) { started = r.has_value(); });
    if (!started) return 2;

    Node phone;
    phone.command({{"op", "open"}, {"c", "P"}, {"url", QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort())}});
    if (!phone.wait([](const QJsonObject& o) { return o["ev"] == "open"; }, 0)) return 3;
    phone.command({{"op", "send"}, {"c", "P"}, {"text", QStringLiteral("{\"t\":\"pair\",\"token\":\"%1\"}").arg(token)}});
    if (!phone.wait([](const QJsonObject& o) { return o["text"].toString().startsWith("{\"t\":\"sessions\""); }, 0))
        return 3;

    std::vector<double> ours;
    for (int r = 0; r < rounds; ++r) {
        const QString id = QString::number(r);
        const qsizetype from = phone.events.size();
        QElapsedTimer t;
        t.start();
        phone.command({{"op", "send"}, {"c", "P"},
                       {"text", QStringLiteral("{\"t\":\"serveFileRequest\",\"id\":\"%1\",\"path\":\"big.pdf\"}").arg(id)}});
        const auto done = phone.wait([&](const QJsonObject& o) { return o["ev"] == "served" && o["id"] == id; }, from, 120000);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (!done || (*done)["sha256"].toString() != sha) {
            std::fprintf(stderr, "round %d: the phone did not get the file whole\n", r);
            return 4;
        }
        ours.push_back(ms);
        phone.events.clear();
    }

    // The baseline: the same file over plain HTTP.
    const quint16 port = freePort();
    QProcess http;
    http.setProgram(QStandardPaths::findExecutable(QStringLiteral("python3")));
    http.setArguments({QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(port), QStringLiteral("--bind"),
                       QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), vault});
    http.setStandardOutputFile(QProcess::nullDevice());
    http.setStandardErrorFile(QProcess::nullDevice());
    http.start();
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.pdf").arg(port);
    const auto curl = [&](const QStringList& extra) {
        QProcess p;
        p.start(QStandardPaths::findExecutable(QStringLiteral("curl")),
                QStringList{QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null")} + extra + QStringList{url});
        p.waitForFinished(120000);
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    QDeadlineTimer up(10000);
    while (!curl({QStringLiteral("-r"), QStringLiteral("0-0")})) {
        if (up.hasExpired()) return 5;
        QThread::msleep(50);
    }
    std::vector<double> base;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        if (!curl({})) return 6;
        base.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    http.kill();
    http.waitForFinished(3000);

    const double o = BenchSupport::median(ours);
    const double b = BenchSupport::median(base);
    std::printf("file: 50 MiB, %d rounds\n", rounds);
    std::printf("ours: %.0f ms until the phone has every byte (median)\n", o);
    std::printf("baseline: %.0f ms for curl from python3 -m http.server (median)\n", b);
    std::printf("ratio: %.2f (ours / curl) (goal: at most 3)\n", o / b);
    return 0;
}
