// Our terminal view against the desktop terminals, on one display, same grid
// (177 x 57), same 12 px face, 10,000 lines of scroll-back. Three workloads:
// 50 MiB of long coloured lines, `seq 1 1000000`, 20 MiB of emoji/CJK text.
// Each run is timed inside the terminal, from the start of the command until
// the terminal answers a cursor-position query sent after the output (so
// everything is parsed); runs are interleaved, the median is printed. Peers
// (xfce4-terminal, st) are used when installed (`make bench-deps`).
//
// Usage: bench_terminal_peers [rounds] [long-lines MiB] [seq count] [emoji MiB]   (default 3, 50, 1000000, 20)
// PEERS_OURS_ONLY=1 runs our view alone.

#include "agents/MonitoredTerminalView.h"
#include "platform/FixedPitchFont.h"
#include "terminal_workloads.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Declared for posix_spawnp, so seq runs with this process's environment, including
// PEERS_SEQ_COUNT.
extern char** environ;

namespace {

// The grid, pixel size and face are shared by our view and by both peers, so all terminals draw
// the same screen.
constexpr int columns = 177;
constexpr int rows = 57;
constexpr int pixelSize = 12;
const char* const faceFamily = "DejaVu Sans Mono";

// ---- inside the terminal -------------------------------------------------

bool writeAll(int fd, const char* data, size_t size)
{
    // Loops over partial writes and retries on EINTR. Any other error, or a zero-byte write, stops
    // the loop and returns false.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Writes the workload, asks for the cursor position, waits for the answer.
// Result: seconds, and the terminal's (our parent's) resident kB before and
// after, all of it and its private part.
int innerMain(const char* workload, const char* resultPath)
{
    // This program runs with --inner as the direct child of the terminal that started it, so the
    // parent pid is that terminal's process.
    const qint64 terminal = ::getppid();
    const qint64 rssBefore = bench::residentKb(terminal);
    const qint64 anonBefore = bench::residentKb(terminal, "RssAnon:");
    termios saved{};
    ::tcgetattr(0, &saved);
    termios raw = saved;
    // Canonical mode and echo are off so the cursor report arrives without waiting for a newline
    // and is not echoed back. VMIN 0 with VTIME 10 makes read return after one second with
    // nothing, so the loop below can check its deadline.
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 10;
    // seq writes bare LF, which needs output processing to become CR LF, so OPOST is cleared only
    // for the file workloads.
    const bool isSeq = std::strcmp(workload, "seq") == 0;
    if (!isSeq)
        raw.c_oflag &= tcflag_t(~OPOST); // the files hold CR LF already
    ::tcsetattr(0, TCSANOW, &raw);

    const auto start = std::chrono::steady_clock::now();
    // The clock started before the spawn, so seq's start-up counts toward its time.
    if (isSeq) {
        // The count comes from the environment, because the inner program gets only the workload
        // and the result path as arguments.
        const char* argv[] = {"seq", "1", std::getenv("PEERS_SEQ_COUNT"), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "seq", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return 1;
        int status = 0;
        ::waitpid(pid, &status, 0);
    } else {
        const int fd = ::open(workload, O_RDONLY);
        std::vector<char> buffer(1 << 16);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
            writeAll(1, buffer.data(), size_t(n));
        ::close(fd);
    }
    // The cursor-position query is answered only after the terminal has parsed everything written
    // before it, so the reply, which ends in 'R', marks the end of processing.
    writeAll(1, "\x1b[6n", 4);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Reads until an 'R' arrives or five minutes pass; on timeout the seconds field is written as
    // -1.
    while (answer.find('R') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char c[64];
        const ssize_t n = ::read(0, c, sizeof c);
        if (n > 0)
            answer.append(c, size_t(n));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const qint64 rssAfter = bench::residentKb(terminal);
    const qint64 anonAfter = bench::residentKb(terminal, "RssAnon:");
    ::tcsetattr(0, TCSANOW, &saved);
    FILE* out = std::fopen(resultPath, "w");
    if (!out)
        return 1;
    // Five fields: seconds, total resident before and after, private resident before and after.
    // readResult requires exactly five.
    std::fprintf(out, "%f %lld %lld %lld %lld\n", answer.find('R') == std::string::npos ? -1.0 : seconds, rssBefore,
                 rssAfter, anonBefore, anonAfter);
    std::fclose(out);
    return 0;
}

// ---- workloads -----------------------------------------------------------

struct Workload {
    const char* name;
    QString source; // a file, or "seq"
};

// One measured run. seconds stays -1 when no result was read; stallMs is the longest wall-clock
// gap between timer ticks, beyond the 5 ms interval.
struct Run {
    double seconds = -1;
    double growthMb = 0;
    double privateGrowthMb = 0;
    double stallMs = 0;
    double busyStallMs = 0; // the main thread's own CPU time in the longest busy stretch
};

// simplified() folds the trailing newline and any runs of spaces, so the split yields exactly five
// fields. Example: "1.5 100000 151200 80000 120960" gives growth 50 MB and private growth 40 MB.
// On failure run is left as it was.
bool readResult(const QString& path, Run& run)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> parts = f.readAll().simplified().split(' ');
    if (parts.size() != 5)
        return false;
    run.seconds = parts[0].toDouble();
    run.growthMb = double(parts[2].toLongLong() - parts[1].toLongLong()) / 1024.0;
    run.privateGrowthMb = double(parts[4].toLongLong() - parts[3].toLongLong()) / 1024.0;
    return true;
}

Run runOurs(const Workload& w, const QString& result)
{
    Run run;
    // Removing the old result keeps a previous run's file from being read as this one's.
    QFile::remove(result);
    MonitoredTerminalView view;
    QFont font(QString::fromLatin1(faceFamily));
    font.setPixelSize(pixelSize);
    view.setTerminalFont(font);
    // Four pixels are added beyond columns times cell size; resizeTerminal then sets the grid to
    // exactly 177 x 57.
    view.resize(int(columns * view.cellSize().width()) + 4, int(rows * view.cellSize().height()) + 4);
    view.show();
    view.resizeTerminal(columns, rows);
    qint64 tapped = 0;
    // One tap subscriber is attached so the run includes the tap's work on every chunk.
    view.outputTap().subscribe([&tapped](QByteArrayView chunk) { tapped += chunk.size(); });
    QEventLoop settle;
    // The 300 ms wait lets the show and resize events finish before anything is timed.
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();

    QElapsedTimer sinceTick;
    qint64 longestNs = 0;
    QTimer tick;
    // A 5 ms tick: the longest wall-clock gap between ticks is the longest time the event loop
    // could not run timers.
    tick.setInterval(5);
    // The same gaps in the main thread's CPU time: on a loaded machine the
    // wall-clock gap also holds the time other processes had the core.
    const auto threadCpuNs = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    qint64 lastCpuNs = threadCpuNs();
    qint64 longestCpuNs = 0;
    // On each tick, the wall-clock gap since the previous tick and the thread's CPU time spent
    // since then each update their maximum.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestNs = std::max(longestNs, sinceTick.nsecsElapsed());
        sinceTick.restart();
        const qint64 cpu = threadCpuNs();
        longestCpuNs = std::max(longestCpuNs, cpu - lastCpuNs);
        lastCpuNs = cpu;
    });
    QEventLoop loop;
    QObject::connect(&view, &TerminalEmulatorView::processTerminated, &loop, &QEventLoop::quit);
    // Runs this same executable with --inner inside the view, so main hands it to innerMain. If
    // the start fails, a run with seconds -1 is returned.
    if (!view.startProcess(QCoreApplication::applicationFilePath(), {QStringLiteral("--inner"), w.source, result}, {},
                           QDir::tempPath()))
        return run;
    const bool trace = qEnvironmentVariableIntValue("PEERS_STALL_TRACE") != 0;
    if (trace)
        std::fprintf(stderr, "measuring ours (%s)\n", w.name);
    // The tick clocks are reset just before the loop, so setup time is never counted as a gap.
    sinceTick.start();
    lastCpuNs = threadCpuNs();
    tick.start();
    // RUSAGE_THREAD counts only the calling thread; busy time is the user plus system time taken
    // during the loop.
    rusage usageBefore{};
    ::getrusage(RUSAGE_THREAD, &usageBefore);
    QElapsedTimer wall;
    wall.start();
    loop.exec();
    tick.stop();
    if (trace) {
        rusage usageAfter{};
        ::getrusage(RUSAGE_THREAD, &usageAfter);
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        const double busy = seconds(usageAfter.ru_utime) - seconds(usageBefore.ru_utime) + seconds(usageAfter.ru_stime)
            - seconds(usageBefore.ru_stime);
        std::fprintf(stderr, "main thread busy %.2f s of %.2f s (%s)\n", busy, double(wall.nsecsElapsed()) / 1e9, w.name);
    }
    // seconds comes from the inner program's own clock; the wall timer here serves only the trace
    // line.
    readResult(result, run);
    // The gap beyond the timer's own 5 ms is the stall.
    run.stallMs = std::max(0.0, double(longestNs) / 1e6 - 5.0);
    // Example for stallMs: a longest gap of 21 ms gives a stall of 16 ms.
    run.busyStallMs = double(longestCpuNs) / 1e6;
    return run;
}

// XDG_CONFIG_HOME points at the temporary config, so xfce4-terminal reads the terminalrc written
// in main. Polls every 20 ms until the result file appears, the terminal exits, or 600 s pass.
Run runPeer(const QString& program, const QStringList& args, const QString& result, const QString& configHome)
{
    Run run;
    QFile::remove(result);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForStarted())
        return run;
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(result) && t.elapsed() < 600000 && p.state() != QProcess::NotRunning)
        QThread::msleep(20);
    // The file exists as soon as fopen creates it, before fprintf fills it, so a short wait comes
    // before reading it.
    QThread::msleep(50);
    readResult(result, run);
    // A terminal still open after 10 s is asked to terminate, and waited on for 3 s more.
    if (!p.waitForFinished(10000)) {
        p.terminate();
        p.waitForFinished(3000);
    }
    return run;
}

// PEERS_STALL_TRACE=1: every event the main thread took more than 8 ms for,
// with its type and receiver, on stderr (to find what makes a stall).
class TracingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        // m_depth makes events delivered while another event is being handled pass through
        // untimed, so each stall is reported once, at the outermost event.
        if (!m_trace || m_depth > 0)
            return QApplication::notify(receiver, event);
        ++m_depth;
        QElapsedTimer t;
        t.start();
        timespec m0{};
        ::clock_gettime(CLOCK_MONOTONIC, &m0);
        const qint64 startNs = qint64(m0.tv_sec) * 1'000'000'000 + m0.tv_nsec;
        timespec c0{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        rusage u0{};
        ::getrusage(RUSAGE_THREAD, &u0);
        const int type = event->type();
        const bool done = QApplication::notify(receiver, event);
        const qint64 ns = t.nsecsElapsed();
        timespec c1{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        rusage u1{};
        ::getrusage(RUSAGE_THREAD, &u1);
        // CPU time is built from separate seconds and nanoseconds differences; a negative
        // nanosecond part is offset by the seconds part.
        const double cpuMs = double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
        --m_depth;
        // Time off the processor with no switch at all was taken by the host,
        // not by this system's scheduler.
        if (ns > 8'000'000)
            std::fprintf(stderr,
                         "stall %.1f ms (%.1f ms of it the thread's own CPU; %ld waits, %ld preemptions) from %.6f: event %d to %s\n",
                         double(ns) / 1e6, cpuMs, u1.ru_nvcsw - u0.ru_nvcsw, u1.ru_nivcsw - u0.ru_nivcsw, double(startNs) / 1e9, type,
                         receiver ? receiver->metaObject()->className() : "?");
        return done;
    }

private:
    // Read once at construction, so the environment variable must be set before the program
    // starts.
    bool m_trace = qEnvironmentVariableIntValue("PEERS_STALL_TRACE") != 0;
    int m_depth = 0;
};

// Takes the vector by value so sorting leaves the caller's order alone. An empty vector gives -1;
// an even count averages the two middle values, so {1, 3, 4, 9} gives 3.5.
double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Checked before any Qt application is built, so the inner run needs neither a display nor
    // Qt's GUI set-up.
    if (argc == 4 && std::strcmp(argv[1], "--inner") == 0)
        return innerMain(argv[2], argv[3]);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TracingApplication app(argc, argv);
    // Each argument has a floor; atoi of a non-number gives 0, which the floor then raises.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const int longMb = argc > 2 ? std::max(1, atoi(argv[2])) : 50;
    const int seqCount = argc > 3 ? std::max(1000, atoi(argv[3])) : 1000000;
    const int emojiMb = argc > 4 ? std::max(1, atoi(argv[4])) : 20;
    // Set here so every terminal inherits it and hands it on to innerMain.
    qputenv("PEERS_SEQ_COUNT", QByteArray::number(seqCount));

    QTemporaryDir dir;
    const QString longFile = dir.filePath(QStringLiteral("long.txt"));
    const QString emojiFile = dir.filePath(QStringLiteral("emoji.txt"));
    {
        QFile f(longFile);
        // The size is given in MiB: a shift by 20 multiplies by 1,048,576.
        if (!f.open(QIODevice::WriteOnly) || f.write(bench::makeChunk(qsizetype(longMb) << 20, 150, 200)) < 0)
            return 1;
        QFile e(emojiFile);
        if (!e.open(QIODevice::WriteOnly) || e.write(bench::makeEmojiText(qsizetype(emojiMb) << 20)) < 0)
            return 1;
    }
    // xfce4-terminal reads its settings from here: same face, 10,000 lines of scroll-back.
    const QString configHome = dir.filePath(QStringLiteral("config"));
    QDir().mkpath(configHome + QStringLiteral("/xfce4/terminal"));
    {
        QFile rc(configHome + QStringLiteral("/xfce4/terminal/terminalrc"));
        rc.open(QIODevice::WriteOnly);
        // The font size is written in points as pixelSize * 72 / 96, so 12 px becomes 9, which
        // matches 12 px at 96 dots per inch.
        rc.write(QStringLiteral("[Configuration]\nFontName=%1 %2\nScrollingLines=10000\nMiscDefaultGeometry=%3x%4\n"
                                "MiscMenubarDefault=FALSE\nMiscToolbarDefault=FALSE\nScrollingBar=TERMINAL_SCROLLBAR_NONE\n")
                     .arg(QString::fromLatin1(faceFamily))
                     .arg(pixelSize * 72 / 96)
                     .arg(columns)
                     .arg(rows)
                     .toUtf8());
    }

    const std::vector<Workload> workloads{
        {"long lines", longFile}, {"seq", QStringLiteral("seq")}, {"emoji/CJK", emojiFile}};
    const QString self = QCoreApplication::applicationFilePath();
    const QString result = dir.filePath(QStringLiteral("result"));
    // PEERS_OURS_ONLY=1 leaves the peers out (for profiling our side alone).
    const bool oursOnly = qEnvironmentVariableIntValue("PEERS_OURS_ONLY") != 0;
    // An empty path skips that peer, which is also what PEERS_OURS_ONLY produces.
    const QString xfce = oursOnly ? QString() : QStandardPaths::findExecutable(QStringLiteral("xfce4-terminal"));
    const QString st = oursOnly ? QString() : QStandardPaths::findExecutable(QStringLiteral("stterm"));
    std::printf("grid %dx%d, %d px %s, %d rounds; long lines %d MiB, seq 1 %d, emoji/CJK %d MiB\n", columns, rows,
                pixelSize, faceFamily, rounds, longMb, seqCount, emojiMb);
    std::printf("xfce4-terminal: %s; st: %s\n", xfce.isEmpty() ? "not installed" : "yes", st.isEmpty() ? "not installed" : "yes (no scroll-back)");
    std::fflush(stdout);

    // Keyed by (workload index, terminal index), so each terminal's runs for one workload are kept
    // together across rounds.
    std::map<std::pair<int, int>, std::vector<Run>> runs; // (workload, terminal 0 ours 1 VTE 2 st)
    // The rounds are the outer loop, so each round runs all terminals one after another and a
    // change in machine load spreads across all of them.
    for (int round = 0; round < rounds; ++round) {
        for (int wi = 0; wi < int(workloads.size()); ++wi) {
            const Workload& w = workloads[size_t(wi)];
            // The inner command line the peers run after -x or -e; runOurs builds its own.
            const QStringList inner{self, QStringLiteral("--inner"), w.source, result};
            runs[{wi, 0}].push_back(runOurs(w, result));
            if (!xfce.isEmpty())
                runs[{wi, 1}].push_back(runPeer(xfce, QStringList
                                                {QStringLiteral("--disable-server"),
                                                 QStringLiteral("--geometry=%1x%2").arg(columns).arg(rows),
                                                 QStringLiteral("--font=%1 %2").arg(QString::fromLatin1(faceFamily)).arg(pixelSize * 72 / 96),
                                                 QStringLiteral("-x")} + inner,
                                                result, configHome));
            if (!st.isEmpty())
                runs[{wi, 2}].push_back(runPeer(st, QStringList
                                                {QStringLiteral("-g"), QStringLiteral("%1x%2").arg(columns).arg(rows),
                                                 QStringLiteral("-f"),
                                                 QStringLiteral("%1:pixelsize=%2").arg(QString::fromLatin1(faceFamily)).arg(pixelSize),
                                                 QStringLiteral("-e")} + inner,
                                                result, configHome));
            std::fprintf(stderr, "round %d, %s done\n", round + 1, w.name);
        }
    }

    const char* names[] = {"ours", "xfce4-terminal (VTE)", "st"};
    for (int wi = 0; wi < int(workloads.size()); ++wi) {
        std::printf("== %s\n", workloads[size_t(wi)].name);
        // Starts at -1, so the ratio lines below are skipped for a terminal that did not run.
        double times[3] = {-1, -1, -1};
        for (int ti = 0; ti < 3; ++ti) {
            const auto& list = runs[{wi, ti}];
            if (list.empty())
                continue;
            std::vector<double> s, g, pg, stall, busy;
            for (const Run& r : list) {
                s.push_back(r.seconds);
                g.push_back(r.growthMb);
                pg.push_back(r.privateGrowthMb);
                stall.push_back(r.stallMs);
                busy.push_back(r.busyStallMs);
            }
            times[ti] = median(s);
            std::printf("%s: %.2f s (runs:", names[ti], times[ti]);
            for (double x : s)
                std::printf(" %.2f", x);
            // The largest growth, not the median: our view runs every round in one
            // process, so later rounds reuse what the first one freed.
            std::printf("), resident growth %.1f MB, of it private %.1f MB (largest of the runs)\n",
                        *std::max_element(g.begin(), g.end()), *std::max_element(pg.begin(), pg.end()));
            // Stall figures are printed only for our view; the peers' stall fields keep their
            // defaults.
            if (ti == 0) {
                std::printf("longest main-thread stall (ours, %s): %.1f ms (goal < 16 ms; runs:", workloads[size_t(wi)].name,
                            *std::max_element(stall.begin(), stall.end()));
                for (double x : stall)
                    std::printf(" %.1f", x);
                std::printf(")\nlongest main-thread busy stretch in its own CPU time (ours, %s): %.1f ms\n",
                            workloads[size_t(wi)].name, *std::max_element(busy.begin(), busy.end()));
            }
        }
        // The check against 0 also skips a peer whose median is -1 because none of its runs
        // produced a result.
        if (times[1] > 0)
            std::printf("ratio: %.2f (ours / VTE, %s; goal <= 1)\n", times[0] / times[1], workloads[size_t(wi)].name);
        if (times[2] > 0)
            std::printf("ratio: %.2f (ours / st, %s%s)\n", times[0] / times[2], workloads[size_t(wi)].name,
                        wi == 0 ? "; goal <= 1.5" : "");
    }
    return 0;
}
