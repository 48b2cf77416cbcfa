#include "platform/TreeWalk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace TreeWalk {

namespace {

int openFolderAsItIs(int dirFd, const char* name)
{
    int fd;
    do fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

QByteArray joined(const QByteArray& folder, const char* name)
{
    if (folder.isEmpty()) return QByteArray(name);
    const qsizetype length = qsizetype(std::strlen(name));
    QByteArray out;
    out.reserve(folder.size() + 1 + length);
    out.append(QByteArrayView(folder)).append('/').append(QByteArrayView(name, length));
    return out;
}

struct Pending {
    QByteArray name;
    Into into = Into::look;
};

// A folder on the way down: what acting in it and coming back up take.
struct Frame {
    QByteArray name; // in the folder above
    Into into = Into::look;
    dev_t dev = 0;
    ino_t ino = 0;
    // The length of the path of the folder above (with Options::paths).
    qsizetype pathAbove = 0;
    std::vector<Pending> folders; // still to enter
};

struct Listed {
    QByteArray name;
    unsigned char type = DT_UNKNOWN;
};

class Walk {
public:
    Walk(int fd, Visitor& visitor, const Options& options) : m_fd(fd), m_visitor(visitor), m_options(options) {}
    ~Walk() { ::close(m_fd); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    Walked run()
    {
        if (!push(QByteArray(), m_options.root))
            return m_visitor.unlisted(QByteArray(), errno) ? Walked::done : Walked::stopped;
        bool listed = false;
        for (;;) {
            if (m_options.deadline.hasExpired()) return Walked::cut;
            if (!listed) {
                listed = true;
                if (!list()) return Walked::stopped;
            }
            std::vector<Pending>& folders = m_frames.back().folders;
            if (!folders.empty()) {
                Pending next = std::move(folders.back());
                folders.pop_back();
                int child = openFolder(m_fd, next.name.constData(), next.into);
                // One that may be listed but not searched could not be left
                // again through "..", nor anything in it looked at.
                if (child >= 0 && next.into == Into::look && ::faccessat(child, ".", X_OK, AT_EACCESS) != 0) {
                    const int error = errno;
                    ::close(child);
                    child = -1;
                    errno = error;
                }
                if (child < 0) {
                    const int error = errno;
                    if (!m_visitor.notEntered(m_fd, next.name.constData(), pathOf(next.name.constData()), next.into, error))
                        return Walked::stopped;
                    continue;
                }
                ::close(m_fd);
                m_fd = child;
                if (!push(std::move(next.name), next.into)) return Walked::cut;
                listed = false;
                continue;
            }
            if (m_frames.size() == 1) return Walked::done;
            const Frame& above = m_frames[m_frames.size() - 2];
            const int up = openFolderAsItIs(m_fd, "..");
            struct stat st {};
            if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
                if (up >= 0) ::close(up);
                return Walked::cut;
            }
            ::close(m_fd);
            m_fd = up;
            const Frame left = std::move(m_frames.back());
            m_frames.pop_back();
            if (m_options.paths) m_path.truncate(left.pathAbove);
            m_visitor.left(m_fd, left.name, left.into);
        }
    }

private:
    bool push(QByteArray name, Into into)
    {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) return false;
        if (into == Into::empty) openUp(m_fd);
        const qsizetype above = m_path.size();
        if (m_options.paths && !name.isEmpty()) {
            if (!m_path.isEmpty()) m_path.append('/');
            m_path.append(name);
        }
        m_frames.push_back(Frame{std::move(name), into, st.st_dev, st.st_ino, above, {}});
        return true;
    }

    // The path of an entry of the folder open now, for a visitor that asked.
    QByteArray pathOf(const char* name) const { return m_options.paths ? joined(m_path, name) : QByteArray(); }

    // One entry as read: false when the walk is to stop.
    bool visit(const char* name, unsigned char type)
    {
        Frame& here = m_frames.back();
        struct stat st {};
        bool folder = type == DT_DIR;
        const bool statted = m_options.status || type == DT_UNKNOWN;
        if (statted) {
            if (::fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return true;
                // Listed but not searchable: what it holds cannot be told.
                if (m_options.status) return m_visitor.unlisted(m_path, errno);
            } else {
                folder = S_ISDIR(st.st_mode);
            }
        }
        const QByteArray path = pathOf(name);
        const Entry entry{name, path, folder, m_options.status ? &st : nullptr, here.into, int(m_frames.size()) - 1};
        switch (m_visitor.entry(m_fd, entry)) {
        case Next::skip: return true;
        case Next::look: here.folders.push_back(Pending{QByteArray(name), Into::look}); return true;
        case Next::empty: here.folders.push_back(Pending{QByteArray(name), Into::empty}); return true;
        case Next::stop: return false;
        }
        return true;
    }

    // Lists the folder open now and visits its entries: false when the walk
    // is to stop.
    bool list()
    {
        const int copy = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!dir) {
            const int error = errno;
            if (copy >= 0) ::close(copy);
            return m_visitor.unlisted(m_path, error);
        }
        // The descriptor's offset is shared with the one the walk was given.
        ::rewinddir(dir);
        std::vector<Listed> all;
        bool go = true;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) {
                if (errno != 0) go = m_visitor.unlisted(m_path, errno);
                break;
            }
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (m_options.listFirst) {
                all.push_back(Listed{QByteArray(e->d_name), e->d_type});
            } else if (!visit(e->d_name, e->d_type)) {
                go = false;
                break;
            }
        }
        ::closedir(dir);
        for (const Listed& e : all)
            if (go && !visit(e.name.constData(), e.type)) go = false;
        return go;
    }

    int m_fd;
    Visitor& m_visitor;
    const Options& m_options;
    std::vector<Frame> m_frames;
    // The path of the folder open now, with Options::paths.
    QByteArray m_path;
};

} // namespace

Walked walk(int rootFd, Visitor& visitor, const Options& options)
{
    Walk walk(rootFd, visitor, options);
    return walk.run();
}

int openFolder(int dirFd, const char* name, Into into)
{
    const int fd = openFolderAsItIs(dirFd, name);
    if (fd >= 0 || errno != EACCES || into != Into::empty) return fd;
    // Opened up through a descriptor of its own, not by a name that could
    // lead elsewhere by then.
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
    return openFolderAsItIs(dirFd, name);
}

void openUp(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

} // namespace TreeWalk
