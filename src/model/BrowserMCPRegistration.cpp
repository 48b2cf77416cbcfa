#include "model/BrowserMCPRegistration.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder that only this user can enter, created when missing. lstat, so a
// symbolic link planted in its place is refused rather than followed.
bool privateFolder(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 0077) != 0) {
        // Ours but too open (an older build, a umask): tighten it.
        if (::chmod(p.constData(), 0700) != 0) return false;
    }
    return true;
}

} // namespace

namespace BrowserMCPRegistration {

std::optional<QString> configDirectory()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QString base = QFile::decodeName(runtime);
        if (QDir(base).exists()) {
            const QString dir = base + QStringLiteral("/corvanta-mcp");
            if (privateFolder(dir)) return dir;
            return std::nullopt;
        }
    }
    const QString dir = QDir::tempPath() + QStringLiteral("/corvanta-mcp-") + QString::number(::getuid());
    if (privateFolder(dir)) return dir;
    return std::nullopt;
}

QByteArray mcpConfigJSON(const QString& url, const QString& server)
{
    const QJsonObject entry{{QStringLiteral("type"), QStringLiteral("http")}, {QStringLiteral("url"), url}};
    const QJsonObject root{{QStringLiteral("mcpServers"), QJsonObject{{server, entry}}}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<QString> configPath(const QUuid& sessionID, const QString& prefix)
{
    const auto dir = configDirectory();
    if (!dir) return std::nullopt;
    return *dir + u'/' + prefix + sessionID.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
}

std::optional<QString> writeConfig(const QString& server, const QString& prefix, const QString& url,
                                   const QUuid& sessionID)
{
    const auto path = configPath(sessionID, prefix);
    if (!path) return std::nullopt;
    const auto written = Paths::writeAtomically(*path, mcpConfigJSON(url, server),
                                                QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!written) return std::nullopt;
    return path;
}

void removeConfig(const QString& prefix, const QUuid& sessionID)
{
    if (const auto path = configPath(sessionID, prefix)) QFile::remove(*path);
}

std::optional<QString> writeTerminalConfig(const QString& url, const QUuid& sessionID)
{
    return writeConfig(QString::fromLatin1(serverName), QString::fromLatin1(filePrefix), url, sessionID);
}

void removeTerminalConfig(const QUuid& sessionID) { removeConfig(QString::fromLatin1(filePrefix), sessionID); }

} // namespace BrowserMCPRegistration
