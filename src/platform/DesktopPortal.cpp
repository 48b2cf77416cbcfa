/*
 * Reads the desktop's dark and reduced-motion preferences from the settings portal over D-Bus and
 * keeps them current. attach() subscribes to SettingChanged and starts three asynchronous reads.
 * Each reply or signal passes through unwrap() and apply(), which update the cached flags and emit
 * a change signal only when a flag really changes. m_pending counts outstanding reads, so
 * settled() fires once all of them have answered or failed. The shared reader lives in file-scope
 * globals: shared() makes it on first use, holdSharedConnection() and connectShared() delay its
 * bus attachment, and setShared() replaces it.
 */
#include "platform/DesktopPortal.h"
#include "platform/SessionBus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>

namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kReducedMotion = QStringLiteral("reduced-motion");
const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");

// The older Read method wraps the value in one more variant.
QVariant unwrap(QVariant v)
{
    // At most four QDBusVariant layers are stripped; a deeper value stays wrapped and is then
    // rejected by asUInt() and by the Bool check.
    for (int i = 0; i < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++i)
        v = v.value<QDBusVariant>().variant();
    return v;
}

std::optional<uint> asUInt(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::UInt: case QMetaType::Int: case QMetaType::UChar: case QMetaType::UShort:
    case QMetaType::Short: case QMetaType::ULongLong: case QMetaType::LongLong:
        // Every integer type is truncated to uint, so an Int of -1 becomes 4294967295, which
        // matches neither 1 and counts as no preference.
        return uint(v.toULongLong());
    default:
        return std::nullopt;
    }
}

// g_owned holds the reader only when shared() made it; setShared() may point g_shared at a reader
// it does not own.
DesktopPortal* g_shared = nullptr;
std::unique_ptr<DesktopPortal> g_owned;
bool g_holdShared = false;
// The shared reader was made while held: it still has to be attached.
bool g_sharedWaits = false;

} // namespace

DesktopPortal::DesktopPortal(QObject* parent)
    : QObject(parent)
{
}

DesktopPortal::DesktopPortal(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
{
    attach(bus);
}

void DesktopPortal::attach(const QDBusConnection& bus)
{
    // Only the first bus counts: m_bus is set before the connection check, so a disconnected bus
    // leaves the reader without reads for good.
    if (m_bus) return;
    m_bus = std::make_unique<QDBusConnection>(bus);
    if (!m_bus->isConnected()) return;
    m_bus->connect(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                   QString::fromLatin1(interfaceName), QStringLiteral("SettingChanged"), this,
                   SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    refresh();
}

DesktopPortal::~DesktopPortal()
{
    if (g_shared == this) g_shared = nullptr;
}

DesktopPortal& DesktopPortal::shared()
{
    if (!g_shared) {
        // Without a session bus libdbus would try to launch one; don't.
        const bool bus = SessionBus::isConfigured();
        // A held reader is built without a bus and marked to wait for connectShared(); without a
        // configured bus it is never attached.
        g_sharedWaits = bus && g_holdShared;
        g_owned = bus && !g_holdShared ? std::make_unique<DesktopPortal>(QDBusConnection::sessionBus())
                                       : std::make_unique<DesktopPortal>();
        g_shared = g_owned.get();
    }
    return *g_shared;
}

void DesktopPortal::holdSharedConnection() { g_holdShared = true; }

void DesktopPortal::connectShared()
{
    g_holdShared = false;
    if (!g_sharedWaits) return;
    g_sharedWaits = false;
    if (g_shared) g_shared->attach(QDBusConnection::sessionBus());
}

void DesktopPortal::setShared(DesktopPortal* portal)
{
    // Destroys the reader shared() made unless that is the one passed in; after
    // setShared(nullptr), the next shared() builds a fresh one.
    if (g_owned.get() != portal) g_owned.reset();
    g_shared = portal;
    g_sharedWaits = false;
}

void DesktopPortal::refresh()
{
    if (!m_bus || !m_bus->isConnected()) return;
    read(kAppearance, kColorScheme, false);
    read(kAppearance, kReducedMotion, false);
    read(kGnomeInterface, kEnableAnimations, false);
}

void DesktopPortal::read(const QString& nameSpace, const QString& key, bool legacy)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(interfaceName),
                                                       legacy ? QStringLiteral("Read") : QStringLiteral("ReadOne"));
    call << nameSpace << key;
    // The count is raised before the call, and a legacy retry raises it before this read's
    // decrement, so settled() waits for the retry too.
    ++m_pending;
    // A call with no reply within 2000 ms finishes as an error that is not UnknownMethod, so it is
    // not retried.
    auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, nameSpace, key, legacy](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // Portals before version 2 only have Read.
            if (!legacy && reply.errorName() == u"org.freedesktop.DBus.Error.UnknownMethod")
                read(nameSpace, key, true);
        } else if (!reply.arguments().isEmpty()) {
            apply(nameSpace, key, unwrap(reply.arguments().constFirst()));
            // Set even when apply() ignored the value because of its type.
            m_answered = true;
        }
        if (--m_pending == 0) emit settled();
    });
}

void DesktopPortal::onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value)
{
    apply(nameSpace, key, unwrap(value.variant()));
}

void DesktopPortal::apply(const QString& nameSpace, const QString& key, const QVariant& value)
{
    if (nameSpace == kAppearance && key == kColorScheme) {
        // 0 no preference, 1 dark, 2 light.
        if (const auto u = asUInt(value)) setPrefersDark(*u == 1);
    } else if (nameSpace == kAppearance && key == kReducedMotion) {
        // 0 no preference, 1 reduced.
        if (const auto u = asUInt(value)) {
            m_haveReducedMotionKey = true;
            setReducedMotion(*u == 1);
        }
    } else if (nameSpace == kGnomeInterface && key == kEnableAnimations) {
        // The GNOME switch only applies while the portal's key has given no integer; after that,
        // its later changes are ignored as well.
        if (!m_haveReducedMotionKey && value.typeId() == QMetaType::Bool) setReducedMotion(!value.toBool());
    }
}

void DesktopPortal::setPrefersDark(bool v)
{
    // A first answer equal to the default (light, no reduced motion) emits nothing.
    if (m_prefersDark == v) return;
    m_prefersDark = v;
    emit prefersDarkChanged();
}

void DesktopPortal::setReducedMotion(bool v)
{
    if (m_reducedMotion == v) return;
    m_reducedMotion = v;
    emit reducedMotionChanged();
}
