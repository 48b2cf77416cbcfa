#pragma once

#include <QString>

#include <expected>
#include <optional>

struct KeyringError {
    enum Kind {
        unavailable,  // no keyring service is running
        accessDenied, // locked, or the user refused
        failed,       // the service answered with an error
        timedOut,     // no answer in time
        // A service runs but has no keyring behind its "default" alias, so
        // nothing can be kept; making one would open its prompt.
        noDefaultCollection,
    };
    KeyringError(Kind k, QString what = QString()) : kind(k), detail(std::move(what)) {}
    bool operator==(const KeyringError&) const = default;

    Kind kind;
    // For `failed`: what was refused, with the service's own words.
    QString detail;
};

// Per-user secrets in the desktop keyring (the Secret Service on the session
// bus). Items are addressed by service and account. The calls block their
// caller until the keyring answers (or a time-out passes), but without
// running the caller's event loop: the work happens on a thread of its own.
// A call never starts a keyring service and never asks for a password: with
// no service running, or the keyring locked, it fails at once. After the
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
void setProbeMs(int ms);
int probeMs();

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
int timeoutMs();

// The keyring behind the "default" alias, where new secrets go ("/" when
// none exists yet), asked with the short wait; timedOut at once while the
// service is silent.
std::expected<QString, KeyringError> defaultCollection();

// Whether the service now running is one that did not answer.
bool isSilent();

// Why a call failed, in a few words: "no keyring service is running", "the
// keyring is locked", "the keyring refused the write: <its message>", ….
QString errorText(const KeyringError& e);

} // namespace Keyring
