#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

// A wait that wakes once: when its time has run out, or, in a later turn of
// the event loop, when it is cancelled. It does not depend on its owner
// living on, so a job still learns of its time-out after the owner is gone.
class IvraTimeoutTask : public std::enable_shared_from_this<IvraTimeoutTask> {
public:
    // wake(cancelled) runs once on the thread that started the task.
    static std::shared_ptr<IvraTimeoutTask> start(std::chrono::milliseconds after, std::function<void(bool cancelled)> wake);
    void cancel();

private:
    explicit IvraTimeoutTask(std::function<void(bool)> wake);
    void fire(bool cancelled);

    std::function<void(bool)> m_wake;
    QPointer<QTimer> m_timer;
    bool m_woke = false;
    bool m_cancelled = false;
};
