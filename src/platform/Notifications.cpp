#include "platform/Notifications.h"
#include "platform/SessionBus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

Notifications* g_shared = nullptr;

} // namespace

Notifications::Notifications(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected()) return;
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint)));
}

Notifications::~Notifications()
{
    if (g_shared == this) g_shared = nullptr;
}

Notifications& Notifications::shared()
{
    if (!g_shared) g_shared = new Notifications(SessionBus::connection());
    return *g_shared;
}

void Notifications::setShared(Notifications* n) { g_shared = n; }

bool Notifications::isServiceAvailable() const
{
    if (!m_bus.isConnected()) return false;
    auto* iface = m_bus.interface();
    if (!iface) return false;
    const QDBusReply<bool> registered = iface->isServiceRegistered(kService);
    if (registered.isValid() && registered.value()) return true;
    const QDBusReply<QStringList> activatable = iface->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(kService);
}

void Notifications::show(const QString& tag, const QString& title, const QString& body, const QVariantMap& userInfo)
{
    if (!m_bus.isConnected()) return;
    TagState& st = m_tags[tag];
    const Notice notice{title, body, userInfo};
    if (st.pending) {
        // Replacing needs the id of the notice being shown; wait for it.
        st.hasQueued = true;
        st.queued = notice;
        return;
    }
    send(tag, notice);
}

void Notifications::send(const QString& tag, const Notice& notice)
{
    TagState& st = m_tags[tag];
    st.pending = true;
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("corvanta"));
    msg << QStringLiteral("Corvanta") << st.id << QString() << notice.title << notice.body
        << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << qint32(-1);
    auto* w = new QDBusPendingCallWatcher(m_bus.asyncCall(msg), this);
    connect(w, &QDBusPendingCallWatcher::finished, this,
            [this, tag, notice](QDBusPendingCallWatcher* watcher) { onNotifyReply(tag, notice, watcher); });
}

void Notifications::onNotifyReply(const QString& tag, const Notice& notice, QDBusPendingCallWatcher* w)
{
    w->deleteLater();
    QDBusPendingReply<uint> reply = *w;
    TagState& st = m_tags[tag];
    st.pending = false;
    if (!reply.isError()) {
        if (st.id != 0 && st.id != reply.value()) m_shown.remove(st.id);
        st.id = reply.value();
        m_shown.insert(st.id, {tag, notice.userInfo});
    }
    if (st.hasQueued) {
        st.hasQueued = false;
        const Notice next = st.queued;
        st.queued = {};
        send(tag, next);
    }
}

void Notifications::onActionInvoked(uint id, const QString& actionKey)
{
    if (actionKey != u"default") return;
    const auto it = m_shown.constFind(id);
    if (it == m_shown.cend()) return;
    const auto [tag, info] = *it;
    emit activated(tag, info);
}

void Notifications::onClosed(uint id, uint /*reason*/)
{
    const auto it = m_shown.find(id);
    if (it == m_shown.end()) return;
    const QString tag = it->first;
    m_shown.erase(it);
    auto t = m_tags.find(tag);
    if (t != m_tags.end() && t->id == id) {
        t->id = 0;
        if (!t->pending && !t->hasQueued) m_tags.erase(t);
    }
}
