/*
 * Connects the agent's attention hook to the application. start() listens for notification clicks,
 * creates an AttentionReceiver whose events come back into handle(), and brings the agent's
 * settings file in line with the enabled flag through applyEnabled(). handle() flags the session,
 * passes the message to the broadcast and push relays, and posts a desktop notification tagged
 * with the upper-case session id. Clicking that notification reaches onNotificationActivated,
 * which selects the session and raises the windows. Every outside dependency goes through the
 * Options callbacks, and the constructor fills any empty one with a platform default, so tests can
 * replace each one.
 */
#include "agents/AttentionController.h"

#include "agents/AttentionReceiver.h"
#include "agents/ClaudeHookManager.h"
#include "model/AppState.h"
#include "platform/Notifications.h"
#include "platform/UserDefaults.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QWindow>
#include <QtDebug>

AttentionController::AttentionController(AppState* appState, QObject* parent)
    : AttentionController(appState, Options{}, parent)
{
}

// A notifications client passed in Options counts as already chosen, so notifications() never
// swaps in the shared one, even after the QPointer to that client goes null.
AttentionController::AttentionController(AppState* appState, Options options, QObject* parent)
    : QObject(parent),
      m_appState(appState),
      m_options(std::move(options)),
      m_settings(m_options.settingsPath),
      m_portFilePath(m_options.portFilePath ? *m_options.portFilePath : ClaudeHookManager::defaultPortFilePath()),
      m_notifications(m_options.notifications),
      m_notificationsChosen(m_options.notifications != nullptr)
{
    // Every empty option is filled here, so the rest of the class calls each callback without a
    // null check.
    if (!m_options.isEnabled) m_options.isEnabled = &AttentionController::defaultIsEnabled;
    if (!m_options.isApplicationActive) {
        m_options.isApplicationActive = [] {
            return qGuiApp && QGuiApplication::applicationState() == Qt::ApplicationActive;
        };
    }
    if (!m_options.canPostNotifications) {
        // This captures this and goes through notifications(), so its first call may create the
        // shared client.
        m_options.canPostNotifications = [this] {
            Notifications* n = notifications();
            return n && n->isServiceAvailable();
        };
    }
    if (!m_options.raiseApplication) {
        m_options.raiseApplication = [] {
            if (!qGuiApp) return;
            for (QWindow* w : QGuiApplication::topLevelWindows()) {
                // Hidden windows and transient ones such as dialogs are skipped. For minimized
                // windows only the minimized bit is cleared, which keeps other states such as
                // maximized.
                if (!w->isVisible() || w->transientParent()) continue;
                if (w->windowState() & Qt::WindowMinimized) w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
                w->raise();
                w->requestActivate();
            }
        };
    }
}

AttentionController::~AttentionController() = default;

Notifications* AttentionController::notifications()
{
    if (!m_notificationsChosen) {
        m_notificationsChosen = true;
        m_notifications = &Notifications::shared();
    }
    return m_notifications;
}

bool AttentionController::defaultIsEnabled()
{
    const QVariant v = UserDefaults::standard().object(QStringLiteral("attentionNotificationsEnabled"));
    // Anything other than a stored Boolean, including a missing value, counts as on.
    if (v.typeId() != QMetaType::Bool) return true;
    return v.toBool();
}

void AttentionController::start()
{
    // A second call returns here, so the click connection and the receiver are each made only
    // once.
    if (m_receiver) return;
    if (Notifications* n = notifications())
        connect(n, &Notifications::activated, this, &AttentionController::onNotificationActivated);
    // The receiver calls back through a QPointer, so an event that arrives after the controller is
    // destroyed is dropped.
    QPointer<AttentionController> self(this);
    m_receiver = new AttentionReceiver(
        [self](const AttentionEvent& e) {
            if (self) self->handle(e);
        },
        m_portFilePath, m_options.receiverLimits.value_or(AttentionReceiver::defaultLimits()), this);
    // A failed start is only logged, and the settings are still applied below, so the hook is
    // installed even when nothing listens.
    if (const auto started = m_receiver->start(); !started)
        qWarning().noquote() << "AttentionReceiver failed to start: " + started.error();
    applyEnabled(m_options.isEnabled());
}

void AttentionController::applyEnabled(bool on)
{
    // Notices need no permission on this platform.
    const auto current = m_settings.read();
    if (!current) {
        // Someone's settings we cannot parse: leave them exactly as they are.
        qWarning().noquote() << "Claude settings left untouched (" + m_settings.path() + "): " + current.error();
        return;
    }
    if (on) {
        const auto next = ClaudeHookManager::merged(*current);
        if (!next) {
            qWarning().noquote() << "Claude settings left untouched (" + m_settings.path() + "): " + next.error();
            return;
        }
        // The file is written when the merge changed it or when it does not exist yet, so a
        // missing file is created even if merging changes nothing.
        if (*next != *current || !QFileInfo::exists(m_settings.path())) (void)m_settings.write(*next);
        return;
    }
    // When turning off, a file without the hook is never rewritten, and a failed removal is
    // skipped without a log.
    if (!ClaudeHookManager::hasCorvantaHook(*current)) return;
    if (const auto next = ClaudeHookManager::removed(*current)) (void)m_settings.write(*next);
}

void AttentionController::handle(const AttentionEvent& event)
{
    // Events for an unknown session, or events that arrive after AppState is gone, are ignored
    // entirely, including the attention flag.
    if (!m_appState) return;
    const AgentSessionPtr session = m_appState->session(event.sessionID);
    if (!session) return;
    session->setNeedsAttention(true);

    const QString title = session->displayName();
    // The relays fire whenever notices are on and the session is not muted, even while the user is
    // looking at it. Only the desktop notification below also checks focus and selection.
    if (m_options.isEnabled() && !session->muteAttention()) {
        if (broadcast) broadcast(event.sessionID, title, event.message);
        if (pushNotify) pushNotify(event.sessionID, title, event.message);
    }
    const bool lookingAtIt = m_options.isApplicationActive() && m_appState->selectedSessionID() == event.sessionID;
    if (!m_options.isEnabled() || session->muteAttention() || lookingAtIt) return;
    if (!m_options.canPostNotifications()) return;
    // This id is the notification's tag and also the user-info value that onNotificationActivated
    // parses back into a QUuid.
    const QString idText = event.sessionID.toString(QUuid::WithoutBraces).toUpper();
    if (Notifications* n = notifications())
        n->show(idText, title, event.message, {{QStringLiteral("corvantaSessionID"), idText}});
}

void AttentionController::onNotificationActivated(const QString& /*tag*/, const QVariantMap& userInfo)
{
    const QVariant idValue = userInfo.value(QStringLiteral("corvantaSessionID"));
    // A session is selected only if the id parses and the session still exists. The windows are
    // raised in every case, even for a stale notification.
    if (m_appState && idValue.typeId() == QMetaType::QString) {
        const QUuid id = QUuid::fromString(idValue.toString());
        if (!id.isNull() && m_appState->session(id)) m_appState->setSelectedSessionID(id);
    }
    m_options.raiseApplication();
}
