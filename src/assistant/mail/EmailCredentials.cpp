#include "assistant/mail/EmailCredentials.h"

#include "model/SecretStores.h"
#include "platform/UserDefaults.h"

EmailCredentials::EmailCredentials()
    : m_defaults(&UserDefaults::standard()), m_passwordStore(SecretStores::make(SecretStores::emailAppPassword()))
{
    // Read off the store that was made (the keyring's comes wrapped to find a
    // password saved to the file earlier), not from a second look at the
    // keyring, so the pane names the store the password really goes to.
    m_passwordInKeyring = dynamic_cast<ReadThroughTokenStore*>(m_passwordStore.get()) != nullptr;
}

EmailCredentials::EmailCredentials(UserDefaults& defaults, std::unique_ptr<TokenStore> passwordStore,
                                   bool passwordInKeyring)
    : m_defaults(&defaults), m_passwordStore(std::move(passwordStore)), m_passwordInKeyring(passwordInKeyring)
{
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
