/*
 * Writes, removes and clears out per-session MCP config files in a private runtime folder. Every
 * operation starts from configDirectory and builds names as <folder>/<prefix><UPPER-UUID>.json, so
 * writing, removing and the launch-time sweep agree on file names. When the folder is unavailable,
 * each function does nothing or returns none. The terminal helpers are the general calls with the
 * fixed browser server name and prefix.
 */
#include "model/BrowserMCPRegistration.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace BrowserMCPRegistration {

std::optional<QString> configDirectory()
{
    // Paths::privateRuntimeFolder chooses the folder and checks it; a none here makes every other
    // function give up.
    return Paths::privateRuntimeFolder(QStringLiteral("corvanta-mcp"));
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
    // Upper-case UUID without braces, as in browser-1B4E28BA-2FA1-11D2-883F-0016D3CCA427.json; the
    // sweep's QUuid::fromString accepts this form.
    return *dir + u'/' + prefix + sessionID.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
}

std::optional<QString> writeConfig(const QString& server, const QString& prefix, const QString& url,
                                   const QUuid& sessionID)
{
    const auto path = configPath(sessionID, prefix);
    if (!path) return std::nullopt;
    // Readable and writable by the owner only (0600), since the file holds the session's token.
    const auto written = Paths::writeAtomically(*path, mcpConfigJSON(url, server),
                                                QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!written) return std::nullopt;
    return path;
}

void removeConfig(const QString& prefix, const QUuid& sessionID)
{
    // The result of QFile::remove is ignored, so a file that is already gone is not an error.
    if (const auto path = configPath(sessionID, prefix)) QFile::remove(*path);
}

void removeLeftOverConfigs(const QString& prefix)
{
    const auto dir = configDirectory();
    if (!dir) return;
    const QDir folder(*dir);
    // QDir::System also lists special entries such as broken symlinks, so those are swept too.
    const QStringList names = folder.entryList({prefix + QStringLiteral("*.json")}, QDir::Files | QDir::System);
    for (const QString& name : names) {
        // Only names this application writes: <prefix><UUID>.json.
        const QStringView id = QStringView(name).sliced(prefix.size()).chopped(5);
        // A name whose middle is not a UUID, such as browser-notes.json, is left alone.
        if (!QUuid::fromString(id).isNull())
            QFile::remove(folder.filePath(name));
    }
}

std::optional<QString> writeTerminalConfig(const QString& url, const QUuid& sessionID)
{
    return writeConfig(QString::fromLatin1(serverName), QString::fromLatin1(filePrefix), url, sessionID);
}

void removeTerminalConfig(const QUuid& sessionID) { removeConfig(QString::fromLatin1(filePrefix), sessionID); }

} // namespace BrowserMCPRegistration
