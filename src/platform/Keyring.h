#pragma once

#include "platform/KeyringBasics.h"

#include <QString>

#include <expected>
#include <optional>

// Per-user secrets in the desktop keyring (the Secret Service on the session
// bus). Items are addressed by service and account. The calls block their
// caller until the keyring answers (or a time-out passes), but without
// running the caller's event loop: the work happens on a thread of its own.
// A call never starts a keyring service, never asks for a password and
// never makes a keyring: with no service running, the keyring locked, or
// none behind the service's "default" alias (noDefaultCollection), it fails
// at once. After the
// service was restarted the next call reaches the new one.
//
// Each call first asks the service a short question (its default keyring,
// whether that is locked), waiting at most a second; only a service that
// answered is handed the real call, which may take the full time-out. A
// service that leaves a question or a call unanswered counts as silent
// (KeyringSilence): every call then fails at once with timedOut, asking it
// nothing, until another service takes its name or it answers again.
namespace Keyring {

// How long a short question to the service may take; 1 s by default.
using KeyringBasics::probeMs;
using KeyringBasics::setProbeMs;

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
// no keyring answers or there is none (nothing to unlock). Never starts a
// keyring service.
std::optional<bool> isLocked();

// How long a call waits for the keyring; 10 s by default.
using KeyringBasics::setTimeoutMs;
using KeyringBasics::timeoutMs;

// The keyring behind the "default" alias, where new secrets go ("/" when
// none exists yet), asked with the short wait; timedOut at once while the
// service is silent.
std::expected<QString, KeyringError> defaultCollection();

// Whether the service now running is one that did not answer.
bool isSilent();

// Why a call failed, in a few words: "no keyring service is running", "the
// keyring is locked", "the keyring refused the write: <its message>", ….
using KeyringBasics::errorText;

} // namespace Keyring
