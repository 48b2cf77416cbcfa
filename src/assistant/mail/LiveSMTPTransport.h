#pragma once

#include "assistant/mail/SMTPTransport.h"
#include "model/SerialQueue.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <memory>

class QSslSocket;

// SMTP over implicit TLS with the system's certificate checks (trusted
// authorities and the host name); there is no way to skip them. The socket
// lives on a serial worker of its own ("corvanta.smtp") and each call blocks
// its caller until the worker is done with it. Every wait for the network
// (connecting, each write, each receive) is bounded by `wait`; a server that
// keeps sending a line now and then is bounded as well: each reply must be
// whole within `replyDeadline`, and the session (from connect) must be over
// within `sessionDeadline`.
class LiveSMTPTransport : public SMTPTransport {
public:
    struct Options {
        // Trusted as well as the system's authorities (tests bring their own).
        QList<QSslCertificate> extraAuthorities;
        std::chrono::milliseconds wait{20000};
        std::chrono::milliseconds replyDeadline{60000};
        std::chrono::milliseconds sessionDeadline{300000};
    };

    static constexpr int defaultPort = 465;
    static constexpr qint64 maxReceive = 65536;
    // Replies are a few lines; a server that keeps sending past this is cut off.
    static constexpr qsizetype maxReply = 1 << 20;

    // Follows a reply as its bytes arrive, looking at each byte once: it is
    // complete when it ends with CR LF and its last non-empty line is a
    // final line ("ddd text"), as `isCompleteReply` says of the whole.
    class ReplyScan {
    public:
        // `reply` is what arrived so far, the bytes of earlier calls included.
        bool complete(QByteArrayView reply);

    private:
        qsizetype m_scanned = 0;
        qsizetype m_lineStart = 0;
        qsizetype m_lastFrom = -1, m_lastTo = -1;
    };

    // A port outside 1..65535 falls back to 465.
    LiveSMTPTransport(QString host, int port);
    LiveSMTPTransport(QString host, int port, Options options);
    ~LiveSMTPTransport() override;

    // A connection still not set up when the wait ends is kept: the reply
    // read next then gets nothing in time, and the session ends there.
    Result<void> connect() override;
    // A write not finished in time is not a failure.
    Result<void> send(const QString& line) override;
    Result<QString> readReply() override;
    void close() override;

    // A reply is complete when it ends with CR LF and its last line (empty
    // lines left out) has a space as its fourth character: a continuation
    // line has a dash there, and a bare code has nothing.
    static bool isCompleteReply(QStringView text);
    // The same answer for the bytes of a reply, without decoding them all.
    static bool isCompleteReply(QByteArrayView bytes);

    const QString& host() const { return m_host; }
    quint16 port() const { return m_port; }

private:
    // These run on the worker.
    Result<void> connectOnWorker();
    Result<void> sendOnWorker(const QByteArray& bytes);
    Result<QString> readReplyOnWorker();
    void closeOnWorker();
    // How long the next wait may last: `wait`, cut to the session's end and
    // to `until` (a reply's end).
    int waitMs(const QDeadlineTimer& until = QDeadlineTimer(QDeadlineTimer::Forever)) const;
    SMTPError sessionOver() const;

    QString m_host;
    quint16 m_port;
    Options m_options;
    std::unique_ptr<QSslSocket> m_socket;
    QDeadlineTimer m_session{QDeadlineTimer::Forever};
    SerialQueue m_queue{QStringLiteral("corvanta.smtp")};
};
