#pragma once

#include <QDBusVariant>
#include <QObject>

#include <functional>
#include <optional>

// Told whenever a request() of this process opened the keyring, so that
// every holder of a secret that could not be read reads it again, whichever
// pane the user unlocked from. Main thread only.
class KeyringUnlocked : public QObject {
    Q_OBJECT
public:
    static KeyringUnlocked& shared();

signals:
    void unlocked();
};

// The desktop keyring's lock, for panes that need a secret from it.
// Unlocking shows the Secret Service's own prompt; only a user's click may
// ask for one, never a phone or a background job.
class KeyringUnlock : public QObject {
    Q_OBJECT
public:
    // Whether the keyring that secrets are written to is locked now; none
    // when no keyring answers. Asks the service (a short blocking call).
    static std::optional<bool> isLocked();

    // Asks the service to unlock that keyring. Returns at once; `done` runs
    // later on the calling thread's loop with true once it is open, false
    // when the prompt was dismissed or the service failed. Nothing runs
    // after `context` is gone. Once open, KeyringUnlocked is told too.
    static void request(QObject* context, std::function<void(bool unlocked)> done);

private slots:
    void completed(bool dismissed, const QDBusVariant& result);

private:
    KeyringUnlock(QObject* context, std::function<void(bool)> done);
    void unlockAnswered(const QString& prompt, bool unlockedAlready);
    void finish(bool unlocked);

    std::function<void(bool)> m_done;
    QString m_prompt;
};
