#include "platform/Keyring.h"
#include "platform/KeyringBus.h"
#include "platform/KeyringLibrary.h"
#include "platform/KeyringSilence.h"
#include "platform/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringDecoder>

#include <atomic>

namespace Keyring {

namespace {

std::atomic<int> g_timeoutMs{10000};
std::atomic<int> g_probeMs{1000};

#ifdef CORVANTA_HAVE_KEYCHAIN
// A library call that got no answer in its time leaves the service silent.
KeyringError unanswered(const QString& owner)
{
    KeyringSilence::mark(owner, KeyringSilence::Cause::library);
    return KeyringError::timedOut;
}
#endif

} // namespace

bool isAvailable()
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected() || !bus.interface()) return false;
    const QDBusReply<bool> r = bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
    return r.isValid() && r.value();
#else
    return false;
#endif
}

std::expected<std::optional<QString>, KeyringError> read(const QString& service, const QString& account)
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    QString owner;
    if (const auto refused = KeyringLibrary::refusedBeforeCall(owner)) return std::unexpected(*refused);
    const KeyringLibrary::Outcome o = KeyringLibrary::readItem(service, account);
    if (!o.finished) return std::unexpected(unanswered(owner));
    if (o.error == QKeychain::EntryNotFound) {
        const auto usable = KeyringBus::defaultCollectionUsable(owner);
        if (!usable || !*usable) KeyringLibrary::dropStaleConnection();
        if (!usable && usable.error().kind == KeyringError::timedOut) return std::unexpected(usable.error());
        if (!usable && (usable.error().kind == KeyringError::unavailable || !KeyringBus::serviceOwner()))
            return std::unexpected(KeyringError::unavailable);
        if (!usable)
            return std::unexpected(
                KeyringError(KeyringError::failed, QStringLiteral("the keyring did not say whether it is locked")));
        if (!*usable) return std::unexpected(KeyringError::accessDenied);
        return std::optional<QString>();
    }
    if (o.error != QKeychain::NoError)
        return std::unexpected(KeyringLibrary::mapError(o, QStringLiteral("the keyring refused the read")));
    // Bytes that are not UTF-8 are no text of ours.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(o.data);
    if (utf8.hasError()) return std::optional<QString>();
    return std::optional<QString>(text);
#else
    Q_UNUSED(service);
    Q_UNUSED(account);
    return std::unexpected(KeyringError::unavailable);
#endif
}

std::expected<void, KeyringError> write(const QString& service, const QString& account, const QString& value)
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    QString owner;
    if (const auto refused = KeyringLibrary::refusedBeforeCall(owner)) return std::unexpected(*refused);
    const KeyringLibrary::Outcome o = KeyringLibrary::writeItem(service, account, value);
    if (!o.finished) return std::unexpected(unanswered(owner));
    if (o.error != QKeychain::NoError)
        return std::unexpected(KeyringLibrary::mapError(o, QStringLiteral("the keyring refused the write")));
    return {};
#else
    Q_UNUSED(service);
    Q_UNUSED(account);
    Q_UNUSED(value);
    return std::unexpected(KeyringError::unavailable);
#endif
}

std::expected<void, KeyringError> remove(const QString& service, const QString& account)
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    QString owner;
    if (const auto refused = KeyringLibrary::refusedBeforeCall(owner)) return std::unexpected(*refused);
    const KeyringLibrary::Outcome o = KeyringLibrary::removeItem(service, account);
    if (!o.finished) return std::unexpected(unanswered(owner));
    if (o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound) return {};
    return std::unexpected(KeyringLibrary::mapError(o, QStringLiteral("the keyring refused the removal")));
#else
    Q_UNUSED(service);
    Q_UNUSED(account);
    return std::unexpected(KeyringError::unavailable);
#endif
}

std::optional<bool> isLocked()
{
#ifdef CORVANTA_HAVE_KEYCHAIN
    const std::optional<QString> owner = KeyringBus::serviceOwner();
    if (!owner || KeyringSilence::isMarked(*owner)) return std::nullopt;
    const auto usable = KeyringBus::defaultCollectionUsable(*owner);
    if (!usable) return std::nullopt;
    return !*usable;
#else
    return std::nullopt;
#endif
}

std::expected<QString, KeyringError> defaultCollection()
{
    const std::optional<QString> owner = KeyringBus::serviceOwner();
    if (!owner) return std::unexpected(KeyringError::unavailable);
    if (KeyringSilence::isMarked(*owner)) return std::unexpected(KeyringError::timedOut);
    return KeyringBus::defaultCollection(*owner);
}

bool isSilent()
{
    const std::optional<QString> owner = KeyringBus::serviceOwner();
    return owner && KeyringSilence::isMarked(*owner);
}

void setTimeoutMs(int ms) { g_timeoutMs.store(ms); }

int timeoutMs() { return g_timeoutMs.load(); }

void setProbeMs(int ms) { g_probeMs.store(ms); }

int probeMs() { return g_probeMs.load(); }

QString errorText(const KeyringError& e)
{
    switch (e.kind) {
    case KeyringError::unavailable: return QStringLiteral("no keyring service is running");
    case KeyringError::accessDenied: return QStringLiteral("the keyring is locked");
    case KeyringError::failed:
        return e.detail.isEmpty() ? QStringLiteral("the keyring answered with an error") : e.detail;
    case KeyringError::timedOut: return QStringLiteral("the keyring did not answer");
    case KeyringError::noDefaultCollection: return QStringLiteral("the keyring has no default collection");
    }
    return QString();
}

} // namespace Keyring
