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
    if (useKeychain()) return std::make_unique<KeychainTokenStore>(location.service, location.account);
    return std::make_unique<UserDefaultsTokenStore>(UserDefaults::standard(), location.defaultsKey);
}

} // namespace SecretStores
