#include "agents/TerminalTap.h"

void TerminalTap::emitChunk(QByteArrayView chunk)
{
    if (m_subscribers.isEmpty()) return;
    // A shallow copy: changes made by a subscriber detach the member, so the
    // walk below is never invalidated.
    const QHash<QUuid, Subscriber> snapshot = m_subscribers;
    const quint64 removalsBefore = m_removals;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (m_removals != removalsBefore && !m_subscribers.contains(it.key())) continue;
        it.value()(chunk);
    }
}

void TerminalTap::setSubscriber(const QUuid& id, Subscriber subscriber)
{
    if (!subscriber) {
        removeSubscriber(id);
        return;
    }
    // Replacing counts as removing the old closure.
    if (m_subscribers.contains(id)) ++m_removals;
    m_subscribers.insert(id, std::move(subscriber));
}

QUuid TerminalTap::subscribe(Subscriber subscriber)
{
    const QUuid id = QUuid::createUuid();
    setSubscriber(id, std::move(subscriber));
    return id;
}

void TerminalTap::removeSubscriber(const QUuid& id)
{
    if (m_subscribers.remove(id)) ++m_removals;
}
