/*
 * Pushes a summary of the sessions to every live-activity token whenever that summary changes.
 * reconcile asks the provider for the sessions and builds the content with LiveActivityState. If
 * the content differs from m_lastContent, it pushes it to each token with the first secret.
 * startObserving stores a Tracking function, and arm connects its signals. Every change queues a
 * single reconcile, which re-arms before reconciling. sessionsOf and trackingOf build the provider
 * and the tracking over an AppState held by a QPointer.
 */
#include "remote/LiveActivityController.h"

#include "model/AgentSession.h"
#include "model/AppState.h"

#include <QPointer>

LiveActivityController::LiveActivityController(SessionsProvider sessionsProvider, Strings tokens, Strings secrets,
                                               Push push, QObject* parent)
    : QObject(parent), m_sessionsProvider(std::move(sessionsProvider)), m_tokens(std::move(tokens)),
      m_secrets(std::move(secrets)), m_push(std::move(push))
{
}

void LiveActivityController::reconcile()
{
    // With no provider there are no sessions, and so no activity runs.
    const QList<LiveActivityState::Session> sessions = m_sessionsProvider ? m_sessionsProvider() : QList<LiveActivityState::Session>();
    if (!LiveActivityState::shouldRun(sessions)) {
        // No closing update; the next active content is sent whatever it is.
        m_lastContent.reset();
        return;
    }
    const LiveActivityContent content = LiveActivityState::content(sessions);
    // Example: with one working session and one idle one, renaming the idle session leaves the
    // detail at the working one's title, so nothing is pushed.
    if (m_lastContent == content) return;
    // Recorded even when nobody can be told, so it is not sent later unchanged.
    m_lastContent = content;
    const QStringList secrets = m_secrets ? m_secrets() : QStringList();
    // With no secret or no push function, the content is recorded but sent nowhere.
    if (secrets.isEmpty() || !m_push) return;
    const QStringList tokens = m_tokens ? m_tokens() : QStringList();
    // Only the first secret is used; each token gets one push, and an empty token list sends
    // nothing.
    for (const QString& token : tokens) m_push(secrets.first(), token, content);
}

void LiveActivityController::startObserving(Tracking tracking)
{
    m_tracking = std::move(tracking);
    arm();
    reconcile();
}

void LiveActivityController::arm()
{
    // Every earlier connection is dropped before new ones are made, so re-arming leaves no
    // duplicates.
    for (const auto& c : std::as_const(m_watch)) disconnect(c);
    m_watch.clear();
    if (!m_tracking) return;
    QPointer<LiveActivityController> self(this);
    m_watch = m_tracking(this, [self] {
        if (self) self->scheduleReconcile();
    });
}

void LiveActivityController::scheduleReconcile()
{
    // Called from inside the change; the reconciliation runs after it and
    // sees every change made before the event loop turns.
    if (m_scheduled) return;
    // Collapses a burst of changes: three signals fired in one turn lead to a single reconcile.
    m_scheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so a change made during arm or reconcile schedules another round.
            m_scheduled = false;
            arm();
            reconcile();
        },
        Qt::QueuedConnection);
}

LiveActivityController::SessionsProvider LiveActivityController::sessionsOf(AppState* appState)
{
    QPointer<AppState> state = appState;
    return [state] {
        QList<LiveActivityState::Session> list;
        // Once the AppState is destroyed the list is empty, which stops the activity at the next
        // reconcile.
        if (!state) return list;
        for (const AgentSessionPtr& s : state->sessions())
            list << LiveActivityState::Session{s->displayName(), statusIconFor(s->status(), s->needsAttention())};
        return list;
    };
}

LiveActivityController::Tracking LiveActivityController::trackingOf(AppState* appState)
{
    QPointer<AppState> state = appState;
    return [state](QObject* context, std::function<void()> changed) {
        QList<QMetaObject::Connection> made;
        // A destroyed state makes no connections, so nothing schedules a reconcile afterwards.
        if (!state) return made;
        made << QObject::connect(state, &AppState::sessionsChanged, context, changed);
        for (const AgentSessionPtr& s : state->sessions()) {
            made << QObject::connect(s.get(), &AgentSession::displayNameChanged, context, changed);
            made << QObject::connect(s.get(), &AgentSession::statusChanged, context, changed);
            made << QObject::connect(s.get(), &AgentSession::needsAttentionChanged, context, changed);
        }
        return made;
    };
}
