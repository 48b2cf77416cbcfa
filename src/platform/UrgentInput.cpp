#include "platform/UrgentInput.h"

#include <QList>

#include <poll.h>
#include <time.h>

namespace {

constexpr long long pollIntervalNs = 200'000;

struct Watched {
    QList<pollfd> fds;
    long long lastPoll = 0;
    bool lastAnswer = false;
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
    for (const pollfd& p : w.fds) {
        if (p.fd == fd) return;
    }
    w.fds.append(pollfd{fd, POLLIN, 0});
    w.lastPoll = 0;
}

void unwatch(int fd)
{
    Watched& w = watched();
    w.fds.removeIf([fd](const pollfd& p) { return p.fd == fd; });
    w.lastPoll = 0;
    w.lastAnswer = false;
}

bool waiting()
{
    Watched& w = watched();
    if (w.fds.isEmpty()) return false;
    const long long now = nowNs();
    if (w.lastPoll != 0 && now - w.lastPoll < pollIntervalNs) return w.lastAnswer;
    w.lastPoll = now;
    const int n = ::poll(w.fds.data(), nfds_t(w.fds.size()), 0);
    // A hang-up or error is input too: the event loop must see it.
    w.lastAnswer = n > 0;
    return w.lastAnswer;
}

} // namespace UrgentInput
