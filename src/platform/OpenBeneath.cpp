/*
 * Opens paths relative to a directory descriptor so that neither the result nor any step on the
 * way lies outside that directory or passes through a symbolic link. open() splits the path,
 * refuses absolute paths and "..", and tries openat2 with RESOLVE_BENEATH and no symlinks. When
 * the kernel lacks openat2 or a filter refuses it, walk() opens one directory component at a time
 * without following links. privateFolder() creates or opens a 0700 directory owned by the
 * effective user. The read helpers open a file through open() and read it only when it is a
 * regular file within a byte bound.
 */
#include "platform/OpenBeneath.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace OpenBeneath {

namespace {

// Changed only by setComponentWalkForTests; when true, openat2 is skipped and walk() is used.
std::atomic<bool> componentWalk{false};

int retryingOpenat(int dirFd, const char* name, int flags, mode_t mode)
{
    int fd;
    do fd = ::openat(dirFd, name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The kernels before openat2 (and sandboxes that filter it): one component
// at a time, each folder opened without following a link.
std::expected<int, int> walk(int dirFd, const QList<QByteArray>& parts, int flags, mode_t mode)
{
    // current starts as the caller's descriptor, which is never closed here; each intermediate one
    // is closed as soon as the next is open.
    int current = dirFd;
    const auto closeCurrent = [&] {
        if (current != dirFd) ::close(current);
    };
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = retryingOpenat(current, parts[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        // Saved before closeCurrent, because close may overwrite errno.
        const int error = errno;
        closeCurrent();
        if (next < 0) return std::unexpected(error);
        current = next;
        // O_PATH with O_NOFOLLOW may hand back the link itself.
        struct stat st {};
        if (::fstat(current, &st) != 0 || !S_ISDIR(st.st_mode)) {
            closeCurrent();
            return std::unexpected(ELOOP);
        }
    }
    // The caller's flags plus O_NOFOLLOW, so a link as the last component fails instead of being
    // followed.
    const int fd = retryingOpenat(current, parts.last().constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int error = errno;
    closeCurrent();
    if (fd < 0) return std::unexpected(error);
    return fd;
}

} // namespace

std::expected<int, int> open(int dirFd, QByteArrayView relative, int flags, mode_t mode)
{
    // Refused with EXDEV, the error openat2 gives for an escape under RESOLVE_BENEATH.
    if (relative.startsWith('/')) return std::unexpected(EXDEV);
    if (relative.contains('\0')) return std::unexpected(EINVAL);
    // ".." is refused even where it would stay below: both ways of opening
    // then agree, and a checked path never holds one.
    const QByteArray path = relative.toByteArray();
    QList<QByteArray> parts;
    for (const QByteArray& part : path.split('/')) {
        // Empty and "." parts are dropped, so "a//./b" walks a then b; openat2 still gets the path
        // as given.
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") return std::unexpected(EXDEV);
        parts.append(part);
    }
    // A path such as "" or "./" names the directory itself, which cannot be opened as a file.
    if (parts.isEmpty()) return std::unexpected(EISDIR);
    if (!componentWalk.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = quint64(flags | O_NOFOLLOW | O_CLOEXEC);
        // The mode matters only when creating, and openat2 rejects a non-zero mode otherwise.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd;
        do fd = ::syscall(SYS_openat2, dirFd, path.constData(), &how, sizeof how);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) return int(fd);
        // ENOSYS (no openat2) and EPERM (a filter) fall back to the walk; any other error, such as
        // ENOENT or ELOOP, is final.
        if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
    }
    return walk(dirFd, parts, flags, mode);
}

std::expected<int, int> privateFolder(int dirFd, QByteArrayView name)
{
    const QByteArray n = name.toByteArray();
    // The name must be one component that stays directly in dirFd.
    if (n.isEmpty() || n == "." || n == ".." || n.contains('/') || n.contains('\0'))
        return std::unexpected(EINVAL);
    // EEXIST is accepted; the checks below decide whether an existing entry is usable.
    if (::mkdirat(dirFd, n.constData(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    // O_NOFOLLOW, so a link under that name fails to open instead of being followed.
    const int fd = retryingOpenat(dirFd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) error = errno;
    else if (!S_ISDIR(st.st_mode)) error = ENOTDIR;
    else if (st.st_uid != ::geteuid()) error = EPERM;
    // Ours but too open (an older build, a umask): tightened through the
    // descriptor, never through a name that could have changed meanwhile.
    else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) error = errno;
    if (error != 0) {
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

void setComponentWalkForTests(bool on) { componentWalk.store(on, std::memory_order_relaxed); }

std::optional<QByteArray> readDescriptor(int fd, qsizetype bound)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > bound) return std::nullopt;
    // One byte more than the bound tells a file that grew past it.
    QByteArray bytes(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qsizetype got = 0;
    while (got <= bound) {
        // Doubles but never past bound+1: with bound 100 and a stated size of 10, the buffer grows
        // 11, 22, 44, 88, 101.
        if (got == bytes.size()) bytes.resize(std::min(bound + 1, bytes.size() * 2));
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += n;
    }
    if (got > bound) return std::nullopt;
    bytes.truncate(got);
    return bytes;
}

std::optional<QByteArray> readFile(int dirFd, QByteArrayView relative, qsizetype bound)
{
    // O_NONBLOCK keeps the open of a FIFO from hanging; readDescriptor then refuses it as not a
    // regular file.
    const auto fd = open(dirFd, relative, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    auto out = readDescriptor(*fd, bound);
    ::close(*fd);
    return out;
}

std::optional<QByteArray> readFile(const QString& folder, QByteArrayView relative, qsizetype bound)
{
    // O_NOFOLLOW applies to the last component of folder only; earlier components may be links.
    const int dirFd = ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return std::nullopt;
    auto out = readFile(dirFd, relative, bound);
    ::close(dirFd);
    return out;
}

} // namespace OpenBeneath
