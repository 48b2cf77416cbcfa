// A 50 MiB vault file downloaded by a `ws` phone (tests/peers/phone.mjs),
// from the request until the phone has decoded the last chunk, against
// `curl` fetching the same file from `python3 -m http.server` on loopback in
// the same run. A first round checks the phone's sha256; the timed rounds
// only receive and decode. Also timed: the floor of the phone protocol, the
// same frames encoded beforehand and sent by a plain Node ws server
// (tests/peers/serve-floor.mjs) to the same phone. Medians of several rounds.
// Usage: bench_phone_fileserve [rounds]   (needs node, `make npm-deps`, python3, curl)

#include "BenchPhone.h"
#include "BenchPhoneServer.h"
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
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

// Directory of the Node peers; the prerequisite check below looks for the ws package under it, and
// the floor server script is started from it.
const QString peers = BenchPhone::peersDir();

// Listening on port 0 lets the system pick an unused loopback port, and the probe server is
// destroyed on return, so that port is released for python's http.server to bind.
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
    // A non-numeric or zero argument makes atoi return 0, which is raised to one round. Without an
    // argument, five rounds are run.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    // Any missing tool or the missing ws package ends the run with code 1 before any file or
    // server is made.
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
    // 50 MiB is 52,428,800 bytes, a multiple of 4, so the 4-byte copies below end exactly at the
    // buffer's end and never overrun it.
    constexpr qint64 size = 50LL * 1024 * 1024;
    QByteArray data(size, Qt::Uninitialized);
    // With a fixed seed every run writes the same bytes, so the expected digest is the same each
    // time.
    std::mt19937 rng(42);
    for (qint64 i = 0; i < size; i += 4) {
        const quint32 v = rng();
        std::memcpy(data.data() + i, &v, 4);
    }
    {
        QFile f(vault + QStringLiteral("/big.pdf"));
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != size) return 1;
    }
    // The digest is taken before the buffer is released, so that the 50 MiB are not held in memory
    // during the timed rounds.
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    data = QByteArray();

    BenchPhoneServer phoneServer(root.path() + QStringLiteral("/defaults.json"));
    // The vault path is stored in the server's defaults, so the request path "big.pdf" is found
    // inside this directory.
    phoneServer.defaults.set(QStringLiteral("ivraVaultPath"), vault);
    // Exit codes tell the failing stage: 2 server, 3 pairing, 4 our download, 5 and 6 curl, 7 the
    // floor server.
    if (!phoneServer.started) return 2;
    const QString& token = phoneServer.token;
    RemoteServer& server = phoneServer.server;

    BenchPhone phone;
    phone.command({{"op", "open"}, {"c", "P"}, {"url", QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort())}});
    if (!phone.wait([](const QJsonObject& o) { return o["ev"] == "open"; })) return 3;
    // Pairing counts as done once the server's first reply beginning with a sessions message
    // arrives.
    phone.command({{"op", "send"}, {"c", "P"}, {"text", QStringLiteral("{\"t\":\"pair\",\"token\":\"%1\"}").arg(token)}});
    if (!phone.wait([](const QJsonObject& o) { return o["text"].toString().startsWith("{\"t\":\"sessions\""); }))
        return 3;

    // One round checks the bytes; the timed rounds only receive and decode,
    // as curl only receives.
    const auto download = [&](const QString& c, const QString& id, const std::function<void()>& ask) -> std::optional<double> {
        // Only events logged after this index are searched, so an earlier "served" event cannot
        // end the wait.
        const qsizetype from = phone.events.size();
        QElapsedTimer t;
        t.start();
        ask();
        const auto done = phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "served" && o["id"] == id; },
                                     120000, from);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        // A download is rejected when the byte count differs from the file size or the chunks came
        // out of order. The digest is compared only when the phone reports one.
        if (!done || qint64((*done)["bytes"].toDouble()) != size || !(*done)["inOrder"].toBool()) return std::nullopt;
        if (!(*done)["sha256"].toString().isEmpty() && (*done)["sha256"].toString() != sha) return std::nullopt;
        // Events are cleared after each success, so the next round's search starts from an empty
        // log.
        phone.events.clear();
        return ms;
    };
    const auto ourRound = [&](int r) {
        // The check round uses id "-1"; the timed rounds use ids "0" up to rounds - 1.
        const QString id = QString::number(r);
        return download("P", id, [&] {
            phone.command({{"op", "send"}, {"c", "P"},
                           {"text", QStringLiteral("{\"t\":\"serveFileRequest\",\"id\":\"%1\",\"path\":\"big.pdf\"}").arg(id)}});
        });
    };
    if (!ourRound(-1)) {
        std::fprintf(stderr, "the phone did not get the file whole\n");
        return 4;
    }
    phone.command({{"op", "serveOptions"}, {"c", "P"}, {"hash", false}, {"chunkEvents", false}});
    std::vector<double> ours;
    for (int r = 0; r < rounds; ++r) {
        const auto ms = ourRound(r);
        if (!ms) return 4;
        ours.push_back(*ms);
    }

    // The protocol's floor: the same frames, encoded beforehand, from a
    // plain Node ws server to the same phone.
    QProcess floorServer;
    floorServer.setProgram(QStandardPaths::findExecutable(QStringLiteral("node")));
    floorServer.setArguments({peers + QStringLiteral("/serve-floor.mjs"), vault + QStringLiteral("/big.pdf")});
    floorServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    floorServer.start();
    // The floor server's first output line is a JSON object carrying its port; with no line within
    // 60 s the run ends with code 7.
    if (!floorServer.waitForReadyRead(60000)) return 7;
    const int floorPort = QJsonDocument::fromJson(floorServer.readLine()).object()["port"].toInt();
    phone.command({{"op", "open"}, {"c", "F"}, {"url", QStringLiteral("ws://127.0.0.1:%1/").arg(floorPort)}});
    if (!phone.wait([](const QJsonObject& o) { return o["c"] == "F" && o["ev"] == "open"; })) return 7;
    phone.command({{"op", "serveOptions"}, {"c", "F"}, {"hash", false}, {"chunkEvents", false}});
    std::vector<double> floor;
    for (int r = 0; r < rounds; ++r) {
        // Each floor round reuses id "1"; the cleared event log and the start index keep the
        // rounds apart.
        const auto ms = download("F", QStringLiteral("1"), [&] { phone.command({{"op", "send"}, {"c", "F"}, {"text", "go"}}); });
        if (!ms) return 7;
        floor.push_back(*ms);
    }
    // Closing stdin lets the floor server end on its own; it is killed if it is still running
    // after 3 s.
    floorServer.closeWriteChannel();
    if (!floorServer.waitForFinished(3000)) floorServer.kill();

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
    // A one-byte range request is retried every 50 ms until http.server answers, for at most 10 s;
    // it then fails with code 5.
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

    // Medians over the rounds limit the weight of one slow round. Each ratio divides our median by
    // the baseline median or the floor median.
    const double o = BenchSupport::median(ours);
    const double b = BenchSupport::median(base);
    const double f = BenchSupport::median(floor);
    std::printf("file: 50 MiB, %d rounds\n", rounds);
    std::printf("ours: %.0f ms until the phone has decoded every byte (median)\n", o);
    std::printf("baseline: %.0f ms for curl from python3 -m http.server (median)\n", b);
    std::printf("floor: %.0f ms for the same frames, encoded beforehand, from a plain Node ws server (median)\n", f);
    std::printf("ratio: %.2f (ours / curl) (goal: at most 3)\n", o / b);
    std::printf("ratio: %.2f (ours / floor) the phone protocol's own cost taken out\n", o / f);
    return 0;
}
