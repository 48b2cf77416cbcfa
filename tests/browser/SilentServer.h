#pragma once

// A loopback server that takes every connection and never answers: a page
// loaded from it stays loading for as long as the server lives.

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

class SilentServer : public QObject {
public:
    SilentServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    const QByteArray data = s->readAll();
                    m_received += data.size();
                    // A request's first line names its path.
                    if (data.startsWith("GET ")) m_paths << QString::fromLatin1(data.split(' ').value(1));
                });
        });
    }
    bool isListening() const { return m_server.isListening(); }
    QString page(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    // Bytes of requests that came (and went unanswered).
    qint64 received() const { return m_received; }
    // The paths asked for.
    bool asked(const QString& path) const { return m_paths.contains(path); }

private:
    QTcpServer m_server;
    qint64 m_received = 0;
    QSet<QString> m_paths;
};
