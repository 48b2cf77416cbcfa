#include "model/SecretStores.h"

#include "model/KeychainTokenStore.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/Keyring.h"
#include "platform/KeyringSilence.h"
#include "platform/LatestWrite.h"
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

QList<Location> all() { return {pairingToken(), pushSecrets(), liveActivityTokens(), emailAppPassword()}; }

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
using SecretStores::writtenWithoutKeyringKey;

// Writes and moves go one at a time, so that a move never puts back a value
// a write just replaced. Reads take no lock. Never destroyed, as g_mutex.
QBasicMutex g_writing;

std::optional<QString> nonEmpty(const std::optional<QString>& v)
{
    if (!v || v->isEmpty()) return std::nullopt;
    return v;
}

std::optional<QString> fileValue(const UserDefaults& defaults, const QString& key)
{
    return nonEmpty(defaults.string(key));
}

bool marked(const UserDefaults& defaults, const char* listKey, const QString& key)
{
    return defaults.stringList(QString::fromLatin1(listKey)).value_or(QStringList()).contains(key);
}

// The user set the value while no keyring service ran.
bool awaiting(const UserDefaults& defaults, const QString& key)
{
    return marked(defaults, awaitingKeyringKey, key);
}

// The settings file's copy is later than any the keyring holds.
bool fileIsLater(const UserDefaults& defaults, const SecretStores::Location& at)
{
    return at.fileCopyIsLater || awaiting(defaults, at.defaultsKey)
           || marked(defaults, writtenWithoutKeyringKey, at.defaultsKey);
}

void setMarked(UserDefaults& defaults, const char* list, const QString& key, bool on)
{
    QMutexLocker lock(&g_mutex);
    const QString listKey = QString::fromLatin1(list);
    QStringList keys = defaults.stringList(listKey).value_or(QStringList());
    if (keys.contains(key) == on) return;
    if (on) keys.append(key);
    else keys.removeAll(key);
    if (keys.isEmpty()) defaults.remove(listKey);
    else defaults.set(listKey, keys);
}

bool recorded(const UserDefaults& defaults) { return defaults.boolValue(QString::fromLatin1(inKeyringKey)); }

void noteKeptInKeyring(UserDefaults& defaults)
{
    const QString key = QString::fromLatin1(inKeyringKey);
    if (!defaults.boolValue(key)) defaults.set(key, true);
}

// The keyring cannot be where the secrets are, so the settings file is: no
// service runs and none is known to hold them, or (without the record) it
// has no default collection. A service that answers the alias with none
// does not hold the earlier version's secrets either, so the presumption
// does not count there.
bool fileStandsIn(const UserDefaults& defaults, const KeyringError& e)
{
    if (e.kind == KeyringError::unavailable) return !SecretStores::keptInKeyring(defaults);
    if (e.kind == KeyringError::noDefaultCollection) return !recorded(defaults);
    return false;
}

// The copy in the settings file goes, and with it either mark.
TokenStore::WriteResult clearFile(UserDefaults& defaults, const QString& key)
{
    const bool awaited = awaiting(defaults, key);
    const bool written = marked(defaults, writtenWithoutKeyringKey, key);
    if (!defaults.contains(key) && !awaited && !written) return {};
    defaults.remove(key);
    if (awaited) setMarked(defaults, awaitingKeyringKey, key, false);
    if (written) setMarked(defaults, writtenWithoutKeyringKey, key, false);
    if (!defaults.sync()) return std::unexpected(UserDefaultsTokenStore::fileError());
    return {};
}

} // namespace

void SecretStores::moveIntoKeyring(UserDefaults& defaults, const Location& at)
{
    QMutexLocker lock(&g_writing);
    // Only a copy in the file is worth asking the keyring about.
    const std::optional<QString> file = fileValue(defaults, at.defaultsKey);
    if (!file) return;
    const auto kept = Keyring::read(at.service, at.account);
    if (!kept) return;
    const std::optional<QString> inKeyring = nonEmpty(*kept);
    if (inKeyring) noteKeptInKeyring(defaults);
    // The keyring's stays; no copy stays in clear beside it.
    if (inKeyring && (inKeyring == file || !fileIsLater(defaults, at))) {
        (void)clearFile(defaults, at.defaultsKey);
        return;
    }
    // Left where it is unless the keyring holds it and reads it back.
    if (!Keyring::write(at.service, at.account, *file)) return;
    noteKeptInKeyring(defaults);
    const auto back = Keyring::read(at.service, at.account);
    if (back && nonEmpty(*back) == file) (void)clearFile(defaults, at.defaultsKey);
}

RechoosingTokenStore::RechoosingTokenStore(SecretStores::Location location) : m_location(std::move(location)) {}

TokenStore::ReadResult RechoosingTokenStore::read() const
{
    const UserDefaults& defaults = UserDefaults::standard();
    const std::optional<QString> file = fileValue(defaults, m_location.defaultsKey);
    const bool later = file && fileIsLater(defaults, m_location);
    const auto kept = Keyring::read(m_location.service, m_location.account);
    if (!kept) {
        if (later || fileStandsIn(defaults, kept.error())) return file;
        return std::unexpected(KeychainTokenStore::errorOf(kept.error()));
    }
    const std::optional<QString> inKeyring = nonEmpty(*kept);
    // A copy with neither mark (an earlier version's) loses to the keyring's.
    if (file && (later || !inKeyring)) return file;
    return inKeyring;
}

TokenStore::WriteResult RechoosingTokenStore::writeAs(const QString& value, bool byUser)
{
    UserDefaults& defaults = UserDefaults::standard();
    QMutexLocker lock(&g_writing);
    const auto kept = Keyring::write(m_location.service, m_location.account, value);
    if (kept) {
        noteKeptInKeyring(defaults);
        return clearFile(defaults, m_location.defaultsKey);
    }
    // Nothing goes into the file in place of a keyring that holds the
    // secrets, but what the user set while no keyring service runs.
    const KeyringError& e = kept.error();
    const bool toFile = fileStandsIn(defaults, e) || (byUser && e.kind == KeyringError::unavailable);
    if (!toFile) return std::unexpected(KeychainTokenStore::errorOf(e));
    defaults.set(m_location.defaultsKey, value);
    // Either mark makes it replace the keyring's copy once one answers;
    // only the user's is shown as waiting.
    setMarked(defaults, byUser ? awaitingKeyringKey : writtenWithoutKeyringKey, m_location.defaultsKey, true);
    if (!defaults.sync()) return std::unexpected(UserDefaultsTokenStore::fileError());
    return {};
}

TokenStore::WriteResult RechoosingTokenStore::write(const QString& value) { return writeAs(value, false); }

TokenStore::WriteResult RechoosingTokenStore::writeByUser(const QString& value) { return writeAs(value, true); }

TokenStore::WriteResult RechoosingTokenStore::remove()
{
    UserDefaults& defaults = UserDefaults::standard();
    QMutexLocker lock(&g_writing);
    const auto kept = Keyring::remove(m_location.service, m_location.account);
    const WriteResult file = clearFile(defaults, m_location.defaultsKey);
    if (!kept && !fileStandsIn(defaults, kept.error()))
        return std::unexpected(KeychainTokenStore::errorOf(kept.error()));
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
    if (fileValue(defaults, m_location.defaultsKey) && fileIsLater(defaults, m_location)) return false;
    return SecretStores::keptInKeyring(defaults) || SecretStores::useKeychain();
}

SecretMoves& SecretMoves::shared()
{
    static SecretMoves* instance = new SecretMoves;
    return *instance;
}

namespace {

// The moves' own thread; never destroyed, so a move still running at exit
// keeps its thread.
LatestWrite& mover()
{
    static auto* writer = new LatestWrite(QStringLiteral("secret moves"));
    return *writer;
}

} // namespace

SecretMoves::SecretMoves()
{
    connect(&KeyringSilence::shared(), &KeyringSilence::keyringChanged, this, [this](bool open) {
        if (open) request();
    });
}

void SecretMoves::request()
{
    // Asked here: the standard store may be made on first use, which is
    // this thread's to do.
    UserDefaults* defaults = &UserDefaults::standard();
    mover().submit([this, defaults] {
        for (const SecretStores::Location& at : SecretStores::all()) SecretStores::moveIntoKeyring(*defaults, at);
        QMetaObject::invokeMethod(
            this,
            [this] {
                ++m_ended;
                emit moved();
            },
            Qt::QueuedConnection);
    });
}

bool SecretMoves::isMoving() const { return !mover().isIdle(); }

bool SecretMoves::flush(const QDeadlineTimer& deadline) { return mover().flush(deadline); }
