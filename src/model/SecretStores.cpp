#include "model/SecretStores.h"

#include "model/KeychainTokenStore.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/Keyring.h"
#include "platform/UserDefaults.h"

namespace SecretStores {

Location pairingToken()
{
    return {QStringLiteral("com.corvanta.app.remote"), QStringLiteral("pairingToken"), QStringLiteral("remotePairingToken")};
}

Location pushSecrets()
{
    return {QStringLiteral("com.corvanta.app.push"), QStringLiteral("pushSecrets"), QStringLiteral("pushSecrets")};
}

Location liveActivityTokens()
{
    return {QStringLiteral("com.corvanta.app.liveactivity"), QStringLiteral("activityTokens"),
            QStringLiteral("liveActivityTokens")};
}

Location emailAppPassword()
{
    return {QStringLiteral("corvanta.email"), QStringLiteral("emailAppPassword"), QStringLiteral("emailAppPassword")};
}

bool useKeychain() { return Keyring::isAvailable(); }

std::unique_ptr<TokenStore> make(const Location& location)
{
    auto file = std::make_unique<UserDefaultsTokenStore>(UserDefaults::standard(), location.defaultsKey);
    // Without a keyring there is nothing else to ask.
    if (!useKeychain()) return file;
    return std::make_unique<ReadThroughTokenStore>(
        std::make_unique<KeychainTokenStore>(location.service, location.account), std::move(file), true);
}

} // namespace SecretStores

ReadThroughTokenStore::ReadThroughTokenStore(std::unique_ptr<TokenStore> chosen, std::unique_ptr<TokenStore> other,
                                             bool moveIntoChosen)
    : m_chosen(std::move(chosen)), m_other(std::move(other)), m_moveIntoChosen(moveIntoChosen)
{
}

TokenStore::ReadResult ReadThroughTokenStore::read() const
{
    const ReadResult first = m_chosen->read();
    if (!first || *first) return first;
    const ReadResult second = m_other->read();
    if (!second || !*second || !m_moveIntoChosen) return second;
    // Moved only once the chosen store holds it: a failing step leaves the
    // secret where it was, and it is still returned.
    if (m_chosen->write(**second)) {
        const ReadResult back = m_chosen->read();
        if (back && *back == *second) (void)m_other->remove();
    }
    return second;
}

TokenStore::WriteResult ReadThroughTokenStore::write(const QString& value)
{
    if (const WriteResult w = m_chosen->write(value); !w) return w;
    return m_other->remove();
}

TokenStore::WriteResult ReadThroughTokenStore::remove()
{
    const WriteResult a = m_chosen->remove();
    const WriteResult b = m_other->remove();
    return a ? b : a;
}
