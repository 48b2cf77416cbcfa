#pragma once

#include "platform/SessionBus.h"
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QDBusPendingCallWatcher;

// Desktop notifications through the freedesktop notification service on the
// session bus. A notice carries a tag: a newer notice with the same tag
// replaces the one still on screen. Clicking a notice (its default action)
// emits activated() with the tag and the user info it was shown with.
class Notifications : public QObject {
    Q_OBJECT
public:
    explicit Notifications(const QDBusConnection& bus = SessionBus::connection(), QObject* parent = nullptr);
    ~Notifications() override;

    // The process-wide instance on the session bus, made on first use; tests may replace it.
    static Notifications& shared();
    static void setShared(Notifications* n);

    // Whether a notification service runs on the bus or can be started by it.
    bool isServiceAvailable() const;

    // Shows a notice at once with the default sound. Never blocks; a failure
    // (no service, refused) drops the notice silently.
    void show(const QString& tag, const QString& title, const QString& body, const QVariantMap& userInfo = {});

signals:
    void activated(const QString& tag, const QVariantMap& userInfo);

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

    QDBusConnection m_bus;
    QHash<QString, TagState> m_tags;
    QHash<uint, std::pair<QString, QVariantMap>> m_shown; // id -> tag, user info
};
