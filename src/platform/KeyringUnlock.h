#pragma once

#include "platform/KeyringBasics.h"

#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The desktop keyring's lock, for panes that need a secret from it.
// Unlocking shows the Secret Service's own prompt; only a user's click may
// ask for one, never a phone or a background job.
class KeyringUnlock : public QObject {
    Q_OBJECT
public:
    // How an unlock ended; `reason` says why the keyring is not open.
    struct Answer {
        bool unlocked = false;
        QString reason;
    };

    // Whether the keyring that secrets are written to is locked now; none
    // when no keyring answers. Asks the service (a short blocking call;
    // none at once while the service is silent).
    static std::optional<bool> isLocked();

    // Asks the service to unlock that keyring. Returns at once; `done` runs
    // later on the calling thread's loop, exactly once: unlocked once it is
    // open, else with the reason ("the keyring stayed locked" when the
    // prompt was dismissed). It also ends when the service goes away or is
    // replaced while asking ("the keyring went away") and when the prompt
    // gets no answer in time ("the keyring did not answer"). Nothing runs
    // after `context` is gone. Once open, KeyringSilence tells everyone.
    static void request(QObject* context, std::function<void(const Answer&)> done);

    // How long a prompt may stay unanswered; 5 minutes by default.
    static void setAnswerTimeoutMs(int ms);

    static QString stayedLockedText() { return QStringLiteral("the keyring stayed locked"); }
    static QString wentAwayText() { return QStringLiteral("the keyring went away"); }
    static QString noAnswerText() { return KeyringBasics::errorText(KeyringError::timedOut); }

private slots:
    void completed(bool dismissed, const QDBusVariant& result);

private:
    KeyringUnlock(QObject* context, std::function<void(const Answer&)> done);
    void unlockAnswered(const QString& prompt, bool unlockedAlready);
    void finish(const Answer& answer);

    std::function<void(const Answer&)> m_done;
    QString m_prompt;
    bool m_over = false;
};
