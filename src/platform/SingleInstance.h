#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

// One running application per user and configuration: the first launch takes
// a lock and listens on a local socket in a private folder of the runtime
// directory; a later launch finds the lock taken and hands its request over
// that socket instead of starting. A dead first process leaves no lock (the
// system drops it with the process), so its stale socket is replaced.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,    // this process is the one instance, now listening
        handedOver, // another one runs and took the request: exit
        noAnswer,   // another one runs but did not take the request in time
        standalone, // no private runtime folder: runs without the check
    };

    // `key` tells configurations apart (the settings file's path).
    explicit SingleInstance(const QString& key, QObject* parent = nullptr);
    ~SingleInstance() override;

    Role claim(const QByteArray& request, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    QString socketPath() const { return m_socketPath; }
    // $XDG_RUNTIME_DIR/corvanta (or Qt's runtime location), private to the user.
    static QString runtimeFolder();

signals:
    // A later launch's request (its one line, without the line end).
    void requestReceived(const QByteArray& request);

private:
    void acceptPending();

    QString m_socketPath;
    QString m_lockPath;
    int m_lockFd = -1;
    QLocalServer* m_server = nullptr;
};
