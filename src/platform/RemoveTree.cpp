#include "platform/RemoveTree.h"

#include "platform/TreeWalk.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RemoveTree {

namespace {

using TreeWalk::Into;
using TreeWalk::Next;

bool isEntryName(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

bool unlinkEntry(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT; }

// Empties the folders it is given, or only looks through them for entries
// of one name, which go with all they hold. A cleared folder goes once empty.
class Remover : public TreeWalk::Visitor {
public:
    explicit Remover(QByteArray onlyNamed = {}) : m_onlyNamed(std::move(onlyNamed)) {}

    bool ok() const { return m_ok; }

    Next entry(int dirFd, const TreeWalk::Entry& e) override
    {
        if (e.within == Into::empty) return removeEntry(dirFd, e);
        // The root's own entry of the name stays, and is not looked into.
        if (m_onlyNamed == e.name) {
            if (e.depth == 0) return Next::skip;
        } else {
            return e.folder ? Next::look : Next::skip;
        }
        // Entries go only where the owner may write and search.
        TreeWalk::openUp(dirFd);
        return removeEntry(dirFd, e);
    }

    bool notEntered(int dirFd, const char* name, const QByteArray&, Into into, int error) override
    {
        if (error == ENOENT) return true;
        // Swapped for something else: a non-folder, when the folder was to
        // be cleared, goes as the entry it is; one only looked through holds
        // nothing to find.
        if (error == ENOTDIR || error == ELOOP) {
            if (into == Into::empty) m_ok = unlinkEntry(dirFd, name) && m_ok;
            return true;
        }
        // Shut to the walk: what it holds stays, or may.
        m_ok = false;
        return true;
    }

    bool unlisted(const QByteArray&, int) override
    {
        m_ok = false;
        return true;
    }

    void left(int dirFd, const QByteArray& name, Into into) override
    {
        if (into == Into::empty && ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            m_ok = false;
    }

private:
    // Anything but a folder goes now, a folder once the walk has emptied it.
    Next removeEntry(int dirFd, const TreeWalk::Entry& e)
    {
        if (!e.folder) {
            if (::unlinkat(dirFd, e.name, 0) == 0 || errno == ENOENT) return Next::skip;
            // A folder by now, whatever the listing said.
            if (errno != EISDIR) {
                m_ok = false;
                return Next::skip;
            }
        }
        return Next::empty;
    }

    QByteArray m_onlyNamed;
    bool m_ok = true;
};

} // namespace

bool removeAt(int dirFd, QByteArrayView nameView, const QDeadlineTimer& deadline)
{
    const QByteArray name = nameView.toByteArray();
    if (!isEntryName(name)) return false;
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkEntry(dirFd, name.constData());
    const int rootFd = TreeWalk::openFolder(dirFd, name.constData(), Into::empty);
    if (rootFd < 0) {
        if (errno == ENOENT) return true;
        return (errno == ENOTDIR || errno == ELOOP) && unlinkEntry(dirFd, name.constData());
    }
    // Every entry is read before any goes.
    Remover remover;
    if (TreeWalk::walk(rootFd, remover, {.root = Into::empty, .listFirst = true, .deadline = deadline})
        != TreeWalk::Walked::done)
        return false;
    return (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) && remover.ok();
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
    Remover remover(target);
    return TreeWalk::walk(fd, remover, {.root = Into::look, .listFirst = true}) == TreeWalk::Walked::done && remover.ok();
}

} // namespace RemoveTree
