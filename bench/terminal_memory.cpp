// Resident memory of terminal sessions: 20 terminal views each receive
// 100,000 lines of coloured text through their pseudo-terminal (`cat` of a
// file); the growth of this process's resident set, per session, against
// tmux holding the same 20 panes with the same 10,000-line history.
//
// Usage: bench_terminal_memory [sessions] [lines]   (defaults 20, 100000)

#include "agents/MonitoredTerminalView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "terminal_workloads.h"

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <malloc.h>

namespace {

// Builds count lines from a generator with a fixed seed, so every run and every session reads the
// same bytes. Each line is its index, a space, then 4 to 12 words; about one word in four gets a
// foreground colour code in front and about one in four a reset after it. Example: rng() % 9 is
// 0..8, so n is 4..12.
QByteArray makeLines(int count)
{
    static const char* words[] = {
        "build", "commit", "session", "render", "terminal", "output", "node_modules/", "index.ts",
        "caf\xc3\xa9", "\xe2\x94\x80\xe2\x94\x80", "\xe4\xb8\xad\xe6\x96\x87", "[42%]", "error:", "--flag",
    };
    std::mt19937 rng(7);
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out += QByteArray::number(i) + ' ';
        const int n = 4 + int(rng() % 9);
        for (int w = 0; w < n; ++w) {
            if (rng() % 4 == 0)
                out += "\x1b[3" + QByteArray::number(rng() % 8) + 'm';
            // Dividing the array's size by one entry's size gives the entry count, so a word can
            // be added without touching this line.
            out += words[rng() % (sizeof words / sizeof *words)];
            out += ' ';
            if (rng() % 4 == 0)
                out += "\x1b[0m";
        }
        // The closing reset stops a colour left open mid-line from carrying into the next line; CR
        // LF is written out because the sessions run cat under stty -opost, which leaves the tty
        // adding no CR.
        out += "\x1b[0m\r\n";
    }
    return out;
}

// The 200 ms event loop lets queued work such as deferred deletes run first; malloc_trim(0) then
// hands free heap back to the system, so a later resident reading counts only memory still in use.
void settle()
{
    QEventLoop loop;
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
    malloc_trim(0);
}

// Runs one tmux client against the given socket and blocks until it exits, with no timeout. -u and
// LANG=C.UTF-8 make tmux treat the text as UTF-8. TMUX is removed so the call also works when the
// benchmark is started inside a tmux session. Returns the exit code; stdout goes into out when it
// is given.
int tmux(const QString& socket, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.remove(QStringLiteral("TMUX"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-u"), QStringLiteral("-S"), socket} + args);
    p.waitForFinished(-1);
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitCode();
}

// Per-pane growth of a tmux server's resident set, in kB.
double tmuxPerSessionKb(const QString& dir, const QString& file, int sessions)
{
    // A socket in the temporary directory gives a server of its own, so kill-server at the end
    // stops only this server.
    const QString socket = dir + QStringLiteral("/tmux.sock");
    const QString conf = dir + QStringLiteral("/tmux.conf");
    QFile c(conf);
    c.open(QIODevice::WriteOnly);
    c.write("set -g history-limit 10000\n");
    c.close();
    // This first session starts the server with the config file and gives the baseline, which
    // includes the server itself. exec sleep 600 keeps it open. A non-zero exit, for example when
    // tmux is missing, yields -1.
    if (tmux(socket, {QStringLiteral("-f"), conf, QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"),
                      QStringLiteral("idle"), QStringLiteral("-x"), QStringLiteral("80"), QStringLiteral("-y"),
                      QStringLiteral("24"), QStringLiteral("exec sleep 600")})
        != 0)
        return -1;
    QByteArray pidText;
    // #{pid} expands to the server's process id, not the client's, so residentKb reads the process
    // that holds the panes.
    tmux(socket, {QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("#{pid}")}, &pidText);
    const qint64 pid = pidText.trimmed().toLongLong();
    QThread::msleep(200);
    const qint64 before = bench::residentKb(pid);
    for (int i = 0; i < sessions; ++i) {
        const QString name = QStringLiteral("s%1").arg(i);
        // Each pane turns off output processing, cats the file, signals channel done-sN, then
        // sleeps so the pane and its history stay alive for the second reading.
        const QString cmd = QStringLiteral("stty -opost; cat '%1'; tmux -S '%2' wait-for -S done-%3; exec sleep 600")
                                .arg(file, socket, name);
        tmux(socket, {QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"), name, QStringLiteral("-x"),
                      QStringLiteral("80"), QStringLiteral("-y"), QStringLiteral("24"), cmd});
    }
    // Waiting on every channel ensures all panes have received the whole file before the resident
    // set is read again.
    for (int i = 0; i < sessions; ++i)
        tmux(socket, {QStringLiteral("wait-for"), QStringLiteral("done-s%1").arg(i)});
    QThread::msleep(200);
    const qint64 after = bench::residentKb(pid);
    tmux(socket, {QStringLiteral("kill-server")});
    // Example: growth of 40,000 kB over 20 panes gives 2,000 kB per pane.
    return double(after - before) / sessions;
}

} // namespace

int main(int argc, char** argv)
{
    // Without a display and with no platform chosen, Qt is sent to the offscreen plugin so the
    // benchmark runs headless.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Sessions are floored at 1 and lines at 1000; a non-numeric argument makes atoi return 0,
    // which the floor then raises.
    const int sessions = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const int lines = argc > 2 ? std::max(1000, atoi(argv[2])) : 100000;

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("lines.txt"));
    {
        QFile f(file);
        // One file serves all sessions, and each session cats all of it, so the size printed is
        // per session.
        const QByteArray data = makeLines(lines);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            return 1;
        std::printf("input: %d lines, %.1f MB per session\n", lines, data.size() / (1024.0 * 1024.0));
    }

    // Warm up once so fonts, pixmaps and the library's one-time state are
    // not counted as session memory.
    {
        // Scoped so the warm-up view is destroyed before settle() and the baseline reading.
        MonitoredTerminalView warm;
        warm.feed("warm-up \x1b[31mred\x1b[0m\r\n");
        warm.grab();
    }
    settle();
    const qint64 before = bench::residentKb();

    std::vector<std::unique_ptr<MonitoredTerminalView>> views;
    int finished = 0;
    QEventLoop loop;
    QElapsedTimer t;
    t.start();
    // All views start before the loop runs. The lambda counts terminations and quits the loop on
    // the last one. The views stay in the vector so their scroll-back is still held when memory is
    // read.
    for (int i = 0; i < sessions; ++i) {
        auto view = std::make_unique<MonitoredTerminalView>();
        view->resize(640, 384);
        view->resizeTerminal(80, 24);
        QObject::connect(view.get(), &TerminalEmulatorView::processTerminated, &loop, [&] {
            if (++finished == sessions)
                loop.quit();
        });
        // exec replaces the shell with cat, so the session ends when cat reaches end of file. If
        // any view fails to start, the program exits with 1.
        if (!view->startProcess(QStringLiteral("/bin/sh"),
                                {QStringLiteral("-c"), QStringLiteral("stty -opost; exec cat '%1'").arg(file)}, {},
                                QDir::tempPath()))
            return 1;
        views.push_back(std::move(view));
    }
    loop.exec();
    const double fillSeconds = double(t.elapsed()) / 1000.0;
    // This pause lets events queued after the last termination run before the untrimmed reading.
    QEventLoop pause;
    QTimer::singleShot(200, &pause, &QEventLoop::quit);
    pause.exec();
    const qint64 untrimmed = bench::residentKb();
    malloc_trim(0);
    const qint64 after = bench::residentKb();
    int held = 0;
    for (const auto& v : views)
        held += v->scrollbackCount();

    // Uses the trimmed reading, so heap that was freed but kept by the allocator is not counted
    // against the sessions.
    const double oursKb = double(after - before) / sessions;
    const double theirsKb = tmuxPerSessionKb(dir.path(), file, sessions);
    std::printf("sessions: %d, filled in %.1f s, scroll-back lines held: %d each\n", sessions, fillSeconds,
                held / sessions);
    std::printf("resident before: %.1f MB\n", before / 1024.0);
    std::printf("resident after: %.1f MB (%.1f MB before returning freed heap)\n", after / 1024.0, untrimmed / 1024.0);
    std::printf("ours per session: %.2f MB (goal < 10 MB)\n", oursKb / 1024.0);
    std::printf("tmux per session: %.2f MB\n", theirsKb / 1024.0);
    // The floor of 1 kB avoids dividing by zero, or by the -1 that tmuxPerSessionKb returns when
    // tmux fails to start.
    std::printf("ratio: %.2f (ours / tmux, resident memory per session)\n", oursKb / std::max(1.0, theirsKb));
    std::printf("ratio: %.2f (ours / goal of 10 MB per session)\n", oursKb / (10 * 1024.0));
    return 0;
}
