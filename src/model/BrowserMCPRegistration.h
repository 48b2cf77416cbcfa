#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

// The per-session MCP config file that tells a terminal agent where its
// browser endpoint is. The file holds the session's access token, so it lives
// in a folder only this user can enter: $XDG_RUNTIME_DIR/corvanta-mcp, or a
// per-user folder under the temporary folder whose owner and mode are checked.
namespace BrowserMCPRegistration {

inline constexpr const char* serverName = "corvanta-browser";
inline constexpr const char* filePrefix = "browser-";

// The private folder, created 0700 when missing; none when it cannot be made
// or is not a plain folder owned by this user with no access for others.
std::optional<QString> configDirectory();

// {"mcpServers": {server: {"type": "http", "url": url}}}, indented.
QByteArray mcpConfigJSON(const QString& url, const QString& server = QString::fromLatin1(serverName));

// <folder>/browser-<UPPER-UUID>.json
std::optional<QString> configPath(const QUuid& sessionID, const QString& prefix = QString::fromLatin1(filePrefix));

// Writes the file atomically (0600) and returns its path; none on failure.
std::optional<QString> writeTerminalConfig(const QString& url, const QUuid& sessionID);
// Deletes the file; a missing file is fine.
void removeTerminalConfig(const QUuid& sessionID);

// The same for another local MCP server sharing the folder (own name, prefix).
std::optional<QString> writeConfig(const QString& server, const QString& prefix, const QString& url,
                                   const QUuid& sessionID);
void removeConfig(const QString& prefix, const QUuid& sessionID);

// Deletes every <prefix><UUID>.json in the folder: files a run that ended
// without its quit step left behind, tokens included. Called at launch,
// before any session writes its own.
void removeLeftOverConfigs(const QString& prefix);

} // namespace BrowserMCPRegistration
