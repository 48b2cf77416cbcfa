#include "model/SecretStores.h"

#include "platform/Keyring.h"
#include "platform/UserDefaults.h"

#include <QMutex>
#include <QPointer>

namespace {

// Guards the presumption and the read-modify-write of the awaiting list.
// Never destroyed: a writer thread may still store a secret while exit()
// runs the static destructors.
QBasicMutex g_mutex;
QPointer<UserDefaults>& presumed()
{
    static auto* p = new QPointer<UserDefaults>;
    return *p;
}

} // namespace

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
    // Only a launch without a keyring, or the user's own Save, puts the
    // password in the file: it is the later one.
    return {QStringLiteral("corvanta.email"), QStringLiteral("emailAppPassword"), QStringLiteral("emailAppPassword"),
            true};
}

bool useKeychain() { return Keyring::isAvailable(); }

bool keptInKeyring(const UserDefaults& defaults)
{
    if (defaults.boolValue(QString::fromLatin1(inKeyringKey))) return true;
    QMutexLocker lock(&g_mutex);
    return presumed().data() == &defaults;
}

void presumeKeptInKeyring(UserDefaults& defaults)
{
    if (defaults.boolValue(QString::fromLatin1(inKeyringKey))) return;
    const auto code = defaults.string(pairingToken().defaultsKey);
    if (code && !code->isEmpty()) return;
    QMutexLocker lock(&g_mutex);
    presumed() = &defaults;
}

std::unique_ptr<TokenStore> make(const Location& location)
{
    return std::make_unique<RechoosingTokenStore>(location);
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

using SecretStores::awaitingKeyringKey;
using SecretStores::inKeyringKey;

std::optional<QString> nonEmpty(const std::optional<QString>& v)
{
    if (!v || v->isEmpty()) return std::nullopt;
    return v;
}

std::optional<QString> fileValue(const UserDefaults& defaults, const QString& key)
{
    return nonEmpty(defaults.string(key));
}

bool awaiting(const UserDefaults& defaults, const QString& key)
{
    return defaults.stringList(QString::fromLatin1(awaitingKeyringKey)).value_or(QStringList()).contains(key);
}

void setAwaiting(UserDefaults& defaults, const QString& key, bool on)
{
    QMutexLocker lock(&g_mutex);
    const QString listKey = QString::fromLatin1(awaitingKeyringKey);
    QStringList keys = defaults.stringList(listKey).value_or(QStringList());
    if (keys.contains(key) == on) return;
    if (on) keys.append(key);
    else keys.removeAll(key);
    if (keys.isEmpty()) defaults.remove(listKey);
    else defaults.set(listKey, keys);
}

void noteKeptInKeyring(UserDefaults& defaults)
{
    const QString key = QString::fromLatin1(inKeyringKey);
    if (!defaults.boolValue(key)) defaults.set(key, true);
}

TokenStoreError fileError() { return TokenStoreError{QStringLiteral("the settings file cannot be written")}; }

// A service with no default keyring cannot keep secrets, as when none runs;
// one that holds them already is taken as closed.
bool keepsNothing(const KeyringError& e)
{
    return e.kind == KeyringError::unavailable || e.kind == KeyringError::noDefaultCollection;
}

TokenStoreError keyringError(const KeyringError& e)
{
    return TokenStoreError{Keyring::errorText(e), e.kind == KeyringError::unavailable};
}

// The copy in the settings file goes, and with it any mark that it waits.
TokenStore::WriteResult clearFile(UserDefaults& defaults, const QString& key)
{
    if (!defaults.contains(key) && !awaiting(defaults, key)) return {};
    defaults.remove(key);
    setAwaiting(defaults, key, false);
    if (!defaults.sync()) return std::unexpected(fileError());
    return {};
}

// The settings file's copy into the keyring: left where it is unless the
// keyring holds it and reads it back.
void moveIntoKeyring(UserDefaults& defaults, const SecretStores::Location& at, const QString& value)
{
    if (!Keyring::write(at.service, at.account, value)) return;
    noteKeptInKeyring(defaults);
    const auto back = Keyring::read(at.service, at.account);
    if (back && nonEmpty(*back) == value) (void)clearFile(defaults, at.defaultsKey);
}

} // namespace

RechoosingTokenStore::RechoosingTokenStore(SecretStores::Location location) : m_location(std::move(location)) {}

TokenStore::ReadResult RechoosingTokenStore::read() const
{
    UserDefaults& defaults = UserDefaults::standard();
    const std::optional<QString> file = fileValue(defaults, m_location.defaultsKey);
    const bool fileIsLater = file && (m_location.fileCopyIsLater || awaiting(defaults, m_location.defaultsKey));
    const auto kept = Keyring::read(m_location.service, m_location.account);
    if (!kept) {
        // Until a keyring held a secret, the settings file is the store.
        if (keepsNothing(kept.error()) && !SecretStores::keptInKeyring(defaults)) return file;
        if (fileIsLater) return file;
        return std::unexpected(keyringError(kept.error()));
    }
    const std::optional<QString> inKeyring = nonEmpty(*kept);
    if (inKeyring) noteKeptInKeyring(defaults);
    if (!file) return inKeyring;
    if (inKeyring && !fileIsLater) {
        // The keyring's stays; no copy stays in clear beside it.
        (void)clearFile(defaults, m_location.defaultsKey);
        return inKeyring;
    }
    if (inKeyring == file) (void)clearFile(defaults, m_location.defaultsKey);
    else moveIntoKeyring(defaults, m_location, *file);
    return file;
}

TokenStore::WriteResult RechoosingTokenStore::writeAs(const QString& value, bool byUser)
{
    UserDefaults& defaults = UserDefaults::standard();
    const auto kept = Keyring::write(m_location.service, m_location.account, value);
    if (kept) {
        noteKeptInKeyring(defaults);
        return clearFile(defaults, m_location.defaultsKey);
    }
    // Nothing goes into the file in place of a keyring that holds the
    // secrets, but what the user set while no keyring service runs.
    const bool toFile = keepsNothing(kept.error())
                        && ((byUser && kept.error().kind == KeyringError::unavailable)
                            || !SecretStores::keptInKeyring(defaults));
    if (!toFile) return std::unexpected(keyringError(kept.error()));
    defaults.set(m_location.defaultsKey, value);
    if (byUser) setAwaiting(defaults, m_location.defaultsKey, true);
    if (!defaults.sync()) return std::unexpected(fileError());
    return {};
}

TokenStore::WriteResult RechoosingTokenStore::write(const QString& value) { return writeAs(value, false); }

TokenStore::WriteResult RechoosingTokenStore::writeByUser(const QString& value) { return writeAs(value, true); }

TokenStore::WriteResult RechoosingTokenStore::remove()
{
    UserDefaults& defaults = UserDefaults::standard();
    const auto kept = Keyring::remove(m_location.service, m_location.account);
    const WriteResult file = clearFile(defaults, m_location.defaultsKey);
    const bool keyringMissed =
        !kept && (!keepsNothing(kept.error()) || SecretStores::keptInKeyring(defaults));
    if (keyringMissed) return std::unexpected(keyringError(kept.error()));
    return file;
}

bool RechoosingTokenStore::inSettingsFile() const
{
    return fileValue(UserDefaults::standard(), m_location.defaultsKey).has_value();
}

bool RechoosingTokenStore::awaitsKeyring() const
{
    const UserDefaults& defaults = UserDefaults::standard();
    return fileValue(defaults, m_location.defaultsKey) && awaiting(defaults, m_location.defaultsKey);
}

bool RechoosingTokenStore::inKeyring() const
{
    const UserDefaults& defaults = UserDefaults::standard();
    if (fileValue(defaults, m_location.defaultsKey)
        && (m_location.fileCopyIsLater || awaiting(defaults, m_location.defaultsKey)))
        return false;
    return SecretStores::keptInKeyring(defaults) || SecretStores::useKeychain();
}
