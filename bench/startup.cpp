// Time from process start to the first painted main window, with 20 restored
// terminal sessions, against a bare Qt application that shows an empty window
// (bench_startup_baseline), measured alternately in one run. Both run with
// the same environment (so the same platform plugin and message bus), open a
// window of the same size and report a first paint the same way: a queued
// call made from the window's first paint event, after that pass reached the
// screen.
//
//   bench_startup [runs] [--phases] [--content]
//                                    (needs a display: run under xvfb-run;
//                                     --phases adds the median time of each
//                                     start-up step, for both programs;
//                                     --content compares against a window
//                                     that shows comparable content in plain
//                                     widgets instead of an empty one)
//   bench_startup [runs] --remote    (the application with "remoteEnabled"
//                                     true against itself with it false, and
//                                     the main thread's time in the remote
//                                     controller's creation step)
//   bench_startup --prepare DIR (only writes such a home into DIR)
//
// The run holds a connection to the display server throughout, as a desktop's
// window manager and panels do: an X server left without clients resets, and
// a program started meanwhile waits for it, which is not the start-up being
// measured.

#include "model/AppState.h"
#include "platform/UserDefaults.h"
#include "shell/Application.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int sessionCount = 20;

qint64 clockNs(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

// With --phases the child reports each start-up step as
// "mark <ns> <cpu ns> <step>": the time on the clock the parent started it
// by, and the processor time of the main thread so far (which a busy
// machine disturbs less).
void printMark(const char* step)
{
    std::fprintf(stdout, "mark %lld %lld %s\n", static_cast<long long>(monotonicNs()),
                 static_cast<long long>(clockNs(CLOCK_THREAD_CPUTIME_ID)), step);
}

void markStep(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (context.category && std::strcmp(context.category, "corvanta.startup") == 0)
        printMark(qPrintable(message));
}

// The child: the real application, reporting its first paint, then quitting.
int runChild(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[2], "--phases") == 0) {
        printMark("main");
        qInstallMessageHandler(markStep);
        QLoggingCategory::setFilterRules(QStringLiteral("corvanta.startup.debug=true"));
    }
    CorvantaApp::Options options;
    options.onFirstPaint = [] {
        std::fputs("painted\n", stdout);
        std::fflush(stdout);
        QCoreApplication::quit();
    };
    return corvantaMain(argc, argv, options);
}

// A home folder whose settings hold 20 open terminal sessions in 10 git folders.
void prepareHome(const QString& root, bool remoteEnabled = false)
{
    for (const char* d : {"home", "config", "data", "cache", "runtime"})
        QDir().mkpath(root + u'/' + QString::fromLatin1(d));
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString bin = root + QStringLiteral("/home/.local/bin");
    QDir().mkpath(bin);
    QFile::link(QStringLiteral(CORVANTA_SOURCE_DIR) + QStringLiteral("/tests/fakes/claude"), bin + QStringLiteral("/claude"));

    UserDefaults defaults(root + QStringLiteral("/config/corvanta/corvanta.json"));
    AppState::Options o;
    o.defaults = &defaults;
    o.backupDirectory = root + QStringLiteral("/data/corvanta/session-backups");
    o.home = root + QStringLiteral("/home");
    o.defaultChatStyle = [] { return ChatStyle::terminal; };
    AppState state(o);
    for (int i = 0; i < sessionCount; ++i) {
        const QString dir = root + QStringLiteral("/home/projects/app-%1").arg(i / 2);
        if (!QDir(dir).exists()) {
            QDir().mkpath(dir);
            QProcess::execute(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), dir});
        }
        state.createSession(AgentKind::claude, std::nullopt, dir, std::nullopt, ChatStyle::terminal);
    }
    state.setSelectedSessionID(state.sessions().first()->id());
    defaults.set(QStringLiteral("remoteEnabled"), remoteEnabled);
}

// A desktop session has a message bus; without one the notification and
// portal clients would each wait for a bus that never answers. One private
// bus serves every run; its address, or empty when none could be started.
struct SessionBus {
    QString address;
    qint64 pid = 0;
    SessionBus()
    {
        if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            return;
        QProcess p;
        p.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--fork"),
                                                QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
        if (!p.waitForFinished(5000))
            return;
        const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        if (lines.size() >= 2) {
            address = lines[0].trimmed();
            pid = lines[1].trimmed().toLongLong();
        }
    }
    ~SessionBus()
    {
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    }
};

QString g_busAddress;

// The connection the run holds (see the top of this file); xvfb-run starts
// its server without -noreset, so it does reset between launches.
struct DisplayClient {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    DisplayClient()
    {
        if (xcb_connection_has_error(connection))
            std::fprintf(stderr, "no connection to the display server; launches may wait for its resets\n");
    }
    ~DisplayClient() { xcb_disconnect(connection); }
    DisplayClient(const DisplayClient&) = delete;
    DisplayClient& operator=(const DisplayClient&) = delete;
};

struct Mark {
    QString step;
    double ms = 0;    // from the start
    double cpuMs = 0; // processor time of the main thread so far
};

struct Run {
    double ms = -1; // from starting the program to its "painted" line; -1 on failure
    QList<Mark> marks;
};

Run timeToFirstPaint(const QString& program, const QStringList& args, const QString& root)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    if (!g_busAddress.isEmpty())
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), g_busAddress);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    Run run;
    QByteArray out;
    const qint64 start = monotonicNs();
    p.start(program, args);
    while (p.waitForReadyRead(20000)) {
        out += p.readAllStandardOutput();
        if (out.contains("painted")) {
            run.ms = (monotonicNs() - start) / 1e6;
            break;
        }
    }
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
    }
    for (const QByteArray& line : out.split('\n')) {
        if (!line.startsWith("mark "))
            continue;
        const qsizetype first = line.indexOf(' ', 5);
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        if (second < 0)
            continue;
        run.marks.append({QString::fromUtf8(line.mid(second + 1)), (line.mid(5, first - 5).toLongLong() - start) / 1e6,
                          line.mid(first + 1, second - first - 1).toLongLong() / 1e6});
    }
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// From one start-up step to the next, on the clock or in the main thread's
// processor time; -1 when a step is missing.
double stepMs(const Run& run, const QString& step, const QString& next, double Mark::*field)
{
    double at = -1, then = -1;
    for (const Mark& m : run.marks) {
        if (at < 0 && m.step.startsWith(step)) at = m.*field;
        else if (at >= 0 && then < 0 && m.step.startsWith(next)) then = m.*field;
    }
    return at >= 0 && then >= 0 ? then - at : -1;
}

// The application with remote access switched on (its server started while
// the controller is made) against the same home with it off, alternately.
int compareRemote(const QString& self, const QString& offRoot, int runs)
{
    QTemporaryDir onRoot;
    prepareHome(onRoot.path(), true);
    const QStringList args{QStringLiteral("--child"), QStringLiteral("--phases")};
    const QString step = QStringLiteral("create: remote controller");
    const QString next = QStringLiteral("create: attention controller");
    timeToFirstPaint(self, args, offRoot); // warm the caches
    timeToFirstPaint(self, args, onRoot.path());
    std::vector<double> off, on, offStep, onStep, offWall, onWall;
    for (int i = 0; i < runs; ++i) {
        const Run a = timeToFirstPaint(self, args, offRoot);
        const Run b = timeToFirstPaint(self, args, onRoot.path());
        off.push_back(a.ms);
        on.push_back(b.ms);
        offStep.push_back(stepMs(a, step, next, &Mark::cpuMs));
        onStep.push_back(stepMs(b, step, next, &Mark::cpuMs));
        offWall.push_back(stepMs(a, step, next, &Mark::ms));
        onWall.push_back(stepMs(b, step, next, &Mark::ms));
    }
    const double o = median(on), f = median(off);
    std::printf("sessions: %d\n", sessionCount);
    std::printf("runs: %d\n", runs);
    std::printf("remote controller step, main thread cpu, remoteEnabled false (median ms): %.2f\n", median(offStep));
    std::printf("remote controller step, main thread cpu, remoteEnabled true (median ms): %.2f\n", median(onStep));
    std::printf("remote controller step, wall clock, remoteEnabled false (median ms): %.2f\n", median(offWall));
    std::printf("remote controller step, wall clock, remoteEnabled true (median ms): %.2f\n", median(onWall));
    std::printf("first paint, remoteEnabled false (median ms): %.1f\n", f);
    std::printf("first paint, remoteEnabled true (median ms): %.1f\n", o);
    std::printf("added by remote access (median ms): %.1f\n", o - f);
    std::printf("ratio: %.3f (ours / baseline)\n", f > 0 ? o / f : -1.0);
    return o > 0 && f > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);

    QCoreApplication app(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--prepare") == 0) {
        // Leaves a prepared home in the given folder, to look at by hand.
        prepareHome(QString::fromLocal8Bit(argv[2]));
        return 0;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // --phases: also the median time from the start to each start-up step.
    bool phases = false, remote = false, content = false;
    for (int i = 2; i < argc; ++i) {
        phases = phases || std::strcmp(argv[i], "--phases") == 0;
        remote = remote || std::strcmp(argv[i], "--remote") == 0;
        content = content || std::strcmp(argv[i], "--content") == 0;
    }
    const QString self = QCoreApplication::applicationFilePath();
    const QString baseline = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_baseline");

    const DisplayClient display;
    SessionBus bus;
    g_busAddress = bus.address;
    if (!g_busAddress.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", g_busAddress.toUtf8());
    QTemporaryDir root;
    prepareHome(root.path());
    if (remote)
        return compareRemote(self, root.path(), runs);

    QStringList childArgs{QStringLiteral("--child")};
    if (phases)
        childArgs << QStringLiteral("--phases");
    QStringList baseArgs;
    if (phases)
        baseArgs << QStringLiteral("--phases");
    if (content)
        baseArgs << QStringLiteral("--content");
    std::vector<double> ours, base;
    struct Steps {
        QStringList names;
        QHash<QString, std::vector<double>> times, cpu;
        void add(const Run& run)
        {
            for (const Mark& mark : run.marks) {
                if (!names.contains(mark.step))
                    names << mark.step;
                times[mark.step].push_back(mark.ms);
                cpu[mark.step].push_back(mark.cpuMs);
            }
        }
        void print(const char* who) const
        {
            for (const QString& step : names)
                std::printf("%s step at (median ms, main thread cpu ms): %.1f %.1f %s\n", who, median(times.value(step)),
                            median(cpu.value(step)), qPrintable(step));
        }
    } ourSteps, baseSteps;
    timeToFirstPaint(self, childArgs, root.path()); // warm the caches
    timeToFirstPaint(baseline, baseArgs, root.path());
    for (int i = 0; i < runs; ++i) {
        const Run b = timeToFirstPaint(baseline, baseArgs, root.path());
        base.push_back(b.ms);
        baseSteps.add(b);
        const Run run = timeToFirstPaint(self, childArgs, root.path());
        ours.push_back(run.ms);
        ourSteps.add(run);
    }
    const double o = median(ours), b = median(base);
    std::printf("sessions: %d\n", sessionCount);
    std::printf("runs: %d\n", runs);
    ourSteps.print("corvanta");
    baseSteps.print(content ? "window with content" : "bare window");
    std::printf("first paint, corvanta (median ms): %.1f\n", o);
    if (content) {
        // Not the goal's figure, which is against the empty window.
        std::printf("first paint, Qt window with comparable content (median ms): %.1f\n", b);
        std::printf("against the window with comparable content: %.2f (ours / it)\n", b > 0 ? o / b : -1.0);
    } else {
        std::printf("first paint, bare Qt window (median ms): %.1f\n", b);
        std::printf("ratio: %.2f (ours / baseline)\n", b > 0 ? o / b : -1.0);
    }
    return o > 0 && b > 0 ? 0 : 1;
}
