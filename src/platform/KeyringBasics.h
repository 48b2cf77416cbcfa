#pragma once

// What every keyring unit shares: how a keyring call fails, in a few words, and how long its questions and calls wait.

#include <QString>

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

namespace KeyringBasics {

// How long a short question to the service may take; 1 s by default.
void setProbeMs(int ms);
int probeMs();

// How long a call waits for the keyring; 10 s by default.
void setTimeoutMs(int ms);
int timeoutMs();

// Why a call failed, in a few words: "no keyring service is running", "the
// keyring is locked", "the keyring refused the write: <its message>", ….
QString errorText(const KeyringError& e);

} // namespace KeyringBasics
