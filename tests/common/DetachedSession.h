#pragma once

#include "agents/ACPSession.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <memory>

// A session whose agent never starts (no npx anywhere): only what is handed
// to handle() changes it.
inline std::unique_ptr<ACPSession> detachedSession()
{
    ACPSessionOptions o;
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
    o.environment = [env] { return env; };
    o.mcpServers = [] { return QList<acp::McpServerStdio>{}; };
    auto s = std::make_unique<ACPSession>(AgentKind::claude, QStringLiteral("/tmp"), std::nullopt, o);
    QCoreApplication::processEvents();
    return s;
}
