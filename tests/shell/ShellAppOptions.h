#pragma once

// Application options for suites that build the whole application object
// without a real terminal, notification service or tailscale.

#include "ShellTestSupport.h"
#include "agents/CodexDispatcher.h"
#include "model/SessionBackup.h"
#include "platform/Notifications.h"
#include "shell/Application.h"

#include <QDBusConnection>
#include <QTest>

namespace ShellAppOptions {

inline CorvantaApp::Options quiet()
{
    CorvantaApp::Options o;
    o.panes.terminal = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
    // The web panels start a web engine; their own suites cover them.
    o.panes.browserPanel = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
    o.panes.localhostPanel = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
    o.picker = [](QWidget*) { return std::optional<QString>(); };
    o.tailscaleCandidates = {QStringLiteral("/nonexistent/tailscale")};
    o.attention.canPostNotifications = [] { return false; };
    // A bus connection that never connects: no message bus is started.
    static Notifications offline(QDBusConnection(QStringLiteral("corvanta-test-offline")));
    o.attention.notifications = &offline;
    return o;
}

// The version run of the first start-up task must be over before the
// application object goes.
inline bool waitForVersionRun(CorvantaApp& app)
{
    return QTest::qWaitFor([&] { return app.claude()->currentVersion().has_value(); }, EventWaits::minimumMs);
}

// The fake `claude` (version 1.2.3) and a fake `npm` that finds no newer
// one: the version check never reaches the registry.
inline void installFakeAgentTools()
{
    ShellTestSupport::installFakeClaude();
    qputenv("FAKE_CLAUDE_VERSION", "1.2.3");
    qputenv("PATH", (TestSupport::fakesDir() + u':').toUtf8() + qgetenv("PATH"));
    qputenv("FAKE_NPM_VIEW_STDOUT", "1.2.3");
}

// Fresh settings, and no backup snapshot for sessions to come back from.
inline void freshStart(std::unique_ptr<UserDefaults>& defaults, std::unique_ptr<AppearanceManager>& appearance)
{
    ShellTestSupport::installFreshSettings(defaults, appearance);
    QDir(SessionBackup::defaultDirectory()).removeRecursively();
}

// A dispatcher that runs the fake `codex`, which logs each run to the file.
inline CodexDispatcher::Dependencies fakeCodex(const QString& runLog)
{
    qputenv("FAKE_CODEX_LOG", runLog.toUtf8());
    CodexDispatcher::Dependencies d = CodexDispatcher::live();
    d.resolveCodex = [] { return TestSupport::fakesDir() + QStringLiteral("/codex"); };
    d.notify = [](const QString&) {};
    d.debounce = std::chrono::milliseconds(50);
    return d;
}

} // namespace ShellAppOptions
