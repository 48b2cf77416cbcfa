#include "model/SecretStores.h"

#include "model/KeychainTokenStore.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/Keyring.h"
#include "platform/UserDefaults.h"

#include <QHash>
#include <QMutex>
#include <QPointer>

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

namespace {

// The keyring as the store, with the settings file read through.
std::unique_ptr<TokenStore> keyringChoice(const Location& location)
{
    return std::make_unique<ReadThroughTokenStore>(
        std::make_unique<KeychainTokenStore>(location.service, location.account),
        std::make_unique<UserDefaultsTokenStore>(UserDefaults::standard(), location.defaultsKey), true);
}

} // namespace

std::unique_ptr<TokenStore> make(const Location& location)
{
    // Without a keyring there is nothing else to ask.
    if (!useKeychain()) return std::make_unique<UserDefaultsTokenStore>(UserDefaults::standard(), location.defaultsKey);
    return keyringChoice(location);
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

namespace {

// The keyring choice of each location, by its defaults key, shared by every
// rechoosing store of it: all of them name the same store. Kept with the
// settings store it was made for; a later one starts afresh.
struct SharedChoice {
    QPointer<UserDefaults> defaults;
    std::shared_ptr<TokenStore> store;
};
QMutex g_choicesMutex;
QHash<QString, SharedChoice> g_choices;

} // namespace

RechoosingTokenStore::RechoosingTokenStore(SecretStores::Location location) : m_location(std::move(location)) {}

std::shared_ptr<TokenStore> RechoosingTokenStore::current() const
{
    UserDefaults& defaults = UserDefaults::standard();
    {
        QMutexLocker lock(&g_choicesMutex);
        const auto it = g_choices.constFind(m_location.defaultsKey);
        if (it != g_choices.cend() && it->store && it->defaults.data() == &defaults) return it->store;
    }
    if (SecretStores::useKeychain()) {
        QMutexLocker lock(&g_choicesMutex);
        SharedChoice& choice = g_choices[m_location.defaultsKey];
        // Built here rather than by make(), which asks again: a keyring gone
        // in between must not leave the settings file kept as its choice.
        if (!choice.store || choice.defaults.data() != &defaults) {
            choice.defaults = &defaults;
            choice.store = std::shared_ptr<TokenStore>(SecretStores::keyringChoice(m_location));
        }
        return choice.store;
    }
    return std::make_shared<UserDefaultsTokenStore>(defaults, m_location.defaultsKey);
}

bool RechoosingTokenStore::inKeyring() const
{
    return dynamic_cast<ReadThroughTokenStore*>(current().get()) != nullptr;
}

TokenStore::ReadResult RechoosingTokenStore::read() const { return current()->read(); }

TokenStore::WriteResult RechoosingTokenStore::write(const QString& value) { return current()->write(value); }

TokenStore::WriteResult RechoosingTokenStore::remove() { return current()->remove(); }
