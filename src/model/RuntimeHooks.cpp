/*
 * Gives the shared hook table's browser functions their fallbacks. Each uses the installed hook
 * when set, and otherwise the model's own port, token table and config cleanup.
 */
#include "model/RuntimeHooks.h"

#include "model/BrowserMCPRegistration.h"
#include "model/SessionTokenTable.h"

RuntimeHooks& RuntimeHooks::shared()
{
    static RuntimeHooks hooks;
    return hooks;
}

quint16 RuntimeHooks::currentBrowserPort() const
{
    return browserPort ? browserPort() : 0;
}

QString RuntimeHooks::browserURL(const QUuid& sessionId) const
{
    if (browserURLForSession) return browserURLForSession(sessionId);
    return QStringLiteral("http://127.0.0.1:") + QString::number(currentBrowserPort()) + QStringLiteral("/mcp/")
        + SessionTokenTable::shared().tokenFor(sessionId);
}

void RuntimeHooks::removeBrowserSession(const QUuid& sessionId) const
{
    if (browserRemoveSession) {
        browserRemoveSession(sessionId);
        // An installed hook replaces the fallback entirely, leaving the token table and config
        // file to it.
        return;
    }
    SessionTokenTable::shared().remove(sessionId);
    BrowserMCPRegistration::removeTerminalConfig(sessionId);
}
