#pragma once

#include "platform/RemoteServerError.h"
#include "remote/RemoteConnections.h"
#include "remote/ServerFrame.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <expected>
#include <functional>
#include <memory>
#include <variant>

class ConnectionSession;
class LoopbackHttpServer;
struct HttpRequest;
class QWebSocket;
class QTcpSocket;
class QWebSocketServer;
class RemotePairing;
class RemoteSessions;

// Why start() failed: the start-up wait ran out, or another listen error
// (its description).
using RemoteServerStartError = std::variant<RemoteServerError, QString>;
QString remoteServerErrorMessage(const RemoteServerStartError& error);

// The loopback endpoint of the phones: "GET /" answers "corvanta", "GET /ws"
// carries the phone protocol. Admits at most eight connections, each with
// its own ConnectionSession; until a connection pairs, what it sends is paid
// for before it is decoded and read one largest message per turn of the
// event loop. Main thread only.
class RemoteServer : public QObject {
    Q_OBJECT
public:
    using StartResult = std::expected<void, RemoteServerStartError>;

    static constexpr int maxConnections = 8;
    // A paired phone's whole messages (however fragmented) beyond this close
    // the connection; before pairing, messages beyond 16 KiB do.
    static constexpr qint64 maxIncomingBytes = 1024 * 1024;
    // A phone that stops reading is ended once this much waits to be sent.
    static constexpr qint64 maxBacklogBytes = 256LL * 1024 * 1024;

    struct Options {
        int startWaitMs = 5000;
        int startPollMs = 20;
        int unpairedDeadlineMs = 60000;
        int requestDeadlineMs = 15000;
        qint64 backlogLimit = maxBacklogBytes;
        // Monotonic nanoseconds, for the rate limit and the pairing retry rule.
        std::function<quint64()> clock;
    };

    RemoteServer(RemoteSessions* sessions, RemotePairing* pairing, QString machineName, quint16 port,
                 QObject* parent = nullptr);
    RemoteServer(RemoteSessions* sessions, RemotePairing* pairing, QString machineName, quint16 port,
                 Options options, QObject* parent = nullptr);
    ~RemoteServer() override;

    // Listens, retrying a taken port every poll until the start-up wait runs
    // out; `done` is called once, on the main thread. A second start (also
    // after a time-out) answers at once without a second listener.
    void start(std::function<void(StartResult)> done);
    // Closes the listener and every phone's connection at once, each with a
    // close frame 1001 "going away". Waits up to the deadline for those
    // frames to be written (the quit step; the default waits not at all).
    void stop(const QDeadlineTimer& deadline = QDeadlineTimer(0));

    void broadcast(const ServerFrame& frame);
    void send(const ServerFrame& frame, const QUuid& to);

    // Web origins besides the server's own that may open the phone socket
    // (the tailnet address once it is published), as a browser writes them:
    // "https://name.example.ts.net". An upgrade from any other origin gets 403.
    void setAllowedOrigins(const QStringList& origins);
    // Host names besides loopback ones that an upgrade's Host may give (the
    // tailnet name while published); any other Host, or none, gets 403.
    void setAllowedHosts(const QStringList& names);

    bool isRunning() const { return m_isRunning; }
    bool isListening() const;
    quint16 listeningPort() const; // the bound port, 0 while not listening
    RemoteConnections& connections() { return m_connections; }
    const QString& machineName() const { return m_machineName; }
    // The admitted connections' sessions, oldest first (tests and benchmarks).
    QList<ConnectionSession*> connectionSessions() const;

    static quint64 monotonicNanos();

private:
    struct Connection;
    struct Inbound;
    struct Upgrading {
        QPointer<QTcpSocket> tcp;
        std::shared_ptr<Inbound> inbound;
    };

    void pollListen(std::function<void(StartResult)> done);
    void upgrade(QTcpSocket* socket, const HttpRequest& request);
    void acceptWebSockets();
    void admit(QWebSocket* socket);
    // Before pairing: what the socket holds is paid for before the WebSocket
    // decodes it (meterInput), and at most one largest message is read per
    // turn of the event loop.
    void meterInput(Inbound& in, QTcpSocket* tcp);
    void pairedConnection(Connection* c);
    // An answer: written to the system at once, after any output before it.
    void sendTo(Connection* c, const QString& text);
    // Terminal output: added to the connection's next write (writeBatch).
    void queueTo(Connection* c, const QByteArray& text);
    void writeBatch(Connection* c);
    // Writes out what waits for the connection, waiting up to the deadline.
    void drain(Connection* c, const QDeadlineTimer& deadline);
    // What waits to be sent: the socket's buffer, the batch and the
    // session's output not yet framed.
    qint64 unsentBytes(const Connection* c) const;
    // Ends a connection whose unsent data passed the backlog limit.
    void checkBacklog(Connection* c);
    // Some of the connection's waiting data went to the system.
    void written(Connection* c);
    enum class End { abort, close, goingAway };
    void end(Connection* c, End how);
    // The TCP socket the WebSocket was upgraded from (it writes through it),
    // taken off the upgrading list; empty if unknown.
    Upgrading takeUpgradedSocket(QWebSocket* socket);

    RemoteSessions* m_sessions;
    RemotePairing* m_pairing;
    QString m_machineName;
    quint16 m_port;
    Options m_options;
    RemoteConnections m_connections;
    LoopbackHttpServer* m_server = nullptr;
    QWebSocketServer* m_webSockets = nullptr;
    bool m_isRunning = false;
    QElapsedTimer m_startClock;
    QList<std::shared_ptr<Connection>> m_live; // admitted, oldest first
    QList<Upgrading> m_upgrading; // handed to the WebSocket server, not yet admitted
    QList<QByteArray> m_allowedOrigins;
    QList<QByteArray> m_allowedHosts;
};
