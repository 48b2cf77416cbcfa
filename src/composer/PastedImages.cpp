/*
 * Writes pasted data under a fresh "pasted-" name in the private folder, then trims that folder to
 * the byte cap in `g_cap`. The cap is shared by `prune` and the test setter, and `prune` runs only
 * after a successful write.
 */
#include "composer/PastedImages.h"
#include "platform/WriteAll.h"

#include "platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace PastedImages {
namespace {

qint64 g_cap = kDefaultFolderCap;

// Oldest first by modification time, then by name; the kept file never goes.
void prune(const QString& dir, const QString& keep)
{
    QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("pasted-*")}, QDir::Files | QDir::NoSymLinks);
    qint64 total = 0;
    for (const QFileInfo& f : files) total += f.size();
    // The total includes the file just written, so one paste larger than the cap still stays.
    if (total <= g_cap) return;
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const auto ta = a.lastModified(), tb = b.lastModified();
        return ta != tb ? ta < tb : a.fileName() < b.fileName();
    });
    for (const QFileInfo& f : files) {
        if (total <= g_cap) break;
        if (f.absoluteFilePath() == keep) continue;
        // The total drops only when a removal succeeds, so the loop then moves on to newer files.
        if (QFile::remove(f.absoluteFilePath())) total -= f.size();
    }
}

} // namespace

std::optional<QString> folder() { return Paths::privateRuntimeFolder(QStringLiteral("corvanta-paste")); }

std::optional<QString> write(const QByteArray& data, const QString& ext)
{
    const auto dir = folder();
    if (!dir) return std::nullopt;
    const QString stem = *dir + QStringLiteral("/pasted-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    for (int n = 0; n < 10000; ++n) {
        const QString path = stem + (n == 0 ? QString() : u'-' + QString::number(n)) + u'.' + ext;
        // With O_EXCL, a taken name fails with EEXIST and the next "-n" suffix is tried, up to
        // 10000 names. O_NOFOLLOW refuses a link placed at the path.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        const bool ok = writeAll(fd, data.constData(), data.size());
        ::close(fd);
        if (!ok) {
            // A partly written file is removed so no truncated picture is left behind.
            QFile::remove(path);
            return std::nullopt;
        }
        prune(*dir, path);
        return path;
    }
    return std::nullopt;
}

void setFolderCapForTesting(qint64 bytes) { g_cap = bytes > 0 ? bytes : kDefaultFolderCap; }

} // namespace PastedImages
