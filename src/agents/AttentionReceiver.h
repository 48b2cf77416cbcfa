#pragma once

#include "agents/AttentionEvent.h"
#include "platform/LoopbackHttpServer.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <expected>
#include <functional>

// The loopback listener the agent's notification hook posts to: "POST
// /attention" on 127.0.0.1 at a port the system picks, announced through the
// port file. A post must carry the per-launch secret the hook reads from the
// secret file (which only this user can read): without it, it is refused
// (403); every other post is answered 200 with an empty body, whatever it held.
class AttentionReceiver : public QObject {
    Q_OBJECT
public:
    using EventHandler = std::function<void(const AttentionEvent&)>;

    AttentionReceiver(EventHandler onEvent, QString portFilePath, QObject* parent = nullptr);
    AttentionReceiver(EventHandler onEvent, QString portFilePath, LoopbackHttpServer::Limits limits,
                      QObject* parent = nullptr);

    // 64 KiB bodies at most; a connection idle for 15 s is dropped.
    static LoopbackHttpServer::Limits defaultLimits();

    // Makes a fresh secret and writes its header line to the secret file
    // (removed in the quit's runtime-files stage), listens, keeps the
    // listener out of child processes and writes the port file. Runs once;
    // later calls return at once. The error is the text for the log.
    std::expected<void, QString> start();

    bool isRunning() const;
    quint16 boundPort() const { return m_boundPort; }
    const QString& portFilePath() const { return m_portFilePath; }
    // Defaults to ClaudeHookManager::defaultSecretFilePath(); set before start().
    const QString& secretFilePath() const { return m_secretFilePath; }
    void setSecretFilePath(const QString& path) { m_secretFilePath = path; }
    quint16 preferredPort() const { return 0; }
    const LoopbackHttpServer* server() const { return m_server; }

private:
    EventHandler m_onEvent;
    QString m_portFilePath;
    QString m_secretFilePath;
    QString m_secret;
    LoopbackHttpServer::Limits m_limits;
    LoopbackHttpServer* m_server = nullptr;
    quint16 m_boundPort = 0;
};
