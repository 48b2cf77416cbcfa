// Reading a `tailscale status --json` of a megabyte, larger than any pipe
// buffer, from the fake tailscale: the tailnet address read through
// TailscaleServe against the same program's output read by a plain QProcess
// that waits for its end, in the same run. Goal: the read at most 1.5 times
// the baseline, and under 10 s on a quiet machine.
// Usage: bench_tailscale_status [runs]

#include "BenchSupport.h"
#include "remote/TailscaleServe.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;

    // The fake answers only in a folder holding its log, so nothing here
    // reaches a real tailnet.
    QTemporaryDir dir;
    const QString fake = dir.filePath(QStringLiteral("tailscale"));
    if (!QFile::link(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/fakes/tailscale"), fake)
        || !writeFile(dir.filePath(QStringLiteral("log")), QByteArray())) {
        std::fprintf(stderr, "could not set up the fake tailscale\n");
        return 1;
    }
    QByteArray big = "{\"Peer\":{\"pad\":\"";
    big += QByteArray(1024 * 1024, 'x');
    big += "\"},\"Self\":{\"DNSName\":\"big.tail1234.ts.net.\"}}\n";
    writeFile(dir.filePath(QStringLiteral("status.stdout")), big);

    TailscaleServe::Options o = TailscaleServe::Options::onlyAt({fake});
    o.timeoutMs = 600000;
    const TailscaleServe ts(o);

    std::vector<double> ours, baseline;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const TailscaleServe::State state = ts.fetchTailnetURL(fake);
        ours.push_back(double(t.nsecsElapsed()) / 1e6);
        if (state != TailscaleServe::State::serving(QStringLiteral("https://big.tail1234.ts.net"))) {
            std::fprintf(stderr, "unexpected answer: %s\n", qPrintable(state.text));
            return 1;
        }

        t.restart();
        QProcess plain;
        plain.start(fake, {QStringLiteral("status"), QStringLiteral("--json")});
        plain.waitForFinished(-1);
        const qsizetype read = plain.readAllStandardOutput().size();
        baseline.push_back(double(t.nsecsElapsed()) / 1e6);
        if (read != big.size()) {
            std::fprintf(stderr, "the plain read got %lld bytes\n", qint64(read));
            return 1;
        }
        writeFile(dir.filePath(QStringLiteral("log")), QByteArray());
    }
    const double o50 = BenchSupport::median(ours), b50 = BenchSupport::median(baseline);
    std::printf("status of %lld bytes, read through TailscaleServe: median %.1f ms, slowest %.1f ms\n",
                qint64(big.size()), o50, *std::max_element(ours.begin(), ours.end()));
    std::printf("the same, read by a plain QProcess: median %.1f ms\n", b50);
    std::printf("ratio: %.2f (ours / baseline), goal at most 1.5\n", b50 > 0 ? o50 / b50 : 0.0);
    return 0;
}
