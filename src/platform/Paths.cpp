#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace Paths {

QString home() { return QDir::homePath(); }

QString applicationSupport()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString applicationSupportCorvanta() { return applicationSupport() + QStringLiteral("/corvanta"); }

QString corvantaHome() { return home() + QStringLiteral("/.corvanta"); }

QString lastPathComponent(const QString& path)
{
    if (path.isEmpty()) return QString();
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    if (p == u"/") return p;
    const auto i = p.lastIndexOf(u'/');
    return i < 0 ? p : p.mid(i + 1);
}

QString standardized(const QString& path)
{
    if (path.isEmpty()) return path;
    QString p = QDir::cleanPath(path);
    // Above the root is the root: cleanPath keeps "/../x" as written, and a
    // long run of them would reach the system as thousands of lookups.
    qsizetype up = 0;
    while (p.size() >= up + 3 && QStringView(p).sliced(up, 3) == u"/.." && (p.size() == up + 3 || p[up + 3] == u'/'))
        up += 3;
    if (up > 0) p = p.size() == up ? QStringLiteral("/") : p.mid(up);
    return p;
}

QString canonical(const QString& path)
{
    const QString clean = standardized(path);
    if (clean.isEmpty()) return clean;
    // The system refuses a path this long in one piece (ENAMETOOLONG):
    // asking would cost time and could only answer no.
    const auto askable = [](qsizetype length) { return length < PATH_MAX; };
    // A path that exists resolves in one call.
    if (askable(clean.size())) {
        if (QString whole = QFileInfo(clean).canonicalFilePath(); !whole.isEmpty()) return whole;
    }
    // Where each prefix of the path ends, shortest first ("/" alone for an
    // absolute path, then every further component). A prefix exists only
    // when every shorter one does, so the longest that exists is found by
    // halving: a path of many components costs a few lookups, not one per
    // component (each of which reads the whole text).
    QList<qsizetype> ends;
    if (clean.startsWith(u'/')) ends.append(1);
    for (qsizetype i = 1; i < clean.size(); ++i) {
        if (clean[i] == u'/') ends.append(i);
    }
    if (ends.isEmpty() || ends.last() != clean.size()) ends.append(clean.size());
    qsizetype lo = -1; // ends[lo] exists (-1: none does)
    qsizetype hi = ends.size(); // ends[hi] does not (size: not known)
    while (hi - lo > 1) {
        const qsizetype mid = lo + (hi - lo) / 2;
        if (askable(ends[mid]) && QFileInfo::exists(clean.left(ends[mid]))) lo = mid;
        else hi = mid;
    }
    const QString existing = lo < 0 ? QString() : clean.left(ends[lo]);
    const qsizetype tailFrom = lo < 0 ? 0 : ends[lo];
    QString resolved = existing.isEmpty() ? QString() : QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty()) resolved = existing;
    // Thousands of missing components are appended in place, with no list
    // of them and no regrowth.
    resolved.reserve(resolved.size() + clean.size() - tailFrom + 1);
    for (const QStringView part : QStringView(clean).mid(tailFrom).tokenize(u'/', Qt::SkipEmptyParts)) {
        if (!resolved.endsWith(u'/')) resolved += u'/';
        resolved += part;
    }
    return resolved;
}

std::expected<void, QString> writeAtomically(const QString& path, const QByteArray& data,
                                             QFileDevice::Permissions permissions)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return std::unexpected(f.errorString());
    // The application's own files are for the user alone unless the caller says otherwise.
    f.setPermissions(permissions ? permissions : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (f.write(data) != data.size()) {
        f.cancelWriting();
        return std::unexpected(f.errorString());
    }
    if (!f.commit()) return std::unexpected(f.errorString());
    return {};
}

bool makePrivateDirectory(const QString& path)
{
    if (!QDir().mkpath(path)) return false;
    return ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

bool privateFolder(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return false;
    // lstat, so a symbolic link planted in its place is refused, not followed.
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 0077) != 0) {
        // Ours but too open (an older build, a umask): tighten it.
        if (::chmod(p.constData(), 0700) != 0) return false;
    }
    return true;
}

QString runtimeFolderPath(const QString& name)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QString base = QFile::decodeName(runtime);
        if (QDir(base).exists()) return base + u'/' + name;
    }
    return QDir::tempPath() + u'/' + name + u'-' + QString::number(::getuid());
}

std::optional<QString> privateRuntimeFolder(const QString& name)
{
    const QString dir = runtimeFolderPath(name);
    if (privateFolder(dir)) return dir;
    return std::nullopt;
}

} // namespace Paths
