// Requests to the loopback HTTP server, sent over a real 127.0.0.1 socket.
// The first byte picks where the request is cut into two writes and whether
// the client half-closes after sending (the usual case) or waits for the
// server to drop the connection.

#include "FuzzSupport.h"

#include "platform/LoopbackHttpServer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

LoopbackHttpServer* g_server = nullptr;
LoopbackHttpServer::Limits g_limits;

// Short limits, so that a stalled request costs a fraction of a second.
LoopbackHttpServer::Limits fuzzLimits()
{
    LoopbackHttpServer::Limits l;
    l.maxBodyBytes = 4096;
    l.maxHeaderBytes = 2048;
    l.stallTimeoutMs = 150;
    l.lingerMs = 50;
    return l;
}

void startServer()
{
    g_limits = fuzzLimits();
    g_server = new LoopbackHttpServer(g_limits);
    g_server->route("GET", "/status", [](const HttpRequest&) { return HttpResponse::ok("{}", "application/json"); });
    g_server->route("POST", "/echo", [](const HttpRequest& r) { return HttpResponse::ok(r.body); });
    g_server->route("PUT", "/items/*", [](const HttpRequest& r) {
        HttpResponse out = HttpResponse::ok(r.path + '?' + r.query);
        if (const auto h = r.header("X-Tag")) out.headers.append({"X-Tag", *h});
        return out;
    });
    // Answered later, from the event loop.
    g_server->routeAsync("GET", "/later", [](const HttpRequest&, LoopbackHttpServer::Responder respond) {
        QTimer::singleShot(1, [respond] { respond(HttpResponse::ok("late")); });
    });
    // Takes the socket over and closes it at once.
    g_server->routeUpgrade("GET", "/upgrade", [](QTcpSocket* socket, const HttpRequest&) {
        socket->deleteLater();
    });
    FUZZ_CHECK(g_server->listen().has_value(), "server listens");
}

struct Exchange {
    QByteArray answer;
    bool closed = false;
    qint64 elapsedMs = 0;
};

// Blocking client on its own thread; the server runs on this one.
void talk(const QByteArray& request, qsizetype cut, bool halfClose, qint64 limitMs, Exchange& out)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "client socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(g_server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect to the server");
    QElapsedTimer clock;
    clock.start();
    const auto sendAll = [fd](QByteArrayView part) {
        while (!part.isEmpty()) {
            const ssize_t n = ::send(fd, part.data(), size_t(part.size()), MSG_NOSIGNAL);
            if (n <= 0) return; // the server may have answered and closed already
            part = part.sliced(n);
        }
    };
    sendAll(QByteArrayView(request).first(cut));
    sendAll(QByteArrayView(request).sliced(cut));
    if (halfClose) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
        const qint64 left = limitMs - clock.elapsed();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.answer.append(buf, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        out.closed = true; // end of stream or reset
        break;
    }
    out.elapsedMs = clock.elapsed();
    ::close(fd);
}

// Every answer starts with a status line; answers follow each other with
// their announced lengths. A last answer may be cut short by the close.
void checkAnswers(const QByteArray& all)
{
    qsizetype at = 0;
    while (at < all.size()) {
        const QByteArrayView rest = QByteArrayView(all).sliced(at);
        FUZZ_CHECK(rest.size() < 13 ? QByteArrayView("HTTP/1.1 ").startsWith(rest.first(std::min<qsizetype>(rest.size(), 9)))
                                    : rest.startsWith("HTTP/1.1 "),
                   "an answer does not start with a status line");
        if (rest.size() < 13) return;
        for (int i = 9; i < 12; ++i) FUZZ_CHECK(rest[i] >= '0' && rest[i] <= '9', "status code");
        FUZZ_CHECK(rest[12] == ' ', "space after the status code");
        const qsizetype headEnd = rest.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        qint64 length = 0;
        const QByteArray head = rest.first(headEnd).toByteArray();
        const qsizetype cl = head.indexOf("\r\nContent-Length: ");
        if (cl >= 0) {
            const qsizetype eol = head.indexOf("\r\n", cl + 2);
            length = head.mid(cl + 18, eol < 0 ? -1 : eol - cl - 18).toLongLong();
        }
        at += headEnd + 4 + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16 * 1024) return 0;
    const QByteArray request = FuzzSupport::bytes(data + 1, size - 1);
    const qsizetype cut = request.isEmpty() ? 0 : (data[0] & 0x7f) % (request.size() + 1);
    const bool halfClose = data[0] != 0xff;
    // A connection ends within the stall time-out plus the linger after an
    // error answer; the rest is slack for a loaded machine.
    const qint64 limitMs = g_limits.stallTimeoutMs + g_limits.lingerMs + 5000;

    Exchange ex;
    QEventLoop loop;
    std::thread client([&] {
        talk(request, cut, halfClose, limitMs + 2000, ex);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    client.join();
    FUZZ_CHECK(ex.closed, "the server did not close the connection");
    FUZZ_CHECK(ex.elapsedMs <= limitMs, "the connection outlived its limit");
    checkAnswers(ex.answer);
    // Let the server finish with the connection before the next input.
    QElapsedTimer settle;
    settle.start();
    while (g_server->connectionCount() > 0 && settle.elapsed() < 1000) {
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return 0;
}
