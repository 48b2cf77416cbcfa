#pragma once

#include "model/ChatRuntime.h"

#include <QString>
#include <QUuid>
#include <functional>

// Hooks through which the application model reaches the layers above it
// (agent runtimes, browser). Each is installed once at start-up by the layer
// that implements it; an absent hook does nothing, except the browser ones,
// which fall back to the model's stand-in (port 0, token table, config file).
struct RuntimeHooks {
    ChatRuntimeFactory makeChatRuntime;
    // Ends a terminal-style session's runtime (its shell) and drops it.
    std::function<void(const QUuid& sessionId)> removeTerminalBridge;

    // The browser MCP server: its loopback port (0 while not started), the
    // endpoint address of a session ("http://127.0.0.1:<port>/mcp/<token>",
    // the same token on every call) and the drop of a closed session's
    // browser state, token and config file.
    std::function<quint16()> browserPort;
    std::function<QString(const QUuid& sessionId)> browserURLForSession;
    std::function<void(const QUuid& sessionId)> browserRemoveSession;

    // What callers use: the installed hook, else the stand-in.
    quint16 currentBrowserPort() const;
    QString browserURL(const QUuid& sessionId) const;
    void removeBrowserSession(const QUuid& sessionId) const;

    static RuntimeHooks& shared();
};
