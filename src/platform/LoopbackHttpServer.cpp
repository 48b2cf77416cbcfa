#include "platform/LoopbackHttpServer.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <sys/socket.h>

std::optional<QByteArray> HttpRequest::header(QByteArrayView name) const
{
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::ok(QByteArray body, QByteArray contentType)
{
    HttpResponse r;
    r.body = std::move(body);
    if (!contentType.isEmpty()) r.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return r;
}

struct LoopbackHttpServer::Route {
    QByteArray method;
    QByteArray path; // without the trailing "*" for a prefix route
    bool prefix = false;
    AsyncHandler handler;
    SocketHandler upgrade;

    bool matchesPath(const QByteArray& p) const { return prefix ? p.startsWith(path) : p == path; }
};

// One client connection: reads a head, then the body, hands the request to
// its route and writes the answer; keeps the connection for the next request
// unless either side asked to close it.
class LoopbackHttpServer::Connection : public QObject {
    friend class LoopbackHttpServer;

public:
    Connection(LoopbackHttpServer* server, QTcpSocket* socket)
        : QObject(server), m_server(server), m_socket(socket)
    {
        const auto& lim = server->m_limits;
        socket->setParent(this);
        // Bounded socket buffer: a client that sends faster than we read is
        // held back by TCP instead of filling our memory.
        socket->setReadBufferSize(lim.maxHeaderBytes + 16 * 1024);
        m_stall.setSingleShot(true);
        connect(&m_stall, &QTimer::timeout, this, [this] { drop(); });
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] { drop(); });
        m_handlerTimer.setSingleShot(true);
        m_handlerTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_handlerTimer, &QTimer::timeout, this, [this] {
            HttpResponse r;
            r.status = 500;
            if (m_state == State::Handling) respond(r, m_closeAfter);
        });
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadable(); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { onWritten(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { finish(); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this] {
            if (m_socket && m_socket->state() != QAbstractSocket::ConnectedState) finish();
        });
        m_server->m_live.insert(this);
        armDeadline();
        armStall();
        if (socket->bytesAvailable() > 0) onReadable();
    }

    ~Connection() override
    {
        if (m_server) m_server->m_live.remove(this);
    }

    void drop()
    {
        if (m_socket) m_socket->abort();
        finish();
    }

private:
    enum class State { Head, Body, Chunked, Handling, Lingering, Closed };

    void armStall()
    {
        if (m_state == State::Head || m_state == State::Body || m_state == State::Chunked)
            m_stall.start(m_server->m_limits.stallTimeoutMs);
    }

    // Started when the server begins waiting for a request; stopped once the
    // request is complete.
    void armDeadline()
    {
        m_waitingSince = ++m_server->m_waitCounter;
        const int ms = m_server->m_limits.requestDeadlineMs;
        if (ms > 0) m_deadline.start(ms);
    }

    // Which connection gives its place up first at the cap (lowest first);
    // -1 for one that must not. One that never sent a whole request goes
    // first; one that is closing after its answer (which may still be on its
    // way out) before an idle kept one, whose client may come back on it.
    int evictionRank() const
    {
        switch (m_state) {
        case State::Head:
        case State::Body:
        case State::Chunked: return m_hadRequest ? 3 : 1;
        case State::Lingering: return 2;
        case State::Handling:
        case State::Closed: break;
        }
        return -1;
    }

    void finish()
    {
        if (m_state == State::Closed) return;
        m_state = State::Closed;
        m_stall.stop();
        m_deadline.stop();
        m_handlerTimer.stop();
        deleteLater();
    }

    void onWritten()
    {
        if (m_state == State::Lingering) {
            if (m_socket && m_socket->bytesToWrite() == 0) halfClose();
            return;
        }
        armStall();
        // Requests held back while the client was not reading our answers:
        // read on once the unsent answers are below the mark again.
        if (m_state == State::Head && m_socket && m_socket->bytesAvailable() > 0 && !answerBacklogged()) onReadable();
    }

    // A client that sends requests but does not read the answers would make
    // us queue answer after answer; the next request waits until the client
    // has taken most of the last one (or the stall time-out drops it).
    bool answerBacklogged() const { return m_socket && m_socket->bytesToWrite() > kMaxUnsentAnswerBytes; }
    static constexpr qint64 kMaxUnsentAnswerBytes = 64 * 1024;

    void onReadable()
    {
        if (!m_socket) return;
        switch (m_state) {
        case State::Head:
            if (answerBacklogged()) break;
            armStall();
            readHead();
            break;
        case State::Body: armStall(); readBody(); break;
        case State::Chunked: armStall(); readChunked(); break;
        case State::Lingering: m_socket->skip(m_socket->bytesAvailable()); break;
        case State::Handling: // the next request waits in the socket
        case State::Closed: break;
        }
    }

    void readHead()
    {
        const auto& lim = m_server->m_limits;
        for (;;) {
            const qint64 avail = m_socket->bytesAvailable();
            if (avail <= 0) return;
            // One byte more than is buffered: a socket whose buffer filled up
            // stops reading from the system until a read asks it for more
            // than it holds; taking bytes out of the buffer (peek, skip) does
            // not restart it, and pipelined requests would wait for ever.
            const QByteArray peeked = m_socket->peek(std::min<qint64>(avail + 1, lim.maxHeaderBytes));
            // Empty lines before a request are allowed and skipped.
            if (peeked.startsWith("\r\n")) { m_socket->skip(2); continue; }
            if (peeked.startsWith('\n')) { m_socket->skip(1); continue; }
            const qsizetype end = peeked.indexOf("\r\n\r\n");
            if (end < 0) {
                if (peeked.size() >= lim.maxHeaderBytes) fail(431);
                return;
            }
            const QByteArray head = peeked.left(end);
            if (!parseHead(head)) { fail(400); return; }
            routeRequest(end + 4);
            return;
        }
    }

    bool parseHead(const QByteArray& head)
    {
        m_req = HttpRequest{};
        m_req.peerAddress = m_socket->peerAddress();
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() != 3) return false;
        m_req.method = first[0];
        m_req.target = first[1];
        const QByteArray version = first[2];
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
        if (m_req.method.isEmpty() || !m_req.target.startsWith('/')) return false;
        const qsizetype q = m_req.target.indexOf('?');
        m_req.path = q < 0 ? m_req.target : m_req.target.left(q);
        m_req.query = q < 0 ? QByteArray() : m_req.target.mid(q + 1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines[i];
            if (line.endsWith('\r')) line.chop(1);
            if (line.isEmpty()) continue;
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) return false;
            const QByteArray name = line.left(colon);
            if (name.contains(' ') || name.contains('\t')) return false;
            m_req.headers.append({name, line.mid(colon + 1).trimmed()});
        }
        m_closeAfter = version == "HTTP/1.0";
        if (const auto c = m_req.header("Connection")) {
            const QByteArray v = c->toLower();
            if (v.contains("close")) m_closeAfter = true;
            else if (v.contains("keep-alive") && version == "HTTP/1.0") m_closeAfter = false;
        }
        return true;
    }

    void routeRequest(qint64 headLength)
    {
        const auto& lim = m_server->m_limits;
        bool pathKnown = false;
        QByteArray allowed;
        const Route* route = m_server->findRoute(m_req.method, m_req.path, &pathKnown, &allowed);
        if (!route) {
            if (pathKnown && !m_server->m_limits.unknownMethodNotFound)
                fail(405, {{QByteArrayLiteral("Allow"), allowed}});
            else fail(404);
            return;
        }
        if (route->upgrade) {
            handOver(route->upgrade);
            return;
        }
        m_socket->skip(headLength);

        m_chunked = false;
        m_remaining = 0;
        if (const auto te = m_req.header("Transfer-Encoding")) {
            if (te->trimmed().toLower() != "chunked") { fail(501); return; }
            m_chunked = true;
            m_closeAfter = true; // no pipelining after a chunked body
        }
        if (const auto cl = m_req.header("Content-Length")) {
            if (m_chunked) { fail(400); return; }
            bool ok = false;
            const QByteArray digits = cl->trimmed();
            for (char ch : digits) {
                if (ch < '0' || ch > '9') { fail(400); return; }
            }
            const qint64 n = digits.toLongLong(&ok);
            if (!ok || digits.isEmpty()) { fail(400); return; }
            for (const auto& [k, v] : m_req.headers) {
                if (k.compare("Content-Length", Qt::CaseInsensitive) == 0 && v.trimmed() != digits) {
                    fail(400);
                    return;
                }
            }
            if (n > lim.maxBodyBytes) {
                if (!lim.oversizedBodyUnread) { fail(413); return; }
                m_route = route;
                dispatchUnread();
                return;
            }
            m_remaining = n;
        }
        if (const auto expect = m_req.header("Expect")) {
            if (expect->trimmed().toLower() != "100-continue") { fail(417); return; }
            if (m_chunked || m_remaining > 0) m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        m_route = route;
        if (m_chunked) {
            m_chunkBuffer.clear();
            m_chunkNeed = -1;
            m_state = State::Chunked;
            readChunked();
        } else {
            m_state = State::Body;
            readBody();
        }
    }

    void readBody()
    {
        if (m_remaining > 0) {
            const QByteArray part = m_socket->read(m_remaining);
            m_req.body += part;
            m_remaining -= part.size();
        }
        if (m_remaining == 0) dispatch();
    }

    // Chunk framing: size line, data, CRLF; a zero size ends the body, after
    // optional trailer lines.
    void readChunked()
    {
        const auto& lim = m_server->m_limits;
        m_chunkBuffer += m_socket->read(lim.maxHeaderBytes);
        for (;;) {
            if (m_chunkNeed < 0) {
                const qsizetype eol = m_chunkBuffer.indexOf("\r\n");
                if (eol < 0) {
                    if (m_chunkBuffer.size() > 1024) fail(400);
                    return;
                }
                QByteArray sizeText = m_chunkBuffer.left(eol);
                if (const qsizetype semi = sizeText.indexOf(';'); semi >= 0) sizeText.truncate(semi);
                bool ok = false;
                const qint64 size = sizeText.trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) { fail(400); return; }
                m_chunkBuffer.remove(0, eol + 2);
                if (size == 0) { m_chunkNeed = -2; }
                else {
                    // Compared this way round so that a huge size cannot overflow the sum.
                    if (size > lim.maxBodyBytes - m_req.body.size()) {
                        if (!lim.oversizedBodyUnread) { fail(413); return; }
                        dispatchUnread();
                        return;
                    }
                    m_chunkNeed = size;
                }
            }
            if (m_chunkNeed == -2) {
                // Trailers: lines up to an empty one.
                if (m_chunkBuffer.startsWith("\r\n")) { dispatch(); return; }
                const qsizetype end = m_chunkBuffer.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (m_chunkBuffer.size() > lim.maxHeaderBytes) fail(431);
                    return;
                }
                dispatch();
                return;
            }
            if (m_chunkBuffer.size() < m_chunkNeed + 2) {
                if (m_socket->bytesAvailable() > 0) {
                    m_chunkBuffer += m_socket->read(lim.maxHeaderBytes);
                    continue;
                }
                return;
            }
            if (m_chunkBuffer.mid(m_chunkNeed, 2) != "\r\n") { fail(400); return; }
            m_req.body += m_chunkBuffer.left(m_chunkNeed);
            m_chunkBuffer.remove(0, m_chunkNeed + 2);
            m_chunkNeed = -1;
        }
    }

    // The route answers without the body; what the client still sends is
    // drained and dropped once the answer is out, and the connection closes.
    void dispatchUnread()
    {
        m_req.body.clear();
        m_req.bodyUnread = true;
        m_closeAfter = true;
        m_remaining = 0;
        dispatch();
    }

    void dispatch()
    {
        m_state = State::Handling;
        m_hadRequest = true;
        m_stall.stop();
        m_deadline.stop();
        m_chunkBuffer.clear();
        const quint64 serial = ++m_serial;
        QPointer<Connection> self(this);
        Responder responder = [self, serial](HttpResponse response) {
            if (!self || self->m_state != State::Handling || self->m_serial != serial) return;
            self->respond(response, self->m_closeAfter);
        };
        const Route* route = m_route;
        m_route = nullptr;
        if (m_server->m_limits.handlerTimeoutMs > 0) m_handlerTimer.start(m_server->m_limits.handlerTimeoutMs);
        route->handler(m_req, std::move(responder));
    }

    void respond(const HttpResponse& r, bool close, const QList<std::pair<QByteArray, QByteArray>>& extra = {})
    {
        if (!m_socket || m_state == State::Closed || m_state == State::Lingering) return;
        m_handlerTimer.stop();
        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
        for (const auto& [k, v] : r.headers) {
            if (k.compare("Content-Length", Qt::CaseInsensitive) == 0) continue;
            out += k + ": " + v + "\r\n";
        }
        for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        if (close) out += "Connection: close\r\n";
        out += "\r\n";
        out += r.body;
        m_req = HttpRequest{};
        m_socket->write(out);
        if (close) {
            // Answer first, then drain what the client still sends for a
            // moment, so that it reads our answer instead of a reset.
            m_state = State::Lingering;
            m_stall.start(m_server->m_limits.lingerMs);
            if (m_socket->bytesAvailable() > 0) m_socket->skip(m_socket->bytesAvailable());
            if (m_socket->bytesToWrite() == 0) halfClose();
            return;
        }
        m_state = State::Head;
        armDeadline();
        armStall();
        QPointer<Connection> self(this);
        QMetaObject::invokeMethod(this, [self] { if (self) self->onReadable(); }, Qt::QueuedConnection);
    }

    static QByteArray reasonPhrase(int status) { return LoopbackHttpServer::reasonPhrase(status); }

    void halfClose()
    {
        if (!m_socket || m_halfClosed) return;
        m_halfClosed = true;
        m_socket->flush();
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    }

    void fail(int status, const QList<std::pair<QByteArray, QByteArray>>& extra = {})
    {
        HttpResponse r;
        r.status = status;
        respond(r, true, extra);
    }

    void handOver(const SocketHandler& handler)
    {
        QTcpSocket* socket = m_socket;
        m_socket = nullptr;
        const HttpRequest req = m_req;
        socket->disconnect(this);
        socket->setReadBufferSize(0);
        socket->setParent(nullptr);
        m_state = State::Closed;
        m_stall.stop();
        m_deadline.stop();
        deleteLater();
        handler(socket, req);
    }

    LoopbackHttpServer* m_server;
    QPointer<QTcpSocket> m_socket;
    QTimer m_stall;
    QTimer m_deadline;
    QTimer m_handlerTimer;
    State m_state = State::Head;
    HttpRequest m_req;
    const Route* m_route = nullptr;
    qint64 m_remaining = 0;
    bool m_chunked = false;
    bool m_closeAfter = false;
    bool m_halfClosed = false;
    QByteArray m_chunkBuffer;
    qint64 m_chunkNeed = -1; // -1: size line next, -2: trailers next
    quint64 m_serial = 0;
    quint64 m_waitingSince = 0;
    bool m_hadRequest = false;
};

LoopbackHttpServer::LoopbackHttpServer(QObject* parent) : LoopbackHttpServer(Limits{}, parent) {}

LoopbackHttpServer::LoopbackHttpServer(Limits limits, QObject* parent)
    : QObject(parent), m_limits(limits)
{
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Connections are children; they must not deregister from a dead server.
    const auto conns = m_live;
    m_live.clear();
    for (auto* c : conns) {
        c->m_server = nullptr;
        delete c;
    }
}

void LoopbackHttpServer::route(const QByteArray& method, const QByteArray& path, Handler handler)
{
    routeAsync(method, path, [handler = std::move(handler)](const HttpRequest& r, Responder respond) {
        respond(handler(r));
    });
}

static void splitPattern(const QByteArray& pattern, QByteArray* path, bool* prefix)
{
    *prefix = pattern.endsWith("/*");
    *path = *prefix ? pattern.left(pattern.size() - 1) : pattern;
}

void LoopbackHttpServer::routeAsync(const QByteArray& method, const QByteArray& path, AsyncHandler handler)
{
    auto r = std::make_unique<Route>();
    r->method = method;
    splitPattern(path, &r->path, &r->prefix);
    r->handler = std::move(handler);
    m_routes.push_back(std::move(r));
}

void LoopbackHttpServer::routeUpgrade(const QByteArray& method, const QByteArray& path, SocketHandler handler)
{
    auto r = std::make_unique<Route>();
    r->method = method;
    splitPattern(path, &r->path, &r->prefix);
    r->upgrade = std::move(handler);
    m_routes.push_back(std::move(r));
}

const LoopbackHttpServer::Route* LoopbackHttpServer::findRoute(const QByteArray& method, const QByteArray& path,
                                                               bool* pathKnown, QByteArray* allowed) const
{
    *pathKnown = false;
    for (const auto& r : m_routes) {
        if (!r->matchesPath(path)) continue;
        if (r->method == method) return r.get();
        *pathKnown = true;
        if (!allowed->isEmpty()) *allowed += ", ";
        *allowed += r->method;
    }
    return nullptr;
}

std::expected<quint16, QString> LoopbackHttpServer::listen(quint16 port)
{
    if (m_server && m_server->isListening()) return m_server->serverPort();
    if (!m_server) {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::accept);
        // The kernel's queue of finished handshakes holds a crowd's worth:
        // when it overflows, a newcomer's handshake is dropped and its retry
        // comes a second or more later, however fast its turn would come.
        m_server->setListenBacklogSize(std::max(128, 2 * m_limits.maxConnections));
    }
    if (!m_server->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        m_listenError = m_server->serverError();
        return std::unexpected(m_server->errorString());
    }
    m_listenError = QAbstractSocket::UnknownSocketError;
    return m_server->serverPort();
}

bool LoopbackHttpServer::isListening() const { return m_server && m_server->isListening(); }

quint16 LoopbackHttpServer::port() const { return isListening() ? m_server->serverPort() : 0; }

void LoopbackHttpServer::close()
{
    if (m_server) m_server->close();
    // Deferred: close() may be called from inside a route handler.
    const auto conns = m_live;
    for (auto* c : conns) c->drop();
}

int LoopbackHttpServer::connectionCount() const
{
    // Closed connections stay listed until their deferred deletion.
    return int(std::count_if(m_live.cbegin(), m_live.cend(),
                             [](const Connection* c) { return c->m_state != Connection::State::Closed; }));
}

void LoopbackHttpServer::accept()
{
    while (QTcpSocket* s = m_server->nextPendingConnection()) {
        if (m_live.size() >= m_limits.maxConnections && !makeRoom()) {
            s->abort();
            s->deleteLater();
            continue;
        }
        // Answers and terminal output are small writes that follow the
        // client's own small writes: with Nagle's algorithm each would wait
        // for the client's delayed acknowledgement (about 40 ms).
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        new Connection(this, s);
    }
}

bool LoopbackHttpServer::makeRoom()
{
    int open = 0;
    Connection* victim = nullptr;
    int victimRank = -1;
    for (Connection* c : std::as_const(m_live)) {
        if (c->m_state == Connection::State::Closed) continue;
        ++open;
        const int rank = c->evictionRank();
        if (rank < 0) continue;
        if (!victim || rank < victimRank || (rank == victimRank && c->m_waitingSince < victim->m_waitingSince)) {
            victim = c;
            victimRank = rank;
        }
    }
    if (open < m_limits.maxConnections) return true;
    if (!victim) return false;
    victim->drop();
    return true;
}

QByteArray LoopbackHttpServer::reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}
