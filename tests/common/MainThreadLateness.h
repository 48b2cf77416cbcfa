#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QTimer>

#include <algorithm>
#include <cstdio>

// Lateness of a periodic main-thread timer, without the time the thread was
// ready to run but waited for a core: on a loaded machine that is other
// processes' time, no stall of ours. Time the thread spent working or
// blocked still counts.
class MainThreadLateness {
public:
    explicit MainThreadLateness(int intervalMs = 10)
        : m_interval(intervalMs)
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            const qint64 waited = runQueueWaitMs();
            m_lateness.append(std::max<qint64>(0, m_clock.elapsed() - m_expected - (waited - m_lastWaited)));
            m_lastWaited = waited;
            m_expected = m_clock.elapsed() + m_interval;
        });
    }

    void start()
    {
        m_clock.start();
        m_expected = m_interval;
        m_lastWaited = runQueueWaitMs();
        m_tick.start(m_interval);
    }
    void stop() { m_tick.stop(); }
    qsizetype ticks() const { return m_lateness.size(); }
    // Milliseconds; -1 before the first tick.
    qint64 p99() const
    {
        if (m_lateness.isEmpty())
            return -1;
        QList<qint64> sorted = m_lateness;
        std::sort(sorted.begin(), sorted.end());
        return sorted[qsizetype(double(sorted.size() - 1) * 0.99)];
    }

    // The longest lateness in milliseconds; -1 before the first tick.
    qint64 worst() const
    {
        if (m_lateness.isEmpty())
            return -1;
        return *std::max_element(m_lateness.cbegin(), m_lateness.cend());
    }

    // The kernel's run-queue wait of the calling thread, in milliseconds; 0
    // where it does not keep it.
    static qint64 runQueueWaitMs()
    {
        FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
        if (!f)
            return 0;
        unsigned long long running = 0, waiting = 0;
        const bool read = std::fscanf(f, "%llu %llu", &running, &waiting) == 2;
        std::fclose(f);
        return read ? qint64(waiting / 1'000'000) : 0;
    }

private:
    int m_interval;
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_expected = 0;
    qint64 m_lastWaited = 0;
    QList<qint64> m_lateness;
};
