// Phone frame codec against QJsonDocument alone on the same texts.
//
// Decoding: 1,000,000 client frames of a phone-like mix (mostly `input` with
// 1 KiB of typed bytes, some `resize` and `listSessions`), read by our
// decoder, against QJsonDocument::fromJson of the same texts.
// Encoding: 1,000,000 `output` frames carrying 4 KiB of terminal bytes as
// Base64 text, written by our encoder, against QJsonDocument::toJson of
// documents holding the same values, built beforehand.
// Usage: bench_phone_frames [count]

#include "remote/ClientFrame.h"
#include "remote/PhoneBase64.h"
#include "remote/ServerFrame.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <random>

namespace {

std::mt19937_64 rng(42);

QByteArray randomBytes(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (auto& c : b) c = char(rng());
    return b;
}

QUuid randomId()
{
    return QUuid::fromRfc4122(randomBytes(16));
}

// Best of three runs of `body`, in nanoseconds.
template <class Body>
qint64 best(Body body)
{
    qint64 b = std::numeric_limits<qint64>::max();
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer t;
        t.start();
        body();
        b = std::min(b, t.nsecsElapsed());
    }
    return b;
}

void report(const char* what, qint64 ours, qint64 baseline, qint64 count, qint64 bytes)
{
    std::printf("%s ours: %.1f ms (%.0f ns/frame, %.0f MB/s)\n", what, ours / 1e6, double(ours) / count,
                bytes / (ours / 1e9) / 1e6);
    std::printf("%s baseline: %.1f ms (%.0f ns/frame, %.0f MB/s)\n", what, baseline / 1e6, double(baseline) / count,
                bytes / (baseline / 1e9) / 1e6);
    std::printf("ratio: %.2f (ours / baseline) %s\n", double(ours) / double(baseline), what);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 count = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;

    // A pool of distinct texts, cycled, so the run stays within memory.
    const int pool = 1024;
    QList<QByteArray> clientTexts;
    qint64 clientPoolBytes = 0;
    const QList<QUuid> sessions{randomId(), randomId(), randomId()};
    for (int i = 0; i < pool; ++i) {
        const QUuid id = sessions[i % sessions.size()];
        const auto roll = rng() % 100;
        ClientFrame f;
        if (roll < 90) f = ClientFrame::Input{id, PhoneBase64::encode(randomBytes(1024))};
        else if (roll < 97) f = ClientFrame::Resize{id, qint64(40 + rng() % 200), qint64(10 + rng() % 80)};
        else f = ClientFrame::ListSessions{};
        clientTexts << f.encode();
        clientPoolBytes += clientTexts.last().size();
    }
    const qint64 clientBytes = clientPoolBytes * count / pool;

    const int outPool = 64;
    QList<ServerFrame> outputs;
    QList<QJsonDocument> outputDocs;
    for (int i = 0; i < outPool; ++i) {
        const ServerFrame::Output o{sessions[i % sessions.size()], PhoneBase64::encode(randomBytes(4096))};
        outputs << ServerFrame(o);
        outputDocs << QJsonDocument(QJsonObject{{QStringLiteral("t"), QStringLiteral("output")},
                                                {QStringLiteral("id"), o.id.toString(QUuid::WithoutBraces).toUpper()},
                                                {QStringLiteral("data"), o.data}});
    }
    const qint64 outputBytes = qint64(outputs.first().encode()->size()) * count;

    std::printf("frames per direction: %lld\n", static_cast<long long>(count));
    std::printf("decode input mix: %lld bytes\n", static_cast<long long>(clientBytes));
    std::printf("encode output: %lld bytes\n", static_cast<long long>(outputBytes));

    // Keeps the work from being optimised away and checks both sides ran.
    qint64 sink = 0;
    const qint64 decodeBaseline = best([&] {
        for (qint64 i = 0; i < count; ++i) sink += QJsonDocument::fromJson(clientTexts[i % pool]).object().size();
    });
    const qint64 decodeOurs = best([&] {
        for (qint64 i = 0; i < count; ++i) {
            const auto f = ClientFrame::decode(clientTexts[i % pool]);
            if (!f) {
                std::fprintf(stderr, "a frame did not decode\n");
                std::exit(1);
            }
            sink += qint64(f->value.index());
        }
    });
    report("decode", decodeOurs, decodeBaseline, count, clientBytes);

    const qint64 encodeBaseline = best([&] {
        for (qint64 i = 0; i < count; ++i) sink += outputDocs[i % outPool].toJson(QJsonDocument::Compact).size();
    });
    const qint64 encodeOurs = best([&] {
        for (qint64 i = 0; i < count; ++i) sink += outputs[i % outPool].encode()->size();
    });
    report("encode", encodeOurs, encodeBaseline, count, outputBytes);
    std::printf("checksum: %lld\n", static_cast<long long>(sink));
    return 0;
}
