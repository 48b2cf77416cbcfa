/*
 * Parses CONNECT request heads and runs one job's tunnelling proxy on a local socket. accept turns
 * each connection into a Tunnel that is held in m_tunnels. readHead gathers bytes until the blank
 * line, parses them, checks the target against m_allowed and dials it over TCP; once that
 * connects, relay copies bytes both ways. refuse answers with an error status, and drop tears a
 * tunnel down. Each tunnel's timer bounds the head and then the connect. drop acts only on a
 * tunnel still in m_tunnels, so it can be reached from several signals.
 */
#include "assistant/jobs/IvraJobProxy.h"

#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace IvraConnectRequest {

std::optional<qsizetype> headLength(QByteArrayView buffer, qsizetype from)
{
    // The marker may straddle the previous end.
    const qsizetype at = buffer.indexOf(QByteArrayView("\r\n\r\n"), std::max<qsizetype>(0, from - 3));
    if (at < 0) return std::nullopt;
    // The length runs through the marker, so it is the index just past the blank line.
    return at + 4;
}

namespace {

bool isHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::optional<quint16> parsePort(QByteArrayView text)
{
    // Five digits at most keep the int far from overflow; leading zeros pass, so "08080" gives
    // 8080, while "0" and "65536" are refused.
    if (text.isEmpty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return quint16(port);
}

} // namespace

std::expected<IvraEndpoint, int> parse(QByteArrayView head)
{
    // Only the request line is examined; header lines after it are ignored.
    const qsizetype lineEnd = head.indexOf(QByteArrayView("\r\n"));
    const QByteArrayView line = lineEnd < 0 ? head : head.first(lineEnd);
    const qsizetype first = line.indexOf(' ');
    if (first <= 0) return std::unexpected(400);
    const QByteArrayView method = line.first(first);
    const qsizetype second = line.indexOf(' ', first + 1);
    // The request line must hold exactly two spaces, so method, authority and version cannot be
    // empty or split further.
    if (second < 0 || line.indexOf(' ', second + 1) >= 0) return std::unexpected(400);
    const QByteArrayView authority = line.sliced(first + 1, second - first - 1);
    const QByteArrayView version = line.sliced(second + 1);
    if (version != QByteArrayView("HTTP/1.1") && version != QByteArrayView("HTTP/1.0")) return std::unexpected(400);
    // A method made only of capital letters gets 405; any other text there is malformed and gets
    // 400.
    if (method != QByteArrayView("CONNECT")) {
        for (char c : method)
            if (c < 'A' || c > 'Z') return std::unexpected(400);
        return std::unexpected(405);
    }
    IvraEndpoint target;
    QByteArrayView portText;
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        // "[]" (close 1) is refused, an address over 45 characters is too, and ':' must follow ']'
        // directly: "[::1]:443" gives close 4, inside "::1" and port "443".
        if (close < 2 || close > 46 || close + 1 >= authority.size() || authority.at(close + 1) != ':')
            return std::unexpected(400);
        const QByteArrayView inside = authority.sliced(1, close - 1);
        for (char c : inside)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return std::unexpected(400);
        const QHostAddress address(QString::fromLatin1(inside));
        // Passing the character check is not enough: the text must also parse as IPv6, so a
        // bracketed IPv4 address is refused.
        if (address.protocol() != QAbstractSocket::IPv6Protocol) return std::unexpected(400);
        target.host = QString::fromLatin1(inside).toLower();
        portText = authority.sliced(close + 2);
    } else {
        // The last colon splits host from port, and the host must be 1 to 253 bytes; an
        // unbracketed IPv6 address then fails the host characters, since ':' is not one.
        const qsizetype colon = authority.lastIndexOf(':');
        if (colon <= 0 || colon > 253) return std::unexpected(400);
        const QByteArrayView host = authority.first(colon);
        for (char c : host)
            if (!isHostChar(c)) return std::unexpected(400);
        // Lower-casing here lets the comparison with m_allowed ignore the case the job wrote.
        target.host = QString::fromLatin1(host).toLower();
        portText = authority.sliced(colon + 1);
    }
    const auto port = parsePort(portText);
    if (!port) return std::unexpected(400);
    target.port = *port;
    return target;
}

} // namespace IvraConnectRequest

// A connection's state. upstream is a QPointer because it is null until the head is accepted; open
// turns true once the upstream connected and 200 was sent.
struct IvraJobProxy::Tunnel {
    QLocalSocket* client = nullptr;
    QPointer<QTcpSocket> upstream;
    QByteArray head;
    QTimer* timer = new QTimer; // deleted later: it may be what fired
    bool open = false;
};

IvraJobProxy::IvraJobProxy(QList<IvraEndpoint> allowed, Limits limits, QObject* parent)
    : QObject(parent)
    , m_allowed(std::move(allowed))
    , m_limits(limits)
{
}

// Signals are cut before each delete, so no lambda runs against a freed Tunnel.
IvraJobProxy::~IvraJobProxy()
{
    const auto tunnels = m_tunnels.keys();
    for (Tunnel* t : tunnels) {
        if (t->upstream) {
            t->upstream->disconnect(this);
            t->upstream->abort();
            delete t->upstream.data();
        }
        t->client->disconnect(this);
        t->client->abort();
        delete t->client;
        delete t->timer;
        delete t;
    }
    if (m_server) m_server->close();
}

std::expected<void, QString> IvraJobProxy::listen(const QString& socketPath)
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(m_limits.maxConnections);
    if (!m_server->listen(socketPath)) return std::unexpected(m_server->errorString());
    connect(m_server, &QLocalServer::newConnection, this, &IvraJobProxy::accept);
    return {};
}

void IvraJobProxy::accept()
{
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        // Past maxConnections a connection is aborted without an answer.
        if (m_tunnels.size() >= m_limits.maxConnections) {
            client->abort();
            client->deleteLater();
            continue;
        }
        auto* t = new Tunnel;
        t->client = client;
        // Unparented, the socket is deleted only by this class, not along with the server.
        client->setParent(nullptr);
        client->setReadBufferSize(64 * 1024);
        m_tunnels.insert(t, client);
        // While the upstream is dialling, neither branch runs; bytes wait in the client's read
        // buffer, capped at 64 KiB.
        connect(client, &QLocalSocket::readyRead, this, [this, t] {
            if (t->open)
                relay(t, true);
            else if (!t->upstream)
                readHead(t);
        });
        connect(client, &QLocalSocket::disconnected, this, [this, t] { drop(t); });
        connect(client, &QLocalSocket::bytesWritten, this, [this, t] {
            if (t->open) relay(t, false);
        });
        t->timer->setSingleShot(true);
        // Before the head is accepted, expiry just drops the connection; while dialling, it
        // answers 504.
        connect(t->timer, &QTimer::timeout, this, [this, t] { t->upstream ? refuse(t, 504) : drop(t); });
        t->timer->start(m_limits.headTimeoutMs);
        if (client->bytesAvailable() > 0) readHead(t);
    }
}

void IvraJobProxy::readHead(Tunnel* t)
{
    const qsizetype before = t->head.size();
    // One byte over the limit is enough to know the head is too large.
    t->head += t->client->read(m_limits.maxHeadBytes + 1 - before);
    const auto length = IvraConnectRequest::headLength(t->head, before);
    if (!length) {
        // No blank line yet and the buffer is over the limit: 431. Otherwise the next readyRead
        // continues the search from `before`.
        if (t->head.size() > m_limits.maxHeadBytes) refuse(t, 431);
        return;
    }
    const auto target = IvraConnectRequest::parse(QByteArrayView(t->head).first(*length));
    if (!target) return refuse(t, target.error());
    if (!m_allowed.contains(*target)) return refuse(t, 403);
    // Bytes after the head go through the tunnel once it stands.
    t->head.remove(0, *length);
    t->upstream = new QTcpSocket;
    t->upstream->setReadBufferSize(64 * 1024);
    QTcpSocket* up = t->upstream;
    connect(up, &QTcpSocket::connected, this, [this, t] {
        t->timer->stop();
        t->open = true;
        t->client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        // std::exchange leaves head empty, so those bytes are sent only once.
        if (!t->head.isEmpty()) t->upstream->write(std::exchange(t->head, QByteArray()));
        // Both directions are pumped once, for data that arrived during the connect.
        relay(t, true);
        relay(t, false);
    });
    connect(up, &QTcpSocket::errorOccurred, this, [this, t](QAbstractSocket::SocketError) {
        // Errors after the tunnel opens are left to the disconnected handler.
        if (!t->open) refuse(t, 502);
    });
    connect(up, &QTcpSocket::readyRead, this, [this, t] {
        if (t->open) relay(t, false);
    });
    connect(up, &QTcpSocket::bytesWritten, this, [this, t] {
        if (t->open) relay(t, true);
    });
    connect(up, &QTcpSocket::disconnected, this, [this, t] {
        if (t->open) drop(t);
    });
    // The same timer is restarted, now bounding the connect.
    t->timer->start(m_limits.connectTimeoutMs);
    up->connectToHost(target->host, target->port);
}

void IvraJobProxy::refuse(Tunnel* t, int status)
{
    QByteArray reason;
    switch (status) {
    case 403: reason = "Forbidden"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 502: reason = "Bad Gateway"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: reason = "Bad Request"; break;
    }
    t->client->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
                     + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    drop(t);
}

void IvraJobProxy::relay(Tunnel* t, bool fromClient)
{
    QIODevice* from = fromClient ? static_cast<QIODevice*>(t->client) : t->upstream.data();
    QIODevice* to = fromClient ? static_cast<QIODevice*>(t->upstream.data()) : t->client;
    // The upstream may be null or already deleted behind the QPointer.
    if (!from || !to) return;
    const qint64 pending = fromClient ? t->upstream->bytesToWrite() : t->client->bytesToWrite();
    // The other side is slow: what waits there is bounded, the rest stays
    // in the kernel until it drains.
    if (pending > m_limits.maxPending) return;
    const QByteArray data = from->readAll();
    if (!data.isEmpty()) to->write(data);
}

void IvraJobProxy::drop(Tunnel* t)
{
    // A tunnel already dropped is not in m_tunnels, so a second call returns at once.
    if (!m_tunnels.remove(t)) return;
    t->timer->stop();
    t->timer->disconnect(this);
    // deleteLater, since the timer may be the sender whose timeout led here.
    t->timer->deleteLater();
    QLocalSocket* client = t->client;
    QTcpSocket* up = t->upstream.data();
    client->disconnect(this);
    if (up) up->disconnect(this);
    // What one side still sent goes to the other before it is closed.
    if (t->open && up) {
        if (up->bytesAvailable() > 0) client->write(up->readAll());
        if (client->bytesAvailable() > 0) up->write(client->readAll());
    }
    delete t;
    // A connected client is closed gracefully but with a deadline; the singleShot takes the client
    // as its context, so it is dropped if the client is deleted first.
    if (client->state() == QLocalSocket::ConnectedState) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        client->disconnectFromServer();
        // A program that never reads its answer still loses the socket.
        QTimer::singleShot(m_limits.connectTimeoutMs, client, [client] {
            client->abort();
            client->deleteLater();
        });
    } else {
        client->deleteLater();
    }
    if (up) {
        // An unconnected upstream would never emit disconnected, so it is deleted directly.
        if (up->state() == QAbstractSocket::UnconnectedState) {
            up->deleteLater();
        } else {
            connect(up, &QTcpSocket::disconnected, up, &QObject::deleteLater);
            up->disconnectFromHost();
            // A peer that never closes its side still goes.
            QTimer::singleShot(m_limits.connectTimeoutMs, up, [up] { up->abort(); up->deleteLater(); });
        }
    }
}
