#include "platform/RemoveTree.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RemoveTree {

namespace {

bool isEntryName(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

int openFolderOnce(int dirFd, const char* name)
{
    int fd;
    do fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder `name` in dirFd, never a link. One its owner shut (mode 000) is
// opened up through a descriptor of its own first, not by a name that could
// lead elsewhere by then.
int openFolder(int dirFd, const char* name)
{
    const int fd = openFolderOnce(dirFd, name);
    if (fd >= 0 || errno != EACCES) return fd;
    const int path = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path < 0) return -1;
    struct stat st {};
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path);
    const bool opened = ::fstat(path, &st) == 0 && S_ISDIR(st.st_mode)
        && ::chmod(proc, (st.st_mode & 07777) | S_IRWXU) == 0;
    ::close(path);
    if (!opened) {
        errno = EACCES;
        return -1;
    }
    return openFolderOnce(dirFd, name);
}

// Entries go only where the owner may write and search.
void openUp(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

struct Entry {
    QByteArray name;
    bool folder = false;
};

// Everything in the folder, read before any of it changes.
bool list(int fd, std::vector<Entry>* out)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (::strcmp(e->d_name, ".") == 0 || ::strcmp(e->d_name, "..") == 0) continue;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out->push_back(Entry{QByteArray(e->d_name), folder});
    }
    ::closedir(dir);
    return true;
}

// The folders from the walk's root down to the one open now, with the one
// descriptor the walk holds. Going up goes through "..", checked to be the
// folder it came down from: a folder moved meanwhile ends the walk.
class Descent {
public:
    Descent(int fd, QByteArray name) : m_fd(fd) { push(std::move(name)); }
    ~Descent() { ::close(m_fd); }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;

    int fd() const { return m_fd; }
    bool atRoot() const { return m_frames.size() == 1; }
    std::vector<QByteArray>& pendingFolders() { return m_frames.back().folders; }

    // Into the folder `name` of the current one; false with errno when it
    // cannot be opened as a folder (ENOTDIR, ELOOP: no folder any more).
    bool enter(const QByteArray& name)
    {
        const int child = openFolder(m_fd, name.constData());
        if (child < 0) return false;
        ::close(m_fd);
        m_fd = child;
        push(name);
        return true;
    }

    // Back into the folder above; the name of the one left, or nothing when
    // the folder above is not the one the walk came from.
    std::optional<QByteArray> leave()
    {
        const Frame& above = m_frames[m_frames.size() - 2];
        const int up = openFolderOnce(m_fd, "..");
        struct stat st {};
        if (up < 0) return std::nullopt;
        if (::fstat(up, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
            ::close(up);
            return std::nullopt;
        }
        ::close(m_fd);
        m_fd = up;
        QByteArray name = std::move(m_frames.back().name);
        m_frames.pop_back();
        return name;
    }

private:
    struct Frame {
        QByteArray name;
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<QByteArray> folders;
    };

    void push(QByteArray name)
    {
        Frame frame;
        frame.name = std::move(name);
        struct stat st {};
        if (::fstat(m_fd, &st) == 0) {
            frame.dev = st.st_dev;
            frame.ino = st.st_ino;
        }
        m_frames.push_back(std::move(frame));
    }

    int m_fd;
    std::vector<Frame> m_frames;
};

bool unlinkEntry(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT; }

// A walk step's way into a folder that may have been swapped for something
// else: a non-folder there is removed as the entry it is.
bool enterOrUnlink(Descent& walk, const QByteArray& name, bool* entered)
{
    *entered = walk.enter(name);
    if (*entered) return true;
    if (errno == ENOENT) return true;
    if (errno == ENOTDIR || errno == ELOOP) return unlinkEntry(walk.fd(), name.constData());
    return false;
}

} // namespace

bool removeAt(int dirFd, QByteArrayView nameView, const QDeadlineTimer& deadline)
{
    const QByteArray name = nameView.toByteArray();
    if (!isEntryName(name)) return false;
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkEntry(dirFd, name.constData());
    const int rootFd = openFolder(dirFd, name.constData());
    if (rootFd < 0) {
        if (errno == ENOENT) return true;
        return (errno == ENOTDIR || errno == ELOOP) && unlinkEntry(dirFd, name.constData());
    }
    bool ok = true;
    {
        Descent walk(rootFd, name);
        bool listed = false;
        for (;;) {
            if (deadline.hasExpired()) return false;
            if (!listed) {
                openUp(walk.fd());
                std::vector<Entry> entries;
                if (!list(walk.fd(), &entries)) ok = false;
                for (const Entry& e : entries) {
                    if (e.folder) {
                        walk.pendingFolders().push_back(e.name);
                    } else if (::unlinkat(walk.fd(), e.name.constData(), 0) != 0 && errno != ENOENT) {
                        // A folder by now, whatever the listing said.
                        if (errno == EISDIR) walk.pendingFolders().push_back(e.name);
                        else ok = false;
                    }
                }
                listed = true;
            }
            std::vector<QByteArray>& folders = walk.pendingFolders();
            if (!folders.empty()) {
                const QByteArray next = std::move(folders.back());
                folders.pop_back();
                bool entered = false;
                if (!enterOrUnlink(walk, next, &entered)) ok = false;
                listed = !entered;
                continue;
            }
            if (walk.atRoot()) break;
            const std::optional<QByteArray> left = walk.leave();
            if (!left) return false;
            if (::unlinkat(walk.fd(), left->constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
        }
    }
    return (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

bool remove(const QString& path, const QDeadlineTimer& deadline)
{
    const QByteArray p = QFile::encodeName(path);
    const qsizetype slash = p.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : p.left(slash);
    const QByteArray name = slash < 0 ? p : p.mid(slash + 1);
    if (!isEntryName(name)) return false;
    const int dirFd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errno == ENOENT;
    const bool ok = removeAt(dirFd, name, deadline);
    ::close(dirFd);
    return ok;
}

bool removeNamedBelow(int rootFd, QByteArrayView nameView)
{
    const QByteArray target = nameView.toByteArray();
    if (!isEntryName(target)) return false;
    const int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = true;
    Descent walk(fd, QByteArray());
    bool listed = false;
    for (;;) {
        if (!listed) {
            std::vector<Entry> entries;
            if (!list(walk.fd(), &entries)) ok = false;
            for (const Entry& e : entries) {
                if (e.name == target) {
                    if (walk.atRoot()) continue;
                    openUp(walk.fd());
                    ok = removeAt(walk.fd(), e.name) && ok;
                } else if (e.folder) {
                    walk.pendingFolders().push_back(e.name);
                }
            }
            listed = true;
        }
        std::vector<QByteArray>& folders = walk.pendingFolders();
        if (!folders.empty()) {
            const QByteArray next = std::move(folders.back());
            folders.pop_back();
            // A folder it cannot open holds nothing it could find.
            listed = !walk.enter(next);
            continue;
        }
        if (walk.atRoot()) break;
        if (!walk.leave()) return false;
    }
    return ok;
}

} // namespace RemoveTree
