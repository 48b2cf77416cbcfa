#include "assistant/ivra/IngestSetAside.h"

#include "assistant/ivra/BlobBatchReader.h"
#include "assistant/ivra/IngestLeaveOut.h"
#include "platform/NulRecords.h"
#include "platform/OpenBeneath.h"
#include "platform/RemoveTree.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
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

// The folder `relative` below the root, opened without following a link; the
// root itself for an empty path. The caller closes what it gets.
std::expected<int, int> folderBelow(int root, const QByteArray& relative)
{
    if (relative.isEmpty()) {
        const int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(errno);
        return fd;
    }
    return OpenBeneath::open(root, relative, O_RDONLY | O_DIRECTORY);
}

// Looks at entries below the root without following links, keeping the
// last folder open: git lists a folder's entries together.
class Looker {
public:
    explicit Looker(int root)
        : m_root(root)
    {
    }
    ~Looker()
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
        if (fd < 0 || ::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return st;
    }
    // The folder's descriptor, kept by the looker; -1 when it cannot be opened.
    int open(const QByteArray& folder)
    {
        if (m_fd < 0 || folder != m_folder) {
            if (m_fd >= 0) ::close(m_fd);
            const auto fd = folderBelow(m_root, folder);
            m_fd = fd.value_or(-1);
            m_folder = folder;
        }
        return m_fd;
    }

private:
    int m_root;
    int m_fd = -1;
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

// The folders on the way to `relative`, made where missing and replacing
// whatever else is there.
std::expected<int, int> makeFolders(int root, const QByteArray& relative)
{
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    for (const QByteArray& part : relative.split('/')) {
        if (part.isEmpty()) continue;
        int next = ::openat(fd, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A file or a link in the way goes; a folder that cannot be opened stays, and the restore fails.
        const bool inTheWay = next < 0 && (errno == ENOTDIR || errno == ELOOP);
        if (next < 0 && errno != ENOENT && (!inTheWay || !RemoveTree::removeAt(fd, part))) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (next < 0 && (::mkdirat(fd, part.constData(), 0777) != 0
                         || (next = ::openat(fd, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        ::close(fd);
        fd = next;
    }
    return fd;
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
bool makeRoom(int root, const Entry& entry)
{
    const auto [folder, name] = split(entry.path);
    const auto made = makeFolders(root, folder);
    if (!made) return false;
    const bool ok = RemoveTree::removeAt(*made, name);
    ::close(*made);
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
    Restorer(int root, const QList<Entry>& entries)
        : m_entries(entries)
        , m_folders(root)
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
    Looker m_folders;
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
std::optional<QString> restoreAll(int root, const QList<Entry>& entries, const IngestSetAside::GitFunction& git,
                                  QList<QByteArray>& paths)
{
    const auto notRestored = [](const Entry& entry) {
        return QStringLiteral("add: could not leave out ") + IngestLeaveOut::escaped(entry.path);
    };
    if (entries.isEmpty()) return std::nullopt;
    QByteArray requests;
    requests.reserve(entries.size() * 65);
    for (const Entry& entry : entries) {
        if (!isObjectName(entry.oid) || !makeRoom(root, entry)) return notRestored(entry);
        requests += entry.oid + '\n';
    }
    Restorer restorer(root, entries);
    const GitCommandResult read
        = git({QStringLiteral("cat-file"), QStringLiteral("--batch"), QStringLiteral("--buffer")},
              [&restorer](const QByteArray& piece) { restorer.feed(piece); }, requests);
    const qsizetype done = restorer.restored();
    for (qsizetype i = 0; i < done; ++i) paths.append(entries[i].path);
    if (read.code != 0 || done < entries.size()) return notRestored(entries[std::min(done, entries.size() - 1)]);
    return std::nullopt;
}

bool removeBelow(int root, const QByteArray& path)
{
    const auto [folder, name] = split(path);
    const auto dir = folderBelow(root, folder);
    // A folder on the way that is gone or no folder took the entry with it.
    if (!dir) return dir.error() == ENOENT || dir.error() == ENOTDIR || dir.error() == ELOOP;
    const bool ok = RemoveTree::removeAt(*dir, name);
    ::close(*dir);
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

    // What the commit has and the job changed or deleted, looked at before
    // anything is touched.
    QList<Entry> toRestore;
    {
        Looker looker(root);
        NulRecords records;
        const auto onRecord = [&](const QByteArray& record) {
            const std::optional<Entry> entry = IngestSetAside::treeEntry(record);
            if (!entry || entry->type != "blob") return;
            const std::optional<struct stat> now = looker.look(entry->path);
            if (now && untouched(before, entry->path, *now)) return;
            if (IngestLeaveOut::isLeftOut(modeOf(now), entry->path)) toRestore.append(*entry);
        };
        const GitCommandResult listed
            = git({QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("-z"), QStringLiteral("--full-tree"),
                   QStringLiteral("HEAD")},
                  [&](const QByteArray& piece) { records.feed(piece, onRecord); }, {});
        if (listed.code != 0) return failed(QStringLiteral("add: ") + listed.stderr_);
    }
    // What the job added: every file git does not know yet, whatever an
    // ignore file says.
    QList<QByteArray> toRemove;
    {
        Looker looker(root);
        NulRecords records;
        const auto onRecord = [&](const QByteArray& record) {
            if (record.isEmpty()) return;
            // A folder holding a repository of its own would be a gitlink.
            if (record.endsWith('/')) {
                const QByteArray path = record.chopped(1);
                if (IngestLeaveOut::isLeftOut("160000", path)) toRemove.append(path);
                return;
            }
            const std::optional<struct stat> now = looker.look(record);
            if (now && IngestLeaveOut::isLeftOut(modeOf(now), record)) toRemove.append(record);
        };
        const GitCommandResult listed = git({QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("-o")},
                                            [&](const QByteArray& piece) { records.feed(piece, onRecord); }, {});
        if (listed.code != 0) return failed(QStringLiteral("add: ") + listed.stderr_);
    }

    // Added entries go first: one may stand where a folder of the commit is
    // to be written back.
    for (const QByteArray& path : std::as_const(toRemove)) {
        if (!removeBelow(root, path))
            return failed(QStringLiteral("add: could not leave out ") + IngestLeaveOut::escaped(path));
        out.paths.append(path);
    }
    if (auto error = restoreAll(root, toRestore, git, out.paths)) return failed(*error);
    std::sort(out.paths.begin(), out.paths.end());
    out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
    return out;
}

} // namespace IngestSetAside
