#include "assistant/ivra/WorktreeChanges.h"

#include "assistant/ivra/IngestLeaveOut.h"
#include "platform/TreeWalk.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WorktreeChanges {

namespace {

Stamp stampOf(const struct stat& st)
{
    return Stamp{st.st_dev, st.st_ino, mode_t(st.st_mode & S_IFMT), st.st_size,
                 qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Hands visit every entry below the folder with its path and status as its
// folder is listed; returning false stops the walk. Looking changes no
// mode: a folder shut to this user (no entering, listing or reading the
// status of what it holds) ends the walk, and its path is the result, as
// is an empty path when the folder itself cannot be walked.
template <typename Visit>
std::optional<QByteArray> walk(const QString& folder, Visit&& visit)
{
    class Look : public TreeWalk::Visitor {
    public:
        explicit Look(Visit& visit) : m_visit(visit) {}
        std::optional<QByteArray> shut;

        TreeWalk::Next entry(int, const TreeWalk::Entry& e) override
        {
            if (!m_visit(e.path, *e.status)) return TreeWalk::Next::stop;
            return e.folder ? TreeWalk::Next::look : TreeWalk::Next::skip;
        }
        bool notEntered(int, const char*, const QByteArray& path, TreeWalk::Into, int error) override
        {
            // Gone: nothing in it is left.
            if (error == ENOENT) return true;
            shut = path;
            return false;
        }
        bool unlisted(const QByteArray& path, int) override
        {
            shut = path;
            return false;
        }

    private:
        Visit& m_visit;
    };

    int fd;
    do fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return QByteArray();
    Look look(visit);
    if (TreeWalk::walk(fd, look, {.status = true, .paths = true}) == TreeWalk::Walked::cut) return QByteArray();
    return look.shut;
}

QString sizeText(qint64 bytes)
{
    for (const auto& [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}}) {
        const qint64 one = qint64(1) << shift;
        if (bytes >= one && bytes % one == 0) return QStringLiteral("%1 %2").arg(bytes / one).arg(QLatin1String(unit));
    }
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString countText(qint64 count)
{
    QString digits = QString::number(count);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, u',');
    return digits;
}

} // namespace

Baseline take(const QString& folder)
{
    Baseline out;
    walk(folder, [&out](const QByteArray& path, const struct stat& st) {
        out.insert(path, stampOf(st));
        return true;
    });
    return out;
}

std::optional<QString> check(const QString& folder, Baseline baseline, const Bounds& bounds)
{
    const QString unreadable = QStringLiteral("the job's worktree could not be read");
    qint64 paths = 0;
    qint64 names = 0;
    qint64 total = 0;
    QString passed;
    const auto count = [&](const QByteArray& path, qint64 size) {
        ++paths;
        names += path.size();
        total += size;
        if (size > bounds.fileBytes) passed = sizeText(bounds.fileBytes) + QStringLiteral(" in one file");
        else if (total > bounds.totalBytes) passed = sizeText(bounds.totalBytes) + QStringLiteral(" in all");
        else if (paths > bounds.paths) passed = countText(bounds.paths) + QStringLiteral(" files");
        else if (names > bounds.nameBytes) passed = sizeText(bounds.nameBytes) + QStringLiteral(" of path names");
        return passed.isEmpty();
    };
    const auto passedText = [&passed] { return QStringLiteral("the job left more than ") + passed; };

    const std::optional<QByteArray> shut = walk(folder, [&](const QByteArray& path, const struct stat& st) {
        const qint64 size = S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
        const auto it = baseline.constFind(path);
        if (it == baseline.cend()) return count(path, size);
        const Stamp was = *it;
        baseline.erase(it);
        // A folder holds no content of its own: what changed in it counts.
        if (S_ISDIR(st.st_mode) && S_ISDIR(was.type)) return true;
        const Stamp now = stampOf(st);
        if (now.dev == was.dev && now.ino == was.ino && now.type == was.type && now.size == was.size
            && now.ctimeNs == was.ctimeNs)
            return true;
        return count(path, size);
    });
    if (!passed.isEmpty()) return passedText();
    // Git would read what the measure could not, or skip it unnoticed.
    if (shut && shut->isEmpty()) return unreadable;
    if (shut)
        return QStringLiteral("the job left a folder that cannot be read: ")
            + IngestLeaveOut::shortened(IngestLeaveOut::escaped(*shut));
    // What is left of the baseline was deleted.
    for (auto it = baseline.cbegin(); it != baseline.cend(); ++it)
        if (!count(it.key(), 0)) return passedText();
    return std::nullopt;
}

} // namespace WorktreeChanges
