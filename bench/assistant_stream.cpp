// A question's streamed answer: the fake claude writes N text deltas, each
// carrying its send time, and the question job hands them to onChunk. The
// time until the last chunk is compared with a bare QProcess reading the same
// output to nothing in the same run; the delay from write to onChunk is
// reported as p50/p99.
//
//   bench_assistant_stream [deltas=20000] [rounds=5]

#include "BenchSupport.h"
#include "assistant/IvraQueryController.h"
#include "assistant/LiveIvraRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

using BenchSupport::median;

qint64 nowMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int deltas = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const QString fake = QStringLiteral(CORVANTA_SOURCE_DIR "/tests/fakes/claude");
    const IvraEnvironment env{{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                              {QStringLiteral("HOME"), QDir::homePath()},
                              {QStringLiteral("FAKE_CLAUDE_SCENARIO"), QStringLiteral("deltas %1").arg(deltas)}};
    const QString vault = QDir::tempPath();

    std::vector<double> ours;
    std::vector<double> baseline;
    std::vector<double> delaysMs;
    IvraQueryController controller(std::make_shared<LiveIvraRunner>(), [fake] { return fake; }, env);

    for (int round = 0; round < rounds; ++round) {
        {
            QEventLoop loop;
            QElapsedTimer t;
            int chunks = 0;
            double lastChunkMs = 0;
            t.start();
            controller.query(
                QStringLiteral("q"), vault, std::nullopt, std::nullopt,
                [&](const QString& text) {
                    const qint64 now = nowMicros();
                    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
                        const qint64 sent = line.section(u' ', 1, 1).toLongLong();
                        if (sent > 0) delaysMs.push_back(double(now - sent) / 1000.0);
                        ++chunks;
                    }
                    lastChunkMs = double(t.nsecsElapsed()) / 1e6;
                },
                [&](bool, const QStringList&, const std::optional<QString>&, const std::optional<QString>&) { loop.quit(); });
            loop.exec();
            if (chunks != deltas) std::fprintf(stderr, "round %d: %d of %d chunks\n", round, chunks, deltas);
            ours.push_back(lastChunkMs);
        }
        {
            QEventLoop loop;
            QElapsedTimer t;
            QProcess p;
            QProcessEnvironment penv;
            for (auto it = env.cbegin(); it != env.cend(); ++it) penv.insert(it.key(), it.value());
            p.setProcessEnvironment(penv);
            p.setProgram(fake);
            p.setArguments({QStringLiteral("-p"), QStringLiteral("q")});
            p.setStandardErrorFile(QProcess::nullDevice());
            QObject::connect(&p, &QProcess::readyReadStandardOutput, [&] {
                while (p.canReadLine()) p.readLine();
            });
            QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
            t.start();
            p.start();
            loop.exec();
            p.readAll();
            baseline.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }

    const double o = median(ours);
    const double b = median(baseline);
    std::printf("deltas: %d, rounds: %d\n", deltas, rounds);
    std::printf("ours, until last onChunk: %.1f ms (median)\n", o);
    std::printf("baseline, bare QProcess to exit: %.1f ms (median)\n", b);
    std::printf("ratio: %.2f (ours / baseline)\n", b > 0 ? o / b : 0.0);
    std::printf("write to onChunk p50: %.2f ms\n", percentile(delaysMs, 0.50));
    std::printf("write to onChunk p99: %.2f ms\n", percentile(delaysMs, 0.99));
    return 0;
}
