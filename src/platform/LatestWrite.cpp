/*
 * Runs jobs on a thread of each writer's own. submit stores the newest job and bumps a ticket
 * count, run takes the pending job with the ticket current at that moment, and flush waits until
 * the finished ticket reaches the count it saw when called. A process-wide registry lets flushAll
 * reach every live writer.
 */
#include "platform/LatestWrite.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Never destroyed: writers held by other statics end after this file's.
struct Registry {
    std::mutex mutex;
    std::vector<LatestWrite*> writers;
};
Registry& registry()
{
    static auto* r = new Registry;
    return *r;
}

// Set on each writer's thread, so that flush called from inside a job does not wait on the ticket
// its own job holds.
thread_local const LatestWrite* t_running = nullptr;

} // namespace

LatestWrite::LatestWrite(QString name) : m_name(std::move(name))
{
    m_thread = std::thread([this] { run(); });
    std::lock_guard lock(registry().mutex);
    registry().writers.push_back(this);
}

LatestWrite::~LatestWrite()
{
    {
        std::lock_guard lock(registry().mutex);
        // Removed before stopping, so flushAll cannot reach a writer being torn down; flushAll
        // holds this mutex, so the removal waits for it.
        std::erase(registry().writers, this);
    }
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void LatestWrite::submit(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending = std::move(job);
        ++m_submitted;
    }
    m_wake.notify_one();
}

bool LatestWrite::flush(const QDeadlineTimer& deadline)
{
    if (t_running == this) return true;
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_submitted;
    const auto reached = [&] { return m_finished >= target; };
    if (deadline.isForever()) {
        m_done.wait(lock, reached);
        return true;
    }
    return m_done.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)), reached);
}

bool LatestWrite::isIdle() const
{
    std::lock_guard lock(m_mutex);
    return m_finished >= m_submitted;
}

bool LatestWrite::flushAll(const QDeadlineTimer& deadline, LatestWrite* last)
{
    // Held throughout: no writer can go away while it is flushed.
    std::lock_guard all(registry().mutex);
    bool ok = true;
    for (LatestWrite* w : registry().writers) {
        if (w != last) ok = w->flush(deadline) && ok;
    }
    if (last) ok = last->flush(deadline) && ok;
    return ok;
}

void LatestWrite::run()
{
    t_running = this;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_pending || m_stopping; });
        if (!m_pending) return; // stopping with nothing left
        Job job = std::move(m_pending);
        m_pending = nullptr;
        // A coalesced job takes the newest ticket. With job 1 running, submits 2 and 3 leave only
        // 3, so finished becomes 3 and a flush waiting for 2 ends.
        const std::uint64_t ticket = m_submitted;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        m_finished = ticket;
        m_done.notify_all();
    }
}
