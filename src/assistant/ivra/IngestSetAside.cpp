#include "assistant/ivra/IngestSetAside.h"

#include "assistant/ivra/BlobBatchReader.h"
#include "assistant/ivra/IngestLeaveOut.h"
#include "platform/NulRecords.h"
#include "platform/OpenBeneath.h"
#include "platform/RemoveTree.h"
#include "platform/TreeWalk.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A symbolic link's target as git stores it is short.
constexpr qsizetype kMaxLinkTarget = 64 * 1024;

using Entry = IngestSetAside::TreeEntry;

std::pair<QByteArray, QByteArray> split(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) return {QByteArray(), path};
    return {path.first(slash), path.sliced(slash + 1)};
}

QString movedText(const QByteArray& folder)
{
    return QStringLiteral("add: the folder ") + IngestLeaveOut::shortened(IngestLeaveOut::escaped(folder))
        + QStringLiteral(" moved while what the job left was set aside");
}

// A folder's identity: which folder it is, wherever it has been moved.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A folder's descriptor, owned by whoever gets it, and its place among the
// found folders.
struct Opened {
    int fd;
    int node;
};

// Not an errno: the folder is not the one found at its place.
constexpr int kMoved = -1;

// The folders below the root as the set-aside first found them, each known
// by its place (the folder above it and its name) and its identity. One
// found elsewhere later, gone, or with something else in its place has
// moved: another process exchanged it, maybe with a folder outside the
// worktree, and the set-aside acts in nothing of it. The root is held open
// throughout. Places are kept name by name, so what they cost grows with the
// names, not with their depth.
class Found {
public:
    explicit Found(int root)
        : m_root(root)
        , m_ids{Identity{}}
    {
    }

    // The first folder found moved, as its path below the root.
    const std::optional<QByteArray>& moved() const { return m_moved; }

    int movedAt(QByteArrayView path)
    {
        if (!m_moved) m_moved = path.toByteArray();
        return kMoved;
    }

    // The place of `name` in the folder at `node`; -1 when none is known.
    int child(int node, QByteArrayView name) const
    {
        const auto it = m_children.find({node, name.toByteArray()});
        return it == m_children.end() ? -1 : it->second;
    }

    // The folder `st` is found as `name` in the one at `node`: its place, or
    // kMoved when another was found there before.
    int note(int node, QByteArrayView name, QByteArrayView path, const struct stat& st)
    {
        const int known = child(node, name);
        if (known >= 0) return m_ids[size_t(known)] == identityOf(st) ? known : movedAt(path);
        m_ids.push_back(identityOf(st));
        const int added = int(m_ids.size() - 1);
        m_children.emplace(std::pair{node, name.toByteArray()}, added);
        return added;
    }

    // The set-aside removed the folder: it and all below it are unknown again.
    void forget(int node, QByteArrayView name) { m_children.erase({node, name.toByteArray()}); }

    // The folder `folder` below the root, opened without following a link:
    // checked to be the one found there, or found there now. kMoved, or the
    // errno of a folder never found that cannot be opened.
    std::expected<Opened, int> open(const QByteArray& folder)
    {
        // The longest part of the way already found, then the rest folder by folder.
        QList<QByteArray> parts;
        for (const QByteArray& part : folder.split('/')) {
            if (part == "..") return std::unexpected(EXDEV);
            if (!part.isEmpty() && part != ".") parts.append(part);
        }
        int node = 0;
        qsizetype known = 0;
        for (int next; known < parts.size() && (next = child(node, parts[known])) >= 0; ++known) node = next;
        QByteArray way;
        for (qsizetype i = 0; i < known; ++i) way += (i ? "/" : "") + parts[i];
        int fd;
        if (known == 0) {
            fd = ::fcntl(m_root, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return std::unexpected(errno);
        } else {
            const auto opened = OpenBeneath::open(m_root, way, O_RDONLY | O_DIRECTORY);
            if (!opened) {
                const int error = opened.error();
                if (error == ENOENT || error == ENOTDIR || error == ELOOP) return std::unexpected(movedAt(way));
                return std::unexpected(error);
            }
            fd = *opened;
            struct stat st{};
            if (::fstat(fd, &st) != 0 || identityOf(st) != m_ids[size_t(node)]) {
                ::close(fd);
                return std::unexpected(movedAt(way));
            }
        }
        for (qsizetype i = known; i < parts.size(); ++i) {
            way += (i ? "/" : "") + parts[i];
            const QByteArray& name = parts[i];
            const int next = TreeWalk::openFolder(fd, name.constData(), TreeWalk::Into::look);
            struct stat st{};
            const int error = next < 0 ? errno : ::fstat(next, &st) != 0 ? errno : 0;
            ::close(fd);
            if (error != 0) {
                if (next >= 0) ::close(next);
                return std::unexpected(error);
            }
            fd = next;
            node = note(node, name, way, st);
            if (node == kMoved) {
                ::close(fd);
                return std::unexpected(kMoved);
            }
        }
        return Opened{fd, node};
    }

    int root() const { return m_root; }
    Identity identity(int node) const { return m_ids[size_t(node)]; }

private:
    int m_root;
    std::vector<Identity> m_ids; // by place; 0 is the root
    std::map<std::pair<int, QByteArray>, int> m_children;
    std::optional<QByteArray> m_moved;
};

// The last folder opened below the root, kept open because git lists a
// folder's entries together: the lists look at entries through it without
// following links (a folder seen among them is noted as found), and the
// restorer writes into the folders it holds.
class FolderCache {
public:
    explicit FolderCache(Found& found)
        : m_found(found)
    {
    }
    ~FolderCache()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The entry's status, or none when nothing is there to add as this path
    // (gone, or a part of the way is no longer a folder).
    std::optional<struct stat> look(const QByteArray& path)
    {
        const auto [folder, name] = split(path);
        const int fd = open(folder);
        struct stat st{};
        if (fd < 0 || name.isEmpty() || ::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt;
        if (S_ISDIR(st.st_mode)) m_found.note(m_node, name, path, st);
        return st;
    }
    // The folder's descriptor, kept by the cache; -1 when it cannot be
    // opened or has moved.
    int open(const QByteArray& folder)
    {
        if (m_fd < 0 || folder != m_folder) {
            if (m_fd >= 0) ::close(m_fd);
            const auto opened = m_found.open(folder);
            m_fd = opened ? opened->fd : -1;
            m_node = opened ? opened->node : -1;
            m_folder = folder;
        }
        return m_fd;
    }

private:
    Found& m_found;
    int m_fd = -1;
    int m_node = -1;
    QByteArray m_folder;
};

// The mode git would stage for the entry; "000000" when it would stage none
// (gone, a folder, something other than a file or a link).
QByteArray modeOf(const std::optional<struct stat>& st)
{
    if (!st) return "000000";
    if (S_ISLNK(st->st_mode)) return "120000";
    if (S_ISREG(st->st_mode)) return (st->st_mode & S_IXUSR) ? "100755" : "100644";
    return "000000";
}

bool untouched(const WorktreeChanges::Baseline& before, const QByteArray& path, const struct stat& st)
{
    const auto it = before.constFind(path);
    if (it == before.cend()) return false;
    return it->dev == st.st_dev && it->ino == st.st_ino && it->type == mode_t(st.st_mode & S_IFMT)
        && it->size == st.st_size && it->ctimeNs == qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

bool isEntryName(QByteArrayView name) { return !name.isEmpty() && name != "." && name != ".." && !name.contains('/'); }

// The folders on the way to `relative`, made where missing and replacing a
// file or a link in the way; each one found before must still be the one
// found there (kMoved otherwise). Never above the root: ".." is refused.
std::expected<Opened, int> makeFolders(Found& found, const QByteArray& relative)
{
    int fd = ::fcntl(found.root(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    int node = 0;
    QByteArray way;
    const auto stop = [&fd](int error) {
        ::close(fd);
        return std::unexpected(error);
    };
    for (const QByteArray& part : relative.split('/')) {
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") return stop(EXDEV);
        way += (way.isEmpty() ? "" : "/") + part;
        const bool known = found.child(node, part) >= 0;
        int next = TreeWalk::openFolder(fd, part.constData(), TreeWalk::Into::look);
        // The listing looked at every folder on this way: one it did not
        // find there (none was, or no folder) came from elsewhere since.
        if (next >= 0 && !known) {
            ::close(next);
            return stop(found.movedAt(way));
        }
        if (next < 0) {
            const int error = errno;
            const bool inTheWay = error == ENOTDIR || error == ELOOP;
            if (known && (inTheWay || error == ENOENT)) return stop(found.movedAt(way));
            if (!inTheWay && error != ENOENT) return stop(error);
            // Never a folder: one that took the place of what was in the way has moved there.
            if (inTheWay && ::unlinkat(fd, part.constData(), 0) != 0 && errno != ENOENT)
                return stop(errno == EISDIR ? found.movedAt(way) : errno);
            if (::mkdirat(fd, part.constData(), 0777) != 0
                || (next = TreeWalk::openFolder(fd, part.constData(), TreeWalk::Into::look)) < 0)
                return stop(errno);
        }
        struct stat st{};
        if (::fstat(next, &st) != 0) {
            const int error = errno;
            ::close(next);
            return stop(error);
        }
        ::close(fd);
        fd = next;
        node = found.note(node, part, way, st);
        if (node == kMoved) return stop(kMoved);
    }
    return Opened{fd, node};
}

// The folder `name` of the one open as `in`, with all it holds, when it is
// the folder found there: what it holds goes through its own descriptor,
// never by a name that could lead elsewhere by then.
bool removeFolder(Found& found, const Opened& in, const QByteArray& name, const QByteArray& path)
{
    const auto moved = [&] {
        found.movedAt(path);
        return false;
    };
    const int known = found.child(in.node, name);
    if (known < 0) return moved();
    const int fd = TreeWalk::openFolder(in.fd, name.constData(), TreeWalk::Into::empty);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        return errno == ENOTDIR || errno == ELOOP ? moved() : false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || identityOf(st) != found.identity(known)) {
        ::close(fd);
        return moved();
    }
    TreeWalk::openUp(fd);
    QList<QByteArray> names;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    bool ok = dir != nullptr;
    if (!dir && copy >= 0) ::close(copy);
    while (dir) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (isEntryName(e->d_name)) names.append(QByteArray(e->d_name));
    }
    if (dir) ::closedir(dir);
    for (const QByteArray& entry : std::as_const(names)) ok = RemoveTree::removeAt(fd, entry) && ok;
    ::close(fd);
    if (!ok || (::unlinkat(in.fd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)) return false;
    found.forget(in.node, name);
    return true;
}

// Removes the entry `name` of the folder `in`: anything but a folder as the
// entry itself; a folder, with all it holds, only when it is the one found
// there (a folder there that was not found, or another, has moved there).
bool clear(Found& found, const Opened& in, const QByteArray& name, const QByteArray& path)
{
    if (!isEntryName(name)) return false;
    struct stat st{};
    if (::fstatat(in.fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return removeFolder(found, in, name, path);
    if (::unlinkat(in.fd, name.constData(), 0) == 0 || errno == ENOENT) return true;
    if (errno == EISDIR) found.movedAt(path);
    return false;
}

bool writeAll(int fd, QByteArrayView bytes)
{
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
    }
    return true;
}

// An object name as git lists it: one line of the batch's requests.
bool isObjectName(const QByteArray& oid)
{
    return (oid.size() == 40 || oid.size() == 64)
        && std::all_of(oid.begin(), oid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Makes room for the entry: the folders on its way, and nothing where it goes.
bool makeRoom(Found& found, const Entry& entry)
{
    const auto [folder, name] = split(entry.path);
    const auto made = makeFolders(found, folder);
    if (!made) return false;
    const bool ok = clear(found, *made, name, entry.path);
    ::close(made->fd);
    return ok;
}

// Writes the entries back as the commit has them, their bytes as git stores
// them (no filter, no attribute), from the answers of one "git cat-file
// --batch" asked for their objects in order: a file's bytes go to it as they
// arrive, a link is made from its short target. Fed on the git runner's
// thread; the first entry that cannot be written back ends the work, and
// its half-written file goes.
class Restorer {
public:
    Restorer(Found& found, const QList<Entry>& entries)
        : m_entries(entries)
        , m_folders(found)
        , m_reader({[this](QByteArrayView oid, QByteArrayView type, qint64 size) { begin(oid, type, size); },
                    [this](QByteArrayView bytes) { take(bytes); }, [this] { end(); },
                    [this](QByteArrayView, QByteArrayView) { fail(); }})
    {
    }
    ~Restorer() { fail(); }

    void feed(QByteArrayView piece)
    {
        if (m_failed) return;
        m_reader.feed(piece);
        if (m_reader.broken()) fail();
    }
    // How many entries, from the first, are written back whole.
    qsizetype restored() const { return m_done; }

private:
    void begin(QByteArrayView oid, QByteArrayView type, qint64 size)
    {
        if (m_failed) return;
        if (m_done >= m_entries.size() || oid != m_entries[m_done].oid || type != "blob") return fail();
        const Entry& entry = m_entries[m_done];
        const auto [folder, name] = split(entry.path);
        m_isLink = entry.mode == "120000";
        m_target.clear();
        if (m_isLink) {
            if (size == 0 || size > kMaxLinkTarget) return fail();
            m_target.reserve(qsizetype(size));
            return;
        }
        const int dir = m_folders.open(folder);
        m_fd = dir < 0 ? -1
                       : ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  entry.mode == "100755" ? 0777 : 0666);
        if (m_fd < 0) fail();
    }

    void take(QByteArrayView bytes)
    {
        if (m_failed) return;
        if (m_isLink) m_target.append(bytes);
        else if (!writeAll(m_fd, bytes)) fail();
    }

    void end()
    {
        if (m_failed) return;
        const auto [folder, name] = split(m_entries[m_done].path);
        if (m_isLink) {
            const int dir = m_folders.open(folder);
            if (m_target.contains('\0') || dir < 0 || ::symlinkat(m_target.constData(), dir, name.constData()) != 0)
                return fail();
        } else if (::close(std::exchange(m_fd, -1)) != 0) {
            m_fd = -2; // closed, still to be removed
            return fail();
        }
        ++m_done;
    }

    void fail()
    {
        if (m_failed) return;
        m_failed = true;
        if (m_fd == -1 || m_done >= m_entries.size()) return;
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        const auto [folder, name] = split(m_entries[m_done].path);
        const int dir = m_folders.open(folder);
        if (dir >= 0) ::unlinkat(dir, name.constData(), 0);
    }

    const QList<Entry>& m_entries;
    FolderCache m_folders;
    BlobBatchReader m_reader;
    qsizetype m_done = 0;
    bool m_failed = false;
    bool m_isLink = false;
    QByteArray m_target;
    int m_fd = -1;
};

// The entries written back, each where the job's entry was, through one git
// process for all: a job may have changed thousands of them, and a process
// for each would spend the job's time for git on starting them. The error
// names the first entry that could not be.
std::optional<QString> restoreAll(Found& found, const QList<Entry>& entries, const IngestSetAside::GitFunction& git,
                                  QList<QByteArray>& paths)
{
    const auto notRestored = [&found](const Entry& entry) {
        return found.moved() ? movedText(*found.moved())
                             : QStringLiteral("add: could not leave out ") + IngestLeaveOut::escaped(entry.path);
    };
    if (entries.isEmpty()) return std::nullopt;
    QByteArray requests;
    requests.reserve(entries.size() * 65);
    for (const Entry& entry : entries) {
        if (!isObjectName(entry.oid) || !makeRoom(found, entry)) return notRestored(entry);
        requests += entry.oid + '\n';
    }
    Restorer restorer(found, entries);
    const GitCommandResult read
        = git({QStringLiteral("cat-file"), QStringLiteral("--batch"), QStringLiteral("--buffer")},
              [&restorer](const QByteArray& piece) { restorer.feed(piece); }, requests);
    const qsizetype done = restorer.restored();
    for (qsizetype i = 0; i < done; ++i) paths.append(entries[i].path);
    if (read.code != 0 || done < entries.size()) return notRestored(entries[std::min(done, entries.size() - 1)]);
    return std::nullopt;
}

bool removeBelow(Found& found, const QByteArray& path)
{
    const auto [folder, name] = split(path);
    const auto dir = found.open(folder);
    // A folder on the way that was never found, or is no folder, took the entry with it.
    if (!dir) return dir.error() == ENOENT || dir.error() == ENOTDIR || dir.error() == ELOOP;
    const bool ok = clear(found, *dir, name, path);
    ::close(dir->fd);
    return ok;
}

} // namespace

namespace IngestSetAside {

std::optional<TreeEntry> treeEntry(const QByteArray& record)
{
    const qsizetype tab = record.indexOf('\t');
    if (tab < 0) return std::nullopt;
    const QList<QByteArray> meta = record.first(tab).split(' ');
    if (meta.size() != 3 || meta[0].isEmpty() || meta[1].isEmpty() || meta[2].isEmpty()) return std::nullopt;
    return TreeEntry{meta[0], meta[1], meta[2], record.sliced(tab + 1)};
}

Outcome setAside(const QString& worktree, const WorktreeChanges::Baseline& before, const GitFunction& git)
{
    Outcome out;
    const auto failed = [&out](const QString& error) {
        out.error = error;
        return out;
    };
    const int root = ::open(QFile::encodeName(worktree).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return failed(QStringLiteral("add: the job's worktree could not be read"));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{root};
    Found found(root);

    // What the commit has and the job changed or deleted, looked at before
    // anything is touched.
    QList<Entry> toRestore;
    {
        FolderCache folders(found);
        NulRecords records;
        const auto onRecord = [&](const QByteArray& record) {
            const std::optional<Entry> entry = IngestSetAside::treeEntry(record);
            if (!entry || entry->type != "blob") return;
            const std::optional<struct stat> now = folders.look(entry->path);
            if (now && untouched(before, entry->path, *now)) return;
            if (IngestLeaveOut::isLeftOut(modeOf(now), entry->path)) toRestore.append(*entry);
        };
        const GitCommandResult listed
            = git({QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("-z"), QStringLiteral("--full-tree"),
                   QStringLiteral("HEAD")},
                  [&](const QByteArray& piece) { records.feed(piece, onRecord); }, {});
        if (listed.code != 0) return failed(QStringLiteral("add: ") + listed.stderr_);
        if (found.moved()) return failed(movedText(*found.moved()));
    }
    // What the job added: every file git does not know yet, whatever an
    // ignore file says.
    QList<QByteArray> toRemove;
    {
        FolderCache folders(found);
        NulRecords records;
        const auto onRecord = [&](const QByteArray& record) {
            if (record.isEmpty()) return;
            // A folder holding a repository of its own would be a gitlink;
            // looked at, it is found, and goes whole only as itself.
            if (record.endsWith('/')) {
                const QByteArray path = record.chopped(1);
                folders.look(path);
                if (IngestLeaveOut::isLeftOut("160000", path)) toRemove.append(path);
                return;
            }
            const std::optional<struct stat> now = folders.look(record);
            if (now && IngestLeaveOut::isLeftOut(modeOf(now), record)) toRemove.append(record);
        };
        const GitCommandResult listed = git({QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("-o")},
                                            [&](const QByteArray& piece) { records.feed(piece, onRecord); }, {});
        if (listed.code != 0) return failed(QStringLiteral("add: ") + listed.stderr_);
        if (found.moved()) return failed(movedText(*found.moved()));
    }

    // From here on every folder acted in is checked to be the one found
    // while listing, or made here: another process may have exchanged one
    // with a folder outside the worktree meanwhile. Added entries go first:
    // one may stand where a folder of the commit is to be written back.
    for (const QByteArray& path : std::as_const(toRemove)) {
        if (!removeBelow(found, path))
            return failed(found.moved() ? movedText(*found.moved())
                                        : QStringLiteral("add: could not leave out ") + IngestLeaveOut::escaped(path));
        out.paths.append(path);
    }
    if (auto error = restoreAll(found, toRestore, git, out.paths)) return failed(*error);
    std::sort(out.paths.begin(), out.paths.end());
    out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
    return out;
}

} // namespace IngestSetAside
