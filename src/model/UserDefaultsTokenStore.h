#pragma once

#include "model/TokenStore.h"

class UserDefaults;

// A secret kept as a text under a key of the user defaults (a file only the
// user can read), where no keyring answers.
class UserDefaultsTokenStore : public TokenStore {
public:
    UserDefaultsTokenStore(UserDefaults& defaults, QString key);

    const QString& key() const { return m_key; }

    // The settings file could not be written.
    static TokenStoreError fileError();

    ReadResult read() const override;
    WriteResult write(const QString& value) override;
    WriteResult remove() override;

private:
    UserDefaults& m_defaults;
    QString m_key;
};
