#include "remote/RemoteUploadReceiver.h"
#include "platform/WriteAll.h"

#include "platform/Paths.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// "photo.jpg" -> "photo-2.jpg"; "notes" -> "notes-2".
QString numbered(const QString& name, qint64 n)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString suffix = u'-' + QString::number(n);
    if (dot <= 0) return name + suffix;
    return name.left(dot) + suffix + name.mid(dot);
}

} // namespace

RemoteUploadReceiver::RemoteUploadReceiver(QString root) : m_root(std::move(root)) {}

RemoteUploadReceiver::~RemoteUploadReceiver()
{
    for (InFlight& upload : m_uploads) discard(upload);
}

QString RemoteUploadReceiver::sanitize(const QString& filename)
{
    QString name = filename;
    while (name.endsWith(u'/')) name.chop(1);
    name = name.mid(name.lastIndexOf(u'/') + 1);
    // Typed into a terminal, an ESC or CR in the name would act there.
    for (QChar& c : name) {
        if (isControl(c.unicode())) c = u'_';
    }
    qsizetype dots = 0;
    while (dots < name.size() && name[dots] == u'.') ++dots;
    name.remove(0, dots);
    if (name.isEmpty()) return QStringLiteral("upload");
    return name;
}

int RemoteUploadReceiver::inFlight(const QUuid& connectionID) const
{
    int n = 0;
    for (auto it = m_uploads.cbegin(); it != m_uploads.cend(); ++it) n += it.key().first == connectionID;
    return n;
}

void RemoteUploadReceiver::discard(InFlight& upload)
{
    if (upload.fd >= 0) ::close(upload.fd);
    upload.fd = -1;
    QFile::remove(upload.path);
}

std::optional<QString> RemoteUploadReceiver::begin(const QUuid& connectionID, const QUuid& sessionID,
                                                   const QString& uploadId, const QString& filename, qint64 size,
                                                   const std::optional<QString>& dest)
{
    if (size < 1 || size > maxSize) return QStringLiteral("file too large");
    const Key key{connectionID, uploadId};
    if (!m_uploads.contains(key) && inFlight(connectionID) >= maxInFlightPerConnection)
        return QStringLiteral("too many uploads");
    cancel(connectionID, uploadId);

    // Made one at a time: each folder gets 0700, not only the last.
    const QString folder = m_root + u'/' + sessionID.toString(QUuid::WithoutBraces).toUpper();
    if (!Paths::makePrivateDirectory(m_root) || !Paths::makePrivateDirectory(folder))
        return QStringLiteral("cannot create upload");

    // The first free name: an earlier upload of the same name, finished or
    // still arriving, is never replaced.
    const QString safe = sanitize(filename);
    for (qint64 n = 0;; ++n) {
        const QString path = folder + u'/' + (n == 0 ? safe : numbered(safe, n));
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return QStringLiteral("cannot create upload");
        }
        InFlight upload;
        upload.sessionID = sessionID;
        upload.path = path;
        upload.declaredSize = size;
        upload.fd = fd;
        upload.dest = dest;
        upload.originalFilename = filename;
        m_uploads.insert(key, std::move(upload));
        return std::nullopt;
    }
}

std::optional<QString> RemoteUploadReceiver::append(const QUuid& connectionID, const QString& uploadId, qint64 seq,
                                                    QByteArrayView data)
{
    const auto it = m_uploads.find(Key{connectionID, uploadId});
    if (it == m_uploads.end()) return QStringLiteral("unknown upload");
    std::optional<QString> error;
    if (seq != it->nextSeq) error = QStringLiteral("out of order chunk");
    else if (data.size() > it->declaredSize - it->written) error = QStringLiteral("upload exceeds declared size");
    else if (!writeAll(it->fd, data.data(), data.size())) error = QStringLiteral("write failed");
    if (error) {
        discard(*it);
        m_uploads.erase(it);
        return error;
    }
    it->written += data.size();
    it->nextSeq = seq + 1;
    return std::nullopt;
}

std::optional<RemoteUploadReceiver::Finished> RemoteUploadReceiver::finish(const QUuid& connectionID,
                                                                          const QString& uploadId)
{
    const auto it = m_uploads.find(Key{connectionID, uploadId});
    if (it == m_uploads.end()) return std::nullopt;
    InFlight upload = std::move(*it);
    m_uploads.erase(it);
    // A cut transfer is not handed on as if it were the whole file.
    if (upload.written != upload.declaredSize) {
        discard(upload);
        return std::nullopt;
    }
    ::close(upload.fd);
    return Finished{upload.sessionID, upload.path, upload.dest, upload.originalFilename};
}

void RemoteUploadReceiver::cancel(const QUuid& connectionID, const QString& uploadId)
{
    const auto it = m_uploads.find(Key{connectionID, uploadId});
    if (it == m_uploads.end()) return;
    discard(*it);
    m_uploads.erase(it);
}
