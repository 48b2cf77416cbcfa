/*
 * Talks to an IMAP server over a TLS socket. Each public call runs its OnWorker counterpart
 * through m_queue.sync and returns the result its lambda stores. Received bytes collect in
 * m_buffer, which outlives single calls: readLine takes the greeting from it, and
 * readResponseOnWorker feeds it through an IMAPAnswerScanner, leaving the bytes after an answer
 * for the next one. receive() is the one place that waits for and reads socket data. A deadline is
 * set on connect and again on each send, and the answer that follows a send shares it.
 */
#include "assistant/mail/LiveIMAPTransport.h"

#include "assistant/mail/IMAPAnswerScanner.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <limits>

namespace {

const QString greetingTimeout = QStringLiteral("greeting timeout");
const QString readTimeout = QStringLiteral("read timeout");
const QString connectionClosed = QStringLiteral("connection closed");
const QString notConnected = QStringLiteral("not connected");

// What is left of the deadline for one wait; 0 once it has passed.
int remainingMs(const QDeadlineTimer& deadline)
{
    // The waits take an int of milliseconds, so longer remaining times are capped at the int
    // maximum.
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

constexpr qint64 readBufferSize = 1024 * 1024;

} // namespace

LiveIMAPTransport::LiveIMAPTransport(QString host, int port) : LiveIMAPTransport(std::move(host), port, Options()) {}

// A port outside 1 to 65535 falls back to defaultPort, so 0 or 70000 connects to the default port.
LiveIMAPTransport::LiveIMAPTransport(QString host, int port, Options options)
    : m_host(std::move(host)), m_port(port >= 1 && port <= 65535 ? quint16(port) : quint16(defaultPort)),
      m_options(std::move(options))
{
}

LiveIMAPTransport::~LiveIMAPTransport()
{
    // The socket goes on the thread it lives on.
    m_queue.sync([this] { closeOnWorker(); });
}

IMAPTransport::Result<void> LiveIMAPTransport::connect()
{
    Result<void> r;
    m_queue.sync([&] { r = connectOnWorker(); });
    return r;
}

IMAPTransport::Result<void> LiveIMAPTransport::send(const QByteArray& line)
{
    Result<void> r;
    m_queue.sync([&] { r = sendOnWorker(line); });
    return r;
}

IMAPTransport::Result<QByteArray> LiveIMAPTransport::readResponse(const QByteArray& tag,
                                                                  const IMAPAnswerScanner::LiteralSink& sink)
{
    Result<QByteArray> r;
    m_queue.sync([&] { r = readResponseOnWorker(tag, sink); });
    return r;
}

void LiveIMAPTransport::close()
{
    m_queue.sync([this] { closeOnWorker(); });
}

IMAPTransport::Result<void> LiveIMAPTransport::connectOnWorker()
{
    // A second connect replaces the first connection.
    closeOnWorker();
    // Bytes left over from an earlier connection must not be read as the new greeting.
    m_buffer.clear();
    // One deadline spans both the handshake and the greeting.
    m_deadline = QDeadlineTimer(m_options.deadline);
    m_socket = std::make_unique<QSslSocket>();
    // What is not read yet waits in the kernel, not in a second copy here.
    m_socket->setReadBufferSize(readBufferSize);
    if (!m_options.extraAuthorities.isEmpty()) {
        // The extra authorities are added to the default trust set rather than replacing it.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificates(m_options.extraAuthorities);
        m_socket->setSslConfiguration(conf);
    }
    m_socket->connectToHostEncrypted(m_host, m_port);
    if (!m_socket->waitForEncrypted(remainingMs(m_deadline))) {
        // A handshake that ran out of time reports the greeting timeout. Otherwise the socket's
        // error is reported, with the first handshake error appended when there is one.
        if (m_deadline.hasExpired()) return std::unexpected(EmailReaderError::badResponse(greetingTimeout));
        QString text = m_socket->errorString();
        const auto handshake = m_socket->sslHandshakeErrors();
        if (!handshake.isEmpty()) text += QStringLiteral(": ") + handshake.first().errorString();
        return std::unexpected(EmailReaderError::network(text));
    }
    // The greeting is read and dropped unchecked.
    if (auto greeting = readLine(); !greeting) return std::unexpected(greeting.error());
    return {};
}

IMAPTransport::Result<void> LiveIMAPTransport::sendOnWorker(const QByteArray& line)
{
    if (!m_socket) return std::unexpected(EmailReaderError::badResponse(notConnected));
    // A command and its answer share one deadline.
    m_deadline = QDeadlineTimer(m_options.deadline);
    // A short write is reported as a network failure.
    if (m_socket->write(line) != line.size()) return std::unexpected(EmailReaderError::network(m_socket->errorString()));
    // Waits until both the plain and the encrypted write buffers are empty. A wait that fails
    // while the socket is still connected is retried until the deadline expires.
    while (m_socket->bytesToWrite() > 0 || m_socket->encryptedBytesToWrite() > 0) {
        if (m_deadline.hasExpired()) return std::unexpected(EmailReaderError::badResponse(readTimeout));
        if (m_socket->waitForBytesWritten(remainingMs(m_deadline))) continue;
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            if (m_socket->error() == QAbstractSocket::RemoteHostClosedError)
                return std::unexpected(EmailReaderError::badResponse(connectionClosed));
            return std::unexpected(EmailReaderError::network(m_socket->errorString()));
        }
    }
    return {};
}

IMAPTransport::Result<QByteArray> LiveIMAPTransport::readLine()
{
    const qsizetype maxLine = m_options.limits.maxLine;
    qsizetype searched = 0; // bytes already known to hold no line end
    for (;;) {
        // The search restarts one byte before the old end, because a CR received last may pair
        // with an LF that arrives next. A buffer "* OK\r" gives searched 5; once "\n" arrives, the
        // search from 4 finds the end at 4.
        if (const qsizetype end = m_buffer.indexOf("\r\n", std::max<qsizetype>(0, searched - 1)); end >= 0) {
            // end is the line's length without CR LF.
            if (end > maxLine) break;
            QByteArray line = m_buffer.first(end + 2);
            m_buffer.remove(0, end + 2);
            return line;
        }
        searched = m_buffer.size();
        // maxLine + 1 bytes may still be a full-length line whose CR is waiting for its LF; one
        // byte more with no line end means the line is too long.
        if (searched > maxLine + 1) break;
        // receive() returns 0 when time runs out while the socket is still connected, and this
        // check then reports the timeout on the next pass.
        if (m_deadline.hasExpired()) return std::unexpected(EmailReaderError::badResponse(greetingTimeout));
        if (auto r = receive(); !r) return std::unexpected(r.error());
    }
    return std::unexpected(EmailReaderError::badResponse(IMAPAnswerScanner::lineTooLong(maxLine)));
}

IMAPTransport::Result<QByteArray> LiveIMAPTransport::readResponseOnWorker(const QByteArray& tag,
                                                                          const IMAPAnswerScanner::LiteralSink& sink)
{
    IMAPAnswerScanner scanner(tag, m_options.limits, sink);
    for (;;) {
        // Each received byte goes through the scanner once; what it does
        // not take belongs to the next answer.
        if (!m_buffer.isEmpty()) {
            const qsizetype used = scanner.feed(m_buffer);
            m_buffer.remove(0, used);
        }
        switch (scanner.status()) {
        case IMAPAnswerScanner::Status::complete: return scanner.takeText();
        case IMAPAnswerScanner::Status::tooLarge:
            return std::unexpected(EmailReaderError::badResponse(scanner.failure()));
        case IMAPAnswerScanner::Status::more: break;
        }
        // One deadline covers the whole answer, however many receives it takes.
        if (m_deadline.hasExpired()) return std::unexpected(EmailReaderError::badResponse(readTimeout));
        if (auto r = receive(); !r) return std::unexpected(r.error());
    }
}

IMAPTransport::Result<qint64> LiveIMAPTransport::receive()
{
    if (!m_socket) return std::unexpected(EmailReaderError::badResponse(notConnected));
    // The read returns the number of bytes read, or 0 when nothing arrived before the deadline and
    // the socket is still connected; callers then see the expired deadline.
    if (m_socket->bytesAvailable() == 0) {
        const int wait = remainingMs(m_deadline);
        if (wait == 0) return 0;
        if (!m_socket->waitForReadyRead(wait) && m_socket->bytesAvailable() == 0) {
            if (m_socket->state() == QAbstractSocket::ConnectedState) return 0; // out of time
            // Both of these errors are reported as a closed connection; any other error becomes a
            // network error with the socket's text.
            if (m_socket->error() == QAbstractSocket::RemoteHostClosedError
                || m_socket->error() == QAbstractSocket::UnknownSocketError)
                return std::unexpected(EmailReaderError::badResponse(connectionClosed));
            return std::unexpected(EmailReaderError::network(m_socket->errorString()));
        }
    }
    // Read straight into the buffer: no chunk of our own to allocate and free.
    const qint64 wanted = std::min<qint64>(m_socket->bytesAvailable(), maxReceive);
    const qsizetype at = m_buffer.size();
    // The buffer grows by the wanted amount and is cut back to what read() delivered, so a failed
    // read of -1 leaves it as it was.
    m_buffer.resize(at + qsizetype(wanted));
    const qint64 got = m_socket->read(m_buffer.data() + at, wanted);
    m_buffer.resize(at + qsizetype(std::max<qint64>(got, 0)));
    if (got < 0) return std::unexpected(EmailReaderError::network(m_socket->errorString()));
    return got;
}

void LiveIMAPTransport::closeOnWorker()
{
    // With no socket this does nothing, so close() and the destructor may both run it.
    if (!m_socket) return;
    // abort() drops the connection and any unwritten bytes at once, with no LOGOUT.
    m_socket->abort();
    m_socket.reset();
}
