#pragma once

#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

// Terminal sessions of the test's home run the fake `claude` under /bin/sh,
// their runtimes kept in the shared bridges table. False when the fake could
// not be put in place.
inline bool useFakeTerminalAgent()
{
    const QString bin = QDir::homePath() + QStringLiteral("/.local/bin");
    if (!QDir().mkpath(bin)) return false;
    if (!QFile::exists(bin + QStringLiteral("/claude"))
        && !QFile::copy(TestSupport::fakesDir() + QStringLiteral("/claude"), bin + QStringLiteral("/claude")))
        return false;
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    base.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    base.insert(QStringLiteral("CLAUDE_CODE_ENTRYPOINT"), QStringLiteral("cli"));
    TerminalBridge::defaultOptions().baseEnvironment = base;
    TerminalSessionView::installHooks();
    return true;
}
