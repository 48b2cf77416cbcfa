#include "platform/SignalQuit.h"

#include "platform/ChildProcessGroups.h"
#include "platform/LatestWrite.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace SignalQuit {

namespace {

int g_quitPipe[2] = {-1, -1};     // read by the event loop
int g_watchdogPipe[2] = {-1, -1}; // read by the watchdog thread

// Only async-signal-safe calls: one byte, the signal number, down each pipe.
void onTerminationSignal(int signo)
{
    const int saved = errno;
    const char c = char(signo);
    [[maybe_unused]] auto n = ::write(g_quitPipe[1], &c, 1);
    n = ::write(g_watchdogPipe[1], &c, 1);
    errno = saved;
}

// Sleeps until a signal arrives, then gives the normal quit `bound` to end
// the process before ending it itself.
void watch(std::chrono::milliseconds bound)
{
    char signo = 0;
    while (::read(g_watchdogPipe[0], &signo, 1) != 1) {
        if (errno != EINTR) return;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ::poll(nullptr, 0, int(left.count()));
    }
    // No child may outlive the application, even when its quit step never ran.
    ChildProcessGroups::killAllNow();
    // Settings already handed to a writer thread still reach the disk; the
    // hung main thread is not waited for.
    LatestWrite::flushAll(QDeadlineTimer(1000));
    ::_exit(128 + signo);
}

} // namespace

bool install(QCoreApplication& app, std::chrono::milliseconds bound)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_quitPipe) != 0)
        return false;
    if (::pipe2(g_watchdogPipe, O_CLOEXEC) != 0)
        return false;
    std::thread(watch, bound).detach();
    auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] const auto n = ::read(g_quitPipe[0], &c, 1);
        // exit() rather than quit(): a window that refuses to close (a web
        // view's) must not cancel it.
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // Started under nohup, the hang-up stays ignored as asked.
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
    return true;
}

} // namespace SignalQuit
