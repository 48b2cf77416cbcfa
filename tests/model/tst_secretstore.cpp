#include "model/KeychainTokenStore.h"
#include "model/RemotePairing.h"
#include "model/SecretStores.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/Keyring.h"
#include "platform/UserDefaults.h"

#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QThread>
#include <QTest>

#include "common/TestSupport.h"
#include "fakes/session-bus/PrivateSessionBus.h"

using TokenResult = std::expected<QString, PairingError>;

namespace {

// A store whose reads and writes can be made to fail, to drive the pairing
// through the faults a keyring shows (locked, restarting, full disk).
class FlakyStore : public TokenStore {
public:
    std::optional<QString> value;
    bool failReads = false;
    bool failWrites = false;
    int writes = 0;
    mutable int reads = 0;

    ReadResult read() const override
    {
        ++reads;
        if (failReads) return std::unexpected(TokenStoreError{QStringLiteral("read failed")});
        if (!value || value->isEmpty()) return std::optional<QString>();
        return value;
    }
    WriteResult write(const QString& v) override
    {
        ++writes;
        if (failWrites) return std::unexpected(TokenStoreError{QStringLiteral("write failed")});
        value = v;
        return {};
    }
    WriteResult remove() override
    {
        value.reset();
        return {};
    }
};

} // namespace


// The keyring's state while a store is used: running and open, running and
// locked, or no service at all.
enum class KeyringState { open, locked, absent };
Q_DECLARE_METATYPE(KeyringState)

// How the settings file's copy is marked: not at all (an earlier version's),
// as the user's, or as written by the app while no keyring could keep it.
enum class Mark { none, user, app };
Q_DECLARE_METATYPE(Mark)

namespace {

using O = std::optional<QString>;

// A test location whose keyring item and settings key are the test's own.
SecretStores::Location testLocation(bool fileCopyIsLater)
{
    return {QStringLiteral("corvanta.test.kept"), fileCopyIsLater ? QStringLiteral("password") : QStringLiteral("code"),
            fileCopyIsLater ? QStringLiteral("testPassword") : QStringLiteral("testCode"), fileCopyIsLater};
}

// Starts the keyring, open, with the location's item holding `value` (or
// none); a freshly started daemon may refuse its first write.
bool keyringHolds(const SecretStores::Location& at, const O& value)
{
    if (!PrivateSessionBus::startKeyring()) return false;
    if (!QTest::qWaitFor([&] { return Keyring::write(at.service, at.account, QStringLiteral("warm")).has_value(); },
                         60000))
        return false;
    return value ? Keyring::write(at.service, at.account, *value).has_value()
                 : Keyring::remove(at.service, at.account).has_value();
}

// Why a case over the real keyring cannot run; empty when it can (the
// keyring is started then, the location's item holding `value`).
QString keyringMissing(const SecretStores::Location& at, const O& value)
{
    if (const QString why = PrivateSessionBus::keyringUnusable(); !why.isEmpty()) return why;
    return keyringHolds(at, value) ? QString() : QStringLiteral("gnome-keyring is not installed");
}

bool enter(KeyringState state)
{
    switch (state) {
    case KeyringState::open: return true;
    case KeyringState::locked: return PrivateSessionBus::lockKeyring();
    case KeyringState::absent: return PrivateSessionBus::killKeyring();
    }
    return false;
}

// The keyring running and open again, and what the item holds; the item goes.
std::optional<O> keyringHeldAfter(const SecretStores::Location& at, KeyringState state)
{
    if (state == KeyringState::absent && !PrivateSessionBus::startKeyring()) return std::nullopt;
    if (state == KeyringState::locked && !PrivateSessionBus::unlockKeyring()) return std::nullopt;
    const auto held = Keyring::read(at.service, at.account);
    if (!held) return std::nullopt;
    (void)Keyring::remove(at.service, at.account);
    return *held;
}

QString markKey(Mark m)
{
    return m == Mark::user ? QStringLiteral("secretsAwaitingKeyring") : QStringLiteral("secretsWrittenWithoutKeyring");
}

QString described(const TokenStore::ReadResult& r)
{
    if (!r) return u'!' + r.error().message;
    return r->value_or(QString());
}

QString described(const TokenStore::WriteResult& r) { return r ? QString() : u'!' + r.error().message; }

} // namespace

class TestSecretStore : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;

private slots:
    void init()
    {
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/corvanta.json"));
    }

    void userDefaultsStoreReadsEmptyAndMissingAsAbsent()
    {
        UserDefaultsTokenStore store(*m_defaults, QStringLiteral("k"));
        QCOMPARE(store.read(), TokenStore::ReadResult(std::optional<QString>()));
        QVERIFY(store.write(QStringLiteral("secret")));
        QCOMPARE(store.read(), TokenStore::ReadResult(QStringLiteral("secret")));
        QCOMPARE(m_defaults->string(QStringLiteral("k")), std::optional<QString>(QStringLiteral("secret")));
        QVERIFY(store.write(QString()));
        QCOMPARE(store.read(), TokenStore::ReadResult(std::optional<QString>()));
        QVERIFY(store.write(QStringLiteral("again")));
        QVERIFY(store.remove());
        QVERIFY(!m_defaults->contains(QStringLiteral("k")));
        QVERIFY(store.remove());
        // Something that is not a text under the key is no secret.
        m_defaults->set(QStringLiteral("k"), 42);
        QCOMPARE(store.read(), TokenStore::ReadResult(std::optional<QString>()));
    }

    // Settings are written in the background, but a pairing code is handed
    // out only once the file holds it, even over a slow disk.
    void aNewPairingCodeIsInTheFileBeforeItIsHandedOut()
    {
        m_defaults->setWriteHook([] { QThread::msleep(200); });
        m_defaults->set(QStringLiteral("unrelated"), 1); // a write already in flight
        RemotePairing pairing(std::make_shared<UserDefaultsTokenStore>(*m_defaults, QStringLiteral("pairing")), nullptr,
                              QString());
        const auto token = pairing.ensureToken();
        QVERIFY(token.has_value());
        const QByteArray file = TestSupport::readFile(m_defaults->filePath());
        QVERIFY(file.contains(token->toUtf8()));
        QVERIFY(file.contains("\"unrelated\""));
        m_defaults->setWriteHook({});
    }

    void tokensAre32UrlSafeCharactersOf24RandomBytes()
    {
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const auto t = RemotePairing::generateToken();
            QVERIFY(t.has_value());
            QCOMPARE(t->size(), 32);
            for (QChar c : *t) QVERIFY2(c.isLetterOrNumber() || c == u'-' || c == u'_', qPrintable(*t));
            const auto decoded = QByteArray::fromBase64Encoding(
                t->toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
            QVERIFY(decoded);
            QCOMPARE(decoded.decoded.size(), 24);
            seen.insert(*t);
        }
        QCOMPARE(seen.size(), 200);
    }

    void constantTimeEqual_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("equal");
        const QString tok = QStringLiteral("AbCdEfGhIjKlMnOpQrStUvWxYz012345");
        QString changed = tok;
        changed[10] = u'z';
        QTest::newRow("same") << tok << tok << true;
        QTest::newRow("one more character") << tok + u'x' << tok << false;
        QTest::newRow("one character less") << tok.chopped(1) << tok << false;
        QTest::newRow("one byte changed") << changed << tok << false;
        QTest::newRow("prefix padded with nul") << tok.chopped(1) + QChar(0) << tok << false;
        QTest::newRow("both empty") << QString() << QString() << true;
        QTest::newRow("expected empty") << QStringLiteral("x") << QString() << false;
        QTest::newRow("candidate empty") << QString() << tok << false;
        QTest::newRow("non-ascii") << QStringLiteral("é") << QStringLiteral("é") << true;
    }

    void constantTimeEqual()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, expected);
        QFETCH(bool, equal);
        QCOMPARE(RemotePairing::constantTimeEqual(candidate, expected), equal);
    }

    // validate() compares with the token the last ensureToken() read or made;
    // it never asks the store, so before that first call nothing matches.
    void validateMatchesOnlyTheHeldTokenExactly()
    {
        auto store = std::make_shared<FlakyStore>();
        RemotePairing pairing(store, m_defaults.get(), QStringLiteral("remotePairingToken"));

        QVERIFY(!pairing.validate(QString()));
        QVERIFY(!pairing.validate(QStringLiteral("guess")));
        QCOMPARE(store->reads, 0);
        QCOMPARE(store->writes, 0);

        const auto made = pairing.ensureToken();
        QVERIFY(made.has_value());
        const int readsAfterEnsure = store->reads;
        const QString token = *made;
        QCOMPARE(token.size(), 32);
        QCOMPARE(store->value, std::optional<QString>(token));

        QVERIFY(pairing.validate(token));
        QVERIFY(!pairing.validate(token + u'a'));
        QVERIFY(!pairing.validate(token.chopped(1)));
        QString flipped = token;
        flipped[0] = flipped[0] == u'A' ? u'B' : u'A';
        QVERIFY(!pairing.validate(flipped));
        QCOMPARE(store->reads, readsAfterEnsure);

        // The store failing later does not unpair anyone until the next
        // ensureToken() finds it failing.
        store->failReads = true;
        QVERIFY(pairing.validate(token));
        QVERIFY(!pairing.ensureToken().has_value());
        QVERIFY(!pairing.validate(token));
        QCOMPARE(store->writes, 1);
    }

    void theLegacyKeyMigratesOnce()
    {
        m_defaults->set(QStringLiteral("remotePairingToken"), QStringLiteral("legacy-token"));
        auto store = std::make_shared<FlakyStore>();
        RemotePairing pairing(store, m_defaults.get(), QStringLiteral("remotePairingToken"));
        QCOMPARE(pairing.ensureToken(), TokenResult(QStringLiteral("legacy-token")));
        QCOMPARE(store->value, std::optional<QString>(QStringLiteral("legacy-token")));
        QVERIFY(!m_defaults->contains(QStringLiteral("remotePairingToken")));
        QVERIFY(pairing.validate(QStringLiteral("legacy-token")));
    }

    // A store that cannot take the migrated token leaves the old place as it
    // is, so the same token keeps answering.
    void aFailedMigrationKeepsTheLegacyToken()
    {
        m_defaults->set(QStringLiteral("remotePairingToken"), QStringLiteral("legacy-token"));
        auto store = std::make_shared<FlakyStore>();
        store->failWrites = true;
        RemotePairing pairing(store, m_defaults.get(), QStringLiteral("remotePairingToken"));
        QCOMPARE(pairing.ensureToken(), TokenResult(QStringLiteral("legacy-token")));
        QCOMPARE(pairing.ensureToken(), TokenResult(QStringLiteral("legacy-token")));
        QVERIFY(m_defaults->contains(QStringLiteral("remotePairingToken")));
    }

    void aFailingStoreGivesNoTokenRatherThanANewOneEachTime_data()
    {
        QTest::addColumn<bool>("failReads");
        QTest::addColumn<bool>("failWrites");
        QTest::addColumn<bool>("hadToken");
        QTest::newRow("read fails, token stored") << true << false << true;
        QTest::newRow("read fails, nothing stored") << true << false << false;
        QTest::newRow("write fails, nothing stored") << false << true << false;
    }

    void aFailingStoreGivesNoTokenRatherThanANewOneEachTime()
    {
        QFETCH(bool, failReads);
        QFETCH(bool, failWrites);
        QFETCH(bool, hadToken);
        auto store = std::make_shared<FlakyStore>();
        if (hadToken) store->value = QStringLiteral("the-users-token");
        store->failReads = failReads;
        store->failWrites = failWrites;
        RemotePairing pairing(store, nullptr, QString());

        QCOMPARE(pairing.ensureToken(), TokenResult(std::unexpected(PairingError::storeFailed)));
        QVERIFY(!pairing.validate(QStringLiteral("the-users-token")));
        QCOMPARE(store->writes, failWrites ? 1 : 0); // validate() never writes; nothing replaces a stored token
        QCOMPARE(store->value, hadToken ? std::optional<QString>(QStringLiteral("the-users-token")) : std::nullopt);

        store->failReads = store->failWrites = false;
        const auto t = pairing.ensureToken();
        QVERIFY(t.has_value());
        if (hadToken) QCOMPARE(*t, QStringLiteral("the-users-token"));
        QVERIFY(pairing.validate(*t));
    }

    void storesAreChosenByTheKeyringsPresence()
    {
        const auto loc = SecretStores::pairingToken();
        QCOMPARE(loc.service, QStringLiteral("com.corvanta.app.remote"));
        QCOMPARE(loc.account, QStringLiteral("pairingToken"));
        QCOMPARE(loc.defaultsKey, QStringLiteral("remotePairingToken"));
        QCOMPARE(SecretStores::emailAppPassword().service, QStringLiteral("corvanta.email"));
        QCOMPARE(SecretStores::liveActivityTokens().defaultsKey, QStringLiteral("liveActivityTokens"));
        QCOMPARE(SecretStores::pushSecrets().account, QStringLiteral("pushSecrets"));

        const bool keyring = Keyring::isAvailable();
        QCOMPARE(RemotePairing::isStablySigned(), keyring);
        // Chosen at each use, not once when made.
        const auto store = SecretStores::make(loc);
        QVERIFY(dynamic_cast<RechoosingTokenStore*>(store.get()));
        QVERIFY(!loc.fileCopyIsLater);
        QVERIFY(SecretStores::emailAppPassword().fileCopyIsLater);
    }

    // Reading through: the chosen store first, then the other; a secret only
    // in the other moves over once the chosen one holds it; errors stay errors.
    void readThrough_data()
    {
        QTest::addColumn<std::optional<QString>>("chosenValue");
        QTest::addColumn<std::optional<QString>>("otherValue");
        QTest::addColumn<bool>("chosenReadFails");
        QTest::addColumn<bool>("chosenWriteFails");
        QTest::addColumn<bool>("otherReadFails");
        QTest::addColumn<QString>("expected"); // "!": an error, "": absent
        QTest::addColumn<std::optional<QString>>("chosenAfter");
        QTest::addColumn<std::optional<QString>>("otherAfter");
        using O = std::optional<QString>;
        const O none;
        QTest::newRow("chosen has it") << O("a") << O("b") << false << false << false << "a" << O("a") << O("b");
        QTest::newRow("moved from the other") << none << O("b") << false << false << false << "b" << O("b") << none;
        QTest::newRow("chosen cannot take it: stays") << none << O("b") << false << true << false << "b" << none << O("b");
        QTest::newRow("chosen read error") << none << O("b") << true << false << false << "!" << none << O("b");
        QTest::newRow("other read error") << none << none << false << false << true << "!" << none << none;
        QTest::newRow("nowhere") << none << none << false << false << false << "" << none << none;
    }

    void readThrough()
    {
        QFETCH(std::optional<QString>, chosenValue);
        QFETCH(std::optional<QString>, otherValue);
        QFETCH(bool, chosenReadFails);
        QFETCH(bool, chosenWriteFails);
        QFETCH(bool, otherReadFails);
        QFETCH(QString, expected);
        QFETCH(std::optional<QString>, chosenAfter);
        QFETCH(std::optional<QString>, otherAfter);
        auto chosen = std::make_unique<FlakyStore>();
        auto other = std::make_unique<FlakyStore>();
        FlakyStore* c = chosen.get();
        FlakyStore* o = other.get();
        c->value = chosenValue;
        c->failReads = chosenReadFails;
        c->failWrites = chosenWriteFails;
        o->value = otherValue;
        o->failReads = otherReadFails;
        ReadThroughTokenStore store(std::move(chosen), std::move(other), true);
        const auto read = store.read();
        if (expected == u"!") QVERIFY(!read.has_value());
        else QCOMPARE(read, TokenStore::ReadResult(expected.isEmpty() ? std::optional<QString>() : std::optional(expected)));
        QCOMPARE(c->value, chosenAfter);
        QCOMPARE(o->value, otherAfter);

        // Writing and removing leave no copy behind in the other store.
        c->failReads = c->failWrites = o->failReads = false;
        QVERIFY(store.write(QStringLiteral("new")));
        QCOMPARE(c->value, std::optional<QString>(QStringLiteral("new")));
        QCOMPARE(o->value, std::optional<QString>());
        o->value = QStringLiteral("stale");
        QVERIFY(store.remove());
        QCOMPARE(store.read(), TokenStore::ReadResult(std::optional<QString>()));
    }

    // End to end on the real keyring: the token survives the keyring dying
    // under us, and no replacement token is made meanwhile.
    void theKeyringFailingMidwayKeepsTheToken()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        if (!PrivateSessionBus::startKeyring()) QSKIP("gnome-keyring is not installed");
        QVERIFY(SecretStores::useKeychain());
        storesAreChosenByTheKeyringsPresence();

        auto store = std::make_shared<KeychainTokenStore>(QStringLiteral("com.corvanta.app.remote"),
                                                          QStringLiteral("pairingToken"));
        QVERIFY(store->write(QString()));
        QCOMPARE(store->read(), TokenStore::ReadResult(std::optional<QString>()));
        RemotePairing pairing(store, m_defaults.get(), QStringLiteral("remotePairingToken"));
        const auto token = pairing.ensureToken();
        QVERIFY(token.has_value());
        QVERIFY(pairing.validate(*token));

        QVERIFY(PrivateSessionBus::killKeyring());
        QVERIFY(!pairing.ensureToken().has_value());
        QVERIFY(!pairing.validate(*token));
        QVERIFY(!pairing.ensureToken().has_value());

        QVERIFY(PrivateSessionBus::startKeyring());
        QCOMPARE(pairing.ensureToken(), token);
        QVERIFY(pairing.validate(*token));
        QVERIFY(store->remove());
        QVERIFY(store->remove());
    }

    // Written to the settings file while no keyring ran; with the keyring
    // back, the move puts the secret in the keyring only.
    void aFileSecretMovesIntoTheKeyring()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        const auto loc = SecretStores::pushSecrets();
        // The case's own settings, not the user's.
        UserDefaults::setStandard(m_defaults.get());
        const auto restore = qScopeGuard([] {
            SecretMoves::shared().flush();
            UserDefaults::setStandard(nullptr);
        });
        if (SecretStores::useKeychain()) QVERIFY(PrivateSessionBus::killKeyring());
        QVERIFY(!SecretStores::useKeychain());
        QVERIFY(SecretStores::make(loc)->write(QStringLiteral("from-the-file")));
        UserDefaultsTokenStore file(UserDefaults::standard(), loc.defaultsKey);
        QCOMPARE(file.read(), TokenStore::ReadResult(std::optional<QString>(QStringLiteral("from-the-file"))));

        if (!PrivateSessionBus::startKeyring()) QSKIP("gnome-keyring is not installed");
        QVERIFY(SecretStores::useKeychain());
        // A freshly restarted daemon may refuse its first write; that case
        // (the secret stays in the file and is still read) is covered above.
        KeychainTokenStore warmUp(QStringLiteral("corvanta.test"), QStringLiteral("warm-up"));
        QTRY_VERIFY(warmUp.write(QStringLiteral("x")).has_value());
        QVERIFY(warmUp.remove());
        KeychainTokenStore keyring(loc.service, loc.account);
        QCOMPARE(keyring.read(), TokenStore::ReadResult(std::optional<QString>()));
        QCOMPARE(SecretStores::make(loc)->read(),
                 TokenStore::ReadResult(std::optional<QString>(QStringLiteral("from-the-file"))));
        // Reading moves nothing; the move does, off this thread.
        QCOMPARE(keyring.read(), TokenStore::ReadResult(std::optional<QString>()));
        QSignalSpy moved(&SecretMoves::shared(), &SecretMoves::moved);
        SecretMoves::shared().request();
        QTRY_VERIFY_WITH_TIMEOUT(!moved.isEmpty(), 60000);
        QCOMPARE(keyring.read(), TokenStore::ReadResult(std::optional<QString>(QStringLiteral("from-the-file"))));
        QCOMPARE(file.read(), TokenStore::ReadResult(std::optional<QString>()));
        QCOMPARE(SecretStores::make(loc)->read(),
                 TokenStore::ReadResult(std::optional<QString>(QStringLiteral("from-the-file"))));
        QVERIFY(m_defaults->sync());
        QVERIFY(!TestSupport::readFile(m_defaults->filePath()).contains("from-the-file"));
        QVERIFY(keyring.remove());
    }

    // Two rechoosing stores of one location, one made while the keyring ran
    // and one while it was gone: both name the keyring, and one store.
    void rechoosingStoresOfALocationAgree()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        UserDefaults::setStandard(m_defaults.get());
        const auto restore = qScopeGuard([] { UserDefaults::setStandard(nullptr); });
        const SecretStores::Location loc{QStringLiteral("corvanta.test"), QStringLiteral("shared-choice"),
                                         QStringLiteral("sharedChoice")};
        if (SecretStores::useKeychain()) QVERIFY(PrivateSessionBus::killKeyring());
        RechoosingTokenStore first(loc);
        QVERIFY(!first.inKeyring());
        if (!PrivateSessionBus::startKeyring()) QSKIP("gnome-keyring is not installed");
        QVERIFY(first.inKeyring());
        // A secret written to the keyring records that the secrets are kept
        // there, for every later store (a freshly started daemon may refuse
        // its first write).
        QTRY_VERIFY(first.write(QStringLiteral("in the keyring")).has_value());
        QVERIFY(m_defaults->boolValue(QStringLiteral("secretsInKeyring")));
        QVERIFY(PrivateSessionBus::killKeyring());
        RechoosingTokenStore second(loc);
        QVERIFY(second.inKeyring());
        QVERIFY(first.inKeyring());
        QVERIFY(!second.write(QStringLiteral("nowhere")));
        QCOMPARE(m_defaults->string(loc.defaultsKey), std::optional<QString>());
    }

    // Where a secret is read from, by the record that the secrets are kept
    // in the keyring, the keyring's state, what each place holds and how the
    // file's copy is marked; a read leaves both places as they are, and the
    // move then leaves the copies as given. "!" starts an error's text, ""
    // is no secret.
    void readsByTheRecordAndTheKeyring_data()
    {
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<KeyringState>("state");
        QTest::addColumn<bool>("fileCopyIsLater");
        QTest::addColumn<O>("keyringBefore");
        QTest::addColumn<O>("fileBefore");
        QTest::addColumn<Mark>("mark");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<O>("keyringAfter");
        QTest::addColumn<O>("fileAfter");
        const O none;
        const O k(QStringLiteral("keyring's")), f(QStringLiteral("file's"));
        const auto open = KeyringState::open, locked = KeyringState::locked, absent = KeyringState::absent;
        const auto unmarked = Mark::none, user = Mark::user, app = Mark::app;
        // Before the record, as the last version leaves things.
        QTest::newRow("no record, open: the keyring's code stays, the copy goes")
            << false << open << false << k << f << unmarked << "keyring's" << k << none;
        QTest::newRow("no record, open: a code only in the file moves")
            << false << open << false << none << f << unmarked << "file's" << f << none;
        QTest::newRow("no record, open: the file's password is the later")
            << false << open << true << k << f << unmarked << "file's" << f << none;
        QTest::newRow("no record, open: the user's code replaces the keyring's")
            << false << open << false << k << f << user << "file's" << f << none;
        QTest::newRow("no record, open: the code made without a keyring replaces the keyring's")
            << false << open << false << k << f << app << "file's" << f << none;
        QTest::newRow("no record, open: the same in both, the copy goes")
            << false << open << false << k << k << unmarked << "keyring's" << k << none;
        QTest::newRow("no record, absent: the settings file is the store")
            << false << absent << false << k << f << unmarked << "file's" << k << f;
        QTest::newRow("no record, absent, nothing in the file")
            << false << absent << false << k << none << unmarked << "" << k << none;
        QTest::newRow("no record, locked: an error")
            << false << locked << false << k << f << unmarked << "!the keyring is locked" << k << f;
        QTest::newRow("no record, locked: the code made without a keyring")
            << false << locked << false << k << f << app << "file's" << k << f;
        // Once recorded, a keyring away is no reason to read the file.
        QTest::newRow("recorded, absent: an error, not absent")
            << true << absent << false << k << none << unmarked << "!no keyring service is running" << k << none;
        QTest::newRow("recorded, absent, nothing anywhere: an error")
            << true << absent << false << none << none << unmarked << "!no keyring service is running" << none
            << none;
        QTest::newRow("recorded, locked: an error")
            << true << locked << false << k << none << unmarked << "!the keyring is locked" << k << none;
        QTest::newRow("recorded, absent: the user's code waits in the file")
            << true << absent << false << k << f << user << "file's" << k << f;
        QTest::newRow("recorded, locked: the user's code waits in the file")
            << true << locked << false << k << f << user << "file's" << k << f;
        QTest::newRow("recorded, locked: the file's password")
            << true << locked << true << k << f << unmarked << "file's" << k << f;
        QTest::newRow("recorded, open: the user's code moves in")
            << true << open << false << k << f << user << "file's" << f << none;
        QTest::newRow("recorded, open: nothing in the file")
            << true << open << false << k << none << unmarked << "keyring's" << k << none;
    }

    void readsByTheRecordAndTheKeyring()
    {
        QFETCH(bool, recorded);
        QFETCH(KeyringState, state);
        QFETCH(bool, fileCopyIsLater);
        QFETCH(O, keyringBefore);
        QFETCH(O, fileBefore);
        QFETCH(Mark, mark);
        QFETCH(QString, expected);
        QFETCH(O, keyringAfter);
        QFETCH(O, fileAfter);
        const SecretStores::Location at = testLocation(fileCopyIsLater);
        if (const QString why = keyringMissing(at, keyringBefore); !why.isEmpty()) QSKIP(qPrintable(why));
        UserDefaults::setStandard(m_defaults.get());
        const auto restore = qScopeGuard([] { UserDefaults::setStandard(nullptr); });
        if (recorded) m_defaults->set(QStringLiteral("secretsInKeyring"), true);
        if (fileBefore) m_defaults->set(at.defaultsKey, *fileBefore);
        if (mark != Mark::none) m_defaults->set(markKey(mark), QStringList{at.defaultsKey});
        QVERIFY(enter(state));

        RechoosingTokenStore store(at);
        QCOMPARE(described(store.read()), expected);
        // The read wrote nothing.
        QCOMPARE(m_defaults->string(at.defaultsKey), fileBefore);
        QCOMPARE(m_defaults->boolValue(QStringLiteral("secretsInKeyring")), recorded);
        if (state == KeyringState::open)
            QCOMPARE(Keyring::read(at.service, at.account), (std::expected<O, KeyringError>(keyringBefore)));

        SecretStores::moveIntoKeyring(*m_defaults, at);
        QCOMPARE(m_defaults->string(at.defaultsKey), fileAfter);
        // The mark goes with the file's copy.
        if (mark != Mark::none)
            QCOMPARE(m_defaults->stringList(markKey(mark)).value_or(QStringList()).contains(at.defaultsKey),
                     fileAfter.has_value());
        // Only the user's shows as waiting.
        QCOMPARE(store.awaitsKeyring(), mark == Mark::user && fileAfter.has_value());
        // A copy the move took over records that the keyring holds them.
        const bool found = state == KeyringState::open && fileBefore;
        QCOMPARE(m_defaults->boolValue(QStringLiteral("secretsInKeyring")), recorded || found);
        // Whatever the move did, a read gives the same.
        QCOMPARE(described(store.read()), expected);
        QCOMPARE(keyringHeldAfter(at, state), std::optional<O>(keyringAfter));
        QVERIFY(m_defaults->sync());
        if (!fileAfter) QVERIFY(!TestSupport::readFile(m_defaults->filePath()).contains("file's"));
    }

    // Where a write goes: the app's own (a new code, a list) never into the
    // settings file once the secrets are recorded as kept in the keyring;
    // the user's own while no keyring service runs, marked to replace the
    // keyring's later.
    void writesByTheRecordAndTheKeyring_data()
    {
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<KeyringState>("state");
        QTest::addColumn<bool>("byUser");
        QTest::addColumn<QString>("expected"); // "" written, "!…" the error
        QTest::addColumn<O>("keyringAfter");
        QTest::addColumn<O>("fileAfter");
        QTest::addColumn<Mark>("markAfter");
        const O none, old(QStringLiteral("old")), made(QStringLiteral("new"));
        const auto open = KeyringState::open, locked = KeyringState::locked, absent = KeyringState::absent;
        const auto unmarked = Mark::none, user = Mark::user, app = Mark::app;
        QTest::newRow("no record, absent, the app's") << false << absent << false << "" << old << made << app;
        QTest::newRow("no record, absent, the user's") << false << absent << true << "" << old << made << user;
        QTest::newRow("no record, open, the app's") << false << open << false << "" << made << none << unmarked;
        QTest::newRow("recorded, absent, the app's")
            << true << absent << false << "!no keyring service is running" << old << none << unmarked;
        QTest::newRow("recorded, absent, the user's") << true << absent << true << "" << old << made << user;
        QTest::newRow("recorded, locked, the user's")
            << true << locked << true << "!the keyring is locked" << old << none << unmarked;
        QTest::newRow("recorded, open, the user's") << true << open << true << "" << made << none << unmarked;
    }

    void writesByTheRecordAndTheKeyring()
    {
        QFETCH(bool, recorded);
        QFETCH(KeyringState, state);
        QFETCH(bool, byUser);
        QFETCH(QString, expected);
        QFETCH(O, keyringAfter);
        QFETCH(O, fileAfter);
        QFETCH(Mark, markAfter);
        const SecretStores::Location at = testLocation(false);
        if (const QString why = keyringMissing(at, QStringLiteral("old")); !why.isEmpty()) QSKIP(qPrintable(why));
        UserDefaults::setStandard(m_defaults.get());
        const auto restore = qScopeGuard([] { UserDefaults::setStandard(nullptr); });
        if (recorded) m_defaults->set(QStringLiteral("secretsInKeyring"), true);
        QVERIFY(enter(state));

        RechoosingTokenStore store(at);
        const QString value = QStringLiteral("new");
        QCOMPARE(described(byUser ? store.writeByUser(value) : store.write(value)), expected);
        QCOMPARE(m_defaults->string(at.defaultsKey), fileAfter);
        QCOMPARE(store.awaitsKeyring(), markAfter == Mark::user);
        for (const Mark m : {Mark::user, Mark::app})
            QCOMPARE(m_defaults->stringList(markKey(m)).value_or(QStringList()).contains(at.defaultsKey),
                     markAfter == m);
        QCOMPARE(store.inKeyring(), !fileAfter.has_value());
        if (expected.isEmpty()) QCOMPARE(store.read(), TokenStore::ReadResult(value));
        QCOMPARE(m_defaults->boolValue(QStringLiteral("secretsInKeyring")), recorded || state == KeyringState::open);
        QCOMPARE(keyringHeldAfter(at, state), std::optional<O>(keyringAfter));
    }
};

CORVANTA_DBUS_TEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secretstore.moc"
