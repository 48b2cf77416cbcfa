/*
 * Holds the process-wide wait limits in atomics, so any thread may set or read them, and turns
 * each error kind into words.
 */
#include "platform/KeyringBasics.h"

#include <atomic>

namespace KeyringBasics {

namespace {

std::atomic<int> g_timeoutMs{10000};
std::atomic<int> g_probeMs{1000};

} // namespace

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
        // Failed carries the service's own words in detail; an empty detail gets a generic phrase.
        return e.detail.isEmpty() ? QStringLiteral("the keyring answered with an error") : e.detail;
    case KeyringError::timedOut: return QStringLiteral("the keyring did not answer");
    case KeyringError::noDefaultCollection: return QStringLiteral("the keyring has no default collection");
    }
    // Reached only for a value outside the enum.
    return QString();
}

} // namespace KeyringBasics
