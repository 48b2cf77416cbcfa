#pragma once

#include "model/TokenStore.h"

#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

class UserDefaults;

enum class PairingError {
    storeFailed,  // the token store could not be read or written
    randomFailed, // the system's random source failed
};

// The remote server's pairing token: read from its store by ensureToken()
// (migrated from the older user-defaults key, created when none exists) and
// held in memory, so that checking a phone's token costs no store call; the
// comparison runs in constant time.
class RemotePairing {
public:
    // legacyDefaults may be null (no older place to migrate from).
    RemotePairing(std::shared_ptr<TokenStore> store, UserDefaults* legacyDefaults, QString legacyKey);

    // The pairing made the usual way: the location's store of SecretStores
    // (keyring or settings file, chosen at each use), legacy key
    // "remotePairingToken" in the standard user defaults.
    static std::unique_ptr<RemotePairing> makeDefault();

    // The stored token, asked of the store on every call and then held;
    // migrated or created only when the store holds none. When the store
    // fails there is no token (and none is held): a fresh one per call would
    // never match the one shown to the user, and would unpair every phone.
    std::expected<QString, PairingError> ensureToken();

    // A phone's token against the one held since the last ensureToken();
    // never touches the store. While none is held every candidate is refused.
    bool validate(const QString& candidate) const;
    // Told when a phone presents a token while none is held.
    void setOnTokenWhileNoneHeld(std::function<void()> told) { m_onTokenWhileNoneHeld = std::move(told); }

    // Replaces the held token (after a new one was written to the store).
    void setHeldToken(const QString& token) { m_held = token; }
    std::optional<QString> heldToken() const { return m_held; }

    // Whether secrets can go to the keyring (a Secret Service answers).
    static bool isStablySigned();

    // 24 random bytes, URL-safe Base64 without padding: 32 characters.
    static std::expected<QString, PairingError> generateToken();
    // The work depends only on the expected token's length.
    static bool constantTimeEqual(const QString& candidate, const QString& expected);

    TokenStore& store() const { return *m_store; }

private:
    std::expected<QString, PairingError> readOrCreateToken();

    std::shared_ptr<TokenStore> m_store;
    UserDefaults* m_legacyDefaults;
    QString m_legacyKey;
    std::optional<QString> m_held;
    std::function<void()> m_onTokenWhileNoneHeld;
};
