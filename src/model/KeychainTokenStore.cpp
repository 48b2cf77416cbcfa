#include "model/KeychainTokenStore.h"

#include "platform/Keyring.h"

namespace {

TokenStoreError storeError(const KeyringError& e)
{
    return TokenStoreError{Keyring::errorText(e), e.kind == KeyringError::unavailable};
}

} // namespace

KeychainTokenStore::KeychainTokenStore(QString service, QString account)
    : m_service(std::move(service)), m_account(std::move(account))
{
}

TokenStore::ReadResult KeychainTokenStore::read() const
{
    const auto r = Keyring::read(m_service, m_account);
    if (!r) return std::unexpected(storeError(r.error()));
    if (!r->has_value() || (*r)->isEmpty()) return std::optional<QString>();
    return *r;
}

TokenStore::WriteResult KeychainTokenStore::write(const QString& value)
{
    const auto r = Keyring::write(m_service, m_account, value);
    if (!r) return std::unexpected(storeError(r.error()));
    return {};
}

TokenStore::WriteResult KeychainTokenStore::remove()
{
    const auto r = Keyring::remove(m_service, m_account);
    if (!r) return std::unexpected(storeError(r.error()));
    return {};
}
