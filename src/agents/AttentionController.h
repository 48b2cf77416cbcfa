#pragma once

#include "agents/AttentionEvent.h"
#include "agents/ClaudeSettingsFile.h"
#include "platform/LoopbackHttpServer.h"

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QVariantMap>

#include <functional>

class AppState;
class AttentionReceiver;
class Notifications;

// Turns the agent's "I need you" into the session's attention flag, a notice
// to paired phones and a push, and a desktop notification unless the user is
// already looking at that session; clicking the notification selects it.
// Installs the agent's hook while notices are on and removes it when they are
// switched off. One per process, on the main thread.
class AttentionController : public QObject {
    Q_OBJECT
public:
    // Session id, title, body.
    using Relay = std::function<void(const QUuid&, const QString&, const QString&)>;

    struct Options {
        std::function<bool()> isEnabled;             // default: defaultIsEnabled()
        std::optional<QString> settingsPath;         // default: ~/.claude/settings.json
        std::optional<QString> portFilePath;         // default: ~/.corvanta/hook-port
        Notifications* notifications = nullptr;      // default: Notifications::shared()
        std::function<bool()> isApplicationActive;   // default: the application has the focus
        std::function<bool()> canPostNotifications;  // default: a notification service answers
        std::function<void()> raiseApplication;      // default: raise and activate the windows
        std::optional<LoopbackHttpServer::Limits> receiverLimits;
    };

    explicit AttentionController(AppState* appState, QObject* parent = nullptr);
    AttentionController(AppState* appState, Options options, QObject* parent = nullptr);
    ~AttentionController() override;

    // The user default "attentionNotificationsEnabled"; on when absent or not a Boolean.
    static bool defaultIsEnabled();

    Relay broadcast;  // to paired phones
    Relay pushNotify; // one push per registered phone

    // Starts the receiver (a failure is logged and the rest goes on), listens
    // for notification clicks and applies the current setting. Runs once.
    void start();
    // On: the hook is merged into the settings (written only when that
    // changes them). Off: our hook is removed when present.
    void applyEnabled(bool on);
    void handle(const AttentionEvent& event);

    AttentionReceiver* receiver() const { return m_receiver; }
    const ClaudeSettingsFile& settings() const { return m_settings; }

private:
    void onNotificationActivated(const QString& tag, const QVariantMap& userInfo);
    // The notification client; the shared one is made on first need, so a
    // launch does not talk to the bus for it before start().
    Notifications* notifications();

    QPointer<AppState> m_appState;
    Options m_options;
    ClaudeSettingsFile m_settings;
    QString m_portFilePath;
    QPointer<Notifications> m_notifications;
    bool m_notificationsChosen = false;
    AttentionReceiver* m_receiver = nullptr;
};
