#pragma once

#include <QMetaType>
#include <QUuid>

// Who drives a terminal session's view: the desktop window, or one phone
// connection. Not persisted: every session starts driven by the desktop.
class ViewDriver {
public:
    enum class Kind { mac, remote };

    ViewDriver() = default; // mac
    static ViewDriver mac() { return ViewDriver(); }
    static ViewDriver remote(const QUuid& connection) { return ViewDriver(Kind::remote, connection); }

    Kind kind() const { return m_kind; }
    bool isMac() const { return m_kind == Kind::mac; }
    bool isRemote() const { return m_kind == Kind::remote; }
    // The driving connection; null for mac.
    QUuid connection() const { return m_connection; }
    // True when exactly this phone connection drives the view.
    bool isRemote(const QUuid& connection) const { return m_kind == Kind::remote && m_connection == connection; }

    bool operator==(const ViewDriver&) const = default;

private:
    ViewDriver(Kind kind, const QUuid& connection) : m_kind(kind), m_connection(connection) {}

    Kind m_kind = Kind::mac;
    QUuid m_connection;
};

Q_DECLARE_METATYPE(ViewDriver)
