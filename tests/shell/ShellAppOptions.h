#pragma once

// Application options for suites that build the whole application object
// without a real terminal, notification service or tailscale.

#include "platform/Notifications.h"
#include "shell/Application.h"

#include <QDBusConnection>
#include <QTest>

namespace ShellAppOptions {

inline CorvantaApp::Options quiet()
{
    CorvantaApp::Options o;
    o.panes.terminal = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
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
    return QTest::qWaitFor([&] { return app.claude()->currentVersion().has_value(); }, 15000);
}

} // namespace ShellAppOptions
