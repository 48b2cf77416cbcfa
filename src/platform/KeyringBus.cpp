/*
 * Asks the Secret Service short questions over the session bus. ask sends one call with autostart
 * off and the short wait, and maps the reply to a KeyringError. defaultCollection reads the
 * "default" alias, and defaultCollectionState then reads that collection's Locked property.
 */
#include "platform/KeyringBus.h"
#include "platform/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>

namespace KeyringBus {

namespace {

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");

// One short question to the service, which `owner` runs now.
std::expected<QDBusMessage, KeyringError> ask(QDBusMessage message, const QString& owner, bool* answered = nullptr)
{
    if (answered) *answered = false;
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected()) return std::unexpected(KeyringError::unavailable);
    message.setAutoStartService(false);
    // The wait is the shorter of probeMs and timeoutMs, so a 500 ms call time-out also caps the
    // question at 500 ms.
    const QDBusMessage reply = bus.call(message, QDBus::Block, std::min(KeyringBasics::probeMs(), KeyringBasics::timeoutMs()));
    // An error counts as the service's answer only when its sender is the owner asked; errors
    // raised locally or by the bus itself carry another sender.
    if (answered) *answered = reply.type() == QDBusMessage::ReplyMessage
                              || (reply.type() == QDBusMessage::ErrorMessage && reply.service() == owner);
    if (reply.type() == QDBusMessage::ReplyMessage) return reply;
    // Time-outs become timedOut, and a vanished service or connection becomes unavailable; any
    // other error is failed, with the service's message.
    switch (QDBusError(reply).type()) {
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut: return std::unexpected(KeyringError::timedOut);
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected: return std::unexpected(KeyringError::unavailable);
    default: break;
    }
    return std::unexpected(KeyringError(KeyringError::failed, reply.errorMessage()));
}

} // namespace

std::optional<QString> serviceOwner()
{
    QDBusConnection bus = SessionBus::connection();
    if (!bus.isConnected() || !bus.interface()) return std::nullopt;
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(kSecretsName);
    // An invalid reply or an empty name both mean nobody owns the name.
    if (!owner.isValid() || owner.value().isEmpty()) return std::nullopt;
    return owner.value();
}

std::expected<QString, KeyringError> defaultCollection(const QString& owner, bool* answered)
{
    QDBusMessage alias = QDBusMessage::createMethodCall(kSecretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const auto reply = ask(alias, owner, answered);
    if (!reply) return std::unexpected(reply.error());
    const QDBusReply<QDBusObjectPath> path(*reply);
    // A reply of the wrong type is a failure with no detail.
    if (!path.isValid()) return std::unexpected(KeyringError(KeyringError::failed));
    return path.value().path();
}

std::expected<CollectionState, KeyringError> defaultCollectionState(const QString& owner)
{
    const auto path = defaultCollection(owner);
    if (!path) return std::unexpected(path.error());
    // The alias resolving to "/" means no collection exists yet.
    if (*path == u"/") return CollectionState::missing;
    QDBusMessage get = QDBusMessage::createMethodCall(kSecretsName, *path,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    // Locked is read through the standard Properties interface on the collection's own path.
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const auto reply = ask(get, owner);
    if (!reply) return std::unexpected(reply.error());
    const QDBusReply<QDBusVariant> locked(*reply);
    if (!locked.isValid()) return std::unexpected(KeyringError(KeyringError::failed));
    return locked.value().variant().toBool() ? CollectionState::locked : CollectionState::open;
}

} // namespace KeyringBus
