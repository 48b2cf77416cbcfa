#pragma once

#include <QString>

#include <expected>
#include <optional>

enum class KeyringError {
    unavailable,  // no keyring service on this system
    accessDenied, // locked, or the user refused
    failed,       // any other failure of the service
    timedOut,     // no answer in time
};

// Per-user secrets in the desktop keyring (the Secret Service on the session
// bus). Items are addressed by service and account. The calls block their
// caller until the keyring answers (or a time-out passes), but without
// running the caller's event loop: the work happens on a thread of its own.
namespace Keyring {

// Whether a Secret Service is running on the session bus now. A service that
// the bus could only start on demand does not count: starting one may ask
// for a password in a window nobody sees.
bool isAvailable();

// The stored text, or absent when there is no such item or it is not UTF-8;
// an error when the keyring could not be asked.
std::expected<std::optional<QString>, KeyringError> read(const QString& service, const QString& account);
// Replaces any earlier value of the item.
std::expected<void, KeyringError> write(const QString& service, const QString& account, const QString& value);
// Removing an item that does not exist succeeds.
std::expected<void, KeyringError> remove(const QString& service, const QString& account);

// Whether the keyring that secrets are written to is locked now; none when
// no keyring answers. Never starts a keyring service.
std::optional<bool> isLocked();

// How long a call waits for the keyring; 10 s by default.
void setTimeoutMs(int ms);

QString errorText(KeyringError e);

} // namespace Keyring
