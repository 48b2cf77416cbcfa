#include "assistant/ivra/WorktreeChanges.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WorktreeChanges {

namespace {

int openFolder(int dirFd, const char* name)
{
    int fd;
    do fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

Stamp stampOf(const struct stat& st)
{
    return Stamp{st.st_dev, st.st_ino, mode_t(st.st_mode & S_IFMT), st.st_size,
                 qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

QByteArray joined(const QByteArray& folder, const char* name)
{
    return folder.isEmpty() ? QByteArray(name) : folder + '/' + name;
}

enum class Walk { done, stopped, failed };

// Hands visit every entry below the folder open as rootFd (which it takes
// over) with its path and status, as its folder is listed; returning false
// stops the walk. A folder is entered once the one above has been listed
// whole, and only one is open at a time: going up goes through "..",
// checked to be the folder the walk came from.
template <typename Visit>
Walk walk(int rootFd, Visit&& visit)
{
    struct Frame {
        QByteArray path;
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<QByteArray> folders;
    };
    std::vector<Frame> frames;
    int fd = rootFd;
    const auto enter = [&](QByteArray path) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        frames.push_back(Frame{std::move(path), st.st_dev, st.st_ino, {}});
        return true;
    };
    Walk result = Walk::done;
    bool listed = !enter(QByteArray());
    if (listed) result = Walk::failed;
    while (result == Walk::done) {
        if (!listed) {
            listed = true;
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
            if (!dir) {
                if (copy >= 0) ::close(copy);
                result = Walk::failed;
                break;
            }
            Frame& here = frames.back();
            while (const dirent* e = ::readdir(dir)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                struct stat st {};
                if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (!visit(joined(here.path, e->d_name), st)) {
                    result = Walk::stopped;
                    break;
                }
                if (S_ISDIR(st.st_mode)) here.folders.emplace_back(e->d_name);
            }
            ::closedir(dir);
            continue;
        }
        if (!frames.back().folders.empty()) {
            const QByteArray name = std::move(frames.back().folders.back());
            frames.back().folders.pop_back();
            // Gone, or shut to its owner: nothing in it can be listed.
            const int child = openFolder(fd, name.constData());
            if (child < 0) continue;
            ::close(fd);
            fd = child;
            if (!enter(joined(frames.back().path, name.constData()))) result = Walk::failed;
            listed = false;
            continue;
        }
        if (frames.size() == 1) break;
        const Frame& above = frames[frames.size() - 2];
        const int up = openFolder(fd, "..");
        struct stat st {};
        if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
            if (up >= 0) ::close(up);
            result = Walk::failed;
            break;
        }
        ::close(fd);
        fd = up;
        frames.pop_back();
    }
    ::close(fd);
    return result;
}

int openRoot(const QString& folder)
{
    return openFolder(AT_FDCWD, QFile::encodeName(folder).constData());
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
    const int fd = openRoot(folder);
    if (fd < 0) return out;
    walk(fd, [&out](const QByteArray& path, const struct stat& st) {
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

    const int fd = openRoot(folder);
    if (fd < 0) return unreadable;
    const Walk walked = walk(fd, [&](const QByteArray& path, const struct stat& st) {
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
    if (walked == Walk::failed) return unreadable;
    // What is left of the baseline was deleted.
    for (auto it = baseline.cbegin(); it != baseline.cend(); ++it)
        if (!count(it.key(), 0)) return passedText();
    return std::nullopt;
}

} // namespace WorktreeChanges
