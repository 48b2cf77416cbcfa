/*
 * Sends desktop notices to the freedesktop notification service over D-Bus and keeps track of
 * which notice each tag has on screen. The constructor subscribes to the service's click and close
 * signals, watches its bus name, and asks who owns it now. Every owner change bumps a generation
 * counter, clears the per-notice state and asks the new owner for its capabilities. Each
 * asynchronous reply compares the generation it was sent under, so answers from an owner that has
 * gone are ignored. Per tag, at most one Notify call is in flight and only the newest notice waits
 * behind it; the id in the reply lets the next notice replace it, and lets clicks and closes map
 * back to the tag.
 */
#include "platform/Notifications.h"
#include "platform/SessionBus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Set by shared() and setShared(); the destructor clears it only when it points at the object
// going away.
Notifications* g_shared = nullptr;

} // namespace

Notifications::Notifications(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    // Without a connection nothing is subscribed or asked, so m_available stays false and show()
    // drops every notice.
    if (!m_bus.isConnected()) return;
    // Qt connects these only if the slot parameters fit the signal's D-Bus arguments: (uint,
    // string) here and (uint, uint) below.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint)));
    // Watch first, then ask: an owner change in between is not missed.
    m_watcher = new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { ownerChanged(newOwner); });
    // If the watcher reports an owner before this reply comes, ownerChanged has bumped the
    // generation, and this older answer is dropped.
    const quint64 generation = m_generation;
    const QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                            QStringLiteral("/org/freedesktop/DBus"),
                                                            QStringLiteral("org.freedesktop.DBus"),
                                                            QStringLiteral("GetNameOwner"))
        << kService;
    // Asynchronous, so construction never blocks. The watcher is parented to this object, so it
    // goes away with it even when no reply arrives.
    auto* w = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* watcher) {
        watcher->deleteLater();
        const QDBusPendingReply<QString> reply = *watcher;
        // An owner change seen meanwhile is newer than this answer.
        if (generation != m_generation) return;
        // An error reply, such as the name having no owner, is treated as no owner, which makes
        // the service unavailable.
        ownerChanged(reply.isError() ? QString() : reply.value());
    });
}

void Notifications::ownerChanged(const QString& owner)
{
    // Bumping first voids every reply still in flight: Notify replies, capability answers and the
    // initial owner query.
    ++m_generation;
    m_owner = owner;
    // Ids of notices shown by an earlier owner mean nothing to a new one.
    m_tags.clear();
    m_shown.clear();
    // An empty owner means the service left the bus. Availability and markup both drop at once,
    // without a query.
    if (owner.isEmpty()) {
        setAvailable(false, false);
        return;
    }
    const quint64 generation = m_generation;
    const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* w = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* watcher) {
        watcher->deleteLater();
        // A capability answer from an earlier owner would describe a service that is no longer
        // there.
        if (generation != m_generation) return;
        const QDBusPendingReply<QStringList> reply = *watcher;
        // A service that does not say what it can do still shows plain text.
        setAvailable(true, !reply.isError() && reply.value().contains(QStringLiteral("body-markup")));
    });
}

void Notifications::setAvailable(bool available, bool bodyMarkup)
{
    // The signal fires only on a real change, so an owner change that leaves the capabilities the
    // same wakes no listener.
    if (m_available == available && m_bodyMarkup == bodyMarkup) return;
    m_available = available;
    m_bodyMarkup = bodyMarkup;
    emit availabilityChanged();
}

QString Notifications::escapedForMarkup(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Each character is copied or replaced by its entity: "a<b & c" becomes "a&lt;b &amp; c".
    // Quotes are left as they are.
    for (const QChar c : text) {
        if (c == u'&') out += QStringLiteral("&amp;");
        else if (c == u'<') out += QStringLiteral("&lt;");
        else if (c == u'>') out += QStringLiteral("&gt;");
        else out += c;
    }
    return out;
}

Notifications::~Notifications()
{
    if (g_shared == this) g_shared = nullptr;
}

Notifications& Notifications::shared()
{
    // Made without a parent, so it lives until someone deletes it or the process ends.
    if (!g_shared) g_shared = new Notifications(SessionBus::connection());
    return *g_shared;
}

void Notifications::setShared(Notifications* n) { g_shared = n; }

void Notifications::show(const QString& tag, const QString& title, const QString& body, const QVariantMap& userInfo)
{
    if (!m_bus.isConnected() || !m_available) return;
    // operator[] creates the state on a tag's first use; onClosed removes it once nothing is
    // shown, pending or queued.
    TagState& st = m_tags[tag];
    const Notice notice{title, body, userInfo};
    // Only the newest notice waits. Three quick calls send the first and the third, and the second
    // is overwritten.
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
    // Marked pending before the call goes out, so a show() made before the reply queues instead of
    // sending a second notice.
    st.pending = true;
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("corvanta"));
    // The summary is plain text by the protocol; only the body may be read as markup.
    const QString body = m_bodyMarkup ? escapedForMarkup(notice.body) : notice.body;
    // Notify arguments in order: app name, the id to replace (0 for a new notice), an empty icon,
    // summary, body, action key/label pairs ("default" is the click), hints, and -1, which leaves
    // the display time to the server.
    msg << QStringLiteral("Corvanta") << st.id << QString() << notice.title << body
        << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << qint32(-1);
    auto* w = new QDBusPendingCallWatcher(m_bus.asyncCall(msg), this);
    const quint64 generation = m_generation;
    // Tag and notice are captured by value, so the reply can record the user info under the id it
    // returns.
    connect(w, &QDBusPendingCallWatcher::finished, this, [this, tag, notice, generation](QDBusPendingCallWatcher* watcher) {
        // No tag state is touched here, because ownerChanged has already cleared it.
        if (generation != m_generation) {
            watcher->deleteLater(); // sent to an owner that is gone
            return;
        }
        onNotifyReply(tag, notice, watcher);
    });
}

void Notifications::onNotifyReply(const QString& tag, const Notice& notice, QDBusPendingCallWatcher* w)
{
    w->deleteLater();
    QDBusPendingReply<uint> reply = *w;
    TagState& st = m_tags[tag];
    st.pending = false;
    // On error the tag keeps its previous id and this notice is not recorded, so it can never emit
    // activated().
    if (!reply.isError()) {
        // When the service hands back a different id than the one replaced, the old id's entry
        // goes, so a late click on it emits nothing.
        if (st.id != 0 && st.id != reply.value()) m_shown.remove(st.id);
        st.id = reply.value();
        m_shown.insert(st.id, {tag, notice.userInfo});
    }
    if (st.hasQueued) {
        st.hasQueued = false;
        const Notice next = st.queued;
        st.queued = {};
        // Sent only now, with the id just received, so it replaces this notice instead of stacking
        // next to it.
        send(tag, next);
    }
}

void Notifications::onActionInvoked(uint id, const QString& actionKey)
{
    // Only the "default" action, a click on the notice itself, counts.
    if (actionKey != u"default") return;
    const auto it = m_shown.constFind(id);
    if (it == m_shown.cend()) return;
    const auto [tag, info] = *it;
    emit activated(tag, info);
}

void Notifications::onClosed(uint id, uint /*reason*/)
{
    // Closes of ids this object did not record, including any from an earlier owner, are ignored.
    const auto it = m_shown.find(id);
    if (it == m_shown.end()) return;
    const QString tag = it->first;
    m_shown.erase(it);
    auto t = m_tags.find(tag);
    // The tag's id is cleared only when it still names this notice. The state is erased only when
    // no call is in flight or queued, since the reply needs it.
    if (t != m_tags.end() && t->id == id) {
        t->id = 0;
        if (!t->pending && !t->hasQueued) m_tags.erase(t);
    }
}
