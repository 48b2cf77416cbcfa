/*
 * Keeps, per server key, the one-line text of its current port failure, and shows a desktop notice
 * only when a key starts failing. A later failure with different text replaces the stored line and
 * emits changed() without a new notice. recovered() drops the key, so the next failure notifies
 * again. shared() gives the instance passed to setShared(), else one process-wide default.
 */
#include "platform/PortNotices.h"
#include "platform/Notifications.h"

namespace {
PortNotices* g_shared = nullptr;
}

PortNotices::PortNotices(Notifications* notifications, QObject* parent)
    : QObject(parent), m_notifications(notifications)
{
}

PortNotices& PortNotices::shared()
{
    if (g_shared)
        return *g_shared;
    static PortNotices process;
    return process;
}

void PortNotices::setShared(PortNotices* p) { g_shared = p; }

Notifications* PortNotices::notifications()
{
    return m_notifications ? m_notifications : &Notifications::shared();
}

QString PortNotices::text(const QString& serverName, quint16 port, const QString& detail)
{
    QString line = QStringLiteral("%1 could not use port %2").arg(serverName).arg(port);
    const QString d = detail.simplified();
    if (!d.isEmpty())
        line += QStringLiteral(": ") + d;
    // Example: serverName "Remote access", port 8787 and detail "  Address  in use " give "Remote
    // access could not use port 8787: Address in use."
    if (!line.endsWith(QLatin1Char('.')))
        line += QLatin1Char('.');
    return line;
}

void PortNotices::failed(const QString& key, const QString& serverName, quint16 port, const QString& detail)
{
    const QString line = text(serverName, port, detail);
    const bool wasFailing = m_failing.contains(key);
    // The same text again is a repeated retry: no notice and no changed() signal.
    if (wasFailing && m_failing.value(key) == line)
        return;
    m_failing.insert(key, line);
    // A retry that fails the same way is not news; the first failure is.
    if (!wasFailing)
        notifications()->show(QStringLiteral("port-") + key, QStringLiteral("%1 is unavailable").arg(serverName), line);
    emit changed(key);
}

void PortNotices::recovered(const QString& key)
{
    if (m_failing.remove(key))
        emit changed(key);
}
