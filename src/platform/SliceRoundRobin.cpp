#include "platform/SliceRoundRobin.h"

#include "platform/UrgentInput.h"

#include <algorithm>

SliceRoundRobin::SliceRoundRobin(qint64 sliceNs, qint64 minShareNs, QObject* parent)
    : QObject(parent)
    , m_sliceNs(sliceNs)
    , m_minShareNs(minShareNs)
{
    m_turn.setSingleShot(true);
    connect(&m_turn, &QTimer::timeout, this, [this] { runSlice(); });
}

void SliceRoundRobin::enqueue(TimeSliced* worker)
{
    if (!m_ready.contains(worker))
        m_ready.append(worker);
    if (!m_turn.isActive())
        m_turn.start(0);
}

void SliceRoundRobin::remove(TimeSliced* worker)
{
    m_ready.removeAll(worker);
}

bool SliceRoundRobin::shouldYield() const
{
    return m_slice.isValid() && m_slice.nsecsElapsed() >= UrgentInput::minRunNs && UrgentInput::waiting();
}

void SliceRoundRobin::runSlice()
{
    m_slice.start();
    // A worker's share may destroy any worker (its own or another), which
    // takes it out of m_ready: that is checked before each share.
    const QList<TimeSliced*> order = m_ready;
    qsizetype left = order.size();
    for (TimeSliced* worker : order) {
        if (shouldYield())
            break; // the workers not reached keep their place at the front
        if (!m_ready.contains(worker)) {
            --left;
            continue;
        }
        const qint64 share = std::max(m_minShareNs, (m_sliceNs - m_slice.nsecsElapsed()) / left);
        --left;
        const bool more = worker->runFor(share);
        if (!m_ready.contains(worker))
            continue;
        m_ready.removeAll(worker);
        if (more)
            m_ready.append(worker); // to the back: the next slice starts with the others
    }
    m_slice.invalidate();
    if (!m_ready.isEmpty())
        m_turn.start(0);
}
