#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One worker thread (started with the first job) that runs jobs one at a
// time, in the order they were queued. sync() waits for everything queued before it. The destructor runs
// what is still queued, then joins.
class SerialQueue {
public:
    explicit SerialQueue(QString label);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> job);
    void sync(const std::function<void()>& job);

    const QString& label() const { return m_label; }
    bool isCurrentThread() const { return std::this_thread::get_id() == m_threadId.load(); }

private:
    void run();

    QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    // A queue nobody uses costs no thread.
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId;
};
