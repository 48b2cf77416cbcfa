#pragma once

#include <QByteArray>
#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

// One HTTP/1.1 request as the loopback server hands it to a route.
struct HttpRequest {
    QByteArray method;
    QByteArray target;  // as sent, path and query
    QByteArray path;    // target without the query, not percent-decoded
    QByteArray query;   // after "?", without it
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The body was larger than the cap and left unread (only with
    // Limits::oversizedBodyUnread); the connection closes after the answer.
    bool bodyUnread = false;
    QHostAddress peerAddress;

    // First header of that name (case-insensitive), absent when there is none.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

struct HttpResponse {
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers; // Content-Length is added by the server
    QByteArray body;

    static HttpResponse ok(QByteArray body = {}, QByteArray contentType = {});
};

// A small HTTP/1.1 server that listens on 127.0.0.1 only. Routes match by
// method and path ("/x" exactly, "/x/*" anything below "/x/"); the server
// answers everything else itself (404, 405, 400, 413, 431). A request body is
// refused before it is read when it is larger than the cap, and a connection
// on which nothing moves for the stall time-out, or whose request is not whole
// by the request deadline, is dropped, so no client can make the server hold
// much memory or a socket for long. With every connection slot taken, a
// newcomer takes the place of the connection that has waited longest for a
// request, so idle sockets cannot keep real clients out. Everything runs on
// the thread that owns the server; no call blocks it.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxBodyBytes = 1024 * 1024;
        qint64 maxHeaderBytes = 64 * 1024;
        int stallTimeoutMs = 15000;
        int maxConnections = 256;
        int lingerMs = 2000; // after an error answer, unread input is drained this long
        // A request's head and body must be complete within this time of the
        // moment the server starts waiting for it (the accept, or the end of
        // the previous answer); 0 turns it off. Unlike the stall time-out it
        // is not re-armed by reads, so a slow drip cannot hold a connection.
        int requestDeadlineMs = 15000;
        // Options for servers whose callers expect other answers than the
        // defaults: another method on a known path gets 404 (no Allow) instead
        // of 405; a body over the cap reaches the route unread (bodyUnread)
        // instead of 413; a handler that has not answered after this time
        // gets 500 for it and its late answer is dropped (0: no limit).
        bool unknownMethodNotFound = false;
        bool oversizedBodyUnread = false;
        int handlerTimeoutMs = 0;
    };

    // Answers one request; must be called at most once, and does nothing when
    // the connection has gone meanwhile. May be called later (asynchronously).
    using Responder = std::function<void(HttpResponse)>;
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    using AsyncHandler = std::function<void(const HttpRequest&, Responder)>;
    // Takes over the socket with the request still unread in it (for protocol
    // upgrades such as WebSocket, whose own handshake reads it); the request
    // passed along holds the parsed head only. The handler owns the socket.
    using SocketHandler = std::function<void(QTcpSocket*, const HttpRequest&)>;

    explicit LoopbackHttpServer(QObject* parent = nullptr);
    explicit LoopbackHttpServer(Limits limits, QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    void route(const QByteArray& method, const QByteArray& path, Handler handler);
    void routeAsync(const QByteArray& method, const QByteArray& path, AsyncHandler handler);
    void routeUpgrade(const QByteArray& method, const QByteArray& path, SocketHandler handler);

    // Port 0 lets the system choose. Returns the bound port.
    std::expected<quint16, QString> listen(quint16 port = 0);
    // Why the last listen() failed (UnknownSocketError after a success).
    QAbstractSocket::SocketError listenError() const { return m_listenError; }
    bool isListening() const;
    quint16 port() const; // 0 while not listening
    void close();         // stops listening and drops every connection

    const Limits& limits() const { return m_limits; }
    int connectionCount() const; // open connections, not yet handed over or closed

    static QByteArray reasonPhrase(int status);

private:
    class Connection;
    struct Route;
    friend class Connection;

    void accept();
    // At the cap: drops the connection that has waited longest for a request
    // it never completed; failing that, one closing after its answer, then
    // the longest idle kept one. One whose request is being handled stays.
    // False when every connection is being handled.
    bool makeRoom();
    const Route* findRoute(const QByteArray& method, const QByteArray& path, bool* pathKnown,
                           QByteArray* allowed) const;

    Limits m_limits;
    QTcpServer* m_server = nullptr;
    std::vector<std::unique_ptr<Route>> m_routes;
    QSet<Connection*> m_live;
    quint64 m_waitCounter = 0; // orders the moments connections began waiting
    QAbstractSocket::SocketError m_listenError = QAbstractSocket::UnknownSocketError;
};
