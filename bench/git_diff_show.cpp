// A 100,000-line diff in the changes panel: the time from choosing the file to
// its diff painted, against reading the same diff's text with git alone (same
// arguments, same environment); then the time of scroll frames through it.
// A real repository is made for the run. Last, what status polls cost while
// the diff is shown (they hand the same text again), against one split of
// that text into lines.
//
// The same run through the application's git runner is timed too, to show
// where the time beyond git's own goes.
//
//   bench_git_diff_show [diff lines=100000] [rounds=15] [frames=300]

#include "BenchSupport.h"
#include "model/GitRunner.h"
#include "model/GitStatusMonitor.h"
#include "shell/GitChangesPanel.h"
#include "shell/UnifiedDiffText.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

using BenchSupport::threadCpuMs;
using BenchSupport::median;
using BenchSupport::gitSetup;

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

void write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

// A source-like line: indented, of varying length.
QByteArray sourceLine(int i, const char* word)
{
    QByteArray line(4 * (i % 4), ' ');
    line += "value_" + QByteArray::number(i) + " = " + word + "(" + QByteArray::number(i * 7 % 1000) + ");";
    if (i % 5 == 0)
        line += " // note " + QByteArray::number(i);
    return line + '\n';
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int wantLines = argc > 1 ? atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 15;
    const int frames = argc > 3 ? atoi(argv[3]) : 300;

    // Every third line of a file changed: the hunks run together, so the diff
    // holds two context lines, one removed and one added per three lines.
    QTemporaryDir tmp;
    const QString repo = tmp.path() + QStringLiteral("/repo");
    QDir().mkpath(repo);
    gitSetup(repo, {QStringLiteral("init"), QStringLiteral("-q")});
    const int fileLines = wantLines * 3 / 4;
    QByteArray before, after;
    for (int i = 0; i < fileLines; ++i) {
        before += sourceLine(i, "compute");
        after += sourceLine(i, i % 3 == 0 ? "recompute" : "compute");
    }
    const QString file = repo + QStringLiteral("/generated.cpp");
    write(file, before);
    gitSetup(repo, {QStringLiteral("add"), QStringLiteral("-A")});
    gitSetup(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("base")});
    write(file, after);
    gitSetup(repo, {QStringLiteral("status"), QStringLiteral("-s")});

    GitStatusMonitor monitor(repo);
    monitor.setInterval(std::chrono::hours(1));
    {
        QEventLoop loop;
        QObject::connect(&monitor, &GitStatusMonitor::polled, &loop, &QEventLoop::quit);
        monitor.start();
        loop.exec();
    }
    if (!monitor.status() || monitor.status()->changes.size() != 1) {
        std::fprintf(stderr, "the repository does not show one change\n");
        return 1;
    }
    const GitChange change = monitor.status()->changes.first();
    const QStringList args = QStringList{QStringLiteral("git")} + GitChangesPanel::diffArguments(change);
    const QProcessEnvironment env = GitRunner::environment();
    ShellTheme::setReduceMotionOverride(true);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    window.resize(900, 700);
    window.show();

    std::vector<double> gitMs, runnerMs, oursMs, mainCpu;
    qsizetype diffLines = 0, diffChars = 0;
    bool cut = false;
    UnifiedDiffText* shown = nullptr;
    for (int r = 0; r < rounds + 2; ++r) {
        // Baseline: git alone, its whole output read.
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(repo);
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(QStringLiteral("/usr/bin/env"), args);
        p.waitForFinished(-1);
        const QByteArray out = p.readAllStandardOutput();
        const double direct = t.nsecsElapsed() / 1e6;
        if (out.isEmpty()) {
            std::fprintf(stderr, "git printed no diff\n");
            return 1;
        }

        // The application's runner alone (its thread hops and the decoding),
        // so the gap between the two can be placed.
        t.restart();
        QFuture<GitCommandResult> viaRunner = GitRunner::live().run(GitChangesPanel::diffArguments(change), repo);
        viaRunner.waitForFinished();
        const double runner = t.nsecsElapsed() / 1e6;

        // Ours: a fresh panel, as after choosing the session, then a click on
        // the file until its diff is painted.
        auto* panel = new GitChangesPanel(repo, &monitor, GitRunner::live());
        layout->addWidget(panel);
        panel->setExpanded(true);
        UnifiedDiffText* view = panel->diffView();
        app.processEvents();
        QEventLoop loop;
        QObject::connect(panel, &GitChangesPanel::diffShown, &loop, &QEventLoop::quit);
        const double cpu0 = threadCpuMs();
        t.restart();
        panel->select(change);
        loop.exec();
        view->viewport()->repaint();
        const double ours = t.nsecsElapsed() / 1e6;
        const double cpu = threadCpuMs() - cpu0;
        diffLines = view->lineCount();
        diffChars = view->diff().size();
        cut = view->diff().endsWith(QStringLiteral("(diff cut at 4 MiB)"));
        if (r + 1 < rounds + 2)
            delete panel;
        else
            shown = view; // the last panel stays for the scroll frames
        if (r < 2)
            continue; // warm-up
        gitMs.push_back(direct);
        runnerMs.push_back(runner);
        oursMs.push_back(ours);
        mainCpu.push_back(cpu);
    }
    std::printf("diff lines: %lld\n", static_cast<long long>(diffLines));
    std::printf("diff characters: %lld%s\n", static_cast<long long>(diffChars), cut ? " (cut)" : "");
    std::printf("rounds: %d\n", rounds);
    std::printf("git diff alone ms (median): %.3f\n", median(gitMs));
    std::printf("git diff through the runner ms (median): %.3f\n", median(runnerMs));
    std::printf("choose to painted diff ms (median): %.3f\n", median(oursMs));
    std::printf("main-thread cpu ms to show (median): %.3f (goal under 50)\n", median(mainCpu));
    std::printf("ratio: %.3f (ours / git diff)\n", median(oursMs) / median(gitMs));
    std::printf("ratio goal: at most 1.5\n");

    // Mostly wheel steps and pages, now and then a jump of the thumb.
    QScrollBar* bar = shown->verticalScrollBar();
    std::vector<double> frameMs, frameCpu;
    QRandomGenerator rng(41);
    for (int f = 0; f < frames; ++f) {
        const int kind = f % 10;
        if (kind < 6)
            bar->setValue(bar->value() + 3 * bar->singleStep());
        else if (kind < 9)
            bar->setValue(bar->value() + bar->pageStep());
        else
            bar->setValue(int(rng.bounded(bar->maximum() + 1)));
        const double c0 = threadCpuMs();
        QElapsedTimer ft;
        ft.start();
        shown->viewport()->repaint();
        frameMs.push_back(ft.nsecsElapsed() / 1e6);
        frameCpu.push_back(threadCpuMs() - c0);
    }
    std::printf("scroll frames: %d\n", frames);
    std::printf("scroll frame ms p50: %.3f\n", percentile(frameMs, 0.5));
    std::printf("scroll frame ms p95: %.3f (goal under 16.7)\n", percentile(frameMs, 0.95));
    std::printf("scroll frame main-thread cpu ms p95: %.3f\n", percentile(frameCpu, 0.95));
    std::printf("slowest scroll frame main-thread cpu ms: %.3f (goal under 16)\n",
                frameCpu.empty() ? 0.0 : *std::max_element(frameCpu.begin(), frameCpu.end()));

    // Status polls while the diff is shown: the same text is handed again and
    // must not be indexed again.
    std::vector<double> pollCpu, splitCpu;
    for (int r = 0; r < rounds; ++r) {
        double c0 = threadCpuMs();
        const qsizetype pieces = UnifiedDiffText::splitLines(shown->diff()).size();
        splitCpu.push_back(threadCpuMs() - c0);
        if (pieces != shown->lineCount()) {
            std::fprintf(stderr, "the split does not give the shown lines\n");
            return 1;
        }
        c0 = threadCpuMs();
        for (int i = 0; i < 10; ++i)
            emit monitor.statusChanged();
        pollCpu.push_back(threadCpuMs() - c0);
    }
    std::printf("ten status polls main-thread cpu ms (median): %.3f\n", median(pollCpu));
    std::printf("one split of the diff main-thread cpu ms (median): %.3f\n", median(splitCpu));
    std::printf("ratio: %.3f (ten polls / one split), goal under 1\n", median(pollCpu) / median(splitCpu));
    return 0;
}
