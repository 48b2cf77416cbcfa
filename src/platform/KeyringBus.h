#pragma once

// The short questions to the Secret Service on the session bus: who runs it, is its keyring there and open.

#include "platform/KeyringBasics.h"

#include <QString>

#include <expected>
#include <optional>

// Each question waits at most KeyringBasics::probeMs() and never lets the
// bus start a service; one left unanswered fails with timedOut (whoever
// asked decides what that makes of the service). `owner` is the unique name
// of the service asked.
namespace KeyringBus {

// The unique name of the running Secret Service; none when nobody owns the
// name. Asks the bus itself, which never starts a service for this.
std::optional<QString> serviceOwner();

// The keyring behind the "default" alias ("/" when none exists yet).
// `answered` tells whether the service itself sent the reply: an error made
// up on this side (no reply, a lost connection) or by the bus is no word
// from it.
std::expected<QString, KeyringError> defaultCollection(const QString& owner, bool* answered = nullptr);

// The keyring behind the "default" alias, as the library would find it.
enum class CollectionState {
    open,
    locked,
    // None behind the alias: the library would make one, through the
    // service's prompt.
    missing,
};

// The keyring library reports a locked keyring as "no such item", and makes
// a default keyring when there is none. Asked before a call and after a
// miss: is the keyring it writes to there and open?
std::expected<CollectionState, KeyringError> defaultCollectionState(const QString& owner);

} // namespace KeyringBus
