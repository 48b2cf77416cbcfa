/*
 * Carries out the SMTP transport over implicit TLS by handing each public call to the serial queue
 * and blocking until the worker returns, so only the worker ever touches the socket.
 * connectOnWorker starts the session deadline, which sendOnWorker and readReplyOnWorker check
 * before each step. waitMs cuts every single wait to the nearest of the per-wait limit, the
 * session's end and a reply's end. readReplyOnWorker gathers raw bytes, lets ReplyScan decide when
 * the reply is whole, and decodes UTF-8 once at the end; failures become SMTPError values carrying
 * the socket's own text.
 */
#include "assistant/mail/LiveSMTPTransport.h"

#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// A forever deadline maps to INT_MAX so that std::min in waitMs passes over it; an expired one
// gives 0, and the clamp keeps the count inside the int that Qt's waits take.
int remainingMs(const QDeadlineTimer& deadline)
{
    if (deadline.isForever()) return std::numeric_limits<int>::max();
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

// Whole seconds print as seconds and anything else as milliseconds: 300000 gives "300 s", 1500
// gives "1500 ms".
QString duration(std::chrono::milliseconds d)
{
    if (d.count() % 1000 == 0) return QString::number(d.count() / 1000) + QStringLiteral(" s");
    return QString::number(d.count()) + QStringLiteral(" ms");
}

QString failure(const QSslSocket& socket)
{
    QString text = socket.errorString();
    const auto handshake = socket.sslHandshakeErrors();
    // Only the first handshake error is added after the socket's general text, which keeps the
    // message to one reason.
    if (!handshake.isEmpty()) text += QStringLiteral(": ") + handshake.first().errorString();
    return text;
}

// Where the last non-empty line of a reply that ends with CR LF starts and
// ends; none when every line is empty.
template <typename View>
bool lastLine(View text, qsizetype* from, qsizetype* to)
{
    // Trailing CR LF pairs are stripped first. For "250-a\r\n250 b\r\n" (14 bytes) end becomes 12,
    // the backward scan finds the CR LF ending at 6, and the last line is bytes 7 to 12, "250 b".
    qsizetype end = text.size();
    while (end >= 2 && text[end - 2] == '\r' && text[end - 1] == '\n') end -= 2;
    if (end == 0) return false;
    qsizetype start = 0;
    // Stops at 1 so that i - 1 stays in range; with no earlier CR LF, start stays 0 and the whole
    // text is one line.
    for (qsizetype i = end - 1; i >= 1; --i) {
        if (text[i - 1] == '\r' && text[i] == '\n') {
            start = i + 1;
            break;
        }
    }
    *from = start;
    *to = end;
    return true;
}

} // namespace

LiveSMTPTransport::LiveSMTPTransport(QString host, int port) : LiveSMTPTransport(std::move(host), port, Options()) {}

LiveSMTPTransport::LiveSMTPTransport(QString host, int port, Options options)
    : m_host(std::move(host)), m_port(port >= 1 && port <= 65535 ? quint16(port) : quint16(defaultPort)),
      m_options(std::move(options))
{
}

LiveSMTPTransport::~LiveSMTPTransport()
{
    // The socket goes on the thread it lives on.
    m_queue.sync([this] { closeOnWorker(); });
}

bool LiveSMTPTransport::isCompleteReply(QStringView text)
{
    if (!text.endsWith(QLatin1StringView("\r\n"))) return false;
    qsizetype from = 0, to = 0;
    if (!lastLine(text, &from, &to)) return false;
    // At least four characters are needed, so a bare "250" is never complete, while "250 " is.
    return to - from > 3 && text[from + 3] == u' ';
}

bool LiveSMTPTransport::isCompleteReply(QByteArrayView bytes)
{
    if (!bytes.endsWith("\r\n")) return false;
    qsizetype from = 0, to = 0;
    if (!lastLine(bytes, &from, &to)) return false;
    // The first four characters of a line come from its first 16 bytes at most.
    const QString head = QString::fromUtf8(bytes.sliced(from, std::min<qsizetype>(to - from, 16)));
    return head.size() > 3 && head[3] == u' ';
}

bool LiveSMTPTransport::ReplyScan::complete(QByteArrayView reply)
{
    // Starting at m_scanned means each byte is looked at once across calls. Because `reply` still
    // holds the earlier bytes, a CR at the end of one receive and its LF at the start of the next
    // are still seen as a pair. The same growing buffer must be passed each time, so each reply
    // needs a fresh ReplyScan.
    for (qsizetype i = std::max<qsizetype>(m_scanned, 1); i < reply.size(); ++i) {
        if (reply[i] != '\n' || reply[i - 1] != '\r') continue;
        // An empty line (CR LF straight after the previous one) leaves the last non-empty line as
        // it was.
        if (i - 1 > m_lineStart) {
            m_lastFrom = m_lineStart;
            m_lastTo = i - 1;
        }
        m_lineStart = i + 1;
    }
    m_scanned = reply.size();
    // The reply counts as whole only when it ends exactly at a line end and some non-empty line
    // has been seen.
    if (m_lineStart != reply.size() || m_lastFrom < 0) return false;
    // The first four characters of a line come from its first 16 bytes at most.
    const QString head = QString::fromUtf8(reply.sliced(m_lastFrom, std::min<qsizetype>(m_lastTo - m_lastFrom, 16)));
    return head.size() > 3 && head[3] == u' ';
}

int LiveSMTPTransport::waitMs(const QDeadlineTimer& until) const
{
    // A fresh timer from `wait` each call gives each wait the full limit unless something is
    // nearer: with wait 20 s, 5 s of session left and 60 s of reply left, the result is 5000.
    const QDeadlineTimer wait(m_options.wait);
    return std::min({remainingMs(wait), remainingMs(m_session), remainingMs(until)});
}

SMTPError LiveSMTPTransport::sessionOver() const
{
    return SMTPError::network(QStringLiteral("the mail server did not finish the session within ")
                              + duration(m_options.sessionDeadline));
}

SMTPTransport::Result<void> LiveSMTPTransport::connect()
{
    Result<void> r;
    // The lambda writes `r` by reference; this is sound only because sync returns after the worker
    // has run it.
    m_queue.sync([&] { r = connectOnWorker(); });
    return r;
}

SMTPTransport::Result<void> LiveSMTPTransport::send(const QString& line)
{
    // The text is turned into bytes on the caller's thread, so only bytes cross to the worker.
    const QByteArray bytes = line.toUtf8();
    Result<void> r;
    m_queue.sync([&] { r = sendOnWorker(bytes); });
    return r;
}

SMTPTransport::Result<QString> LiveSMTPTransport::readReply()
{
    Result<QString> r;
    m_queue.sync([&] { r = readReplyOnWorker(); });
    return r;
}

void LiveSMTPTransport::close()
{
    m_queue.sync([this] { closeOnWorker(); });
}

SMTPTransport::Result<void> LiveSMTPTransport::connectOnWorker()
{
    // A second connect replaces the first connection.
    closeOnWorker();
    // Each connect starts a new session deadline, so the session limit counts from the latest
    // connect.
    m_session = QDeadlineTimer(m_options.sessionDeadline);
    m_socket = std::make_unique<QSslSocket>();
    if (!m_options.extraAuthorities.isEmpty()) {
        // The default configuration is extended rather than replaced, so the system's authorities
        // stay trusted alongside the extra ones.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificates(m_options.extraAuthorities);
        m_socket->setSslConfiguration(conf);
    }
    m_socket->connectToHostEncrypted(m_host, m_port);
    if (m_socket->waitForEncrypted(waitMs())) return {};
    // Still on its way when the wait ended: the greeting read finds out.
    if (m_socket->error() == QAbstractSocket::SocketTimeoutError
        && m_socket->state() != QAbstractSocket::UnconnectedState)
        return {};
    // Anything else, such as a refused connection or a failed certificate check, is reported.
    return std::unexpected(SMTPError::network(failure(*m_socket)));
}

SMTPTransport::Result<void> LiveSMTPTransport::sendOnWorker(const QByteArray& bytes)
{
    // Sending before any connect, or after close, gives noReply.
    if (!m_socket) return std::unexpected(SMTPError::noReply());
    if (m_session.hasExpired()) return std::unexpected(sessionOver());
    // A short write count is taken as a failure at once.
    if (m_socket->write(bytes) != bytes.size()) return std::unexpected(SMTPError::network(failure(*m_socket)));
    const QDeadlineTimer deadline(m_options.wait);
    // Both the plain and the encrypted buffers must drain; the loop is bounded by this send's own
    // deadline as well as the session's.
    while (m_socket->bytesToWrite() > 0 || m_socket->encryptedBytesToWrite() > 0) {
        if (deadline.hasExpired()) return {};
        if (m_session.hasExpired()) return std::unexpected(sessionOver());
        if (m_socket->waitForBytesWritten(waitMs(deadline))) continue;
        // As in connect, a timeout on a socket that is still open counts as success rather than an
        // error.
        if (m_socket->error() == QAbstractSocket::SocketTimeoutError
            && m_socket->state() != QAbstractSocket::UnconnectedState)
            return {};
        return std::unexpected(SMTPError::network(failure(*m_socket)));
    }
    return {};
}

SMTPTransport::Result<QString> LiveSMTPTransport::readReplyOnWorker()
{
    if (!m_socket) return std::unexpected(SMTPError::noReply());
    if (m_session.hasExpired()) return std::unexpected(sessionOver());
    // A line now and then keeps every single wait short; the reply as a
    // whole has its own deadline.
    const QDeadlineTimer replyDeadline(m_options.replyDeadline);
    // The session is checked before the reply deadline, so when both have passed the session
    // message is the one given.
    const auto overdue = [&]() -> std::optional<SMTPError> {
        if (m_session.hasExpired()) return sessionOver();
        if (replyDeadline.hasExpired())
            return SMTPError::network(QStringLiteral("the mail server's reply did not end within ")
                                      + duration(m_options.replyDeadline));
        return std::nullopt;
    };
    // Bytes are gathered and decoded once, so a character split between two
    // receives comes out whole.
    QByteArray reply;
    ReplyScan scan;
    for (;;) {
        // The socket is waited on only when nothing is buffered; the second bytesAvailable check
        // keeps data that arrived even though the wait reported false.
        if (m_socket->bytesAvailable() == 0 && !m_socket->waitForReadyRead(waitMs(replyDeadline))
            && m_socket->bytesAvailable() == 0) {
            const auto error = m_socket->error();
            if (error == QAbstractSocket::SocketTimeoutError) {
                if (const auto late = overdue()) return std::unexpected(*late);
                break; // nothing in time: the reply as it stands
            }
            // The end of the stream: the reply as it stands.
            if (error == QAbstractSocket::RemoteHostClosedError) break;
            // An unknown error on a socket that is already unconnected is taken as the end of the
            // stream.
            if (error == QAbstractSocket::UnknownSocketError && m_socket->state() == QAbstractSocket::UnconnectedState)
                break;
            return std::unexpected(SMTPError::network(failure(*m_socket)));
        }
        const qint64 wanted = std::min<qint64>(m_socket->bytesAvailable(), maxReceive);
        const qsizetype at = reply.size();
        // Bytes are read straight into the tail of `reply`, then the size is set back to the count
        // actually read, so a short read or -1 leaves no stray bytes.
        reply.resize(at + qsizetype(wanted));
        const qint64 got = m_socket->read(reply.data() + at, wanted);
        reply.resize(at + qsizetype(std::max<qint64>(got, 0)));
        if (got < 0) return std::unexpected(SMTPError::network(failure(*m_socket)));
        if (got == 0 || scan.complete(QByteArrayView(reply))) break;
        // The size check comes after the completeness check, so a reply that completes in this
        // receive is returned even if long; otherwise it may grow up to one receive past maxReply
        // before being refused.
        if (reply.size() > maxReply) return std::unexpected(SMTPError::network(QStringLiteral("the server's reply is too long")));
        if (const auto late = overdue()) return std::unexpected(*late);
        // The peer has gone and nothing more is buffered: the end of the stream.
        if (m_socket->state() != QAbstractSocket::ConnectedState && m_socket->bytesAvailable() == 0) break;
    }
    return QString::fromUtf8(reply);
}

void LiveSMTPTransport::closeOnWorker()
{
    // Closing with no socket does nothing, so close, a second connect and the destructor can each
    // follow the others.
    if (!m_socket) return;
    // abort drops any unsent bytes and the connection at once, without waiting.
    m_socket->abort();
    m_socket.reset();
}
