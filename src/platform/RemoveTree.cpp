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

// A folder the walk is to go into: one whose entries all go, or one it
// only looks through for entries of the name it removes.
struct Pending {
    QByteArray name;
    bool clear = false;
};

// The folders from the walk's root down to the one open now, with the one
// descriptor the walk holds. Going up goes through "..", checked to be the
// folder it came down from: a folder moved meanwhile ends the walk.
class Descent {
public:
    Descent(int fd, bool clear) : m_fd(fd) { push(QByteArray(), clear); }
    ~Descent() { ::close(m_fd); }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;

    int fd() const { return m_fd; }
    bool atRoot() const { return m_frames.size() == 1; }
    // Whether everything in the folder open now goes.
    bool clearing() const { return m_frames.back().clear; }
    std::vector<Pending>& pendingFolders() { return m_frames.back().folders; }

    // Into the folder `next` of the current one; false with errno when it
    // cannot be opened as a folder (ENOTDIR, ELOOP: no folder any more).
    bool enter(const Pending& next)
    {
        const int child = openFolder(m_fd, next.name.constData());
        if (child < 0) return false;
        ::close(m_fd);
        m_fd = child;
        push(next.name, next.clear);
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
        bool clear = false;
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<Pending> folders;
    };

    void push(QByteArray name, bool clear)
    {
        Frame frame;
        frame.name = std::move(name);
        frame.clear = clear;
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
// else: a non-folder there, when the folder was to be cleared, is removed as
// the entry it is. One only looked through that cannot be opened holds
// nothing the walk could find.
bool enterOrUnlink(Descent& walk, const Pending& next, bool* entered)
{
    *entered = walk.enter(next);
    if (*entered || errno == ENOENT || !next.clear) return true;
    if (errno == ENOTDIR || errno == ELOOP) return unlinkEntry(walk.fd(), next.name.constData());
    return false;
}

// An entry that goes: anything but a folder goes now, a folder waits for the
// walk to empty it.
bool removeEntry(Descent& walk, const Entry& e)
{
    if (!e.folder) {
        if (::unlinkat(walk.fd(), e.name.constData(), 0) == 0 || errno == ENOENT) return true;
        // A folder by now, whatever the listing said.
        if (errno != EISDIR) return false;
    }
    walk.pendingFolders().push_back(Pending{e.name, true});
    return true;
}

// What one walk removes.
struct Walk {
    // Empty: everything in the folder the walk starts in. Otherwise only the
    // entries of this name in the folders below it, each with all it holds.
    QByteArray onlyNamed = {};
    QDeadlineTimer deadline = QDeadlineTimer::Forever;
};

enum class Walked {
    Done,
    // Something stayed.
    Partly,
    // The deadline passed, or a folder was moved under the walk.
    Stopped,
};

// Walks the tree below the folder open as `fd` (taken over) as `how` says.
// The start folder itself stays; a cleared folder below it goes once empty.
Walked walkTree(int fd, const Walk& how)
{
    Descent walk(fd, how.onlyNamed.isEmpty());
    bool ok = true;
    bool listed = false;
    for (;;) {
        if (how.deadline.hasExpired()) return Walked::Stopped;
        if (!listed) {
            std::vector<Entry> entries;
            if (walk.clearing()) {
                openUp(walk.fd());
                if (!list(walk.fd(), &entries)) ok = false;
                for (const Entry& e : entries) ok = removeEntry(walk, e) && ok;
            } else {
                if (!list(walk.fd(), &entries)) ok = false;
                for (const Entry& e : entries) {
                    if (e.name == how.onlyNamed) {
                        if (walk.atRoot()) continue;
                        openUp(walk.fd());
                        ok = removeEntry(walk, e) && ok;
                    } else if (e.folder) {
                        walk.pendingFolders().push_back(Pending{e.name, false});
                    }
                }
            }
            listed = true;
        }
        std::vector<Pending>& folders = walk.pendingFolders();
        if (!folders.empty()) {
            const Pending next = std::move(folders.back());
            folders.pop_back();
            bool entered = false;
            if (!enterOrUnlink(walk, next, &entered)) ok = false;
            listed = !entered;
            continue;
        }
        if (walk.atRoot()) break;
        const bool cleared = walk.clearing();
        const std::optional<QByteArray> left = walk.leave();
        if (!left) return Walked::Stopped;
        if (cleared && ::unlinkat(walk.fd(), left->constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    }
    return ok ? Walked::Done : Walked::Partly;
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
    const Walked walked = walkTree(rootFd, {.deadline = deadline});
    if (walked == Walked::Stopped) return false;
    return (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) && walked == Walked::Done;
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
    return walkTree(fd, {.onlyNamed = target}) == Walked::Done;
}

} // namespace RemoveTree
