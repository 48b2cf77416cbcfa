// A 12 MP HEIC photo uploaded from a `ws` phone with a "dest" other than
// "wiki": the time from the phone's first message to its `uploaded` answer
// (the JPEG's path), against `heif-convert` of the same photo in the same
// run; and the lateness of a 10 ms main-thread timer meanwhile.
// Usage: bench_heic_upload [runs]   (needs node, `make npm-deps`, heif-enc
// and heif-convert)

#include "BenchPhone.h"
#include "BenchPhoneServer.h"
#include "BenchSupport.h"
#include "assistant/ivra/IvraVault.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"
#include "../tests/common/MainThreadLateness.h"

#include <QGuiApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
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

// The peers directory is read once at static initialisation, before main runs.
const QString peers = BenchPhone::peersDir();

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir root;
    const QString home = root.path() + QStringLiteral("/home");
    QDir().mkpath(home);
    // HOME is set to the run's own folder before the application is built, so anything kept under
    // the home stays inside the temporary directory.
    qputenv("HOME", QFile::encodeName(home));
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // At least one run is made, even if the argument is 0 or not a number.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    // Each outside tool is checked before any work starts, and a missing one ends the run with
    // code 1.
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()
        || !QFile::exists(peers + QStringLiteral("/node_modules/ws/package.json"))
        || QStandardPaths::findExecutable(QStringLiteral("heif-enc")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("heif-convert")).isEmpty()) {
        std::fprintf(stderr, "needs node, the ws peer (make npm-deps), heif-enc and heif-convert\n");
        return 1;
    }

    // A 12 MP picture with some detail, encoded once.
    QImage img(4032, 3024, QImage::Format_RGB32);
    img.fill(QColor(40, 70, 120));
    {
        QPainter p(&img);
        // The 200 outlined ellipses vary in hue, place and size. Because % binds tighter than +, i
        // = 1 draws a 207 by 161 box at (97, 61).
        for (int i = 0; i < 200; ++i) {
            p.setPen(QPen(QColor::fromHsv((i * 37) % 360, 180, 230), 3));
            p.drawEllipse(QRect((i * 97) % 3600, (i * 61) % 2700, 200 + i * 7 % 900, 150 + i * 11 % 700));
        }
    }
    const QString png = root.path() + QStringLiteral("/photo.png");
    const QString heic = root.path() + QStringLiteral("/IMG_1234.HEIC");
    img.save(png);
    // heif-enc encodes the PNG at quality 70, and a failing encode ends the run.
    if (QProcess::execute(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("70"), QStringLiteral("-o"), heic, png}) != 0)
        return 1;
    const qint64 heicBytes = QFile(heic).size();

    std::vector<double> baseline;
    // Each timed heif-convert writes a fresh JPEG, which is removed afterwards so no run finds an
    // earlier output.
    for (int run = 0; run < runs; ++run) {
        const QString out = root.path() + QStringLiteral("/direct.jpg");
        QElapsedTimer t;
        t.start();
        if (QProcess::execute(QStringLiteral("heif-convert"), {heic, out}) != 0) return 2;
        baseline.push_back(t.nsecsElapsed() / 1e6);
        QFile::remove(out);
    }

    // The application's converter alone (a child process through its runner).
    std::vector<double> runner;
    for (int run = 0; run < runs; ++run) {
        const QString out = root.path() + QStringLiteral("/runner.jpg");
        QElapsedTimer t;
        t.start();
        // Converter failure ends the run with code 2, the same as a failing heif-convert.
        if (!ivraHeifConvertToJPEG(heic, out)) return 2;
        runner.push_back(t.nsecsElapsed() / 1e6);
        QFile::remove(out);
    }

    BenchPhoneServer phoneServer(root.path() + QStringLiteral("/defaults.json"));
    // If the server did not start, nothing can be measured.
    if (!phoneServer.started) return 1;
    const QString& token = phoneServer.token;
    RemoteServer& server = phoneServer.server;

    BenchPhone phone;
    // The same bytes, not a photo (no conversion): what the transfer costs.
    const QString plain = root.path() + QStringLiteral("/plain.bin");
    {
        QFile in(heic);
        QFile out(plain);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) return 1;
        QByteArray bytes = in.readAll();
        // The HEIC's bytes are copied with the four bytes at offset 4 overwritten, so the size
        // stays the same but the content no longer begins as the photo does.
        bytes.replace(4, 4, "xxxx");
        out.write(bytes);
    }
    std::vector<double> transfer;
    // Channels are named T0, T1 and so on, separate from the P channels of the photo runs.
    for (int run = 0; run < runs; ++run) {
        const QString c = QStringLiteral("T%1").arg(run);
        phone.command({{"op", "open"}, {"c", c}, {"url", QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort())}});
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "open"; })) return 3;
        // Pairing counts as done only when a message starting with the sessions type arrives on
        // this channel.
        phone.command({{"op", "send"}, {"c", c}, {"text", QStringLiteral("{\"t\":\"pair\",\"token\":\"%1\"}").arg(token)}});
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["text"].toString().startsWith("{\"t\":\"sessions\""); }))
            return 3;
        // Recording the event count lets the wait below skip events that arrived before the
        // upload.
        const qsizetype from = phone.events.size();
        QElapsedTimer t;
        t.start();
        phone.command({{"op", "upload"}, {"c", c}, {"file", plain}, {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"uploadId", "p"}, {"filename", "plain.bin"}, {"dest", "photos"}});
        // The first message on the channel within 120 s ends the timing; unlike the photo runs,
        // its content is not checked.
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "msg"; }, 120000, from)) return 4;
        transfer.push_back(t.nsecsElapsed() / 1e6);
        // Waiting for the close keeps each connection from overlapping the next run's.
        phone.command({{"op", "close"}, {"c", c}});
        phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "close"; });
    }
    std::vector<double> times;
    std::vector<double> sending; // until the phone handed its last message to the socket
    qint64 worstP99 = 0;
    for (int run = 0; run < runs; ++run) {
        const QString c = QStringLiteral("P%1").arg(run);
        phone.command({{"op", "open"}, {"c", c}, {"url", QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.listeningPort())}});
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "open"; })) return 3;
        phone.command({{"op", "send"}, {"c", c}, {"text", QStringLiteral("{\"t\":\"pair\",\"token\":\"%1\"}").arg(token)}});
        if (!phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["text"].toString().startsWith("{\"t\":\"sessions\""); }))
            return 3;
        const qsizetype from = phone.events.size();
        // The timer's lateness is measured only from the upload's start until its answer.
        MainThreadLateness lateness;
        lateness.start();
        QElapsedTimer t;
        t.start();
        phone.command({{"op", "upload"}, {"c", c}, {"file", heic}, {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"uploadId", "h"}, {"filename", "IMG_1234.HEIC"}, {"dest", "photos"}});
        const auto answer = phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "msg"; }, 120000, from);
        const double ms = t.nsecsElapsed() / 1e6;
        // Lateness is stopped before the answer is checked, so a failed run still ends it.
        lateness.stop();
        if (!answer) return 4;
        const QJsonObject f = QJsonDocument::fromJson((*answer)["text"].toString().toUtf8()).object();
        // The answer must be `uploaded` with a path ending in -converted.jpg, which shows the HEIC
        // was converted; otherwise the text is printed and the run exits with 5.
        if (f["t"] != "uploaded" || !f["path"].toString().endsWith(QStringLiteral("-converted.jpg"))) {
            std::fprintf(stderr, "answer: %s\n", qPrintable((*answer)["text"].toString()));
            return 5;
        }
        times.push_back(ms);
        // If no uploadSent event arrives within a second, this run adds no sending time, so that
        // median may cover fewer runs.
        if (const auto sent = phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "uploadSent"; }, 1000, from))
            sending.push_back((*sent)["ms"].toDouble());
        // The worst p99 over all runs is kept, not a median.
        worstP99 = std::max(worstP99, lateness.p99());
        phone.command({{"op", "close"}, {"c", c}});
        phone.wait([&](const QJsonObject& o) { return o["c"] == c && o["ev"] == "close"; });
    }
    const double ours = BenchSupport::median(times);
    const double convert = BenchSupport::median(baseline);
    std::printf("12 MP HEIC (%lld bytes): %.0f ms to `uploaded`, heif-convert alone %.0f ms (medians of %d)\n", heicBytes,
                ours, convert, runs);
    std::printf("the converter through the application's runner alone: %.0f ms (median)\n", BenchSupport::median(runner));
    std::printf("the same bytes as a file that is no photo: %.0f ms to `uploaded` (median)\n", BenchSupport::median(transfer));
    std::printf("of which the phone's sending: %.0f ms (median)\n", BenchSupport::median(sending));
    std::printf("10 ms main-thread timer lateness meanwhile: p99 %lld ms (worst run; goal < 50)\n", worstP99);
    std::printf("ratio: %.2f (ours / heif-convert)\n", ours / convert);
    return 0;
}
