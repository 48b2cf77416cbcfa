#include "agents/TerminalTap.h"

void TerminalTap::emitChunk(QByteArrayView chunk)
{
    if (m_subscribers.isEmpty()) return;
    // A shallow copy: changes made by a subscriber detach the member, so the
    // walk below is never invalidated.
    const QHash<QUuid, Entry> snapshot = m_subscribers;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        // Skip a closure removed or replaced by an earlier subscriber.
        const auto current = m_subscribers.constFind(it.key());
        if (current == m_subscribers.cend() || current->serial != it->serial) continue;
        it->subscriber(chunk);
    }
}

void TerminalTap::setSubscriber(const QUuid& id, Subscriber subscriber)
{
    if (!subscriber) {
        removeSubscriber(id);
        return;
    }
    m_subscribers.insert(id, Entry{std::move(subscriber), ++m_serial});
}

QUuid TerminalTap::subscribe(Subscriber subscriber)
{
    const QUuid id = QUuid::createUuid();
    setSubscriber(id, std::move(subscriber));
    return id;
}

void TerminalTap::removeSubscriber(const QUuid& id)
{
    m_subscribers.remove(id);
}
