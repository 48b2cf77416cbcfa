#pragma once

#include "model/TokenStore.h"

#include <QString>

#include <memory>

class RechoosingTokenStore;
class UserDefaults;

// The user's email settings: the switch "emailEnabled" and the address
// "emailAddress" in the user defaults, and the app password in its secret
// store (the keyring once one held a secret or runs, else the settings file).
// The standard credentials choose the store again at each use, so all of them
// name the same store at any moment. Callers read and write the
// settings through `defaults` and `passwordStore` directly.
class EmailCredentials {
public:
    static constexpr const char* enabledKey = "emailEnabled";
    static constexpr const char* addressKey = "emailAddress";

    // The standard user defaults and the email password's RechoosingTokenStore.
    EmailCredentials();
    EmailCredentials(UserDefaults& defaults, std::unique_ptr<TokenStore> passwordStore, bool passwordInKeyring);

    UserDefaults& defaults() const { return *m_defaults; }
    TokenStore& passwordStore() const { return *m_passwordStore; }
    // Whether the password is (or goes) in the keyring, else the settings file.
    bool passwordInKeyring() const;
    // Whether a keyring service runs but the password is still in the
    // settings file: its move into the keyring was refused so far.
    bool passwordLeftInSettingsFile() const;

    bool enabled() const;
    QString address() const;

    // Email counts as set up when it is switched on, the address is not empty
    // and a password that is not empty is stored. A store that cannot be
    // read counts as no password, for this answer only: nothing is changed.
    bool isSetUp() const;

private:
    UserDefaults* m_defaults;
    std::unique_ptr<TokenStore> m_passwordStore;
    bool m_passwordInKeyring;
    RechoosingTokenStore* m_rechoosing = nullptr;
};
