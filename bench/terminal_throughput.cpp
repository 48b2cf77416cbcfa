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

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <random>

namespace {

constexpr int columns = 80;
constexpr int rows = 24;

// About 20 MB of lines mixing SGR colours (16, 256 and true colour),
// attributes, ASCII and multi-byte UTF-8 (accents, box drawing, CJK, emoji).
QByteArray makeChunk(qsizetype size)
{
    static const char* words[] = {
        "build", "commit", "session", "render", "terminal", "output", "node_modules/", "index.ts",
        "caf\xc3\xa9", "na\xc3\xafve", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90", "\xce\xbb\xce\xb1",
        "\xe4\xb8\xad\xe6\x96\x87", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x9a\x80", "\xe2\x9c\xb3",
        "[42%]", "error:", "--flag", "$HOME",
    };
    std::mt19937 rng(42);
    QByteArray out;
    out.reserve(size + 256);
    while (out.size() < size) {
        int width = 0;
        const int target = 30 + int(rng() % 50);
        while (width < target) {
            switch (rng() % 6) {
            case 0:
                out += "\x1b[3" + QByteArray::number(rng() % 8) + 'm';
                break;
            case 1:
                out += "\x1b[38;5;" + QByteArray::number(rng() % 256) + 'm';
                break;
            case 2:
                out += "\x1b[38;2;" + QByteArray::number(rng() % 256) + ';' + QByteArray::number(rng() % 256) + ';'
                    + QByteArray::number(rng() % 256) + 'm';
                break;
            case 3:
                out += "\x1b[1m";
                break;
            default:
                break;
            }
            const char* w = words[rng() % (sizeof words / sizeof *words)];
            out += w;
            out += ' ';
            width += int(qstrlen(w)) + 1;
            if (rng() % 3 == 0)
                out += "\x1b[0m";
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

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
    QString cmd = catCommand(file, copies).at(1);
    cmd += QStringLiteral("; tmux -S '%1' wait-for -S done; exec sleep 600").arg(socket);
    QElapsedTimer t;
    t.start();
    if (tmux(socket, {QStringLiteral("-f"), conf, QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"),
                      QString::number(columns), QStringLiteral("-y"), QString::number(rows), cmd})
        != 0)
        return -1;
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

// Short lines as `seq` prints them (with the pty's CR LF).
QByteArray makeShortLines(int count)
{
    QByteArray out;
    out.reserve(qsizetype(count) * 9);
    for (int i = 1; i <= count; ++i) {
        out += QByteArray::number(i);
        out += "\r\n";
    }
    return out;
}

void runWorkload(const char* name, const QString& dir, const QString& file, int copies, qint64 size)
{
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
    const int copies = 10;
    QTemporaryDir dir;

    const QString longFile = dir.filePath(QStringLiteral("long.txt"));
    const QByteArray chunk = makeChunk(qsizetype(megabytes) * 1024 * 1024 / copies);
    const QString shortFile = dir.filePath(QStringLiteral("short.txt"));
    const QByteArray lines = makeShortLines(shortLines / copies);
    if (!writeFile(longFile, chunk) || !writeFile(shortFile, lines))
        return 1;

    runWorkload("long lines", dir.path(), longFile, copies, chunk.size());
    runWorkload("line-heavy", dir.path(), shortFile, copies, lines.size());
    return 0;
}
