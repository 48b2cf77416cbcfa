#include "assistant/jobs/IvraTimeoutTask.h"

#include <QCoreApplication>

IvraTimeoutTask::IvraTimeoutTask(std::function<void(bool)> wake)
    : m_wake(std::move(wake))
{
}

std::shared_ptr<IvraTimeoutTask> IvraTimeoutTask::start(std::chrono::milliseconds after, std::function<void(bool)> wake)
{
    std::shared_ptr<IvraTimeoutTask> task(new IvraTimeoutTask(std::move(wake)));
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early, cutting a question short.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [task] { task->fire(false); });
    task->m_timer = timer;
    timer->start(after);
    return task;
}

void IvraTimeoutTask::cancel()
{
    if (m_woke || m_cancelled) return;
    m_cancelled = true;
    if (m_timer) {
        m_timer->stop();
        // The wake comes in a later turn, as it would after the real wait.
        QTimer* timer = m_timer;
        QObject::disconnect(timer, &QTimer::timeout, nullptr, nullptr);
        auto self = shared_from_this();
        QObject::connect(timer, &QTimer::timeout, timer, [self] { self->fire(true); });
        timer->start(0);
    } else {
        fire(true);
    }
}

void IvraTimeoutTask::fire(bool cancelled)
{
    if (m_woke) return;
    m_woke = true;
    if (m_timer) m_timer->deleteLater();
    auto wake = std::exchange(m_wake, {});
    if (wake) wake(cancelled);
}
