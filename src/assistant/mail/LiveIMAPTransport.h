#pragma once

#include "assistant/mail/IMAPTransport.h"
#include "model/SerialQueue.h"

#include <QDeadlineTimer>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <memory>

class QSslSocket;

// IMAP over implicit TLS with the system's certificate checks (trusted
// authorities and the host name). The socket lives on a serial worker of its
// own; each call blocks its caller until that worker is done with it. Every
// wait is bounded: connecting and the greeting share one deadline, and each
// command shares one with its answer; running out gives "greeting timeout"
// before the greeting and "read timeout" after it. What is kept of the
// server's bytes is bounded: the greeting is one line of at most 64 KiB, and
// answers are bounded as IMAPAnswerScanner bounds them; a bound broken ends
// the dialogue with an error.
class LiveIMAPTransport : public IMAPTransport {
public:
    struct Options {
        // Trusted as well as the system's authorities (tests bring their own).
        QList<QSslCertificate> extraAuthorities;
        std::chrono::milliseconds deadline{30000};
        // What is kept of an answer (tests make them small).
        IMAPAnswerScanner::Limits limits;
    };

    static constexpr int defaultPort = 993;
    static constexpr qint64 maxReceive = 65536;

    // A port outside 1..65535 falls back to 993.
    LiveIMAPTransport(QString host, int port);
    LiveIMAPTransport(QString host, int port, Options options);
    ~LiveIMAPTransport() override;

    Result<void> connect() override;
    Result<void> send(const QByteArray& line) override;
    using IMAPTransport::readResponse;
    Result<QByteArray> readResponse(const QByteArray& tag, const IMAPAnswerScanner::LiteralSink& sink) override;
    void close() override;

    const QString& host() const { return m_host; }
    quint16 port() const { return m_port; }

private:
    // These run on the worker.
    Result<void> connectOnWorker();
    Result<void> sendOnWorker(const QByteArray& line);
    Result<QByteArray> readResponseOnWorker(const QByteArray& tag, const IMAPAnswerScanner::LiteralSink& sink);
    Result<QByteArray> readLine();
    // One receive of at most maxReceive bytes, appended to the buffer: the
    // count, 0 when the deadline passed first.
    Result<qint64> receive();
    void closeOnWorker();

    QString m_host;
    quint16 m_port;
    Options m_options;
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_buffer;
    QDeadlineTimer m_deadline;
    SerialQueue m_queue{QStringLiteral("corvanta.imap.tls")};
};
