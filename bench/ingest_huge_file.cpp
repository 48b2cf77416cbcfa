// One huge file in an ingest proposal, or ("names") a thousand two-byte
// files under fifteen folders of 120 "é" each after fifteen pages of a
// megabyte: how late a main-thread timer that ticks every 100 ms (standing
// for the phone's messages, which are answered there; the goal is 500 ms at
// most) gets from the ingest's start to its proposal, how much the resident
// memory grows and how large the proposal's phone frame is; against the diff
// read whole and split on the main thread, on the same branch in the same
// run. A real vault and a job program that writes the files in its worktree
// are made for the run.
//
//   bench_ingest_huge_file [megabytes=300 | names]

#include "BenchSupport.h"
#include "assistant/ivra/IvraIngestController.h"
#include "assistant/jobs/LiveIvraRunner.h"
#include "model/GitRunner.h"
#include "remote/ServerFrame.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

using BenchSupport::gitSetup;

void write(const QString& path, const QByteArray& data, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
    if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

qint64 statusKiB(const QByteArray& field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field + ':')) return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

// The largest lateness of a 100 ms main-thread tick while `work` runs until
// `done` says so.
struct Lateness {
    QTimer tick;
    QElapsedTimer clock;
    qint64 expected = 0;
    qint64 worst = 0;
    Lateness()
    {
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            worst = std::max(worst, clock.elapsed() - expected);
            expected = clock.elapsed() + 100;
        });
        clock.start();
        expected = 100;
        tick.start(100);
    }
};

} // namespace

int main(int argc, char** argv)
{
    const bool names = argc > 1 && QByteArray(argv[1]) == "names";
    const qint64 megabytes = argc > 1 && !names ? QByteArray(argv[1]).toLongLong() : 300;
    QTemporaryDir root;
    // The job and git see a home of the run's own.
    qputenv("HOME", QFile::encodeName(root.path() + QStringLiteral("/home")));
    QDir().mkpath(root.path() + QStringLiteral("/home"));
    QCoreApplication app(argc, argv);

    const QString vault = root.path() + QStringLiteral("/vault");
    QDir().mkpath(vault);
    gitSetup(vault, {QStringLiteral("init"), QStringLiteral("-q")});
    write(vault + QStringLiteral("/AGENTS.md"), "# Rules\n");
    gitSetup(vault, {QStringLiteral("add"), QStringLiteral("-A")});
    gitSetup(vault, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("start")});
    gitSetup(vault, {QStringLiteral("config"), QStringLiteral("user.name"), QStringLiteral("Bench")});
    gitSetup(vault, {QStringLiteral("config"), QStringLiteral("user.email"), QStringLiteral("bench@example.invalid")});
    write(vault + QStringLiteral("/raw/note.md"), "Ann works at Acme.\n");
    const QString program = root.path() + QStringLiteral("/job/claude");
    const QByteArray work = names
        ? QByteArray("e=$(printf '\\303\\251'); n=''; i=0; while [ $i -lt 120 ]; do n=\"$n$e\"; i=$((i+1)); done\n"
                     "d=''; i=0; while [ $i -lt 15 ]; do d=\"$d$n/\"; i=$((i+1)); done\nmkdir -p \"$d\" pages\n"
                     "i=0; while [ $i -lt 1000 ]; do printf 'x\\n' > \"$d$(printf 'f%04d' $i)\"; i=$((i+1)); done\n"
                     "i=10; while [ $i -lt 25 ]; do yes 'Ann works at Acme; a page, line after line.' "
                     "| head -c 1000000 > pages/p$i.md; i=$((i+1)); done\n")
        : "yes 'Ann works at Acme; a long capture, line after line.' | head -c "
            + QByteArray::number(megabytes * 1024 * 1024) + " > big.txt\n";
    write(program,
          "#!/bin/sh\n" + work
              + "printf '%s\\n' '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
                "\"text\":\"[[summary: A big file.]]\"}]}}'\n",
          true);

    // The relay the build made, which is not beside a benchmark.
    LiveIvraRunner::setTestRelay(QCoreApplication::applicationDirPath() + QStringLiteral("/../src/corvanta-job-relay"));
    IvraIngestController controller(std::make_shared<LiveIvraRunner>(), [program] { return program; },
                                    {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                                     {QStringLiteral("HOME"), QDir::homePath()}},
                                    GitRunner::live(), std::chrono::seconds(600));
    controller.setTemporaryRoot(root.path());

    const qint64 residentBefore = statusKiB("VmRSS");
    resetPeak();
    std::optional<IngestProposal> proposal;
    QElapsedTimer took;
    took.start();
    qint64 oursLate = 0;
    {
        Lateness lateness;
        controller.propose(QStringLiteral("note.md"), std::nullopt, vault,
                           [&](const IngestProposal& p) { proposal = p; });
        while (!proposal) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        oursLate = lateness.worst;
    }
    const qint64 oursGrowth = statusKiB("VmHWM") - residentBefore;
    if (!proposal->ok || proposal->files.isEmpty()) {
        std::fprintf(stderr, "no proposal: %s\n", qPrintable(proposal->error.value_or(QString())));
        return 1;
    }
    QList<IngestFileDiffDTO> dtos;
    for (const IngestFileDiff& f : proposal->files) dtos.append(IngestFileDiffDTO{f.path, f.status, f.diff});
    const qint64 frameBytes = ServerFrame(ServerFrame::IngestProposal{proposal->id, proposal->summary, dtos, true, std::nullopt})
                                  .encode()
                                  .value_or(QByteArray())
                                  .size();
    if (names)
        std::printf("files: %lld, under a path of %lld bytes\n", qint64(proposal->files.size()),
                    qint64(proposal->files.last().path.toUtf8().size()));
    else
        std::printf("file: %lld MiB\n", megabytes);
    std::printf("ours: the proposal's frame: %lld bytes\n", frameBytes);
    std::printf("ingest to proposal: %.1f s\n", double(took.elapsed()) / 1000.0);
    std::printf("ours: slowest 100 ms tick late by %lld ms\n", oursLate);
    std::printf("ours: resident growth %lld MiB\n", oursGrowth / 1024);
    std::printf("ours: the file's diff as sent: %lld bytes\n", qint64(proposal->files.first().diff.toUtf8().size()));

    // The baseline: the same branch's diff read whole, then split on the main thread.
    QProcess list;
    list.setWorkingDirectory(vault);
    list.start(QStringLiteral("git"), {QStringLiteral("branch"), QStringLiteral("--list"), QStringLiteral("ivra/*"),
                                       QStringLiteral("--format=%(refname:short)")});
    list.waitForFinished(-1);
    const QByteArray branches = list.readAllStandardOutput();
    const QString branch = QString::fromUtf8(branches.trimmed().split('\n').value(0));
    const qint64 baselineBefore = statusKiB("VmRSS");
    resetPeak();
    qint64 baselineLate = 0;
    {
        Lateness lateness;
        bool done = false;
        QFuture<GitCommandResult> diff = GitRunner::live().run({QStringLiteral("diff"), QStringLiteral("main...") + branch}, vault);
        auto* watcher = new QFutureWatcher<GitCommandResult>(&app);
        QObject::connect(watcher, &QFutureWatcherBase::finished, [&] {
            (void)IvraIngestController::parseGitDiff(watcher->result().stdout_);
            done = true;
        });
        watcher->setFuture(diff);
        while (!done) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        // The tick after the split shows how late it ran.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        baselineLate = lateness.worst;
    }
    const qint64 baselineGrowth = statusKiB("VmHWM") - baselineBefore;
    std::printf("baseline: slowest 100 ms tick late by %lld ms\n", baselineLate);
    std::printf("baseline: resident growth %lld MiB\n", baselineGrowth / 1024);
    std::printf("ratio: %.3f (ours / 500 ms goal, tick lateness)\n", double(oursLate) / 500.0);
    std::printf("ratio: %.3f (ours / baseline, tick lateness)\n", double(std::max<qint64>(oursLate, 1)) / double(std::max<qint64>(baselineLate, 1)));
    std::printf("ratio: %.3f (ours / baseline, resident growth)\n", double(std::max<qint64>(oursGrowth, 1)) / double(std::max<qint64>(baselineGrowth, 1)));
    controller.reject(proposal->id);
    QElapsedTimer cleanup;
    cleanup.start();
    while (cleanup.elapsed() < 5000) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    return 0;
}
