#pragma once

#include "model/TokenStore.h"

#include <QString>

#include <QMutex>

#include <memory>

// Where each owner keeps its secret: the keyring when one runs on this
// system, else the user defaults.
namespace SecretStores {

struct Location {
    QString service;     // keyring service
    QString account;     // keyring account
    QString defaultsKey; // user-defaults key
};

Location pairingToken();       // remote server pairing
Location pushSecrets();        // phones' push secrets
Location liveActivityTokens(); // live-activity tokens
Location emailAppPassword();   // email app password

// Whether secrets go to the keyring: a Secret Service answers on the session bus.
bool useKeychain();

// The store for a location, chosen now by useKeychain(); the user-defaults
// form uses the standard user defaults. With the keyring chosen, a secret
// saved to the settings file while no keyring ran is still found there and
// moved into the keyring (a ReadThroughTokenStore).
std::unique_ptr<TokenStore> make(const Location& location);

} // namespace SecretStores

// The chosen store first, then the other one. A secret found only in the
// other is copied into the chosen store when `moveIntoChosen` is set, and
// removed from the other once it reads back the same. Writes go to the
// chosen store and then clear the other; removal clears both, so no stale
// copy can come back. A read error of either store stays an error.
class ReadThroughTokenStore : public TokenStore {
public:
    ReadThroughTokenStore(std::unique_ptr<TokenStore> chosen, std::unique_ptr<TokenStore> other, bool moveIntoChosen);

    const TokenStore& chosen() const { return *m_chosen; }
    const TokenStore& other() const { return *m_other; }

    ReadResult read() const override;
    WriteResult write(const QString& value) override;
    WriteResult remove() override;

private:
    std::unique_ptr<TokenStore> m_chosen;
    std::unique_ptr<TokenStore> m_other;
    bool m_moveIntoChosen;
};

// A location's store, chosen again at each use until a keyring runs: the
// settings file while none does, and from the first use that finds one the
// keyring, through a ReadThroughTokenStore that moves a secret kept in the
// file into it once it opens. Every such store of a location (of the same
// settings store) names one shared store. A keyring that goes away later stays the
// store, so that its secret reads as unreadable rather than as absent.
// Usable from any thread.
class RechoosingTokenStore : public TokenStore {
public:
    explicit RechoosingTokenStore(SecretStores::Location location);

    // Whether the keyring is the store (chosen now).
    bool inKeyring() const;

    ReadResult read() const override;
    WriteResult write(const QString& value) override;
    WriteResult remove() override;

private:
    std::shared_ptr<TokenStore> current() const;

    SecretStores::Location m_location;
};
