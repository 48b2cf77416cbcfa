// One status poll of a large repository, through the monitor, against the
// same git command run directly. Prints wall time per poll for both, their
// ratio, and the main thread's own CPU time per poll (the part that could make
// the window stutter).
//
//   bench_git_poll [files=20000] [changes=100] [rounds=30]

#include "BenchSupport.h"
#include "model/GitRunner.h"
#include "model/GitStatusMonitor.h"
#include "model/GitStatusParser.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

using BenchSupport::threadCpuMs;
using BenchSupport::median;
using BenchSupport::gitSetup;

// Opening with truncation leaves no stale tail when a path is written again; if the open fails,
// nothing is written and the call still returns quietly.
void write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // atoi reads each argument, so text that is not a number gives 0.
    const int files = argc > 1 ? atoi(argv[1]) : 20000;
    const int changes = argc > 2 ? atoi(argv[2]) : 100;
    const int rounds = argc > 3 ? atoi(argv[3]) : 30;

    QTemporaryDir tmp;
    const QString repo = tmp.path() + QStringLiteral("/repo");
    QDir().mkpath(repo);
    gitSetup(repo, {QStringLiteral("init"), QStringLiteral("-q")});
    // Files are grouped 500 to a folder, and each folder is made before its first file: i = 1234
    // goes to d2/file1234.txt, and d2 was made at i = 1000.
    for (int i = 0; i < files; ++i) {
        const QString sub = repo + QStringLiteral("/d%1").arg(i / 500);
        if (i % 500 == 0) QDir().mkpath(sub);
        write(sub + QStringLiteral("/file%1.txt").arg(i), QByteArray("line ") + QByteArray::number(i) + '\n');
    }
    gitSetup(repo, {QStringLiteral("add"), QStringLiteral("-A")});
    gitSetup(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("base")});
    // One fifth of the changes are new files and the rest edit committed ones: changes = 100 gives
    // 20 untracked and 80 modified.
    const int untracked = changes / 5;
    for (int i = 0; i < changes - untracked; ++i) {
        // The modified files are spread evenly over the tracked ones: with 20000 files and 100
        // changes the step is 200, so i = 3 edits d1/file600.txt. qMax keeps changes = 0 from
        // dividing by zero.
        const int n = i * (files / qMax(1, changes));
        write(repo + QStringLiteral("/d%1/file%2.txt").arg(n / 500).arg(n), "changed\n");
    }
    // The new files sit at the repository root, and their names contain a space.
    for (int i = 0; i < untracked; ++i) write(repo + QStringLiteral("/new %1.txt").arg(i), "new\n");
    // Refresh the index once, as any earlier foreground git would have.
    gitSetup(repo, {QStringLiteral("status"), QStringLiteral("-s")});

    // "git" leads the arguments because the process started is /usr/bin/env, which finds git on
    // the PATH of the runner's environment.
    const QStringList args{QStringLiteral("git"), QStringLiteral("status"), QStringLiteral("--porcelain=v2"), QStringLiteral("--branch")};
    const QProcessEnvironment env = GitRunner::environment();

    GitStatusMonitor monitor(repo);
    monitor.setInterval(std::chrono::hours(1)); // one poll per start()
    QEventLoop loop;
    QObject::connect(&monitor, &GitStatusMonitor::polled, &loop, &QEventLoop::quit);

    std::vector<double> ours, direct, mainCpu, parse;
    qsizetype changeCount = 0;
    // Two extra rounds are run, and the first two are not recorded.
    for (int r = 0; r < rounds + 2; ++r) {
        // Baseline: the same command and environment, straight from here.
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(repo);
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(QStringLiteral("/usr/bin/env"), args);
        p.waitForFinished(-1);
        const QByteArray out = p.readAllStandardOutput();
        const double directMs = t.nsecsElapsed() / 1e6;

        // The CPU reading starts before the poll and covers the whole wait in the event loop, so
        // only main-thread work is counted.
        const double cpu0 = threadCpuMs();
        t.restart();
        // Stopping first makes each start() begin a fresh poll, and the loop ends when that poll
        // reports.
        monitor.stop();
        monitor.start();
        loop.exec();
        const double oursMs = t.nsecsElapsed() / 1e6;
        const double cpuMs = threadCpuMs() - cpu0;

        // The direct output is parsed here on this thread, which gives the cost of the parse
        // alone; the result itself is not used.
        t.restart();
        const GitStatus parsed = parseGitStatusPorcelainV2(QString::fromUtf8(out));
        const double parseMs = t.nsecsElapsed() / 1e6;
        // A value of -1 means the monitor had no status after its poll.
        changeCount = monitor.status() ? monitor.status()->changes.size() : -1;
        if (r < 2) continue; // warm-up
        direct.push_back(directMs);
        ours.push_back(oursMs);
        mainCpu.push_back(cpuMs);
        parse.push_back(parseMs);
        Q_UNUSED(parsed);
    }

    std::printf("files: %d\n", files);
    std::printf("changes reported: %lld\n", static_cast<long long>(changeCount));
    std::printf("rounds: %d\n", rounds);
    std::printf("direct git status ms (median): %.3f\n", median(direct));
    std::printf("monitor poll ms (median): %.3f\n", median(ours));
    std::printf("main-thread cpu ms per poll (median): %.3f\n", median(mainCpu));
    std::printf("main-thread cpu ms per poll (max): %.3f\n", *std::max_element(mainCpu.begin(), mainCpu.end()));
    std::printf("parse ms (median): %.3f\n", median(parse));
    std::printf("ratio: %.3f (ours / baseline)\n", median(ours) / median(direct));
    return 0;
}
