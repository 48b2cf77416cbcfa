#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

// For a test that shortens a time-out of the product to stay quick: the
// short time-out is meant to catch the program at a point it reaches on a
// quiet machine at once (hung after its first output, stalled on one
// command), and a busy machine may not get there in time. attempt(ms) runs
// the case with that time-out and says whether the program got to that
// point; if not, the case runs again with twice the time-out, until one of
// at least EventWaits::minimumMs was tried. Returns the time-out of the last
// attempt, whose outcome the test then checks.
namespace EventWaits {
template <typename Attempt>
int growingTimeout(int firstMs, Attempt attempt)
{
    int ms = firstMs;
    while (!attempt(ms) && ms < minimumMs) ms *= 2;
    return ms;
}

// For work that takes as long as the machine makes it (a conversion, a page
// load): waits, running events, until done() holds, and fails only once
// progress() (a count of messages, frames, CPU time spent) has stayed the same
// for a whole event wait.
template <typename Done, typename Progress>
bool whileProgressing(Done done, Progress progress, int quietMs = minimumMs)
{
    auto last = progress();
    QDeadlineTimer quiet(quietMs);
    while (!done()) {
        const auto now = progress();
        if (!(now == last)) {
            last = now;
            quiet.setRemainingTime(quietMs);
        } else if (quiet.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}
} // namespace EventWaits
