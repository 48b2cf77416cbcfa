#pragma once

#include "model/TokenStore.h"

#include <QString>

#include <expected>
#include <memory>

class UserDefaults;

enum class PairingError {
    storeFailed,  // the token store could not be read or written
    randomFailed, // the system's random source failed
};

// The remote server's pairing token: read from its store on every use (never
// kept in memory), migrated from the older user-defaults key, created when
// none exists, and compared with a phone's token in constant time.
class RemotePairing {
public:
    // legacyDefaults may be null (no older place to migrate from).
    RemotePairing(std::shared_ptr<TokenStore> store, UserDefaults* legacyDefaults, QString legacyKey);

    // The pairing made the usual way: the store chosen by isStablySigned(),
    // legacy key "remotePairingToken" in the standard user defaults.
    static std::unique_ptr<RemotePairing> makeDefault();

    // The stored token; migrated or created only when the store holds none.
    // When the store fails there is no token: a fresh one per call would
    // never match the one shown to the user, and would unpair every phone.
    std::expected<QString, PairingError> ensureToken();

    // A phone's token against ours; an empty candidate is refused without
    // touching the store.
    bool validate(const QString& candidate);

    // Whether secrets can go to the keyring (a Secret Service answers).
    static bool isStablySigned();

    // 24 random bytes, URL-safe Base64 without padding: 32 characters.
    static std::expected<QString, PairingError> generateToken();
    // The work depends only on the expected token's length.
    static bool constantTimeEqual(const QString& candidate, const QString& expected);

    TokenStore& store() const { return *m_store; }

private:
    std::shared_ptr<TokenStore> m_store;
    UserDefaults* m_legacyDefaults;
    QString m_legacyKey;
};
