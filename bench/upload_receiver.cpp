// The upload receiver alone: a 16 MiB upload assembled on disk from
// 12,000-byte chunks (the size a phone's 16 KiB message holds after Base64),
// against `cp` of the same file in the same run. Also prints the resident
// memory growth while assembling.
// Usage: bench_upload_receiver [runs]

#include "remote/RemoteUploadReceiver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// Resident bytes: the second field of /proc/self/statm counts resident pages, multiplied here by
// the page size; 0 when the file can't be opened.
qint64 rssBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

// Sorts a copy. An even count takes the upper middle value (four samples give index 2), and no
// samples give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // At least one run, even for "0" or non-numeric text; 7 by default.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    constexpr qint64 size = 16 * 1024 * 1024;
    // 16,777,216 / 12,000 gives 1,398 full chunks and a last one of 1,216 bytes.
    constexpr qint64 chunk = 12000;

    QTemporaryDir root;
    const QString source = root.path() + QStringLiteral("/source.bin");
    QByteArray data(size, Qt::Uninitialized);
    // Fixed-seed linear congruential bytes, the same in each run; the top byte is kept, since the
    // low bits of such a generator repeat quickly.
    quint32 x = 12345;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != size) return 1;
    }

    std::vector<double> cpMs;
    std::vector<double> oursMs;
    qint64 worstGrowth = 0;
    const QUuid connection = QUuid::createUuid();
    const QUuid session = QUuid::createUuid();
    for (int run = 0; run < runs; ++run) {
        const QString copy = root.path() + QStringLiteral("/copy.bin");
        QElapsedTimer t;
        t.start();
        // cp is timed together with its process start, and its copy is removed before the next
        // run.
        if (QProcess::execute(QStringLiteral("cp"), {source, copy}) != 0) return 2;
        cpMs.push_back(t.nsecsElapsed() / 1e6);
        QFile::remove(copy);

        // A fresh receiver each run, reusing the connection, session and upload id. The baseline
        // is taken after construction, and the worst growth over all runs is printed.
        RemoteUploadReceiver receiver(root.path() + QStringLiteral("/uploads"));
        const qint64 rssBefore = rssBytes();
        t.restart();
        // A true result from begin or append exits nonzero. finish must give a file of the full
        // size, which is then removed.
        if (receiver.begin(connection, session, QStringLiteral("u"), QStringLiteral("big.bin"), size, QStringLiteral("keep")))
            return 3;
        qint64 seq = 0;
        for (qint64 at = 0; at < size; at += chunk, ++seq) {
            if (receiver.append(connection, QStringLiteral("u"), seq,
                                QByteArrayView(data).sliced(at, std::min(chunk, size - at))))
                return 4;
        }
        const auto done = receiver.finish(connection, QStringLiteral("u"));
        oursMs.push_back(t.nsecsElapsed() / 1e6);
        worstGrowth = std::max(worstGrowth, rssBytes() - rssBefore);
        if (!done || QFile(done->path).size() != size) return 5;
        QFile::remove(done->path);
    }
    const double ours = median(oursMs);
    const double cp = median(cpMs);
    std::printf("16 MiB in %lld chunks of %lld bytes: receiver %.1f ms, cp %.1f ms (medians of %d)\n",
                (size + chunk - 1) / chunk, chunk, ours, cp, runs);
    std::printf("resident memory growth while assembling: %.0f KiB (goal < 2048)\n", worstGrowth / 1024.0);
    std::printf("ratio: %.2f (ours / cp)\n", cp > 0 ? ours / cp : 0.0);
    return 0;
}
