// Terminal throughput, two workloads: 200 MB of long coloured UTF-8 lines,
// and line-heavy output (short numbered lines, like `seq`, scrolling off the
// top into the scroll-back). Each is written by `cat` into a pseudo-terminal
// and read by (a) our terminal view with four output-tap subscribers, (b) a
// reader that throws the bytes away (the limit of the pseudo-terminal
// itself) and (c) tmux, fed the same file.
//
// Usage: bench_terminal_throughput [megabytes] [short lines]   (default 200, 2000000)

#include "agents/MonitoredTerminalView.h"
#include "platform/terminal/PtyProcess.h"
#include "terminal_workloads.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int columns = 80;
constexpr int rows = 24;

// Builds sh -c arguments that run cat with output processing off and the file repeated copies
// times. Example: copies 2 gives "stty -opost; exec cat 'f' 'f'".
QStringList catCommand(const QString& file, int copies)
{
    QStringList args{QStringLiteral("-c"), QStringLiteral("stty -opost; exec cat")};
    QString& cmd = args[1];
    for (int i = 0; i < copies; ++i)
        cmd += QStringLiteral(" '%1'").arg(file);
    return args;
}

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// The same command through a pty, with a handler that only counts bytes: the floor set by the
// pseudo-terminal itself. The timer starts before the child does, so start-up is counted, as in
// the other two measurements.
double drainSeconds(const QString& file, int copies)
{
    PtyProcess pty;
    qint64 bytes = 0;
    QEventLoop loop;
    pty.setOutputHandler([&](const QByteArray& chunk) { bytes += chunk.size(); });
    pty.setFinishedHandler([&](bool, int) { loop.quit(); });
    QElapsedTimer t;
    t.start();
    if (!pty.start(QStringLiteral("/bin/sh"), catCommand(file, copies), {}, QDir::tempPath(), columns, rows))
        return -1;
    loop.exec();
    return seconds(t);
}

// Four subscribers share one counter, so it ends at four times the bytes delivered; runWorkload
// divides by 4.
double oursSeconds(const QString& file, int copies, qint64* tapped)
{
    MonitoredTerminalView view;
    view.resize(640, 384);
    view.show();
    view.resizeTerminal(columns, rows);
    for (int i = 0; i < 4; ++i)
        view.outputTap().subscribe([tapped](QByteArrayView chunk) { *tapped += chunk.size(); });
    QEventLoop loop;
    QObject::connect(&view, &TerminalEmulatorView::processTerminated, &loop, &QEventLoop::quit);
    QElapsedTimer t;
    t.start();
    if (!view.startProcess(QStringLiteral("/bin/sh"), catCommand(file, copies), {}, QDir::tempPath()))
        return -1;
    loop.exec();
    return seconds(t);
}

int tmux(const QString& socket, const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.remove(QStringLiteral("TMUX"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-u"), QStringLiteral("-S"), socket} + args);
    p.waitForFinished(-1);
    return p.exitCode();
}

double tmuxSeconds(const QString& dir, const QString& file, int copies)
{
    const QString socket = dir + QStringLiteral("/tmux.sock");
    const QString conf = dir + QStringLiteral("/tmux.conf");
    QFile c(conf);
    c.open(QIODevice::WriteOnly);
    c.write("set -g history-limit 10000\n");
    c.close();
    // Takes the command string from catCommand and adds a signal on channel done once cat ends;
    // the sleep keeps the pane open until kill-server.
    QString cmd = catCommand(file, copies).at(1);
    cmd += QStringLiteral("; tmux -S '%1' wait-for -S done; exec sleep 600").arg(socket);
    QElapsedTimer t;
    t.start();
    // The timer is already running, so the tmux server start is counted; a non-zero exit from
    // new-session yields -1.
    if (tmux(socket, {QStringLiteral("-f"), conf, QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"),
                      QString::number(columns), QStringLiteral("-y"), QString::number(rows), cmd})
        != 0)
        return -1;
    // Blocks until the pane signals done, meaning cat has written the whole input.
    tmux(socket, {QStringLiteral("wait-for"), QStringLiteral("done")});
    const double s = seconds(t);
    tmux(socket, {QStringLiteral("kill-server")});
    return s;
}

} // namespace

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

void runWorkload(const char* name, const QString& dir, const QString& file, int copies, qint64 size)
{
    // Total MB read per workload: the file size times copies.
    const double total = double(size) * copies / (1024.0 * 1024.0);
    const double drain = drainSeconds(file, copies);
    qint64 tapped = 0;
    const double ours = oursSeconds(file, copies, &tapped);
    const double reference = tmuxSeconds(dir, file, copies);
    std::printf("== %s\n", name);
    std::printf("data: %.1f MB (%d copies of a %.1f MB file)\n", total, copies, size / (1024.0 * 1024.0));
    std::printf("drain pty to nothing: %.2f s, %.1f MB/s\n", drain, total / drain);
    std::printf("ours (view + 4 tap subscribers): %.2f s, %.1f MB/s\n", ours, total / ours);
    std::printf("tap subscribers received: %.1f MB each\n", double(tapped) / 4 / (1024.0 * 1024.0));
    std::printf("tmux: %.2f s, %.1f MB/s\n", reference, total / reference);
    // tmux time divided by ours, so a value above 1 means our view finished sooner.
    std::printf("ratio: %.2f (ours / tmux, %s throughput; goal >= 1)\n", reference / ours, name);
    std::printf("ratio: %.2f (ours / drain to nothing, %s throughput)\n", drain / ours, name);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int megabytes = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
    const int shortLines = argc > 2 ? std::max(10000, atoi(argv[2])) : 2000000;
    // Each file is written once and read copies times, so 200 MB uses a 20 MB file and 2,000,000
    // lines a file of 200,000.
    const int copies = 10;
    QTemporaryDir dir;

    const QString longFile = dir.filePath(QStringLiteral("long.txt"));
    const QByteArray chunk = bench::makeChunk(qsizetype(megabytes) * 1024 * 1024 / copies);
    const QString shortFile = dir.filePath(QStringLiteral("short.txt"));
    const QByteArray lines = bench::makeShortLines(shortLines / copies);
    if (!writeFile(longFile, chunk) || !writeFile(shortFile, lines))
        return 1;

    runWorkload("long lines", dir.path(), longFile, copies, chunk.size());
    runWorkload("line-heavy", dir.path(), shortFile, copies, lines.size());
    return 0;
}
