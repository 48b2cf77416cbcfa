#pragma once

// Stands in for a Secret Service that answers only the short questions: its
// default keyring (the "default" alias, "/" for none) and whether that is
// locked, both set by the test, and the properties of both. Every other call
// is refused with an error at once and recorded, so that a test sees whether anything tried to make
// a keyring (CreateCollection) or open a prompt (Prompt). It owns
// "org.freedesktop.secrets" on a bus connection of its own, served from a
// thread of its own, and sends the service's CollectionCreated and
// CollectionChanged signals when told to.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QStringList>
#include <QThread>

class StandInSecretService : public QDBusVirtualObject {
public:
    static QString loginCollection() { return QStringLiteral("/org/freedesktop/secrets/collection/login"); }

    // `defaultCollection` "/" stands for none.
    StandInSecretService(QString defaultCollection, bool locked)
        : m_default(std::move(defaultCollection)),
          m_locked(locked),
          m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-secret-service")))
    {
        m_thread.start();
    }
    ~StandInSecretService() override
    {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.secrets"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/secrets"), QDBusConnection::UnregisterTree);
        QThread* main = QThread::currentThread();
        if (thread() == &m_thread)
            QMetaObject::invokeMethod(this, [this, main] { moveToThread(main); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        m_bus = QDBusConnection(QStringLiteral("stand-in-secret-service-gone"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-secret-service"));
    }

    // Owns the name; false when the bus refused.
    bool start()
    {
        if (!m_bus.isConnected()) return false;
        if (!m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), this, QDBusConnection::SubPath))
            return false;
        moveToThread(&m_thread);
        return m_bus.registerService(QStringLiteral("org.freedesktop.secrets"));
    }

    // What the short questions are answered from now on; nobody is told.
    void setDefaultCollection(const QString& path)
    {
        QMutexLocker lock(&m_mutex);
        m_default = path;
    }
    void setLocked(bool locked)
    {
        QMutexLocker lock(&m_mutex);
        m_locked = locked;
    }

    // The service's signal that a keyring was made ("CollectionCreated") or
    // changed ("CollectionChanged"), of `path`.
    bool announce(const QString& signal, const QString& path)
    {
        QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/secrets"),
                                                    QStringLiteral("org.freedesktop.Secret.Service"), signal);
        m << QVariant::fromValue(QDBusObjectPath(path));
        return m_bus.send(m);
    }

    // "interface.member" of every call taken, in order.
    QStringList calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    // The calls taken beyond the short questions (and the property reads
    // with which the keyring library's objects, left from calls to an
    // earlier service, take in a new one by themselves): what was asked of
    // the keyring through the library.
    QStringList callsBeyondQuestions() const
    {
        QStringList beyond;
        for (const QString& call : calls())
            if (call != u"org.freedesktop.Secret.Service.ReadAlias" && call != u"org.freedesktop.DBus.Properties.Get"
                && call != u"org.freedesktop.DBus.Properties.GetAll")
                beyond << call;
        return beyond;
    }
    // The calls by member name, as "CreateCollection" or "Prompt".
    int count(const QString& member) const
    {
        int n = 0;
        for (const QString& call : calls())
            if (call.endsWith(u'.' + member)) ++n;
        return n;
    }

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QString collection;
        bool locked = false;
        {
            QMutexLocker lock(&m_mutex);
            m_calls << message.interface() + u'.' + message.member();
            collection = m_default;
            locked = m_locked;
        }
        QDBusConnection bus(connection);
        if (message.member() == u"ReadAlias") {
            bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(collection))));
        } else if (message.member() == u"Get" && message.arguments().value(1).toString() == u"Locked"
                   && message.path() == collection) {
            bus.send(message.createReply(QVariant::fromValue(QDBusVariant(locked))));
        } else if (message.member() == u"GetAll") {
            // What the keyring library's objects read of the service and of
            // its keyring; a real service always has them.
            QVariantMap properties;
            if (message.path() == u"/org/freedesktop/secrets") {
                QList<QDBusObjectPath> all;
                if (collection != u"/") all << QDBusObjectPath(collection);
                properties.insert(QStringLiteral("Collections"), QVariant::fromValue(all));
            } else if (message.path() == collection) {
                properties.insert(QStringLiteral("Items"), QVariant::fromValue(QList<QDBusObjectPath>()));
                properties.insert(QStringLiteral("Label"), QStringLiteral("Login"));
                properties.insert(QStringLiteral("Locked"), locked);
                properties.insert(QStringLiteral("Created"), QVariant::fromValue(quint64(0)));
                properties.insert(QStringLiteral("Modified"), QVariant::fromValue(quint64(0)));
            }
            bus.send(message.createReply(QVariant::fromValue(properties)));
        } else {
            bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                              QStringLiteral("not served by the stand-in")));
        }
        return true;
    }

private:
    QString m_default;
    bool m_locked;
    QDBusConnection m_bus;
    QThread m_thread;
    mutable QMutex m_mutex;
    QStringList m_calls;
};
