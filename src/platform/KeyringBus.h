#pragma once

// The short questions to the Secret Service on the session bus: who runs it, is its keyring there and open.

#include "platform/Keyring.h"

#include <QString>

#include <expected>
#include <optional>

// Each question waits at most Keyring::probeMs() and never lets the bus
// start a service; one left unanswered marks the service silent
// (KeyringSilence). `owner` is the unique name of the service asked.
namespace KeyringBus {

// The unique name of the running Secret Service; none when nobody owns the
// name. Asks the bus itself, which never starts a service for this.
std::optional<QString> serviceOwner();

// The keyring behind the "default" alias ("/" when none exists yet).
// `answered` tells whether the service itself sent the reply: an error made
// up on this side (no reply, a lost connection) or by the bus is no word
// from it.
std::expected<QString, KeyringError> defaultCollection(const QString& owner, bool* answered = nullptr);

// The keyring library reports a locked keyring as "no such item". Asked
// before a call and after a miss: is the keyring it writes to there and
// open?
std::expected<bool, KeyringError> defaultCollectionUsable(const QString& owner);

} // namespace KeyringBus
