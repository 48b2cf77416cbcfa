/*
 * Lets one process per user and key act as the primary, to which later launches hand their
 * requests. The constructor derives the lock and socket paths from a hash of the key. claim takes
 * an exclusive flock on the lock file, and the holder listens on the socket; acceptPending answers
 * each connection with "ok" and then emits the request. A process that loses the lock connects
 * instead, sends its request as one line and waits for that answer. The destructor removes the
 * socket before closing the lock, so a successor that wins the lock never loses its own socket to
 * this cleanup.
 */
#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "corvanta.instance", QtWarningMsg)

namespace {

// A sender that streams this many bytes without a line end is cut off rather than buffered without
// limit.
constexpr qsizetype maxRequest = 64 * 1024;

// Ours, a real folder (not a link), and closed to everybody else.
bool ensurePrivateFolder(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a link at the path fails S_ISDIR, and a folder owned by
    // another user is rejected.
    if (::lstat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    // Wider permissions are narrowed rather than refused; only a failing chmod gives up.
    return (st.st_mode & 0777) == 0700 || ::chmod(p.constData(), 0700) == 0;
}

} // namespace

SingleInstance::SingleInstance(const QString& key, QObject* parent) : QObject(parent)
{
    // Sixteen hex characters (the first 8 bytes of the SHA-256) keep the file names short while
    // different keys almost never share them.
    const QByteArray id = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString base = runtimeFolder() + QStringLiteral("/instance-") + QString::fromLatin1(id);
    m_socketPath = base + QStringLiteral(".socket");
    m_lockPath = base + QStringLiteral(".lock");
}

SingleInstance::~SingleInstance()
{
    if (m_server) {
        m_server->close();
        QFile::remove(m_socketPath);
    }
    if (m_lockFd >= 0) ::close(m_lockFd); // releases the lock
}

QString SingleInstance::runtimeFolder()
{
    QString root = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (root.isEmpty()) root = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return root + QStringLiteral("/corvanta");
}

SingleInstance::Role SingleInstance::claim(const QByteArray& request, std::chrono::milliseconds timeout)
{
    if (!ensurePrivateFolder(runtimeFolder())) {
        qCWarning(lcInstance) << "no private runtime folder at" << runtimeFolder() << "; running without the one-instance check";
        return Role::standalone;
    }
    const int fd = ::open(QFile::encodeName(m_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qCWarning(lcInstance) << "cannot open" << m_lockPath << "; running without the one-instance check";
        return Role::standalone;
    }
    // With LOCK_NB a second launch does not wait for the first to exit; it goes on to hand its
    // request over.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_lockFd = fd;
        // Whatever socket is left there belongs to a process that is gone.
        QLocalServer::removeServer(m_socketPath);
        m_server = new QLocalServer(this);
        // Bound in place and then closed to others: the folder is private
        // already, so the socket options' detour through a temporary folder
        // (made and removed on every launch) buys nothing.
        if (!m_server->listen(m_socketPath))
            qCWarning(lcInstance) << "cannot listen on" << m_socketPath << m_server->errorString();
        else
            ::chmod(QFile::encodeName(m_socketPath).constData(), S_IRWXU);
        connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptPending);
        qCDebug(lcInstance) << "primary, listening on" << m_socketPath;
        return Role::primary;
    }
    ::close(fd);

    // The first process may hold the lock and not listen yet: try until the deadline.
    QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        // Each wait takes what is left of the deadline but never drops below 1 ms.
        if (socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
            QByteArray line = request;
            // Newlines inside the request become spaces, so the server's single readLine receives
            // it whole.
            line.replace('\n', ' ');
            socket.write(line + '\n');
            socket.flush();
            QByteArray answer;
            while (!answer.contains('\n') && socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
                answer += socket.readAll();
            if (answer.startsWith("ok")) {
                qCDebug(lcInstance) << "handed over to the running instance";
                return Role::handedOver;
            }
            // A server that was reached but did not answer "ok" is not asked again.
            break;
        }
        // Not reachable yet: retries every 50 ms until the deadline.
        QThread::msleep(50);
    }
    return Role::noAnswer;
}

void SingleInstance::acceptPending()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // More than maxRequest is buffered with no complete line, so the connection is
            // dropped.
            if (socket->bytesAvailable() > maxRequest && !socket->canReadLine()) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine()) return;
            const QByteArray line = socket->readLine(maxRequest).trimmed();
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            // The answer goes out before the signal, so the later launch can exit even while a
            // slow handler runs.
            emit requestReceived(line);
        });
    }
}
