#include "remote/RemoteServer.h"

#include "platform/LoopbackHttpServer.h"
#include "platform/SocketCloseOnExec.h"
#include "platform/UrgentInput.h"
#include "remote/ConnectionSession.h"
#include "remote/PhoneFrameMeter.h"
#include "remote/UpgradeOrigin.h"

#include <QStringDecoder>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <sys/socket.h>

QString remoteServerErrorMessage(const RemoteServerStartError& error)
{
    if (const auto* e = std::get_if<RemoteServerError>(&error)) return remoteServerErrorMessage(*e);
    return remoteServerErrorMessage(std::get<QString>(error));
}

namespace {

// The longest WebSocket frame header: two bytes, eight of length, four of mask.
constexpr qint64 maxFrameHeaderBytes = 14;

// Runs f once after ms unless owner is gone by then. QTimer::singleShot's
// timer outlives its context object until it fires: a stream of short
// connections would leave thousands waiting, and every timer started on the
// main thread is sorted in among them.
template <class F>
void afterUnlessGone(int ms, QObject* owner, F f, Qt::TimerType type = Qt::CoarseTimer)
{
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    timer->setTimerType(type);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, f = std::move(f)]() mutable {
        timer->deleteLater();
        f();
    });
    timer->start(ms);
}

// One unfragmented, unmasked text message as a server writes it.
void appendTextFrame(QByteArray& out, QByteArrayView payload)
{
    const quint64 n = quint64(payload.size());
    char head[10];
    qsizetype headSize = 2;
    head[0] = char(0x81); // final fragment, text
    if (n < 126) {
        head[1] = char(n);
    } else if (n <= 0xffff) {
        head[1] = char(126);
        head[2] = char(n >> 8);
        head[3] = char(n);
        headSize = 4;
    } else {
        head[1] = char(127);
        for (int i = 0; i < 8; ++i) head[2 + i] = char(n >> (56 - 8 * i));
        headSize = 10;
    }
    out.append(head, headSize);
    out.append(payload);
}

} // namespace

struct RemoteServer::Connection {
    QPointer<QWebSocket> socket;
    // The socket the WebSocket writes through: terminal output frames are
    // written to it directly, several in one write. Null when it was not
    // found: the session then sends them one by one through the WebSocket.
    QPointer<QTcpSocket> tcp;
    // Output frames, framed, waiting for the end of their share.
    QByteArray batch;
    QPointer<ConnectionSession> session;
    // The socket's descriptor, watched once paired so that terminal output
    // gives way to this phone's requests; -1 when not watched.
    int watchedFd = -1;
    bool ended = false;
};

// What the meter has read of one upgraded TCP socket's input. Made with the
// upgrade, so that its reading comes before the WebSocket's own.
struct RemoteServer::Inbound {
    PhoneFrameMeter meter;
    std::weak_ptr<Connection> connection; // set on admission
    // Bytes at the front of the socket's buffer the meter has already read.
    qint64 metered = 0;
};

quint64 RemoteServer::monotonicNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint64(ts.tv_sec) * 1'000'000'000ULL + quint64(ts.tv_nsec);
}

RemoteServer::RemoteServer(RemoteSessions* sessions, RemotePairing* pairing, QString machineName, quint16 port,
                           QObject* parent)
    : RemoteServer(sessions, pairing, std::move(machineName), port, Options{}, parent)
{
}

RemoteServer::RemoteServer(RemoteSessions* sessions, RemotePairing* pairing, QString machineName, quint16 port,
                           Options options, QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_pairing(pairing)
    , m_machineName(std::move(machineName))
    , m_port(port)
    , m_options(std::move(options))
{
    if (!m_options.clock) m_options.clock = &RemoteServer::monotonicNanos;
}

RemoteServer::~RemoteServer() { stop(); }

bool RemoteServer::isListening() const { return m_server && m_server->isListening(); }

quint16 RemoteServer::listeningPort() const { return m_server ? m_server->port() : 0; }

QList<ConnectionSession*> RemoteServer::connectionSessions() const
{
    QList<ConnectionSession*> out;
    for (const auto& c : m_live) {
        if (c->session) out.append(c->session);
    }
    return out;
}

void RemoteServer::start(std::function<void(StartResult)> done)
{
    if (m_server) {
        if (done) done({});
        return;
    }
    LoopbackHttpServer::Limits limits;
    limits.requestDeadlineMs = m_options.requestDeadlineMs;
    m_server = new LoopbackHttpServer(limits, this);
    m_server->route("GET", "/", [](const HttpRequest&) { return HttpResponse::ok(QByteArrayLiteral("corvanta")); });
    // The WebSocket server never listens itself: it is handed sockets whose
    // upgrade request is still unread.
    m_webSockets = new QWebSocketServer(QString(), QWebSocketServer::NonSecureMode, this);
    connect(m_webSockets, &QWebSocketServer::newConnection, this, &RemoteServer::acceptWebSockets);
    m_server->routeUpgrade("GET", "/ws", [this](QTcpSocket* socket, const HttpRequest& request) {
        upgrade(socket, request);
    });
    m_isRunning = true;
    m_startClock.start();
    pollListen(std::move(done));
}

void RemoteServer::pollListen(std::function<void(StartResult)> done)
{
    if (!m_server) return; // stopped meanwhile
    const auto listened = m_server->listen(m_port);
    if (listened) {
        SocketCloseOnExec::markLoopbackListener(*listened);
        if (done) done({});
        return;
    }
    // Only a taken port is worth waiting for; anything else will not pass.
    if (m_server->listenError() != QAbstractSocket::AddressInUseError) {
        if (done) done(std::unexpected(RemoteServerStartError(listened.error())));
        return;
    }
    if (m_startClock.elapsed() >= m_options.startWaitMs) {
        if (done) done(std::unexpected(RemoteServerStartError(RemoteServerError::startTimeout)));
        return;
    }
    QPointer<LoopbackHttpServer> server(m_server);
    QTimer::singleShot(m_options.startPollMs, this, [this, server, done = std::move(done)]() mutable {
        if (server && server == m_server) pollListen(std::move(done));
    });
}

void RemoteServer::stop(const QDeadlineTimer& deadline)
{
    m_isRunning = false;
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    // Each phone hears that access ended (1001) rather than seeing a drop it
    // would take for the network's.
    QList<QPointer<QTcpSocket>> closing;
    const auto live = m_live;
    for (const auto& c : live) {
        if (c->tcp) closing.append(c->tcp);
        end(c.get(), End::goingAway);
    }
    // Only the quit step waits: the close frames must leave before the
    // process does. Switching off never blocks the main thread.
    for (const auto& tcp : closing) {
        if (!tcp || deadline.hasExpired()) continue;
        tcp->flush();
        while (tcp && tcp->bytesToWrite() > 0 && !deadline.hasExpired()
               && tcp->state() == QAbstractSocket::ConnectedState) {
            if (!tcp->waitForBytesWritten(int(std::clamp<qint64>(deadline.remainingTime(), 1, 1000)))) break;
        }
    }
    if (m_webSockets) {
        m_webSockets->deleteLater();
        m_webSockets = nullptr;
    }
}

void RemoteServer::broadcast(const ServerFrame& frame)
{
    const auto text = frame.encode();
    if (!text) return;
    m_connections.broadcast(QString::fromUtf8(*text));
}

void RemoteServer::send(const ServerFrame& frame, const QUuid& to)
{
    const auto text = frame.encode();
    if (!text) return;
    m_connections.send(to, QString::fromUtf8(*text));
}

void RemoteServer::setAllowedOrigins(const QStringList& origins)
{
    m_allowedOrigins.clear();
    for (const QString& o : origins) m_allowedOrigins.append(o.toUtf8());
}

void RemoteServer::setAllowedHosts(const QStringList& names)
{
    m_allowedHosts.clear();
    for (const QString& n : names) m_allowedHosts.append(n.toUtf8().toLower());
}

void RemoteServer::upgrade(QTcpSocket* socket, const HttpRequest& request)
{
    if (!m_webSockets) {
        socket->deleteLater();
        return;
    }
    // A page of another site, or of another name that resolves here: refused
    // before the WebSocket server sees it, so no Access-Control header names
    // that site.
    if (!UpgradeOrigin::hostAllowed(request, m_allowedHosts) || !UpgradeOrigin::allowed(request, m_allowedOrigins)) {
        socket->setParent(this);
        socket->skip(socket->bytesAvailable()); // the request, still unread
        socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
            return;
        }
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        afterUnlessGone(2000, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        return;
    }
    auto in = std::make_shared<Inbound>();
    // Connected before the WebSocket takes the socket, so it runs first on
    // every read: the meter sees each byte before it is decoded.
    connect(socket, &QTcpSocket::readyRead, this, [this, in, socket] { meterInput(*in, socket); });
    m_upgrading.removeIf([](const Upgrading& u) { return !u.tcp; });
    m_upgrading.append({socket, in});
    m_webSockets->handleConnection(socket);
}

void RemoteServer::meterInput(Inbound& in, QTcpSocket* tcp)
{
    const auto c = in.connection.lock();
    if (!c || c->ended || !c->session || c->session->paired()) return;
    const qint64 available = tcp->bytesAvailable();
    if (available <= in.metered) {
        in.metered = available;
        return;
    }
    const QByteArray held = tcp->peek(available);
    const QByteArrayView fresh = QByteArrayView(held).sliced(in.metered);
    in.metered = available;
    ConnectionSession* session = c->session;
    in.meter.feed(fresh, [session](PhoneFrameMeter::Unit unit) {
        return session->payAhead(unit == PhoneFrameMeter::Unit::message);
    });
    // Not WebSocket framing: the WebSocket would end it as well.
    if (in.meter.broken()) end(c.get(), End::abort);
}

void RemoteServer::pairedConnection(Connection* c)
{
    if (c->ended || !c->socket) return;
    c->socket->setMaxAllowedIncomingFrameSize(quint64(maxIncomingBytes));
    c->socket->setMaxAllowedIncomingMessageSize(quint64(maxIncomingBytes));
    c->socket->setReadBufferSize(maxIncomingBytes + maxFrameHeaderBytes);
    if (c->tcp && c->watchedFd < 0) {
        c->watchedFd = int(c->tcp->socketDescriptor());
        if (c->watchedFd >= 0) UrgentInput::watch(c->watchedFd);
    }
}

void RemoteServer::acceptWebSockets()
{
    while (m_webSockets && m_webSockets->hasPendingConnections()) {
        QWebSocket* socket = m_webSockets->nextPendingConnection();
        if (socket) admit(socket);
    }
}

void RemoteServer::admit(QWebSocket* socket)
{
    // Taken for every socket, admitted or not, so that none stays listed.
    const Upgrading upgraded = takeUpgradedSocket(socket);
    QTcpSocket* tcp = upgraded.tcp;
    socket->setParent(this);
    // Qt reads everything the system holds for a socket and handles every
    // message in it in one go: a peer sending as fast as it can would hold
    // the main thread for seconds. Until it pairs, one message of the largest
    // size a phone sends is read per turn; a longer one ends the connection
    // at its header (1009). Qt's own limits are 2 GiB; pairing lifts these
    // to a whole frame of maxIncomingBytes per turn.
    socket->setMaxAllowedIncomingFrameSize(quint64(ConnectionSession::maxMessageBytes));
    socket->setMaxAllowedIncomingMessageSize(quint64(ConnectionSession::maxMessageBytes));
    socket->setReadBufferSize(ConnectionSession::maxMessageBytes + maxFrameHeaderBytes);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);

    if (m_connections.openCount >= maxConnections) {
        // An unpaired connection gives its place up to a newcomer, so that
        // sockets that never pair cannot keep the phones out.
        std::shared_ptr<Connection> evict;
        for (const auto& c : m_live) {
            if (c->session && !c->session->paired()) {
                evict = c;
                break;
            }
        }
        if (evict) {
            end(evict.get(), End::close);
        } else {
            if (const auto text = ServerFrame(ServerFrame::Error{QStringLiteral("server busy")}).encode())
                socket->sendTextMessage(QString::fromUtf8(*text));
            socket->close();
            afterUnlessGone(5000, socket, [socket] { socket->abort(); });
            return;
        }
    }

    auto c = std::make_shared<Connection>();
    c->socket = socket;
    std::weak_ptr<Connection> weak = c;
    ++m_connections.openCount;
    m_live.append(c);
    if (tcp) {
        // The very socket the upgrade route handed to the WebSocket server
        // (same connection), which the WebSocket writes through.
        c->tcp = tcp;
    }

    ConnectionSession::Init init;
    init.sessions = m_sessions;
    init.pairing = m_pairing;
    init.machineName = m_machineName;
    init.connections = &m_connections;
    init.connectionID = QUuid::createUuid();
    init.send = [this, weak](const QString& text) {
        if (auto c = weak.lock()) sendTo(c.get(), text);
    };
    if (c->tcp) {
        // Without it, output goes out frame by frame through the WebSocket.
        init.queue = [this, weak](const QByteArray& text) {
            if (auto c = weak.lock()) queueTo(c.get(), text);
        };
        init.flush = [this, weak] {
            if (auto c = weak.lock()) writeBatch(c.get());
        };
    }
    init.close = [this, weak] {
        if (auto c = weak.lock()) end(c.get(), End::close);
    };
    init.onPaired = [this, weak] {
        if (auto c = weak.lock()) pairedConnection(c.get());
    };
    init.unsentBytes = [this, weak]() -> qint64 {
        auto c = weak.lock();
        return c ? unsentBytes(c.get()) : 0;
    };
    init.drain = [this, weak](const QDeadlineTimer& deadline) {
        if (auto c = weak.lock()) drain(c.get(), deadline);
    };
    init.clock = m_options.clock;
    c->session = new ConnectionSession(std::move(init), this);
    if (tcp && upgraded.inbound) {
        upgraded.inbound->connection = c;
        // After the WebSocket's own reading: what it left in the buffer has
        // been metered already.
        std::weak_ptr<Inbound> in = upgraded.inbound;
        connect(tcp, &QTcpSocket::readyRead, c->session, [in, tcp] {
            if (auto i = in.lock()) i->metered = tcp->bytesAvailable();
        });
        meterInput(*upgraded.inbound, tcp);
    }

    // Precise: a coarse timer may fire up to 5 % early, 3 s of a minute.
    afterUnlessGone(
        m_options.unpairedDeadlineMs, c->session,
        [this, weak] {
            auto c = weak.lock();
            if (c && c->session && !c->session->paired()) end(c.get(), End::close);
        },
        Qt::PreciseTimer);

    connect(socket, &QWebSocket::textMessageReceived, c->session, [weak](const QString& text) {
        auto c = weak.lock();
        if (c && !c->ended && c->session) c->session->handleText(text);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, c->session, [weak](const QByteArray& bytes) {
        auto c = weak.lock();
        if (!c || c->ended || !c->session) return;
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8(bytes); // converts here; decode() alone is lazy
        if (utf8.hasError()) c->session->handleUnreadable();
        else c->session->handle(bytes);
    });
    connect(socket, &QWebSocket::disconnected, c->session, [this, weak] {
        if (auto c = weak.lock()) end(c.get(), End::close);
    });
    // The WebSocket writes through the TCP socket, whose signal covers both.
    const auto onWritten = [this, weak] {
        if (auto c = weak.lock()) written(c.get());
    };
    if (tcp) connect(tcp, &QTcpSocket::bytesWritten, c->session, onWritten);
    else connect(socket, &QWebSocket::bytesWritten, c->session, onWritten);
}

RemoteServer::Upgrading RemoteServer::takeUpgradedSocket(QWebSocket* socket)
{
    // The WebSocket keeps the TCP socket it was made from to itself: found
    // again by its ports.
    m_upgrading.removeIf([](const Upgrading& u) { return !u.tcp; });
    for (qsizetype i = 0; i < m_upgrading.size(); ++i) {
        QTcpSocket* tcp = m_upgrading[i].tcp;
        if (tcp->peerPort() != socket->peerPort() || tcp->localPort() != socket->localPort()) continue;
        return m_upgrading.takeAt(i);
    }
    return {};
}

void RemoteServer::sendTo(Connection* c, const QString& text)
{
    if (c->ended || !c->socket) return;
    writeBatch(c); // output queued before this answer leaves before it
    if (c->ended) return;
    c->socket->sendTextMessage(text);
    // Written now rather than at the socket's next turn: an answer leaves in
    // this turn of the event loop.
    c->socket->flush();
    checkBacklog(c);
}

void RemoteServer::queueTo(Connection* c, const QByteArray& text)
{
    if (c->ended || !c->socket || !c->tcp) return;
    appendTextFrame(c->batch, text);
    checkBacklog(c);
}

void RemoteServer::writeBatch(Connection* c)
{
    // The TCP socket goes away only with the connection.
    if (c->ended || !c->socket || !c->tcp) {
        c->batch.clear();
        return;
    }
    if (c->batch.isEmpty()) return;
    const char* data = c->batch.constData();
    const qsizetype size = c->batch.size();
    qsizetype sent = 0;
    // Straight to the system while nothing of the socket's own waits (the
    // order stays): no copy into its buffer, no write notifier switched on
    // and off. What the system does not take now waits in that buffer.
    const int fd = int(c->tcp->socketDescriptor());
    if (fd >= 0 && c->tcp->state() == QAbstractSocket::ConnectedState && c->tcp->bytesToWrite() == 0) {
        while (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size_t(size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += n;
            else if (n < 0 && errno == EINTR) continue;
            else break; // full, or an error the socket reports on its own write
        }
    }
    if (sent < size) {
        c->tcp->write(data + sent, size - sent);
        c->tcp->flush();
    }
    // Its memory serves the next share.
    c->batch.resize(0);
    // Written straight to the system, the socket does not tell.
    if (sent > 0) written(c);
}

void RemoteServer::drain(Connection* c, const QDeadlineTimer& deadline)
{
    if (c->ended || !c->socket) return;
    writeBatch(c);
    if (c->ended) return;
    c->socket->flush();
    QTcpSocket* tcp = c->tcp;
    while (tcp && tcp->state() == QAbstractSocket::ConnectedState && tcp->bytesToWrite() > 0 && !deadline.hasExpired()) {
        if (!tcp->waitForBytesWritten(int(std::clamp<qint64>(deadline.remainingTime(), 1, 1000)))) break;
    }
}

qint64 RemoteServer::unsentBytes(const Connection* c) const
{
    if (c->ended || !c->socket) return 0;
    return c->socket->bytesToWrite() + c->batch.size() + (c->session ? c->session->pendingOutputBytes() : 0);
}

void RemoteServer::checkBacklog(Connection* c)
{
    if (c->ended || !c->socket) return;
    if (unsentBytes(c) > m_options.backlogLimit) end(c, End::abort);
}

void RemoteServer::written(Connection* c)
{
    if (!c->ended && c->session) c->session->bytesWritten();
}

void RemoteServer::end(Connection* c, End how)
{
    if (c->ended) return;
    c->ended = true;
    c->batch.clear();
    if (c->watchedFd >= 0) {
        UrgentInput::unwatch(c->watchedFd);
        c->watchedFd = -1;
    }
    // Keeps the connection alive until this function is done with it.
    std::shared_ptr<Connection> keep;
    for (qsizetype i = 0; i < m_live.size(); ++i) {
        if (m_live[i].get() == c) {
            keep = m_live.takeAt(i);
            break;
        }
    }
    if (c->session) {
        c->session->teardown();
        c->session->deleteLater();
    }
    if (m_connections.openCount > 0) --m_connections.openCount;
    if (QWebSocket* socket = c->socket) {
        // A close frame would queue behind a backlog; abort ends at once.
        switch (how) {
        case End::abort: socket->abort(); break;
        case End::close: socket->close(); break;
        case End::goingAway:
            socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("going away"));
            // Handed to the system now: the socket goes with the server.
            if (c->tcp) c->tcp->flush();
            break;
        }
        afterUnlessGone(5000, socket, [socket] { socket->abort(); });
    }
}
