#include "model/KeychainTokenStore.h"

#include "platform/Keyring.h"

TokenStoreError KeychainTokenStore::errorOf(const KeyringError& e)
{
    // Only a keyring that is not there at all lets the user's own value wait
    // in the settings file; one without a default collection is refused like
    // a locked one.
    return TokenStoreError{Keyring::errorText(e), e.kind == KeyringError::unavailable};
}

KeychainTokenStore::KeychainTokenStore(QString service, QString account)
    : m_service(std::move(service)), m_account(std::move(account))
{
}

TokenStore::ReadResult KeychainTokenStore::read() const
{
    const auto r = Keyring::read(m_service, m_account);
    if (!r) return std::unexpected(errorOf(r.error()));
    if (!r->has_value() || (*r)->isEmpty()) return std::optional<QString>();
    return *r;
}

TokenStore::WriteResult KeychainTokenStore::write(const QString& value)
{
    const auto r = Keyring::write(m_service, m_account, value);
    if (!r) return std::unexpected(errorOf(r.error()));
    return {};
}

TokenStore::WriteResult KeychainTokenStore::remove()
{
    const auto r = Keyring::remove(m_service, m_account);
    if (!r) return std::unexpected(errorOf(r.error()));
    return {};
}
