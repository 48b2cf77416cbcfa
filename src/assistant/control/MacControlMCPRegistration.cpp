/*
 * Adapts the shared BrowserMCPRegistration helpers to the control server by always passing its
 * server name or its "maccontrol-" file prefix. Each function only forwards to a helper and
 * returns what that helper returns.
 */
#include "assistant/control/MacControlMCPRegistration.h"

#include "assistant/control/MacControlMCP.h"
#include "model/BrowserMCPRegistration.h"


namespace MacControlMCPRegistration {

QByteArray mcpConfigJSON(const QString& url)
{
    return BrowserMCPRegistration::mcpConfigJSON(url, QString::fromLatin1(MacControlMCP::serverName));
}

// The session ID picks the file under the same prefix that configPath and removeTerminalConfig
// use, so all three work on one path.
std::optional<QString> writeTerminalConfig(const QString& url, const QUuid& sessionID)
{
    return BrowserMCPRegistration::writeConfig(QString::fromLatin1(MacControlMCP::serverName),
                                               QString::fromLatin1(filePrefix), url, sessionID);
}

std::optional<QString> configPath(const QUuid& sessionID)
{
    return BrowserMCPRegistration::configPath(sessionID, QString::fromLatin1(filePrefix));
}

void removeTerminalConfig(const QUuid& sessionID)
{
    BrowserMCPRegistration::removeConfig(QString::fromLatin1(filePrefix), sessionID);
}

void removeLeftoverConfigs()
{
    BrowserMCPRegistration::removeLeftOverConfigs(QString::fromLatin1(filePrefix));
}

} // namespace MacControlMCPRegistration
