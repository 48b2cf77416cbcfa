// A question's streamed answer: the fake claude writes N text deltas, each
// carrying its send time, and the question job hands them to onChunk. The
// time until the last chunk is compared with a bare QProcess reading the same
// output to nothing in the same run; the delay from write to onChunk is
// reported as p50/p99. The question runs confined, as in the application.
// Then a question whose program and a child of it ignore SIGTERM is
// cancelled once it streams: the time until every process of it has ended
// is set against the 3 s a cancel may take.
//
//   bench_assistant_stream [deltas=20000] [rounds=5]

#include "BenchSupport.h"
#include "assistant/ivra/IvraQueryController.h"
#include "assistant/jobs/LiveIvraRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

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

// The live runner, noting when each job's last process ended.
class ExitClock : public IvraRunning {
public:
    QElapsedTimer clock;
    qint64 exitedAt = -1;
    std::shared_ptr<IvraProcessHandle> run(const QString& executable, const QStringList& args, const QString& cwd,
                                           const IvraEnvironment& env, std::function<void(const QString&)> onLine,
                                           std::function<void(int)> onExit, const IvraRunOptions& options) override
    {
        return m_live.run(
            executable, args, cwd, env, std::move(onLine),
            [this, onExit = std::move(onExit)](int status) {
                exitedAt = clock.elapsed();
                if (onExit) onExit(status);
            },
            options);
    }

private:
    LiveIvraRunner m_live;
};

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
    // The relay the build made, which is not beside a benchmark.
    LiveIvraRunner::setTestRelay(QCoreApplication::applicationDirPath() + QStringLiteral("/../src/corvanta-job-relay"));
    // The fake's variables reach it inside the sandbox.
    LiveIvraRunner::setTestPassage([](const IvraEnvironment& given) {
        IvraTestPassage passage;
        for (auto it = given.cbegin(); it != given.cend(); ++it)
            if (it.key().startsWith(QLatin1String("FAKE_"))) passage.variables.insert(it.key(), it.value());
        return passage;
    });
    const QString vault = QDir::tempPath() + QStringLiteral("/bench-vault-%1").arg(QCoreApplication::applicationPid());
    QDir().mkpath(vault);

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

    // A cancel, once the answer streams, of a program deaf to SIGTERM.
    std::vector<double> cancels;
    {
        auto runner = std::make_shared<ExitClock>();
        IvraEnvironment stubborn = env;
        stubborn.insert(QStringLiteral("FAKE_CLAUDE_SCENARIO"), QStringLiteral("stubborn"));
        stubborn.insert(QStringLiteral("FAKE_CLAUDE_ECHO_CWD"), QStringLiteral("1"));
        IvraQueryController cancelled(runner, [fake] { return fake; }, stubborn);
        for (int round = 0; round < rounds; ++round) {
            QEventLoop loop;
            runner->exitedAt = -1;
            qint64 cancelAt = -1;
            cancelled.query(
                QStringLiteral("q"), vault, std::nullopt, std::nullopt,
                [&](const QString&) {
                    if (cancelAt >= 0) return;
                    runner->clock.start();
                    cancelAt = 0;
                    cancelled.cancel();
                },
                [](bool, const QStringList&, const std::optional<QString>&, const std::optional<QString>&) {});
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (runner->exitedAt >= 0) loop.quit();
            });
            poll.start(5);
            loop.exec();
            cancels.push_back(double(runner->exitedAt));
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
    const double c = median(cancels);
    std::printf("cancel to every process ended, deaf to SIGTERM: %.0f ms (median), %.0f ms (worst)\n", c,
                *std::max_element(cancels.begin(), cancels.end()));
    std::printf("ratio: %.2f (cancel / 3 s)\n", c / 3000.0);
    QDir(vault).removeRecursively();
    return 0;
}
