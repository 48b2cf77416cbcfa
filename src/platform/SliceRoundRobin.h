#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

// Bulk work that runs on the main thread in bounded pieces.
class TimeSliced {
protected:
    TimeSliced() = default;
    ~TimeSliced() = default;
    TimeSliced(const TimeSliced&) = delete;
    TimeSliced& operator=(const TimeSliced&) = delete;

private:
    friend class SliceRoundRobin;
    // Works for about budgetNs; true when some work is left for a later turn.
    virtual bool runFor(qint64 budgetNs) = 0;
};

// Each turn of the event loop runs one slice, shared evenly between the
// workers with work waiting; a worker still busy after its share goes to the
// back and waits for the next turn, so that input, timers and painting run
// in between. A slice gives way early to urgent input (UrgentInput) once it
// has run its minimum. Main thread only.
class SliceRoundRobin : public QObject {
public:
    // Each worker gets at least minShareNs of a slice, however many there are.
    SliceRoundRobin(qint64 sliceNs, qint64 minShareNs, QObject* parent);

    void enqueue(TimeSliced* worker);
    // A worker being destroyed leaves here first; this may happen from
    // inside another worker's share.
    void remove(TimeSliced* worker);

    // True when a watched socket has a request waiting and the slice has run
    // its minimum: the rest of the slice gives way to it.
    bool shouldYield() const;

private:
    void runSlice();

    const qint64 m_sliceNs;
    const qint64 m_minShareNs;
    QList<TimeSliced*> m_ready;
    QTimer m_turn;
    QElapsedTimer m_slice;
};
