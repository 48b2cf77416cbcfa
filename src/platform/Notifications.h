#pragma once

#include "platform/SessionBus.h"
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// Desktop notifications through the freedesktop notification service on the
// session bus. A notice carries a tag: a newer notice with the same tag
// replaces the one still on screen. Clicking a notice (its default action)
// emits activated() with the tag and the user info it was shown with.
// Whether a service runs, and whether it reads markup in the body, is asked
// once at creation and again whenever the service's owner changes, never per
// notice; every call is asynchronous.
class Notifications : public QObject {
    Q_OBJECT
public:
    explicit Notifications(const QDBusConnection& bus = SessionBus::connection(), QObject* parent = nullptr);
    ~Notifications() override;

    // The process-wide instance on the session bus, made on first use; tests may replace it.
    static Notifications& shared();
    static void setShared(Notifications* n);

    // Whether a notification service runs on the bus now and has told what
    // it can do. One that the bus could only start on demand does not count.
    bool isServiceAvailable() const { return m_available; }
    // The running service reads markup in the body ("body-markup").
    bool bodyIsMarkup() const { return m_bodyMarkup; }

    // Shows a notice at once with the default sound. Title and body are
    // plain text (the body is escaped for a service that reads markup).
    // Never blocks; without a service, or when it refuses, the notice is
    // dropped silently.
    void show(const QString& tag, const QString& title, const QString& body, const QVariantMap& userInfo = {});

    // &, < and > as entities, so text shows as it is where markup is read.
    static QString escapedForMarkup(const QString& text);

signals:
    void activated(const QString& tag, const QVariantMap& userInfo);
    void availabilityChanged();

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onClosed(uint id, uint reason);

private:
    struct Notice {
        QString title;
        QString body;
        QVariantMap userInfo;
    };
    struct TagState {
        uint id = 0;              // the notice on screen, 0 when none
        bool pending = false;     // a Notify call is under way
        bool hasQueued = false;   // a newer notice waits for that call
        Notice queued;
    };

    void send(const QString& tag, const Notice& notice);
    void onNotifyReply(const QString& tag, const Notice& notice, QDBusPendingCallWatcher* w);
    void ownerChanged(const QString& owner);
    void setAvailable(bool available, bool bodyMarkup);

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    QString m_owner;          // unique name of the service's owner, empty when none
    quint64 m_generation = 0; // bumped on every owner change; late answers are dropped
    bool m_available = false;
    bool m_bodyMarkup = false;
    QHash<QString, TagState> m_tags;
    QHash<uint, std::pair<QString, QVariantMap>> m_shown; // id -> tag, user info
};
