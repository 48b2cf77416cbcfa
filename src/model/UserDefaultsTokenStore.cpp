/*
 * Keeps the secret as a string under one key of UserDefaults; writes and removals call sync at
 * once and report a failed sync as fileError.
 */
#include "model/UserDefaultsTokenStore.h"

#include "platform/UserDefaults.h"

TokenStoreError UserDefaultsTokenStore::fileError()
{
    return TokenStoreError{QStringLiteral("the settings file cannot be written")};
}

UserDefaultsTokenStore::UserDefaultsTokenStore(UserDefaults& defaults, QString key)
    : m_defaults(defaults), m_key(std::move(key))
{
}

TokenStore::ReadResult UserDefaultsTokenStore::read() const
{
    const auto v = m_defaults.string(m_key);
    // A missing or empty value both read as absent, so writing "" reads back as nothing; a read
    // never reports an error.
    if (!v || v->isEmpty()) return std::optional<QString>();
    return v;
}

TokenStore::WriteResult UserDefaultsTokenStore::write(const QString& value)
{
    m_defaults.set(m_key, value);
    if (!m_defaults.sync()) return std::unexpected(fileError());
    return {};
}

TokenStore::WriteResult UserDefaultsTokenStore::remove()
{
    m_defaults.remove(m_key);
    // Removing a key that is not there still syncs; only a failed sync makes it an error.
    if (!m_defaults.sync()) return std::unexpected(fileError());
    return {};
}
