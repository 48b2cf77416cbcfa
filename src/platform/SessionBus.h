#pragma once

#include <QDBusConnection>

// The session bus, but only when one is configured: without an address
// libdbus would launch a bus daemon of its own that outlives the application.
namespace SessionBus {

bool isConfigured();
// The session bus when configured, else a connection that is not connected.
QDBusConnection connection();

} // namespace SessionBus
