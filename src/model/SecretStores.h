#pragma once

#include "model/TokenStore.h"

#include <QString>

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
// form uses the standard user defaults.
std::unique_ptr<TokenStore> make(const Location& location);

} // namespace SecretStores
