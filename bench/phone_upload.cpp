// A 16 MiB upload from a `ws` phone (tests/peers/phone.mjs) through the real
// server and bridge, in 12,000-byte chunks, kept in the uploads folder: the
// time from the phone's first message to its `uploaded` answer, against the
// floor the rate limit sets (600 messages at once, then 300 a second, so the
// begin, 1,399 chunks and the end take (1,401 - 600) / 300 s at the least).
// Usage: bench_phone_upload [runs]   (needs node and `make npm-deps`)

#include "BenchPhone.h"
#include "BenchPhoneServer.h"
#include "BenchSupport.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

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
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Computed once when the program starts, before main runs, and used below only to check that the
// Node `ws` package has been installed next to the phone script.
const QString peers = BenchPhone::peersDir();

} // namespace

int main(int argc, char** argv)
{
    // HOME is pointed at a folder inside the temporary directory before the application object is
    // built, so anything that reads HOME from here on sees a folder that is thrown away when the
    // run ends.
    QTemporaryDir root;
    const QString home = root.path() + QStringLiteral("/home");
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    QCoreApplication app(argc, argv);
    // A count that is not a number reads as 0 and is raised to 1, so there is always at least one
    // run.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()
        || !QFile::exists(peers + QStringLiteral("/node_modules/ws/package.json"))) {
        std::fprintf(stderr, "needs node and the ws peer (make npm-deps)\n");
        return 1;
    }
    // Each chunk carries 12,000 bytes, so 16,777,216 bytes need 1,399 chunks and the last one is
    // partly empty.
    constexpr qint64 size = 16 * 1024 * 1024;
    constexpr qint64 chunk = 12000;
    QByteArray data(size, Qt::Uninitialized);
    // A fixed linear congruential sequence seeded with 777 gives the same 16 MiB on every run, and
    // each byte takes the top 8 bits of the 32-bit state.
    quint32 x = 777;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    const QString file = root.path() + QStringLiteral("/photo.bin");
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != size) return 1;
    }
    // Checked below against the SHA-256 of the file the server keeps, so a run counts only if
    // every byte arrived in order.
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha256);

    BenchPhoneServer phoneServer(root.path() + QStringLiteral("/defaults.json"));
    if (!phoneServer.started) return 1;
    const QString& token = phoneServer.token;
    RemoteServer& server = phoneServer.server;

    BenchPhone phone;
    // Rounds the chunk count up and adds the begin and end messages: 1,399 + 2 = 1,401, so the
    // floor is (1,401 - 600) / 300 s = 2,670 ms.
    const qint64 messages = (size + chunk - 1) / chunk + 2;
    const double floorMs = double(messages - 600) / 300.0 * 1000.0;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        // A fresh connection each time: its rate budget starts full.
        const QString c = QStringLiteral("P%1").arg(run);
        phone.command({{"op", "open"}, {"c", c}, {"url", QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort())}});
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "open"; })) return 2;
        phone.command({{"op", "send"}, {"c", c}, {"text", QStringLiteral("{\"t\":\"pair\",\"token\":\"%1\"}").arg(token)}});
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["text"].toString().startsWith("{\"t\":\"sessions\""); }))
            return 2;
        // Events already in the list are skipped, so only answers that arrive after the upload
        // starts can end the wait.
        const qsizetype from = phone.events.size();
        QElapsedTimer t;
        t.start();
        // A burst of 598 and a rate of 299 a second keep the phone just under the server's limit
        // of 600 at once and then 300 a second.
        phone.command({{"op", "upload"}, {"c", c}, {"file", file}, {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"uploadId", "u"}, {"filename", "photo.bin"}, {"dest", "keep"}, {"burst", 598}, {"rate", 299}});
        // The first message on this connection after the upload starts is taken as the answer, and
        // the wait gives up after two minutes.
        const auto answer = phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "msg"; }, 120000, from);
        const double ms = t.nsecsElapsed() / 1e6;
        if (!answer) return 3;
        const QJsonObject f = QJsonDocument::fromJson((*answer)["text"].toString().toUtf8()).object();
        // Any other answer, such as an error frame, is printed and ends the benchmark with code 4.
        if (f["t"] != "uploaded") {
            std::fprintf(stderr, "answer: %s\n", qPrintable((*answer)["text"].toString()));
            return 4;
        }
        // The path comes from the server's answer; if it cannot be read or its hash differs, the
        // benchmark ends with code 5.
        QFile got(f["path"].toString());
        if (!got.open(QIODevice::ReadOnly) || QCryptographicHash::hash(got.readAll(), QCryptographicHash::Sha256) != expected)
            return 5;
        // Removing the kept copy stops the uploads folder from growing by 16 MiB on each run.
        got.remove();
        times.push_back(ms);
        phone.command({{"op", "close"}, {"c", c}});
        phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "close"; });
    }
    // The median of the runs is compared with the floor, so one slow run does not decide the
    // ratio.
    const double ours = BenchSupport::median(times);
    std::printf("16 MiB in %lld messages from a ws phone: %.0f ms to `uploaded` (median of %d), rate-limit floor %.0f ms\n",
                messages, ours, runs, floorMs);
    std::printf("ratio: %.2f (ours / floor)\n", ours / floorMs);
    return 0;
}
