/*
 * Each accepted socket gets its own heap buffer and request count; on every readyRead the new
 * bytes are appended and take() peels whole requests off the front into m_requests, after which
 * the reply is written and the socket told to disconnect. m_requests holds requests in the order
 * they finished arriving, and requests() stable-sorts them by an order key to recover opening
 * order. Sockets delete themselves once disconnected.
 */
#pragma once

// A loopback HTTP server that records every request (method, path, headers,
// body) and answers each with an empty 200, closing the connection. Requests
// are listed in the order their connections were accepted, which is the
// order a client opened them in.

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>

class HttpCapture : public QObject {
public:
    struct Request {
        qint64 order = 0;
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };

    HttpCapture()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // The key is the accept index times 1000 plus the request's index on that
                // connection: the third connection gets 2000, 2001, and so on, which stay distinct
                // while a connection carries under 1000 requests.
                const qint64 order = m_accepted++ * 1000;
                auto* buffer = new QByteArray;
                auto* count = new qint64(0);
                // Both lambdas share the buffer and count, so they are freed only when the socket
                // itself is destroyed.
                connect(socket, &QObject::destroyed, socket, [buffer, count] {
                    delete buffer;
                    delete count;
                });
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, count, order] {
                    buffer->append(socket->readAll());
                    // Loops because one read can deliver more than one whole request.
                    while (take(*buffer, order + *count)) {
                        ++*count;
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                        socket->disconnectFromHost();
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }

    // Sorted by the order the client opened them in.
    QList<Request> requests() const
    {
        QList<Request> sorted = m_requests;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Request& a, const Request& b) { return a.order < b.order; });
        return sorted;
    }
    QList<Request> requestsTo(const QByteArray& path) const
    {
        QList<Request> out;
        for (const Request& r : requests())
            if (r.path == path) out << r;
        return out;
    }
    qsizetype count() const { return m_requests.size(); }
    void clear() { m_requests.clear(); }

private:
    // One whole request off the front of the buffer, when it is there.
    bool take(QByteArray& buffer, qint64 order)
    {
        // Until the blank line after the headers has arrived, nothing is consumed.
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return false;
        Request r;
        r.order = order;
        // Splitting on '\n' leaves each '\r' behind, which trimmed() then removes.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        r.method = first.value(0);
        r.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // A request with no Content-Length has an empty body. With the blank line at 40 and a
        // length of 5, the request is taken once 49 bytes are buffered.
        const qsizetype length = r.headers.value("content-length", "0").toLongLong();
        // Returning here leaves the buffer untouched, so the headers are parsed again on the next
        // read.
        if (buffer.size() < end + 4 + length) return false;
        r.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        m_requests << r;
        return true;
    }

    QTcpServer m_server;
    QList<Request> m_requests;
    qint64 m_accepted = 0;
};
