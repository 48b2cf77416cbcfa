#pragma once

// Stands in for a Secret Service that holds its name and does not answer:
// it owns "org.freedesktop.secrets" on a bus connection of its own, served
// from a thread of its own (so that a test blocked in a call cannot hold it
// up), and takes every call without answering it. Asked to, it answers the
// short questions (which keyring is the default one, whether it is locked:
// open) and still none of the rest.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QStringList>
#include <QThread>

class SilentSecretService : public QDBusVirtualObject {
public:
    explicit SilentSecretService(bool answersQuestions = false)
        : m_answersQuestions(answersQuestions),
          m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent-secret-service")))
    {
        m_thread.start();
    }
    ~SilentSecretService() override
    {
        stop();
        QThread* main = QThread::currentThread();
        if (thread() == &m_thread)
            QMetaObject::invokeMethod(this, [this, main] { moveToThread(main); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Owns the name; false when the bus refused.
    bool start()
    {
        if (!m_bus.isConnected()) return false;
        if (!m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), this, QDBusConnection::SubPath))
            return false;
        // Served from its own thread from now on.
        moveToThread(&m_thread);
        return m_bus.registerService(QStringLiteral("org.freedesktop.secrets"));
    }

    // Leaves the bus, as a service that exits: what it was asked stays
    // unanswered.
    void stop()
    {
        if (m_stopped) return;
        m_stopped = true;
        m_uniqueName = m_bus.baseService();
        // The connection closes once nothing refers to it any more.
        m_bus = QDBusConnection(QStringLiteral("silent-secret-service-gone"));
        QDBusConnection::disconnectFromBus(QStringLiteral("silent-secret-service"));
    }

    QString uniqueName() const { return m_stopped ? m_uniqueName : m_bus.baseService(); }

    // "interface.member" of every call taken, in order.
    QStringList calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        {
            QMutexLocker lock(&m_mutex);
            m_calls << message.interface() + u'.' + message.member();
        }
        if (!m_answersQuestions) return true;
        if (message.member() == u"ReadAlias") {
            QDBusConnection(connection).send(
                message.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/secrets/collection/login"))));
        } else if (message.member() == u"Get" && message.arguments().value(1).toString() == u"Locked") {
            QDBusConnection(connection).send(message.createReply(QVariant::fromValue(QDBusVariant(false))));
        }
        return true;
    }

private:
    const bool m_answersQuestions;
    QDBusConnection m_bus;
    QThread m_thread;
    mutable QMutex m_mutex;
    QStringList m_calls;
    bool m_stopped = false;
    QString m_uniqueName;
};
