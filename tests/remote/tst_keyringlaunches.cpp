// Launches of remote access and the Email pane over one settings file, with
// a real gnome-keyring on a private bus started, stopped and locked between
// them. Once a secret was kept in the keyring, a launch without it neither
// makes a new pairing code nor writes one in clear; the user's own
// Regenerate or Save while no keyring runs, and a code the app made while
// none ran, wait in the settings file and replace the keyring's value once
// it answers; of two copies the one kept is the later (the email password,
// a marked code) or the keyring's (an earlier version's code), moved at
// launch or when the keyring opens, with no copy left in clear.
#include "KeyringFixture.h"
#include "PhoneClients.h"
#include "assistant/mail/EmailCredentials.h"
#include "assistant/mail/EmailDraft.h"
#include "assistant/mail/EmailSettingsView.h"
#include "assistant/mail/LiveSMTPTransport.h"
#include "assistant/mail/SMTPSender.h"
#include "common/FakeTailscale.h"
#include "fakes/session-bus/PrivateSessionBus.h"
#include "fakes/smtp/SMTPServers.h"
#include "../model/AppStateFixture.h"
#include "../shell/ShellTestSupport.h"
#include "model/SecretStores.h"
#include "platform/Keyring.h"
#include "platform/KeyringUnlock.h"
#include "platform/UserDefaults.h"
#include "remote/LiveActivityRegistry.h"
#include "remote/PushRegistry.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSessionBridge.h"
#include "remote/RemoteSettingsView.h"
#include "widgets/KeyringUnlockRow.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;

// The keyring's state at a launch in between.
enum class Away { absent, locked };
Q_DECLARE_METATYPE(Away)
// Who put the newer email password in the settings file.
enum class Saved { withoutAnyKeyring, whileTheKeyringWasAway, byTheLastVersion };
Q_DECLARE_METATYPE(Saved)

namespace {

using KeyringFixture::freePort;
using KeyringFixture::phonePairs;
using KeyringFixture::shown;

QString missing(bool needsPhones) { return KeyringFixture::missing(needsPhones, KeyringFixture::Daemon::installed); }

const QList<SecretStores::Location> allSecrets{SecretStores::pairingToken(), SecretStores::pushSecrets(),
                                               SecretStores::liveActivityTokens(),
                                               SecretStores::emailAppPassword()};

std::optional<QString> inKeyring(const SecretStores::Location& at)
{
    return Keyring::read(at.service, at.account).value_or(std::nullopt);
}

// Starts the keyring, open, holding none of the app's secrets; a freshly
// started daemon may refuse its first write.
bool keyringStartsEmpty()
{
    if (!PrivateSessionBus::startKeyring()) return false;
    const SecretStores::Location code = SecretStores::pairingToken();
    if (!QTest::qWaitFor([&] { return Keyring::write(code.service, code.account, QStringLiteral("warm")).has_value(); },
                         60000))
        return false;
    for (const auto& at : allSecrets)
        if (!Keyring::remove(at.service, at.account)) return false;
    return true;
}

// The app's items go, and the keyring stops.
void keyringEnds()
{
    if (!Keyring::isAvailable() && !PrivateSessionBus::startKeyring()) return;
    (void)PrivateSessionBus::unlockKeyring();
    for (const auto& at : allSecrets) (void)Keyring::remove(at.service, at.account);
    (void)PrivateSessionBus::killKeyring();
}

bool keyringGoes(Away away)
{
    return away == Away::absent ? PrivateSessionBus::killKeyring() : PrivateSessionBus::lockKeyring();
}

// One case's settings file, fake tailscale and port, kept across launches.
struct World {
    World()
    {
        // The panes' theme reads its own settings; the launches bring theirs.
        ShellTestSupport::installFreshSettings(themeDefaults, appearance);
        path = TestSupport::makeTempDir(QStringLiteral("launches")) + QStringLiteral("/corvanta.json");
    }
    ~World()
    {
        // A move the keyring's changes asked for ends with these settings.
        SecretMoves::shared().flush();
        if (keyringRuns) keyringEnds();
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    // The settings file as it is on disk.
    QByteArray file() const { return TestSupport::readFile(path); }
    bool fileHasKey(const QString& key) const { return file().contains('"' + key.toUtf8() + '"'); }
    // Settings written before a launch, as an earlier run left them.
    void presetFile(const QVariantMap& values) const
    {
        UserDefaults defaults(path);
        for (auto it = values.cbegin(); it != values.cend(); ++it) defaults.set(it.key(), it.value());
        (void)defaults.sync();
    }

    // The case's port taken, the keyring started empty; it ends with the case.
    bool keyringForTheCase()
    {
        keyringRuns = port != 0 && keyringStartsEmpty();
        return keyringRuns;
    }

    std::unique_ptr<UserDefaults> themeDefaults;
    std::unique_ptr<AppearanceManager> appearance;
    QString path;
    FakeTailscale fake;
    const quint16 port = freePort();
    bool keyringRuns = false;
};

// One launch: the settings read afresh from the file, remote access and its
// pane as the app makes them (the pairing code kept the usual way).
struct Launch {
    explicit Launch(const World& world) : defaults(std::make_unique<UserDefaults>(world.path))
    {
        previous = &UserDefaults::standard();
        UserDefaults::setStandard(defaults.get());
        RemoteController::Options o;
        o.port = world.port;
        o.tailscale = TailscaleServe::Options::onlyAt({world.fake.path()});
        o.defaults = defaults.get();
        o.machineInfoPath = QString();
        o.hostName = [] { return QStringLiteral("devbox"); };
        remote = std::make_unique<RemoteController>(&fx.make(), o);
        // As the application does right after making remote access.
        SecretMoves::shared().request();
        pane = std::make_unique<RemoteSettingsView>(remote.get());
        pane->resize(520, 640);
        pane->show();
    }
    ~Launch()
    {
        pane.reset();
        remote.reset();
        // A move under way ends with this launch's settings.
        SecretMoves::shared().flush();
        (void)defaults->sync();
        UserDefaults::setStandard(previous);
    }
    bool listening() const
    {
        return QTest::qWaitFor([this] { return remote->server() && remote->server()->isListening(); }, 60000);
    }
    QString code() const { return remote->pairingCode().value_or(QString()); }
    // Remote access turned on: it listens, with a code made.
    bool turnsAccessOn()
    {
        remote->setEnabled(true);
        return listening() && !code().isEmpty();
    }
    // Whether `c` is the code in force and the pane shows it; what it found otherwise.
    bool hasCode(const QString& c) const
    {
        if (code() == c && pane->codeLabel()->text() == c) return true;
        qWarning("in force \"%s\", shown \"%s\", not \"%s\"", qPrintable(code()),
                 qPrintable(pane->codeLabel()->text()), qPrintable(c));
        return false;
    }

    AppStateFixture fx;
    std::unique_ptr<UserDefaults> defaults;
    UserDefaults* previous = nullptr;
    std::unique_ptr<RemoteController> remote;
    std::unique_ptr<RemoteSettingsView> pane;
};

const QString pairingKey = QStringLiteral("remotePairingToken");

// A move has ended since the spy was made, and none asked is still to run
// (the keyring's start may have asked for one before the launch did).
bool movesDone(const QSignalSpy& moved) { return !moved.isEmpty() && !SecretMoves::shared().isMoving(); }

} // namespace

class TestKeyringLaunches : public QObject {
    Q_OBJECT

private slots:
    // Remote access on: a launch with the keyring, one while it is away
    // (no service, or locked), one with it again. The code is the same in
    // each and in the pane; a phone with it pairs whenever the keyring
    // answers (back within the second launch too), and the settings file
    // never holds a code.
    void theCodeOutlivesALaunchWithoutTheKeyring_data()
    {
        QTest::addColumn<Away>("away");
        QTest::newRow("no keyring service") << Away::absent;
        QTest::newRow("the keyring locked") << Away::locked;
    }
    void theCodeOutlivesALaunchWithoutTheKeyring()
    {
        QFETCH(Away, away);
        if (const QString why = missing(true); !why.isEmpty()) QSKIP(qPrintable(why));
        World world;
        QVERIFY(world.keyringForTheCase());
        PhoneClients phones;
        QString code;
        {
            Launch first(world);
            QVERIFY(first.turnsAccessOn());
            code = first.code();
            QCOMPARE(first.pane->codeLabel()->text(), code);
            QVERIFY(phonePairs(phones, QStringLiteral("first"), world.port, code));
        }
        QVERIFY(world.fileHasKey(QStringLiteral("secretsInKeyring")));
        QVERIFY(!world.fileHasKey(pairingKey));

        QVERIFY(keyringGoes(away));
        {
            Launch second(world);
            QVERIFY(second.listening());
            QVERIFY(!second.remote->pairingCode());
            QVERIFY(second.pane->codeLabel()->text() != code);
            QVERIFY(!phonePairs(phones, QStringLiteral("refused"), world.port, code));
            QVERIFY(!second.defaults->contains(pairingKey));
            // The keyring answers again: the code is read again, no relaunch.
            if (away == Away::absent) {
                QVERIFY(PrivateSessionBus::startKeyring());
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(shown(second.pane->keyringRow()), 60000);
                // The user types the password into the prompt of this click.
                QVERIFY(PrivateSessionBus::unlockKeyring());
                second.pane->keyringRow()->unlockButton()->click();
            }
            QTRY_COMPARE_WITH_TIMEOUT(second.code(), code, 60000);
            QTRY_COMPARE(second.pane->codeLabel()->text(), code);
            QVERIFY(phonePairs(phones, QStringLiteral("second"), world.port, code));
        }
        QVERIFY(!world.fileHasKey(pairingKey));
        QVERIFY(!world.file().contains(code.toUtf8()));
        {
            Launch third(world);
            QVERIFY(third.listening());
            QVERIFY(third.hasCode(code));
            QVERIFY(phonePairs(phones, QStringLiteral("third"), world.port, code));
        }
        QVERIFY(!world.file().contains(code.toUtf8()));
        QCOMPARE(inKeyring(SecretStores::pairingToken()), std::optional<QString>(code));
    }

    // As the last version leaves things: a code in the keyring and another
    // in the settings file, and no record. A launch with the keyring puts
    // the keyring's in force and takes the other out of the file.
    void theKeyringsCodeWinsOverALeftOverCopy()
    {
        if (const QString why = missing(true); !why.isEmpty()) QSKIP(qPrintable(why));
        World world;
        QVERIFY(world.keyringForTheCase());
        const QString kept = QStringLiteral("keyring-code-0123456789abcdefghij");
        const QString stray = QStringLiteral("stray-code-0123456789abcdefghijkl");
        const SecretStores::Location at = SecretStores::pairingToken();
        QVERIFY(Keyring::write(at.service, at.account, kept));
        world.presetFile({{QStringLiteral("remoteEnabled"), true}, {pairingKey, stray}});

        Launch launch(world);
        QVERIFY(launch.listening());
        QVERIFY(launch.hasCode(kept));
        // The launch's move takes the copy out.
        QTRY_VERIFY_WITH_TIMEOUT(!SecretMoves::shared().isMoving(), 60000);
        QVERIFY(launch.hasCode(kept));
        QVERIFY(launch.defaults->sync());
        QVERIFY(!world.fileHasKey(pairingKey));
        QVERIFY(!world.file().contains(stray.toUtf8()));
        QVERIFY(world.fileHasKey(QStringLiteral("secretsInKeyring")));
        PhoneClients phones;
        QVERIFY(!phonePairs(phones, QStringLiteral("stray"), world.port, stray));
        QVERIFY(phonePairs(phones, QStringLiteral("kept"), world.port, kept));
        QCOMPARE(inKeyring(at), std::optional<QString>(kept));
    }

    // A Regenerate while no keyring service runs: the new code is in force,
    // kept in the settings file (the pane says so), and replaces the
    // keyring's once the keyring answers, at the next launch or within the
    // same one; the old code stays refused.
    void aRegenerateWithoutTheKeyringReplacesItsCode_data()
    {
        QTest::addColumn<bool>("sameLaunch");
        QTest::newRow("the keyring back at the next launch") << false;
        QTest::newRow("the keyring back within the launch") << true;
    }
    void aRegenerateWithoutTheKeyringReplacesItsCode()
    {
        QFETCH(bool, sameLaunch);
        if (const QString why = missing(true); !why.isEmpty()) QSKIP(qPrintable(why));
        World world;
        QVERIFY(world.keyringForTheCase());
        PhoneClients phones;
        QString old;
        {
            Launch first(world);
            QVERIFY(first.turnsAccessOn());
            old = first.code();
            // The phone the Regenerate is to lock out registers for notices.
            QVERIFY(phonePairs(phones, QStringLiteral("to lock out"), world.port, old));
            phones.send(QStringLiteral("to lock out"), "{\"t\":\"registerPush\",\"secret\":\"old-phone-push\"}");
            phones.send(QStringLiteral("to lock out"),
                        "{\"t\":\"liveActivityToken\",\"token\":\"old-phone-activity\"}");
            QTRY_COMPARE_WITH_TIMEOUT(first.remote->bridge().liveActivityRegistry().tokens().size(), 1, 60000);
            QCOMPARE(first.remote->bridge().pushRegistry().secrets().size(), 1);
            QVERIFY(first.remote->bridge().pushRegistry().flush());
            QVERIFY(first.remote->bridge().liveActivityRegistry().flush());
        }
        QVERIFY(inKeyring(SecretStores::pushSecrets()));
        QVERIFY(PrivateSessionBus::killKeyring());
        QString fresh;
        {
            Launch second(world);
            QVERIFY(second.listening());
            QVERIFY(!second.remote->pairingCode());
            QVERIFY(!shown(second.pane->codeStorageLabel()));
            second.pane->regenerateButton()->click();
            QVERIFY(!second.remote->rotationError());
            fresh = second.code();
            QVERIFY(!fresh.isEmpty() && fresh != old);
            QCOMPARE(second.pane->codeLabel()->text(), fresh);
            QVERIFY(shown(second.pane->codeStorageLabel()));
            QCOMPARE(second.pane->codeStorageLabel()->text(), RemoteSettingsView::codeInSettingsFileText());
            QCOMPARE(second.defaults->string(pairingKey), std::optional<QString>(fresh));
            QVERIFY(phonePairs(phones, QStringLiteral("fresh"), world.port, fresh));
            QVERIFY(!phonePairs(phones, QStringLiteral("old"), world.port, old));
            if (sameLaunch) {
                QVERIFY(PrivateSessionBus::startKeyring());
                QTRY_VERIFY_WITH_TIMEOUT(!second.defaults->contains(pairingKey), 60000);
                QTRY_VERIFY(!shown(second.pane->codeStorageLabel()));
                QCOMPARE(second.code(), fresh);
                QCOMPARE(inKeyring(SecretStores::pairingToken()), std::optional<QString>(fresh));
            }
        }
        if (!sameLaunch) QVERIFY(PrivateSessionBus::startKeyring());
        {
            Launch third(world);
            QVERIFY(third.listening());
            QVERIFY(third.hasCode(fresh));
            // Once the launch's move has put it in the keyring.
            QTRY_VERIFY_WITH_TIMEOUT(!shown(third.pane->codeStorageLabel()), 60000);
            QVERIFY(phonePairs(phones, QStringLiteral("fresh again"), world.port, fresh));
            QVERIFY(!phonePairs(phones, QStringLiteral("old again"), world.port, old));
        }
        QCOMPARE(inKeyring(SecretStores::pairingToken()), std::optional<QString>(fresh));
        QVERIFY(!world.fileHasKey(pairingKey));
        QVERIFY(!world.file().contains(fresh.toUtf8()));
        // The phone the Regenerate locked out gets no notice at a later
        // launch either: its push secret and activity token are forgotten in
        // the keyring too, once the lists are read.
        {
            Launch fourth(world);
            QVERIFY(fourth.remote->bridge().pushRegistry().secrets().isEmpty());
            QVERIFY(fourth.remote->bridge().liveActivityRegistry().tokens().isEmpty());
        }
        QCOMPARE(inKeyring(SecretStores::pushSecrets()), std::optional<QString>(QStringLiteral("[]")));
        QCOMPARE(inKeyring(SecretStores::liveActivityTokens()), std::optional<QString>(QStringLiteral("[]")));
        QVERIFY(!world.fileHasKey(QStringLiteral("secretsAwaitingKeyring")));
        QVERIFY(!world.fileHasKey(QStringLiteral("pushSecrets")));
    }

    // The last version kept the code in the keyring without a record. A
    // launch with remote access on while no keyring service runs takes it
    // to be there: no new code, none in the settings file, and the keyring's
    // once it answers.
    void anEarlierVersionsCodeIsAwaitedInTheKeyring()
    {
        if (const QString why = missing(true); !why.isEmpty()) QSKIP(qPrintable(why));
        World world;
        QVERIFY(world.keyringForTheCase());
        const QString kept = QStringLiteral("keyring-code-0123456789abcdefghij");
        const SecretStores::Location at = SecretStores::pairingToken();
        QVERIFY(Keyring::write(at.service, at.account, kept));
        world.presetFile({{QStringLiteral("remoteEnabled"), true}});
        QVERIFY(PrivateSessionBus::killKeyring());

        Launch launch(world);
        QVERIFY(launch.listening());
        QVERIFY(!launch.remote->pairingCode());
        // Off and on again makes none either.
        launch.remote->setEnabled(false);
        launch.remote->setEnabled(true);
        QVERIFY(launch.listening());
        QVERIFY(!launch.remote->pairingCode());
        QVERIFY(!launch.defaults->contains(pairingKey));
        QVERIFY(PrivateSessionBus::startKeyring());
        QTRY_COMPARE_WITH_TIMEOUT(launch.code(), kept, 60000);
        PhoneClients phones;
        QVERIFY(phonePairs(phones, QStringLiteral("kept"), world.port, kept));
        QVERIFY(!launch.defaults->contains(pairingKey));
    }

    // No keyring service at any time: turning remote access on makes a code
    // in the settings file, the same after two relaunches, and the pane
    // never says it waits for a keyring.
    void withoutAnyKeyringTheCodeLivesInTheSettingsFile()
    {
        if (const QString why = missing(true); !why.isEmpty()) QSKIP(qPrintable(why));
        if (Keyring::isAvailable()) QVERIFY(PrivateSessionBus::killKeyring());
        World world;
        QVERIFY(world.port != 0);
        PhoneClients phones;
        QString code;
        for (int launch = 0; launch < 3; ++launch) {
            Launch l(world);
            if (launch == 0) {
                QVERIFY(!l.remote->isEnabled());
                l.remote->setEnabled(true);
            }
            QVERIFY(l.listening());
            if (launch == 0) code = l.code();
            QVERIFY(!code.isEmpty());
            QVERIFY(l.hasCode(code));
            // Nothing waits for a keyring where none runs.
            QVERIFY(!shown(l.pane->codeStorageLabel()));
            QVERIFY(!l.remote->pairingCodeAwaitsKeyring());
            QCOMPARE(l.defaults->string(pairingKey), std::optional<QString>(code));
            QVERIFY(phonePairs(phones, QStringLiteral("launch %1").arg(launch), world.port, code));
        }
        QVERIFY(!world.fileHasKey(QStringLiteral("secretsInKeyring")));
    }

    // The last version's code A in the keyring, no record; a launch without
    // any keyring service and remote access off, switched on by the user: a
    // new code is made, shown and paired with. At the next launch with the
    // keyring that code stays in force (the phone pairs again), moves into
    // the keyring and leaves the settings file.
    void theCodeLastShownIsKeptOnceTheKeyringAnswers()
    {
        if (const QString why = missing(true); !why.isEmpty()) QSKIP(qPrintable(why));
        World world;
        QVERIFY(world.keyringForTheCase());
        const QString earlier = QStringLiteral("earlier-code-0123456789abcdefghi");
        const SecretStores::Location at = SecretStores::pairingToken();
        QVERIFY(Keyring::write(at.service, at.account, earlier));
        QVERIFY(PrivateSessionBus::killKeyring());
        PhoneClients phones;
        QString shownCode;
        {
            Launch first(world);
            QVERIFY(!first.remote->isEnabled());
            QVERIFY(first.turnsAccessOn());
            shownCode = first.code();
            QVERIFY(shownCode != earlier);
            QCOMPARE(first.pane->codeLabel()->text(), shownCode);
            // Made by the app where no keyring runs: nothing said to wait.
            QVERIFY(!shown(first.pane->codeStorageLabel()));
            QVERIFY(phonePairs(phones, QStringLiteral("paired"), world.port, shownCode));
        }
        QVERIFY(world.fileHasKey(pairingKey));

        QVERIFY(PrivateSessionBus::startKeyring());
        QSignalSpy moved(&SecretMoves::shared(), &SecretMoves::moved);
        {
            Launch second(world);
            QVERIFY(second.listening());
            QVERIFY(second.hasCode(shownCode));
            QVERIFY(phonePairs(phones, QStringLiteral("paired again"), world.port, shownCode));
            QVERIFY(!phonePairs(phones, QStringLiteral("earlier"), world.port, earlier));
            QTRY_VERIFY_WITH_TIMEOUT(movesDone(moved), 60000);
            QCOMPARE(inKeyring(at), std::optional<QString>(shownCode));
            QVERIFY(!second.defaults->contains(pairingKey));
            QVERIFY(second.hasCode(shownCode));
        }
        QVERIFY(!world.fileHasKey(pairingKey));
        QVERIFY(!world.file().contains(shownCode.toUtf8()));
        QVERIFY(!world.fileHasKey(QStringLiteral("secretsWrittenWithoutKeyring")));
        QVERIFY(world.fileHasKey(QStringLiteral("secretsInKeyring")));
        {
            Launch third(world);
            QVERIFY(third.listening());
            QVERIFY(third.hasCode(shownCode));
            QVERIFY(phonePairs(phones, QStringLiteral("third"), world.port, shownCode));
        }
    }

    // A newer email password in the settings file, an older one in the
    // keyring: the launch's move puts the newer in the keyring and takes it
    // out of the file, with nothing reading it first.
    void aWaitingPasswordMovesInAtLaunchUnread_data()
    {
        QTest::addColumn<QString>("mark");
        QTest::newRow("left by the last version") << QString();
        QTest::newRow("saved by the user while the keyring was away") << QStringLiteral("secretsAwaitingKeyring");
    }
    void aWaitingPasswordMovesInAtLaunchUnread()
    {
        QFETCH(QString, mark);
        if (const QString why = missing(false); !why.isEmpty()) QSKIP(qPrintable(why));
        World world;
        QVERIFY(world.keyringForTheCase());
        const SecretStores::Location at = SecretStores::emailAppPassword();
        const QString older = QStringLiteral("older app password");
        const QString newer = QStringLiteral("newer app password");
        QVERIFY(Keyring::write(at.service, at.account, older));
        QVariantMap preset{{QStringLiteral("emailEnabled"), true},
                           {QStringLiteral("emailAddress"), QStringLiteral("me@corvanta.test")},
                           {at.defaultsKey, newer}};
        if (!mark.isEmpty()) preset.insert(mark, QStringList{at.defaultsKey});
        world.presetFile(preset);

        QSignalSpy moved(&SecretMoves::shared(), &SecretMoves::moved);
        Launch launch(world);
        // Remote access off, no Email pane: nothing here reads the password.
        QVERIFY(!launch.remote->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(movesDone(moved), 60000);
        QCOMPARE(inKeyring(at), std::optional<QString>(newer));
        QVERIFY(!launch.defaults->contains(at.defaultsKey));
        QVERIFY(!launch.defaults->contains(QStringLiteral("secretsAwaitingKeyring")));
        QVERIFY(launch.defaults->sync());
        QVERIFY(!world.file().contains(newer.toUtf8()));
    }

    // The email password: saved while no keyring ever ran and then a keyring
    // started; saved by the user while the keyring that holds an older one
    // was away; or an older one in the keyring and a newer one in the file
    // as the last version leaves them. At the next launch the keyring is
    // open, or locked and opened with Unlock…: the newer is kept in the
    // keyring, leaves the settings file, and is the one a send logs in with.
    void theLaterPasswordIsKeptAndSentWith_data()
    {
        QTest::addColumn<Saved>("saved");
        QTest::addColumn<bool>("locked");
        QTest::newRow("saved while no keyring ever ran") << Saved::withoutAnyKeyring << false;
        QTest::newRow("saved while the keyring was away, then locked")
            << Saved::whileTheKeyringWasAway << true;
        QTest::newRow("older in the keyring, newer in the file") << Saved::byTheLastVersion << false;
        QTest::newRow("older in the keyring, newer in the file, keyring locked") << Saved::byTheLastVersion << true;
    }
    void theLaterPasswordIsKeptAndSentWith()
    {
        QFETCH(Saved, saved);
        QFETCH(bool, locked);
        if (const QString why = missing(false); !why.isEmpty()) QSKIP(qPrintable(why));
        if (!SMTPServers::PeerSMTP::installed()) QSKIP("the smtp-server peer is missing (npm ci in tests/peers)");
        const QString address = QStringLiteral("me@corvanta.test");
        const QString older = QStringLiteral("older app password");
        const QString newer = QStringLiteral("newer app password");
        const auto authority = MailServers::makeAuthority(TestSupport::makeTempDir(QStringLiteral("authority")),
                                                          QStringLiteral("trusted"));
        QVERIFY2(authority, "openssl could not make the test authority");
        SMTPServers::PeerSMTP smtp(TestSupport::makeTempDir(QStringLiteral("smtp")), address, newer);
        QVERIFY(smtp.start(*authority));

        World world;
        const SecretStores::Location at = SecretStores::emailAppPassword();
        const QString cache = TestSupport::makeTempDir(QStringLiteral("mail"));
        if (saved == Saved::byTheLastVersion) {
            QVERIFY(keyringStartsEmpty());
            QVERIFY(Keyring::write(at.service, at.account, older));
            world.presetFile({{QStringLiteral("emailEnabled"), true}, {QStringLiteral("emailAddress"), address},
                              {at.defaultsKey, newer}});
        } else {
            if (saved == Saved::whileTheKeyringWasAway) {
                QVERIFY(keyringStartsEmpty());
                QVERIFY(Keyring::write(at.service, at.account, older));
                UserDefaults defaults(world.path);
                UserDefaults::setStandard(&defaults);
                {
                    // A launch finds the older password in the keyring.
                    EmailSettingsView pane(std::make_unique<EmailCredentials>(), cache);
                    QVERIFY(pane.hasStoredPassword());
                }
                QVERIFY(defaults.sync());
                UserDefaults::setStandard(world.themeDefaults.get());
            }
            if (Keyring::isAvailable()) QVERIFY(PrivateSessionBus::killKeyring());
            UserDefaults defaults(world.path);
            UserDefaults::setStandard(&defaults);
            EmailSettingsView pane(std::make_unique<EmailCredentials>(), cache);
            pane.addressField()->setText(address);
            pane.passwordField()->setText(newer);
            pane.savePassword();
            QVERIFY(pane.savedConfirmation());
            QVERIFY(pane.storageCaption()->text().contains(QStringLiteral("stored in your settings file")));
            QCOMPARE(defaults.string(at.defaultsKey), std::optional<QString>(newer));
            QVERIFY(defaults.sync());
            UserDefaults::setStandard(world.themeDefaults.get());
            if (saved == Saved::withoutAnyKeyring) QVERIFY(keyringStartsEmpty());
            else QVERIFY(PrivateSessionBus::startKeyring());
        }
        if (locked) QVERIFY(PrivateSessionBus::lockKeyring());
        const auto end = qScopeGuard([] { keyringEnds(); });

        UserDefaults defaults(world.path);
        UserDefaults::setStandard(&defaults);
        const auto restore = qScopeGuard([&] {
            SecretMoves::shared().flush();
            UserDefaults::setStandard(world.themeDefaults.get());
        });
        // The launch's move.
        SecretMoves::shared().request();
        EmailSettingsView pane(std::make_unique<EmailCredentials>(), cache);
        pane.show();
        QVERIFY(pane.hasStoredPassword());
        if (locked) {
            // The password waits in the file: the pane offers to open the keyring.
            QVERIFY(pane.storageCaption()->text().contains(QStringLiteral("stored in your settings file")));
            QTRY_VERIFY_WITH_TIMEOUT(shown(pane.keyringRow()), 60000);
            QVERIFY(PrivateSessionBus::unlockKeyring());
            pane.keyringRow()->unlockButton()->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!defaults.contains(at.defaultsKey), 60000);
        QCOMPARE(inKeyring(at), std::optional<QString>(newer));
        QTRY_VERIFY(pane.storageCaption()->text().contains(QStringLiteral("stored in your keyring")));
        QVERIFY(pane.hasStoredPassword());
        QVERIFY(!pane.passwordUnreadable());
        QVERIFY(defaults.sync());
        QVERIFY(!TestSupport::readFile(world.path).contains(newer.toUtf8()));

        // The phone bridge's credentials send with the newer password.
        const EmailCredentials bridge;
        const TokenStore::ReadResult stored = bridge.passwordStore().read();
        QCOMPARE(stored, TokenStore::ReadResult(newer));
        LiveSMTPTransport::Options options;
        options.extraAuthorities = authority->certificates();
        options.wait = 60s;
        LiveSMTPTransport transport(QStringLiteral("127.0.0.1"), smtp.port(), options);
        const EmailDraft draft{
            {QStringLiteral("ann@example.com")}, {}, QStringLiteral("Hello"), QStringLiteral("One line"), std::nullopt};
        const auto sent =
            SMTPSender(transport).send(draft, address, **stored, QStringLiteral("Tue, 02 Jun 2026 09:30:00 +0200"));
        QVERIFY2(sent, sent ? "" : qPrintable(sent.error().description()));
        QVERIFY(smtp.waitForSessions(1, 60000));
        const QJsonArray logins = smtp.sessions().at(0)[QStringLiteral("logins")].toArray();
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins.at(0)[QStringLiteral("password")].toString(), newer);
    }
};

// The bus and what it starts get no display; the panes need none either.
CORVANTA_KEYRING_PANES_TEST_MAIN(TestKeyringLaunches)

#include "tst_keyringlaunches.moc"
