/*
 * Keeps each upload's bytes in a hidden temporary file inside its session folder, and gives the
 * file its final name only once the bytes written equal the declared size. begin checks the size
 * and the per-connection limit, reserves a free name and opens the temporary exclusively. append
 * accepts only the next sequence number and only within the declared size. finish renames the
 * file, and cancel drops it. Uploads are keyed by connection id plus upload id. A name counts as
 * taken if it is on disk or reserved by another upload of the same session. Failed chunks, short
 * finishes and cancels close the temporary and delete it through discard.
 */
#include "remote/RemoteUploadReceiver.h"
#include "platform/OpenBeneath.h"
#include "platform/WriteAll.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// C0 controls and DEL plus the C1 range 0x80 to 0x9F, so tab and newline count as control
// characters too.
bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// "photo.jpg" -> "photo-2.jpg"; "notes" -> "notes-2".
QString numbered(const QString& name, qint64 n)
{
    // Only the last dot counts, so "a.tar.gz" becomes "a.tar-2.gz". With no dot, or only a leading
    // one (dot == 0), the number goes at the end.
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString suffix = u'-' + QString::number(n);
    if (dot <= 0) return name + suffix;
    return name.left(dot) + suffix + name.mid(dot);
}

// The session's folder below the root, both made 0700 when missing and
// opened without following a link: a link planted at either place fails the
// upload instead of leading it (and a chmod) elsewhere. -1 on failure.
int openSessionFolder(const QString& root, const QString& session)
{
    const QFileInfo info(root);
    const QString parent = info.absolutePath();
    // Only the root's parent is made by path here. The root and session folders are opened
    // relative to a descriptor, one level at a time.
    if (!QDir().mkpath(parent)) return -1;
    const int parentFd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return -1;
    const auto rootFd = OpenBeneath::privateFolder(parentFd, QFile::encodeName(info.fileName()));
    ::close(parentFd);
    if (!rootFd) return -1;
    const auto folderFd = OpenBeneath::privateFolder(*rootFd, QFile::encodeName(session));
    ::close(*rootFd);
    // Both intermediate descriptors are already closed, and the caller owns the returned one.
    return folderFd.value_or(-1);
}

// The session's folder of an upload under way, again without following a
// link; -1 when it is gone or is no longer a folder.
int reopenSessionFolder(const QString& root, const QString& session)
{
    const QFileInfo info(root);
    const int parentFd = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return -1;
    // Root name and session are opened as one relative path below the parent. Nothing is created,
    // so a folder removed meanwhile yields -1.
    const auto fd = OpenBeneath::open(parentFd, QFile::encodeName(info.fileName() + u'/' + session), O_RDONLY | O_DIRECTORY);
    ::close(parentFd);
    return fd.value_or(-1);
}

// Gives the file its name unless something holds that name already.
bool renameWithoutReplacing(int dirFd, const QByteArray& from, const QByteArray& to)
{
    // RENAME_NOREPLACE fails with EEXIST when the target exists, and finish relies on that errno
    // to try the next number.
    if (::renameat2(dirFd, from.constData(), dirFd, to.constData(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without it: a second link never replaces either.
    if (::linkat(dirFd, from.constData(), dirFd, to.constData(), 0) != 0) return false;
    ::unlinkat(dirFd, from.constData(), 0);
    // The new name already holds the bytes, so success is reported even if removing the old name
    // fails.
    return true;
}

} // namespace

// Runs before any upload exists, so it can only meet temporaries from an earlier run.
RemoteUploadReceiver::RemoteUploadReceiver(QString root) : m_root(std::move(root)) { removeLeftovers(m_root); }

RemoteUploadReceiver::~RemoteUploadReceiver()
{
    // Closes and deletes every temporary still in flight, so none outlive the receiver.
    for (InFlight& upload : m_uploads) discard(upload);
}

QString RemoteUploadReceiver::sanitize(const QString& filename)
{
    QString name = filename;
    while (name.endsWith(u'/')) name.chop(1);
    // lastIndexOf gives -1 without a slash, so mid(0) keeps the whole name. For example, "a/b/"
    // becomes "a/b" and then "b". A backslash is not treated as a separator.
    name = name.mid(name.lastIndexOf(u'/') + 1);
    // Typed into a terminal, an ESC or CR in the name would act there.
    for (QChar& c : name) {
        if (isControl(c.unicode())) c = u'_';
    }
    // "..hidden" becomes "hidden", and "..." becomes empty and then "upload".
    qsizetype dots = 0;
    while (dots < name.size() && name[dots] == u'.') ++dots;
    name.remove(0, dots);
    if (name.isEmpty()) return QStringLiteral("upload");
    return name;
}

int RemoteUploadReceiver::inFlight(const QUuid& connectionID) const
{
    int n = 0;
    // Each matching key adds 1.
    for (auto it = m_uploads.cbegin(); it != m_uploads.cend(); ++it) n += it.key().first == connectionID;
    return n;
}

void RemoteUploadReceiver::discard(InFlight& upload) const
{
    // Resetting to -1 keeps a later discard from closing the descriptor twice.
    if (upload.fd >= 0) ::close(upload.fd);
    upload.fd = -1;
    const int folderFd = reopenSessionFolder(m_root, upload.session);
    // If the session folder is gone, there is nothing left to delete.
    if (folderFd < 0) return;
    ::unlinkat(folderFd, QFile::encodeName(upload.partialName).constData(), 0);
    ::close(folderFd);
}

void RemoteUploadReceiver::removeLeftovers(const QString& root)
{
    // A root that is a link is left alone entirely.
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) return;
    DIR* top = ::fdopendir(rootFd);
    if (!top) {
        ::close(rootFd);
        return;
    }
    while (const dirent* session = ::readdir(top)) {
        // Skips ".", ".." and every other hidden entry of the root.
        if (session->d_name[0] == '.') continue;
        const int folderFd = ::openat(::dirfd(top), session->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd < 0) continue;
        DIR* folder = ::fdopendir(folderFd);
        if (!folder) {
            ::close(folderFd);
            continue;
        }
        while (const dirent* entry = ::readdir(folder)) {
            // Final names never start with a dot, so only temporaries match.
            if (QLatin1StringView(entry->d_name).startsWith(partialPrefix))
                ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
        ::closedir(folder);
    }
    ::closedir(top);
}

bool RemoteUploadReceiver::nameTaken(int folderFd, const InFlight& upload, const QString& name) const
{
    struct stat st {};
    // Any entry counts as taken, including a dangling link, because the entry itself is examined.
    if (::fstatat(folderFd, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // Also reserves names of other uploads of the same session that are still arriving. The upload
    // itself is excluded by address.
    return std::any_of(m_uploads.cbegin(), m_uploads.cend(), [&](const InFlight& other) {
        return &other != &upload && other.session == upload.session && other.name == name;
    });
}

std::optional<QString> RemoteUploadReceiver::begin(const QUuid& connectionID, const QUuid& sessionID,
                                                   const QString& uploadId, const QString& filename, qint64 size,
                                                   const std::optional<QString>& dest)
{
    // An empty file gets the same error text.
    if (size < 1 || size > maxSize) return QStringLiteral("file too large");
    const Key key{connectionID, uploadId};
    // Re-beginning an existing pair is allowed even at the limit, because cancel below frees its
    // slot first. With 8 in flight, a new pair is refused but one of those 8 may restart.
    if (!m_uploads.contains(key) && inFlight(connectionID) >= maxInFlightPerConnection)
        return QStringLiteral("too many uploads");
    cancel(connectionID, uploadId);

    InFlight upload;
    // The folder name is the session UUID in upper case, without braces.
    upload.session = sessionID.toString(QUuid::WithoutBraces).toUpper();
    const int folderFd = openSessionFolder(m_root, upload.session);
    if (folderFd < 0) return QStringLiteral("cannot create upload");
    upload.sessionID = sessionID;
    upload.declaredSize = size;
    upload.dest = dest;
    upload.originalFilename = filename;

    // The first free name: an earlier upload of the same name, finished or
    // still arriving, is never replaced.
    const QString safe = sanitize(filename);
    // n == 0 tries the sanitized name itself, and the first retry is "-1". For example, if "a.txt"
    // is taken the upload gets "a-1.txt".
    for (qint64 n = 0;; ++n) {
        upload.name = n == 0 ? safe : numbered(safe, n);
        if (!nameTaken(folderFd, upload, upload.name)) break;
    }
    for (;;) {
        // A fresh UUID on each try. EEXIST or EINTR retries with a new name, and any other error
        // fails the upload.
        upload.partialName = partialPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
        upload.fd = ::openat(folderFd, QFile::encodeName(upload.partialName).constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (upload.fd >= 0) break;
        if (errno != EEXIST && errno != EINTR) {
            ::close(folderFd);
            return QStringLiteral("cannot create upload");
        }
    }
    ::close(folderFd);
    m_uploads.insert(key, std::move(upload));
    return std::nullopt;
}

std::optional<QString> RemoteUploadReceiver::append(const QUuid& connectionID, const QString& uploadId, qint64 seq,
                                                    QByteArrayView data)
{
    const auto it = m_uploads.find(Key{connectionID, uploadId});
    if (it == m_uploads.end()) return QStringLiteral("unknown upload");
    std::optional<QString> error;
    // Chunks must come as 0, 1, 2 and so on. A gap or a repeat ends the upload.
    if (seq != it->nextSeq) error = QStringLiteral("out of order chunk");
    else if (data.size() > it->declaredSize - it->written) error = QStringLiteral("upload exceeds declared size");
    else if (!writeAll(it->fd, data.data(), data.size())) error = QStringLiteral("write failed");
    if (error) {
        discard(*it);
        m_uploads.erase(it);
        return error;
    }
    // With 10 bytes declared and 6 written, a 4-byte chunk passes and a 5-byte one ends the
    // upload.
    it->written += data.size();
    it->nextSeq = seq + 1;
    return std::nullopt;
}

std::optional<RemoteUploadReceiver::Finished> RemoteUploadReceiver::finish(const QUuid& connectionID,
                                                                          const QString& uploadId)
{
    const auto it = m_uploads.find(Key{connectionID, uploadId});
    if (it == m_uploads.end()) return std::nullopt;
    // Removed from the table first: from here on the upload is no longer in flight, and its
    // reserved name stops blocking others.
    InFlight upload = std::move(*it);
    m_uploads.erase(it);
    // A cut transfer is not handed on as if it were the whole file.
    if (upload.written != upload.declaredSize) {
        discard(upload);
        return std::nullopt;
    }
    ::close(upload.fd);
    upload.fd = -1;
    const int folderFd = reopenSessionFolder(m_root, upload.session);
    if (folderFd < 0) return std::nullopt;
    // Whole now: it takes the first free name, as at its begin (uploads
    // begun earlier keep the names they were given then).
    const QString safe = sanitize(upload.originalFilename);
    const QByteArray partial = QFile::encodeName(upload.partialName);
    for (qint64 n = 0;; ++n) {
        const QString name = n == 0 ? safe : numbered(safe, n);
        // A name taken on disk or by another upload is skipped without trying the rename.
        if (nameTaken(folderFd, upload, name)) continue;
        if (renameWithoutReplacing(folderFd, partial, QFile::encodeName(name))) {
            upload.name = name;
            break;
        }
        // EEXIST means another entry won the name in the meantime, so the loop tries the next
        // number. Any other error deletes the temporary.
        if (errno != EEXIST) {
            ::unlinkat(folderFd, partial.constData(), 0);
            ::close(folderFd);
            return std::nullopt;
        }
    }
    ::close(folderFd);
    // The path is built from the root string as given, not a resolved one.
    return Finished{upload.sessionID, m_root + u'/' + upload.session + u'/' + upload.name, upload.dest,
                    upload.originalFilename};
}

void RemoteUploadReceiver::cancel(const QUuid& connectionID, const QString& uploadId)
{
    const auto it = m_uploads.find(Key{connectionID, uploadId});
    // An unknown pair is a no-op, which lets begin call cancel unconditionally.
    if (it == m_uploads.end()) return;
    discard(*it);
    m_uploads.erase(it);
}
