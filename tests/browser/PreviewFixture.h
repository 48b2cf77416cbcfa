/*
 * A loopback HTTP server for preview tests that serves two fixed HTML pages and counts requests by
 * path. The constructor's handler takes each new connection, and answer gathers that socket's
 * bytes until the headers end, then replies once and closes it. port and url only mean something
 * after listen succeeds.
 */
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

// A development server for the preview's web-engine tests: two pages, and
// a count of the requests for each path.
class PreviewFixtureServer : public QObject {
public:
    explicit PreviewFixtureServer(QObject* parent = nullptr) : QObject(parent)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Parented to the server so any socket still open goes with it; one that
                // disconnects deletes itself later.
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    void close() { m_server.close(); }
    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString& path = QStringLiteral("/")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
    }
    // Zero for a path never asked for.
    int loads(const QString& path = QStringLiteral("/")) const { return m_loads.value(path); }

    // The first page's background colour, #33aa77, fully opaque.
    static constexpr QRgb pageColor = 0xff33aa77;

private:
    void answer(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        // Headers may come over several reads, so nothing is answered before the blank line.
        if (!buffer.contains("\r\n\r\n"))
            return;
        // "GET /second HTTP/1.1" gives "/second" at index 1; a line with no space yields an empty
        // path, answered 404.
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        m_buffers.remove(socket);
        const QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
        // Counted before the path is checked, so unknown paths are counted too.
        ++m_loads[path];
        QByteArray body;
        QByteArray status = "200 OK";
        if (path == u"/")
            body = "<html><head><title>Fixture</title></head><body style=\"background:#33aa77;margin:0\">"
                   "<h1>Preview fixture</h1><a id=\"next\" href=\"/second\">next</a></body></html>";
        else if (path == u"/second")
            body = "<html><head><title>Second</title></head><body style=\"background:#3377aa\">"
                   "<h1>Second page</h1></body></html>";
        else
            status = "404 Not Found";
        // Content-Length is 0 for a 404.
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QString, int> m_loads;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};
