#pragma once

#include <QUuid>

// What can move a session's view driver.
class ViewOwnershipEvent {
public:
    enum class Kind { claim, connectionGone, reclaim };

    static ViewOwnershipEvent claim(const QUuid& connection) { return {Kind::claim, connection}; }
    static ViewOwnershipEvent connectionGone(const QUuid& connection) { return {Kind::connectionGone, connection}; }
    static ViewOwnershipEvent reclaim() { return {Kind::reclaim, QUuid()}; }

    Kind kind() const { return m_kind; }
    // The phone connection of a claim or connectionGone; null for reclaim.
    QUuid connection() const { return m_connection; }

    bool operator==(const ViewOwnershipEvent&) const = default;

private:
    ViewOwnershipEvent(Kind kind, const QUuid& connection) : m_kind(kind), m_connection(connection) {}

    Kind m_kind;
    QUuid m_connection;
};
