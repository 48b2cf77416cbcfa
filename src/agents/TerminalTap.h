#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QUuid>

#include <functional>

// Hands every chunk of a terminal's raw output to any number of subscribers,
// synchronously and in arrival order. Main thread only.
class TerminalTap {
public:
    // The chunk is only valid during the call; copy what must be kept.
    using Subscriber = std::function<void(QByteArrayView chunk)>;

    // "emit" is taken by Qt's keyword macro.
    void emitChunk(QByteArrayView chunk);

    // A subscriber added during an emission starts with the next chunk; one
    // removed during an emission is not called again, not even for the
    // chunk being handed out (its owner may already be gone).
    void setSubscriber(const QUuid& id, Subscriber subscriber);
    QUuid subscribe(Subscriber subscriber);
    void removeSubscriber(const QUuid& id);
    bool hasSubscriber(const QUuid& id) const { return m_subscribers.contains(id); }
    qsizetype subscriberCount() const { return m_subscribers.size(); }

private:
    struct Entry {
        Subscriber subscriber;
        quint64 serial = 0; // tells a replaced closure from its successor
    };
    QHash<QUuid, Entry> m_subscribers;
    quint64 m_serial = 0;
};
