#pragma once

// Stands in for the desktop's password prompter of gnome-keyring on the
// private bus: it takes every prompt and never shows it, so the keyring's
// prompt stays open until the keyring itself goes away or it is dismissed,
// as while a user has not typed the password yet.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

class HeldPrompter : public QDBusVirtualObject {
public:
    static constexpr const char* name = "org.gnome.keyring.SystemPrompter";

    HeldPrompter() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("held-prompter"))) {}
    ~HeldPrompter() override
    {
        m_bus.unregisterObject(QStringLiteral("/org/gnome/keyring/Prompter"), QDBusConnection::UnregisterTree);
        m_bus.unregisterService(QString::fromLatin1(name));
        QDBusConnection::disconnectFromBus(QStringLiteral("held-prompter"));
    }

    // Owns the prompter's name; false when the bus refused.
    bool start()
    {
        if (!m_bus.isConnected()) return false;
        if (!m_bus.registerVirtualObject(QStringLiteral("/org/gnome/keyring/Prompter"), this,
                                         QDBusConnection::SubPath))
            return false;
        return m_bus.registerService(QString::fromLatin1(name));
    }

    // The calls the keyring made, by member name.
    const QStringList& calls() const { return m_calls; }

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        m_calls << message.member();
        // Taken, and then nothing: the prompt waits for the user.
        QDBusConnection(connection).send(message.createReply());
        return true;
    }

private:
    QDBusConnection m_bus;
    QStringList m_calls;
};
