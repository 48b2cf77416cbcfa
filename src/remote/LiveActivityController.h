#pragma once

#include "remote/LiveActivityContent.h"
#include "remote/LiveActivityState.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

class AppState;

// Decides when the phones' live activity is updated: whenever the summary of
// the sessions changes while at least one session is active, once per
// live-activity token, with the first push secret. Main thread only.
class LiveActivityController : public QObject {
    Q_OBJECT
public:
    using SessionsProvider = std::function<QList<LiveActivityState::Session>()>;
    using Strings = std::function<QStringList()>;
    using Push = std::function<void(const QString& secret, const QString& token, const LiveActivityContent& content)>;
    // Connects every signal whose change can move the content to `changed`,
    // with `context` as the receiver, and returns the connections it made.
    using Tracking = std::function<QList<QMetaObject::Connection>(QObject* context, std::function<void()> changed)>;

    LiveActivityController(SessionsProvider sessionsProvider, Strings tokens, Strings secrets, Push push,
                           QObject* parent = nullptr);

    const SessionsProvider& sessionsProvider() const { return m_sessionsProvider; }
    // The content last recorded for sending; none while no session is active.
    const std::optional<LiveActivityContent>& lastContent() const { return m_lastContent; }

    void reconcile();
    // Arms the tracking and reconciles. Each change schedules one
    // reconciliation for the next turn of the event loop (however many
    // changes came first), which arms the tracking again, so sessions added
    // or removed are tracked too.
    void startObserving(Tracking tracking);

    // Each session of the application state: its display name and status icon.
    static SessionsProvider sessionsOf(AppState* appState);
    // The session list, and of each session its display name, status and
    // attention flag.
    static Tracking trackingOf(AppState* appState);

private:
    void arm();
    void scheduleReconcile();

    SessionsProvider m_sessionsProvider;
    Strings m_tokens;
    Strings m_secrets;
    Push m_push;
    std::optional<LiveActivityContent> m_lastContent;
    Tracking m_tracking;
    QList<QMetaObject::Connection> m_watch;
    bool m_scheduled = false;
};
