#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Runs writes on a thread of its own, coalesced: at most one write is in
// flight, and a write submitted while another waits replaces it, so the latest
// state wins and a slow disk or keyring never holds up the caller. Each job
// must write the whole state it was given (a later job makes an earlier one
// pointless).
class LatestWrite {
public:
    using Job = std::function<void()>;

    explicit LatestWrite(QString name);
    // Finishes what was submitted, then stops the thread.
    ~LatestWrite();
    LatestWrite(const LatestWrite&) = delete;
    LatestWrite& operator=(const LatestWrite&) = delete;

    void submit(Job job);
    // Waits until everything submitted before the call is written (or
    // replaced by a later write that is). False when the deadline passed
    // first. Called from the writer's own job it returns at once.
    bool flush(const QDeadlineTimer& deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    bool isIdle() const;
    const QString& name() const { return m_name; }

    // Flushes every writer alive in the process, `last` after all the
    // others (their jobs may change what it writes). False when any missed
    // the deadline.
    static bool flushAll(const QDeadlineTimer& deadline, LatestWrite* last = nullptr);

private:
    void run();

    QString m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    Job m_pending;
    std::uint64_t m_submitted = 0; // ticket of the newest submitted job
    std::uint64_t m_finished = 0;  // ticket of the newest finished job
    bool m_stopping = false;
    std::thread m_thread;
};
