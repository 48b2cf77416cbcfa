/*
 * Front end of the keyring. Each item call first consults KeyringSilence, then runs the library
 * job, and turns an unanswered job into a silent mark on the service owner. A read that finds
 * nothing asks for the default collection's state, since a locked or missing keyring also looks
 * like no item. Without CORVANTA_HAVE_KEYCHAIN the item calls fail with unavailable.
 */
#include "platform/Keyring.h"
#include "platform/KeyringBus.h"
#include "platform/KeyringLibrary.h"
#include "platform/KeyringSilence.h"
#include "platform/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringDecoder>

namespace Keyring {

namespace {

#ifdef CORVANTA_HAVE_KEYCHAIN
// A library call that got no answer in its time leaves the service silent.
KeyringError unanswered(const QString& owner)
{
    // Cause library records that the real call, not a short question, went unanswered.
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
    // A refusal returns before the library is touched; the owner it leaves behind is the one
    // marked silent if the job below gets no answer.
    if (const auto refused = KeyringSilence::refusedBeforeCall(owner)) return std::unexpected(*refused);
    const KeyringLibrary::Outcome o = KeyringLibrary::readItem(service, account);
    if (!o.finished) return std::unexpected(unanswered(owner));
    if (o.error == QKeychain::EntryNotFound) {
        using State = KeyringBus::CollectionState;
        const auto state = KeyringSilence::collectionState(owner);
        // Anything but an open keyring, including a state question that failed, drops the
        // library's connection so the next call connects afresh.
        if (!state || *state != State::open) KeyringLibrary::dropStaleConnection();
        // A failed state question is reported as not knowing whether the keyring is locked; other
        // errors pass through unchanged.
        if (!state && state.error().kind == KeyringError::failed)
            return std::unexpected(
                KeyringError(KeyringError::failed, QStringLiteral("the keyring did not say whether it is locked")));
        if (!state) return std::unexpected(state.error());
        // Locked maps to accessDenied and missing to noDefaultCollection; only an open keyring
        // makes the miss a real absence.
        if (*state == State::locked) return std::unexpected(KeyringError::accessDenied);
        if (*state == State::missing) return std::unexpected(KeyringError::noDefaultCollection);
        return std::optional<QString>();
    }
    if (o.error != QKeychain::NoError)
        return std::unexpected(KeyringLibrary::mapError(o, QStringLiteral("the keyring refused the read")));
    // Bytes that are not UTF-8 are no text of ours.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(o.data);
    // Bytes that fail to decode give an absent value, not an error, so callers treat them like a
    // missing item.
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
    if (const auto refused = KeyringSilence::refusedBeforeCall(owner)) return std::unexpected(*refused);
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
    if (const auto refused = KeyringSilence::refusedBeforeCall(owner)) return std::unexpected(*refused);
    const KeyringLibrary::Outcome o = KeyringLibrary::removeItem(service, account);
    if (!o.finished) return std::unexpected(unanswered(owner));
    // EntryNotFound counts as success, since the item is gone either way.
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
    return KeyringSilence::isLocked();
#else
    return std::nullopt;
#endif
}

std::expected<QString, KeyringError> defaultCollection()
{
    const std::optional<QString> owner = KeyringBus::serviceOwner();
    if (!owner) return std::unexpected(KeyringError::unavailable);
    // A marked owner fails at once, with no question asked.
    if (KeyringSilence::isMarked(*owner)) return std::unexpected(KeyringError::timedOut);
    auto path = KeyringBus::defaultCollection(*owner);
    // Only a time-out marks the service silent, with cause question; other errors leave it open to
    // being asked again.
    if (!path && path.error().kind == KeyringError::timedOut)
        KeyringSilence::mark(*owner, KeyringSilence::Cause::question);
    return path;
}

bool isSilent()
{
    const std::optional<QString> owner = KeyringBus::serviceOwner();
    return owner && KeyringSilence::isMarked(*owner);
}

} // namespace Keyring
