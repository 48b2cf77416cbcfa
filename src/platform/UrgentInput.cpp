#include "platform/UrgentInput.h"

#include <QList>

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr long long pollIntervalNs = 200'000;

struct Watched {
    QList<int> fds;
    long long lastPoll = 0;
    bool lastAnswer = false;
    // One epoll set over the watched sockets: asking it costs one look at
    // its ready list, not a poll of every socket. -1: none could be made,
    // nothing counts as waiting.
    int epollFd = -1;

    Watched() : epollFd(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~Watched()
    {
        if (epollFd >= 0) ::close(epollFd);
    }
};

Watched& watched()
{
    static Watched w;
    return w;
}

long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

} // namespace

namespace UrgentInput {

void watch(int fd)
{
    if (fd < 0) return;
    Watched& w = watched();
    if (w.epollFd >= 0) {
        // Added again even when listed: a descriptor closed without unwatch
        // left the set by itself, and its number may now name a new socket.
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(w.epollFd, EPOLL_CTL_ADD, fd, &e); // EEXIST: already in
    }
    w.lastPoll = 0;
    if (!w.fds.contains(fd)) w.fds.append(fd);
}

void unwatch(int fd)
{
    Watched& w = watched();
    if (w.epollFd >= 0 && fd >= 0) ::epoll_ctl(w.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    w.fds.removeAll(fd);
    w.lastPoll = 0;
    w.lastAnswer = false;
}

qsizetype watchedCount() { return watched().fds.size(); }

bool waiting()
{
    Watched& w = watched();
    if (w.fds.isEmpty() || w.epollFd < 0) return false;
    const long long now = nowNs();
    if (w.lastPoll != 0 && now - w.lastPoll < pollIntervalNs) return w.lastAnswer;
    w.lastPoll = now;
    epoll_event e{};
    const int n = ::epoll_wait(w.epollFd, &e, 1, 0);
    // A hang-up or error is input too: the event loop must see it.
    w.lastAnswer = n > 0;
    return w.lastAnswer;
}

} // namespace UrgentInput
