/*
 * Takes the notification service's name on a connection of its own, then answers each incoming
 * message in handleMessage, which dispatches on the member name, appends accepted Notify calls to
 * m_calls and replies on the connection the message came in on. Tests read the record through
 * calls() and capabilityQueries(), and the emit methods send signals over the same private
 * connection. setFailing switches every later call of the interface to an error reply until it is
 * turned off. The destructor drops the object, the name and the named connection, so a later
 * instance starts from a fresh connection.
 */
#pragma once

// A stand-in for the desktop's notification service, for tests that run on a
// private session bus. It owns "org.freedesktop.Notifications" on a bus
// connection of its own, records every Notify call, answers with an id
// (reusing replaces_id when it is set, as real servers do), and can emit the
// signals a user's click or a dismissal produces.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class FakeNotificationServer : public QDBusVirtualObject {
public:
    // One record per accepted Notify, with fields in the order Notify's arguments arrive.
    struct Call {
        QString appName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        uint id = 0; // the id answered
    };

    // What GetCapabilities answers unless told otherwise: no markup.
    static QStringList plainCapabilities()
    {
        return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("sound")};
    }

    // Connects to the bus at the session bus address and takes the name.
    explicit FakeNotificationServer(QStringList capabilities = plainCapabilities())
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notification-server"))),
          m_capabilities(std::move(capabilities))
    {
        // When the connection fails nothing is registered and m_registered stays false, which
        // isRegistered() reports.
        if (!m_bus.isConnected()) return;
        // The path is registered before the name is taken, so the object is in place by the time a
        // client can find the name.
        m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this);
        m_registered = m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    ~FakeNotificationServer() override
    {
        if (m_bus.isConnected()) {
            m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
            m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        }
        // Runs even when the connection never came up, releasing the named connection so a later
        // instance with the same connection name gets a fresh one.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notification-server"));
    }

    bool isRegistered() const { return m_registered; }
    const QList<Call>& calls() const { return m_calls; }
    int capabilityQueries() const { return m_capabilityQueries; }
    // Only the record is emptied: the capability count and the id counter go on, so after ids 1
    // and 2 and a clear, the next new id is 3.
    void clear() { m_calls.clear(); }
    // Refuse the next calls with an error, like a server that went away.
    void setFailing(bool failing) { m_failing = failing; }

    void emitActionInvoked(uint id, const QString& action = QStringLiteral("default"))
    {
        QDBusMessage s = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                    QStringLiteral("org.freedesktop.Notifications"),
                                                    QStringLiteral("ActionInvoked"));
        s << id << action;
        m_bus.send(s);
    }

    // The default reason 2 is the one the notification specification gives for a dismissal by the
    // user.
    void emitClosed(uint id, uint reason = 2)
    {
        QDBusMessage s = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                    QStringLiteral("org.freedesktop.Notifications"),
                                                    QStringLiteral("NotificationClosed"));
        s << id << reason;
        m_bus.send(s);
    }

    // The path is ignored, so every path gets this same description.
    QString introspect(const QString&) const override
    {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
            "<arg type=\"u\" direction=\"out\"/></method>"
            "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
            "<signal name=\"ActionInvoked\"><arg type=\"u\"/><arg type=\"s\"/></signal>"
            "<signal name=\"NotificationClosed\"><arg type=\"u\"/><arg type=\"u\"/></signal>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Returning false leaves any other interface to QtDBus.
        if (message.interface() != u"org.freedesktop.Notifications") return false;
        // Checked before dispatch, so while failing, GetCapabilities is not counted and Notify
        // records nothing and uses no id.
        if (m_failing) {
            connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("refused")));
            return true;
        }
        if (message.member() == u"GetCapabilities") {
            ++m_capabilityQueries;
            connection.send(message.createReply(m_capabilities));
            return true;
        }
        if (message.member() != u"Notify") return false;
        const QList<QVariant> a = message.arguments();
        // A malformed call gets an error, is not recorded and uses no id.
        if (a.size() != 8) {
            connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Notify takes 8 arguments")));
            return true;
        }
        Call c;
        c.appName = a[0].toString();
        c.replacesId = a[1].toUInt();
        c.icon = a[2].toString();
        c.summary = a[3].toString();
        c.body = a[4].toString();
        c.actions = a[5].toStringList();
        // The a{sv} argument arrives as a QDBusArgument inside the variant, so it needs qdbus_cast
        // rather than toMap().
        c.hints = qdbus_cast<QVariantMap>(a[6]);
        c.timeout = a[7].toInt();
        // Ids start at 1 and 0 is never handed out; a replacing call does not advance the counter:
        // new gives 1, replacing 1 gives 1, the next new gives 2.
        c.id = c.replacesId != 0 ? c.replacesId : ++m_nextId;
        m_calls.append(c);
        connection.send(message.createReply(c.id));
        return true;
    }

private:
    QDBusConnection m_bus;
    QStringList m_capabilities;
    int m_capabilityQueries = 0;
    bool m_registered = false;
    bool m_failing = false;
    // The last id handed out for a new notification.
    uint m_nextId = 0;
    QList<Call> m_calls;
};
