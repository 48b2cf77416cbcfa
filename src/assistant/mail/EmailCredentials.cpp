#include "assistant/mail/EmailCredentials.h"

#include "model/SecretStores.h"
#include "platform/UserDefaults.h"

EmailCredentials::EmailCredentials() : m_defaults(&UserDefaults::standard()), m_passwordInKeyring(false)
{
    // Chosen again at each use, so that a password saved to the file while
    // no keyring ran is read from the keyring once SecretMoves moved it.
    auto store = std::make_unique<RechoosingTokenStore>(SecretStores::emailAppPassword());
    m_rechoosing = store.get();
    m_passwordStore = std::move(store);
}

EmailCredentials::EmailCredentials(UserDefaults& defaults, std::unique_ptr<TokenStore> passwordStore,
                                   bool passwordInKeyring)
    : m_defaults(&defaults), m_passwordStore(std::move(passwordStore)), m_passwordInKeyring(passwordInKeyring)
{
}

bool EmailCredentials::passwordInKeyring() const
{
    // Read off the store the password really goes to, not from a second
    // look at the keyring.
    return m_rechoosing ? m_rechoosing->inKeyring() : m_passwordInKeyring;
}

bool EmailCredentials::passwordLeftInSettingsFile() const
{
    return m_rechoosing && m_rechoosing->inSettingsFile() && SecretStores::useKeychain();
}

bool EmailCredentials::enabled() const { return m_defaults->boolValue(QString::fromLatin1(enabledKey)); }

QString EmailCredentials::address() const
{
    return m_defaults->string(QString::fromLatin1(addressKey)).value_or(QString());
}

bool EmailCredentials::isSetUp() const
{
    if (!enabled() || address().isEmpty()) return false;
    const TokenStore::ReadResult password = m_passwordStore->read();
    return password && *password && !(*password)->isEmpty();
}
