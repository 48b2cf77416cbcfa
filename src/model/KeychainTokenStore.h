#pragma once

#include "model/TokenStore.h"

struct KeyringError;

// A secret in the user's keyring, one item per service and account.
class KeychainTokenStore : public TokenStore {
public:
    KeychainTokenStore(QString service, QString account);

    const QString& service() const { return m_service; }
    const QString& account() const { return m_account; }

    // A keyring failure as a store's error, in the keyring's words.
    static TokenStoreError errorOf(const KeyringError& e);

    ReadResult read() const override;
    WriteResult write(const QString& value) override;
    WriteResult remove() override;

private:
    QString m_service;
    QString m_account;
};
