/*
 * Hands out the session bus only when an address is set or a bus socket exists in the runtime
 * folder; otherwise it returns an unconnected named connection.
 */
#include "platform/SessionBus.h"

#include <QFileInfo>

namespace SessionBus {

bool isConfigured()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

QDBusConnection connection()
{
    if (isConfigured()) return QDBusConnection::sessionBus();
    return QDBusConnection(QStringLiteral("corvanta-no-session-bus"));
}

} // namespace SessionBus
