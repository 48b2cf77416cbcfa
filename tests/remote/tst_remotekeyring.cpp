// The Remote Access pane over a real, locked desktop keyring: it says the
// keyring is locked, and only its "Unlock…" and "Regenerate" ask the keyring
// to unlock. An unlock from the Email pane brings back the code the phones
// know. "Regenerate" never fails in silence.
#include "KeyringFixture.h"
#include "PhoneClients.h"
#include "assistant/mail/EmailCredentials.h"
#include "assistant/mail/EmailSettingsView.h"
#include "common/FakeTailscale.h"
#include "common/MainThreadLateness.h"
#include "fakes/session-bus/HeldPrompter.h"
#include "fakes/session-bus/PrivateSessionBus.h"
#include "fakes/session-bus/SecretServiceTraffic.h"
#include "fakes/session-bus/SilentSecretService.h"
#include "fakes/session-bus/StandInSecretService.h"
#include "../model/AppStateFixture.h"
#include "../shell/ShellTestSupport.h"
#include "model/KeychainTokenStore.h"
#include "model/RemotePairing.h"
#include "model/SecretStores.h"
#include "platform/Keyring.h"
#include "platform/KeyringSilence.h"
#include "platform/KeyringUnlock.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSettingsView.h"
#include "widgets/KeyringUnlockRow.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QJsonArray>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>
#include <QtTest>

namespace {

using KeyringFixture::freePort;
using KeyringFixture::phonePairs;
using KeyringFixture::shown;

// A controller whose pairing code lives in the keyring under service and account.
RemoteController::Options keyringOptions(AppStateFixture& fx, const FakeTailscale& fake, const QString& service,
                                         const QString& account, quint16 port)
{
    RemoteController::Options o;
    o.port = port;
    o.tailscale = TailscaleServe::Options::onlyAt({fake.path()});
    o.defaults = fx.defaults.get();
    o.makePairing = [service, account] {
        return std::make_unique<RemotePairing>(std::make_shared<KeychainTokenStore>(service, account), nullptr,
                                               QString());
    };
    o.machineInfoPath = QString();
    o.hostName = [] { return QStringLiteral("devbox"); };
    return o;
}

// Why a case cannot run against the real keyring; empty when it can (the
// keyring is started then).
QString keyringMissing(bool needsPhones)
{
    return KeyringFixture::missing(needsPhones, KeyringFixture::Daemon::started);
}

// One case's own settings, application state, fake tailscale and free
// port, and the keyring item its pairing code lives in.
struct KeyringCase {
    explicit KeyringCase(QString accountName) : account(std::move(accountName))
    {
        ShellTestSupport::installFreshSettings(defaults, appearance);
        fx = std::make_unique<AppStateFixture>();
    }
    ~KeyringCase()
    {
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    std::optional<QString> inKeyring() const { return Keyring::read(service, account).value_or(std::nullopt); }
    RemoteController::Options options() { return keyringOptions(*fx, fake, service, account, port); }
    // A freshly started daemon may refuse its first write: the case's item is
    // written until one is taken, and removed again.
    bool warmUp() const
    {
        return QTest::qWaitFor(
                   [this] { return Keyring::write(service, account, QStringLiteral("warm-up")).has_value(); }, 60000)
            && Keyring::remove(service, account).has_value();
    }
    // Warmed up, the case's item holds `code`.
    bool holds(const QString& code) const { return warmUp() && Keyring::write(service, account, code).has_value(); }
    // The Email pane's password item holds `password`.
    bool emailPasswordInKeyring(const QString& password) const
    {
        return Keyring::write(emailService, emailAccount, password).has_value();
    }
    // The Email pane over the case's settings, recorded as keeping its
    // password in the keyring.
    std::unique_ptr<EmailSettingsView> emailPaneOverTheKeyring() const
    {
        auto pane = std::make_unique<EmailSettingsView>(
            std::make_unique<EmailCredentials>(*defaults, std::make_unique<KeychainTokenStore>(emailService, emailAccount),
                                               true),
            fx->folder(QStringLiteral("mail")));
        pane->show();
        return pane;
    }
    // The case's item and the Email pane's password go, and the keyring stops.
    bool cleanUp() const
    {
        (void)Keyring::remove(service, account);
        (void)Keyring::remove(emailService, emailAccount);
        return PrivateSessionBus::killKeyring();
    }

    const QString service = QStringLiteral("corvanta.test.remote");
    const QString emailService = QStringLiteral("corvanta.email");
    const QString emailAccount = QStringLiteral("emailAppPassword");
    const QString account;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppearanceManager> appearance;
    std::unique_ptr<AppStateFixture> fx;
    FakeTailscale fake;
    const quint16 port = freePort();
};

// Counts the Secret Service's Unlock calls on the bus, whoever makes them.
class UnlockCalls {
public:
    bool start()
    {
        m_monitor.start(QStringLiteral("dbus-monitor"),
                        {QStringLiteral("--session"), QStringLiteral("interface='org.freedesktop.Secret.Service'")});
        return m_monitor.waitForReadyRead(60000);
    }
    ~UnlockCalls()
    {
        m_monitor.kill();
        m_monitor.waitForFinished();
    }
    int count()
    {
        m_seen += m_monitor.readAllStandardOutput();
        return int(m_seen.count("member=Unlock"));
    }

private:
    QProcess m_monitor;
    QByteArray m_seen;
};

// The pane in a window of the theme's colours, as the shell shows it.
struct PaneWindow {
    explicit PaneWindow(RemoteController* remote)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        pane = new RemoteSettingsView(remote, &window);
        layout->addWidget(pane);
        window.setPalette(ShellTheme::palette());
        window.setAutoFillBackground(true);
        window.resize(520, 640);
        window.show();
    }
    QWidget window;
    RemoteSettingsView* pane = nullptr;
};

} // namespace

class TestRemoteKeyring : public QObject {
    Q_OBJECT

private slots:
    void lockedKeyringIsSaid()
    {
        if (const QString missing = keyringMissing(false); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing"));
        // A freshly started daemon may refuse its first write.
        QTRY_VERIFY(Keyring::write(k.service, k.account, QStringLiteral("stored-code-0123456789abcdef")).has_value());
        QVERIFY(PrivateSessionBus::lockKeyring());
        QVERIFY(k.port != 0);
        RemoteController remote(&k.fx->make(), k.options());
        RemoteSettingsView pane(&remote);
        pane.resize(520, 640);
        pane.show();

        // Off, no code is needed: nothing about the keyring.
        QVERIFY(pane.keyringRow()->isHidden());
        remote.setEnabled(true);
        QVERIFY(!remote.pairingCode());
        QTRY_VERIFY(!pane.keyringRow()->isHidden());
        QCOMPARE(pane.keyringRow()->textLabel()->text(), QStringLiteral("The keyring is locked."));

        UnlockCalls unlockCalls;
        QVERIFY(unlockCalls.start());
        // Turning access off and on again reads the code again: no prompt.
        remote.setEnabled(false);
        remote.setEnabled(true);
        QTest::qWait(300);
        QCOMPARE(unlockCalls.count(), 0);
        // Nothing waits for the prompt, which no one answers here: a click
        // that did would last the keyring's whole time-out.
        Keyring::setTimeoutMs(180000);
        const auto usualTimeout = qScopeGuard([] { Keyring::setTimeoutMs(10000); }); // the default
        QElapsedTimer click;
        click.start();
        pane.keyringRow()->unlockButton()->click();
        QVERIFY2(click.elapsed() < EventWaits::minimumMs, qPrintable(QString::number(click.elapsed())));
        Keyring::setTimeoutMs(10000);
        QTRY_COMPARE_WITH_TIMEOUT(unlockCalls.count(), 1, 10000);
        remote.setEnabled(false);
        QVERIFY(PrivateSessionBus::killKeyring());
    }

    // The keyring locks while the code is unread (access switched on again
    // meanwhile): the Remote Access pane has no code and phones are refused.
    // Unlocked from the Email pane, both panes and the phone server read
    // their secrets again: the pane shows the code from before the lock and
    // a phone pairs with it. A read that fails never makes a new code by
    // itself; "Regenerate" asks the keyring to unlock, and says why nothing
    // changed when it stays locked.
    void unlockFromTheEmailPaneBringsBackTheCode()
    {
        if (const QString missing = keyringMissing(true); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing-unlock"));
        QVERIFY(k.warmUp());
        const quint16 port = k.port;
        QVERIFY(port != 0);
        RemoteController remote(&k.fx->make(), k.options());
        RemoteSettingsView pane(&remote);
        pane.resize(520, 640);
        pane.show();
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);
        QCOMPARE(k.inKeyring(), code);
        QCOMPARE(pane.codeLabel()->text(), *code);

        QVERIFY(PrivateSessionBus::lockKeyring());
        remote.setEnabled(false);
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        QVERIFY(!remote.pairingCode());
        // Said once, by the Unlock… row.
        QVERIFY(!shown(pane.codeLabel()));
        QVERIFY(!shown(pane.codeCaption()));
        QTRY_VERIFY(!pane.keyringRow()->isHidden());
        PhoneClients phones;
        QVERIFY(!phonePairs(phones, QStringLiteral("locked"), port, *code));
        // Regenerate against the locked keyring asks it to unlock; no prompt
        // can open here, so it stays locked, nothing is made, and the pane
        // says so.
        pane.regenerateButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(remote.rotationError(), 30000);
        QCOMPARE(*remote.rotationError(), QStringLiteral("The pairing code was not changed: the keyring stayed locked."));
        QVERIFY(shown(pane.rotationErrorLabel()));
        QVERIFY(!remote.pairingCode());

        EmailSettingsView email(std::make_unique<EmailCredentials>(), k.fx->folder(QStringLiteral("mail")));
        email.show();
        QVERIFY(email.passwordUnreadable());
        QTRY_VERIFY(!email.keyringRow()->isHidden());
        // The user answers the keyring's prompt with the password; then the
        // service has nothing left to ask when the click reaches it.
        QVERIFY(PrivateSessionBus::unlockKeyring());
        email.keyringRow()->unlockButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(email.keyringRow()->isHidden(), 10000);
        QVERIFY(!email.passwordUnreadable());
        QTRY_COMPARE(remote.pairingCode(), code);
        QCOMPARE(pane.codeLabel()->text(), *code);
        QVERIFY(pane.keyringRow()->isHidden());
        QCOMPARE(k.inKeyring(), code);
        QVERIFY(phonePairs(phones, QStringLiteral("after"), port, *code));

        // Unlocked behind the application's back, the code is still unread;
        // "Regenerate" replaces it all the same: the pane shows the new code,
        // and the old one no longer pairs.
        QVERIFY(PrivateSessionBus::lockKeyring());
        remote.setEnabled(false);
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        QVERIFY(!remote.pairingCode());
        QVERIFY(PrivateSessionBus::unlockKeyring());
        QSignalSpy changed(&remote, &RemoteController::pairingCodeChanged);
        pane.regenerateButton()->click();
        QCOMPARE(changed.size(), 1);
        const std::optional<QString> fresh = remote.pairingCode();
        QVERIFY(fresh && fresh != code);
        QCOMPARE(pane.codeLabel()->text(), *fresh);
        QVERIFY(shown(pane.codeCaption()));
        QVERIFY(!shown(pane.rotationErrorLabel()));
        QCOMPARE(k.inKeyring(), fresh);
        QVERIFY(!phonePairs(phones, QStringLiteral("again"), port, *code));
        QVERIFY(phonePairs(phones, QStringLiteral("fresh"), port, *fresh));
        // The next click replaces it again.
        pane.regenerateButton()->click();
        QVERIFY(remote.pairingCode() && remote.pairingCode() != fresh);
        QCOMPARE(k.inKeyring(), remote.pairingCode());

        remote.setEnabled(false);
        QVERIFY(k.cleanUp());
    }

    // A phone is paired and the keyring locks. "Regenerate" asks the
    // keyring to unlock. Refused, nothing changes: the code and the phone
    // stay, and the pane says in red why. Answered with the password, a new
    // code is stored and shown, the phone is closed and the old code no
    // longer pairs.
    void regenerateUnlocksTheKeyring()
    {
        if (const QString missing = keyringMissing(true); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing-regenerate"));
        QVERIFY(k.warmUp());
        const quint16 port = k.port;
        QVERIFY(port != 0);
        RemoteController::Options o = k.options();
        // No prompt window can open on the private bus, so the keyring's own
        // prompt is dismissed at once. A user who types the password has
        // unlocked the keyring by the time the application hears back.
        bool typesPassword = false;
        int unlockRequests = 0;
        o.unlockKeyring = [&](QObject* context, std::function<void(const KeyringUnlock::Answer&)> done) {
            ++unlockRequests;
            if (typesPassword) (void)PrivateSessionBus::unlockKeyring();
            KeyringUnlock::request(context, std::move(done));
        };
        RemoteController remote(&k.fx->make(), o);
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);
        QCOMPARE(k.inKeyring(), code);
        PhoneClients phones;
        QVERIFY(phonePairs(phones, QStringLiteral("a"), port, *code));
        QVERIFY(PrivateSessionBus::lockKeyring());
        UnlockCalls unlockCalls;
        QVERIFY(unlockCalls.start());

        // Refused.
        QSignalSpy changed(&remote, &RemoteController::pairingCodeChanged);
        pane->regenerateButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(remote.rotationError(), 30000);
        QCOMPARE(*remote.rotationError(), QStringLiteral("The pairing code was not changed: the keyring stayed locked."));
        QCOMPARE(unlockRequests, 1);
        QTRY_COMPARE_WITH_TIMEOUT(unlockCalls.count(), 1, 10000);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(remote.pairingCode(), code);
        QCOMPARE(pane->codeLabel()->text(), *code);
        QVERIFY(shown(pane->rotationErrorLabel()));
        QCOMPARE(pane->rotationErrorLabel()->text(), *remote.rotationError());
        QVERIFY(phonePairs(phones, QStringLiteral("b"), port, *code));
        QCOMPARE(phones.closeCode(QStringLiteral("a")), -1);
        QCOMPARE(remote.server()->connections().clients.size(), 2);
        QCOMPARE(KeyringUnlock::isLocked(), std::optional<bool>(true));
        // Painted red, on the screen's pixels.
        QVERIFY(QTest::qWaitForWindowExposed(&shown_.window));
        TestSupport::settleLayouts();
        const QImage shot = shown_.window.grab().toImage();
        QVERIFY(shot.save(ShellTestSupport::artifactsDir() + "/remote-settings-code-not-changed.png"));
        const int reddish = ShellTestSupport::redPixels(shot, &shown_.window, pane->rotationErrorLabel());
        QVERIFY2(reddish > 50, qPrintable(QString::number(reddish)));

        // Answered.
        typesPassword = true;
        pane->regenerateButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 30000);
        QCOMPARE(unlockRequests, 2);
        const std::optional<QString> fresh = remote.pairingCode();
        QVERIFY(fresh && fresh != code);
        QVERIFY(!remote.rotationError());
        QVERIFY(!shown(pane->rotationErrorLabel()));
        QCOMPARE(pane->codeLabel()->text(), *fresh);
        QCOMPARE(k.inKeyring(), fresh);
        QVERIFY(phones.waitClosed(QStringLiteral("a")));
        QVERIFY(phones.waitClosed(QStringLiteral("b")));
        QVERIFY(!phonePairs(phones, QStringLiteral("old"), port, *code));
        QVERIFY(phonePairs(phones, QStringLiteral("new"), port, *fresh));

        remote.setEnabled(false);
        QVERIFY(k.cleanUp());
    }
    // A phone is paired, the keyring locked, and "Regenerate" opens the
    // keyring's unlock prompt, which stays up (nobody types). While it is
    // up the button is disabled. The keyring then dies, is replaced, or
    // nothing answers in time: the click ends with the reason in red,
    // nothing changed. With a keyring open again the next click makes a new
    // code and closes the phone.
    void regenerateEndsWhenTheKeyringGoesAway_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the daemon dies") << QStringLiteral("kill") << QStringLiteral("the keyring went away");
        QTest::newRow("the daemon is replaced") << QStringLiteral("replace") << QStringLiteral("the keyring went away");
        QTest::newRow("no answer in time") << QStringLiteral("wait") << QStringLiteral("the keyring did not answer");
    }
    void regenerateEndsWhenTheKeyringGoesAway()
    {
        QFETCH(QString, ending);
        QFETCH(QString, reason);
        if (const QString missing = keyringMissing(true); !missing.isEmpty()) QSKIP(qPrintable(missing));
        HeldPrompter prompter;
        QVERIFY(prompter.start());
        KeyringCase k(QStringLiteral("pairing-gone-") + ending);
        QVERIFY(k.warmUp());
        QVERIFY(k.port != 0);
        RemoteController remote(&k.fx->make(), k.options());
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);
        PhoneClients phones;
        QVERIFY(phonePairs(phones, QStringLiteral("a"), k.port, *code));
        QVERIFY(PrivateSessionBus::lockKeyring());
        if (ending == u"wait") KeyringUnlock::setAnswerTimeoutMs(2000);
        const auto restoreTimeout = qScopeGuard([] { KeyringUnlock::setAnswerTimeoutMs(5 * 60 * 1000); });

        QSignalSpy changed(&remote, &RemoteController::pairingCodeChanged);
        QVERIFY(pane->regenerateButton()->isEnabled());
        pane->regenerateButton()->click();
        // The short wait of "no answer in time" counts from the click and may
        // run out before a busy machine has the prompt up; it ends the same.
        const bool shortWait = ending == u"wait";
        QTRY_VERIFY_WITH_TIMEOUT(prompter.calls().contains(QStringLiteral("BeginPrompting"))
                                     || (shortWait && remote.rotationError()),
                                 60000);
        if (!shortWait || !remote.rotationError()) {
            QVERIFY(remote.isRotationUnlocking());
            QVERIFY(!pane->regenerateButton()->isEnabled());
            QVERIFY(!remote.rotationError());
        }
        if (ending == u"kill") QVERIFY(PrivateSessionBus::killKeyring());
        if (ending == u"replace") QVERIFY(PrivateSessionBus::startKeyring());

        QTRY_VERIFY_WITH_TIMEOUT(remote.rotationError(), 60000);
        QCOMPARE(*remote.rotationError(), QStringLiteral("The pairing code was not changed: ") + reason + u'.');
        QVERIFY(!remote.isRotationUnlocking());
        QVERIFY(pane->regenerateButton()->isEnabled());
        QVERIFY(shown(pane->rotationErrorLabel()));
        QCOMPARE(pane->rotationErrorLabel()->text(), *remote.rotationError());
        QVERIFY(QTest::qWaitForWindowExposed(&shown_.window));
        TestSupport::settleLayouts();
        const QImage shot = shown_.window.grab().toImage();
        const int reddish = ShellTestSupport::redPixels(shot, &shown_.window, pane->rotationErrorLabel());
        QVERIFY2(reddish > 50, qPrintable(QString::number(reddish)));
        QCOMPARE(changed.size(), 0);
        QCOMPARE(remote.pairingCode(), code);
        QCOMPARE(phones.closeCode(QStringLiteral("a")), -1);

        // A keyring that is there and open again.
        if (ending == u"kill") QVERIFY(PrivateSessionBus::startKeyring());
        if (ending == u"wait") QVERIFY(PrivateSessionBus::unlockKeyring());
        pane->regenerateButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 60000);
        const std::optional<QString> fresh = remote.pairingCode();
        QVERIFY(fresh && fresh != code);
        QVERIFY(!remote.rotationError());
        QCOMPARE(pane->codeLabel()->text(), *fresh);
        QCOMPARE(k.inKeyring(), fresh);
        QVERIFY(phones.waitClosed(QStringLiteral("a"), 60000));
        QVERIFY(!phonePairs(phones, QStringLiteral("old"), k.port, *code));
        QVERIFY(phonePairs(phones, QStringLiteral("new"), k.port, *fresh));

        remote.setEnabled(false);
        QVERIFY(k.cleanUp());
    }

    // No keyring runs and "Regenerate" is clicked, twice: it says so at
    // once, starts no keyring and asks for no password, and a paired phone's
    // requests are answered all along.
    void regenerateWithNoKeyringKeepsPhonesAnswered()
    {
        if (const QString missing = keyringMissing(true); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing-none"));
        QVERIFY(k.warmUp());
        QVERIFY(k.port != 0);
        RemoteController remote(&k.fx->make(), k.options());
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);
        PhoneClients phones;
        QVERIFY(phonePairs(phones, QStringLiteral("a"), k.port, *code));
        UnlockCalls unlockCalls;
        QVERIFY(unlockCalls.start());
        QVERIFY(PrivateSessionBus::killKeyring());

        // Round trips one after another, 10 ms apart, timed by the phone.
        phones.command({{"op", "rtt"}, {"c", "a"}, {"n", 100}, {"gapMs", 10}});
        QVERIFY(phones.flushCommands());
        QTest::qWait(100);
        pane->regenerateButton()->click();
        QCOMPARE(*remote.rotationError(),
                 QStringLiteral("The pairing code was not changed: no keyring service is running."));
        QTest::qWait(100);
        pane->regenerateButton()->click();
        const auto rtt = phones.event(QStringLiteral("a"), QStringLiteral("rtt"), 120000);
        QVERIFY(rtt);
        // Every round trip was answered; how soon depends on the machine's
        // load, and bench_keyring_gone_regenerate measures it.
        QCOMPARE((*rtt)["values"].toArray().size(), 100);
        double slowest = 0;
        for (const QJsonValue v : (*rtt)["values"].toArray()) slowest = std::max(slowest, v.toDouble());
        qInfo("the slowest round trip took %.0f ms", slowest);

        QCOMPARE(PrivateSessionBus::ownerPid(QStringLiteral("org.freedesktop.secrets")), 0u);
        QVERIFY(unlockCalls.count() <= 1);
        QVERIFY(shown(pane->rotationErrorLabel()));
        QCOMPARE(remote.pairingCode(), code);
        QCOMPARE(phones.closeCode(QStringLiteral("a")), -1);
        remote.setEnabled(false);
    }

    // A paired phone keeps asking while "Regenerate" is clicked 20 times
    // against a keyring service that holds its name and answers nothing:
    // the daemon stopped, as a hung one is, or a stand-in that never
    // answers. The Email pane offers Unlock… (its keyring was locked). Each
    // click says the keyring did not answer; the first asks the service one
    // short question at most, the others ask it nothing, and the phone's
    // round trips all come back. Once the service answers again (it goes
    // on, or another takes the name) the red line stays until the next
    // click, which makes a new code without a relaunch.
    void regenerateAgainstASilentKeyring_data()
    {
        QTest::addColumn<bool>("standIn");
        QTest::newRow("the daemon stopped") << false;
        QTest::newRow("a stand-in that never answers") << true;
    }
    void regenerateAgainstASilentKeyring()
    {
        QFETCH(bool, standIn);
        if (const QString missing = keyringMissing(true); !missing.isEmpty()) QSKIP(qPrintable(missing));
        // No later question while the clicks are counted.
        KeyringSilence::setRetryMs(10 * 60 * 1000);
        const auto restoreRetry = qScopeGuard([] { KeyringSilence::setRetryMs(30000); });
        KeyringCase k(standIn ? QStringLiteral("pairing-silent-stand-in") : QStringLiteral("pairing-silent-stopped"));
        QVERIFY(k.warmUp());
        QVERIFY(k.emailPasswordInKeyring(QStringLiteral("app password")));
        QVERIFY(k.port != 0);
        RemoteController remote(&k.fx->make(), k.options());
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);
        PhoneClients phones;
        QVERIFY(phonePairs(phones, QStringLiteral("a"), k.port, *code));
        QVERIFY(PrivateSessionBus::lockKeyring());
        EmailSettingsView email(std::make_unique<EmailCredentials>(), k.fx->folder(QStringLiteral("mail")));
        email.show();
        QTRY_VERIFY(!email.keyringRow()->isHidden());

        SecretServiceTraffic traffic;
        QVERIFY(traffic.start());
        SilentSecretService stand;
        uint paused = 0;
        QString daemon;
        auto resume = qScopeGuard([&] { PrivateSessionBus::resumeKeyring(paused); });
        PrivateSessionBus::ShortKeyringProbes shortProbes;
        if (standIn) {
            QVERIFY(PrivateSessionBus::killKeyring());
            QVERIFY(stand.start());
            // The new owner is asked off the main thread, and found silent.
            QTRY_VERIFY_WITH_TIMEOUT(Keyring::isSilent(), 60000);
        } else {
            daemon = QDBusConnection::sessionBus().interface()->serviceOwner(SecretServiceTraffic::service());
            paused = PrivateSessionBus::pauseKeyring();
            QVERIFY(paused != 0);
        }
        const QString owner = standIn ? stand.uniqueName() : daemon;
        (void)traffic.sinceLastMark();

        QSignalSpy changed(&remote, &RemoteController::pairingCodeChanged);
        phones.command({{"op", "rtt"}, {"c", "a"}, {"n", 200}, {"gapMs", 10}});
        QVERIFY(phones.flushCommands());
        QList<QStringList> asked;
        for (int click = 0; click < 20; ++click) {
            pane->regenerateButton()->click();
            QCOMPARE(remote.rotationError(),
                     std::optional<QString>(QStringLiteral("The pairing code was not changed: the keyring did not answer.")));
            asked << SecretServiceTraffic::callsTo(traffic.sinceLastMark(), owner);
            QTest::qWait(50);
        }
        // At most one short question, for the first click: the main thread
        // waited once at most, and never on the keyring library.
        QVERIFY2(asked[0].isEmpty() || asked[0] == QStringList{QStringLiteral("org.freedesktop.Secret.Service.ReadAlias")},
                 qPrintable(asked[0].join(u' ')));
        for (int click = 1; click < 20; ++click) QVERIFY2(asked[click].isEmpty(), qPrintable(asked[click].join(u' ')));
        if (standIn) {
            // Short questions only, all before the clicks: the look at the
            // new owner (off the main thread), and at most one more from the
            // Email pane reading its password again as the daemon went.
            QStringList taken = stand.calls();
            taken.removeAll(QStringLiteral("org.freedesktop.DBus.Properties.GetAll"));
            QVERIFY2(!taken.isEmpty() && taken.size() <= 2
                         && taken.count(QStringLiteral("org.freedesktop.Secret.Service.ReadAlias")) == taken.size(),
                     qPrintable(taken.join(u' ')));
        }
        const auto rtt = phones.event(QStringLiteral("a"), QStringLiteral("rtt"), 120000);
        QVERIFY(rtt);
        QCOMPARE((*rtt)["values"].toArray().size(), 200);
        QCOMPARE(phones.closeCode(QStringLiteral("a")), -1);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(remote.pairingCode(), code);
        QVERIFY(pane->regenerateButton()->isEnabled());
        QVERIFY(shown(pane->rotationErrorLabel()));

        // The service answers again: asked again off the main thread, or a
        // new one under the name. The refusal stays said: the code it was
        // to replace is still in force.
        shortProbes.end();
        if (standIn) {
            stand.stop();
            QVERIFY(PrivateSessionBus::startKeyring());
        } else {
            KeyringSilence::setRetryMs(200);
            PrivateSessionBus::resumeKeyring(paused);
            resume.dismiss();
            QTRY_VERIFY_WITH_TIMEOUT(!Keyring::isSilent(), 60000);
            QVERIFY(PrivateSessionBus::unlockKeyring());
        }
        QTRY_COMPARE_WITH_TIMEOUT(KeyringUnlock::isLocked(), std::optional<bool>(false), 60000);
        QVERIFY(!Keyring::isSilent());
        QTest::qWait(500);
        QCOMPARE(remote.rotationError(),
                 std::optional<QString>(QStringLiteral("The pairing code was not changed: the keyring did not answer.")));
        QVERIFY(shown(pane->rotationErrorLabel()));
        pane->regenerateButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 60000);
        const std::optional<QString> fresh = remote.pairingCode();
        QVERIFY(fresh && fresh != code);
        QVERIFY(!remote.rotationError());
        QCOMPARE(k.inKeyring(), fresh);
        QVERIFY(phones.waitClosed(QStringLiteral("a"), 60000));
        QVERIFY(phonePairs(phones, QStringLiteral("new"), k.port, *fresh));

        remote.setEnabled(false);
        QVERIFY(k.cleanUp());
    }

    // No keyring runs: "Regenerate" says so in red, and the Email pane
    // keeps a password it is given in the settings file. The keyring comes
    // back, open: the password moves into the keyring and out of the
    // settings file, the pane says where it is now, and the phone bridge's
    // credentials name the same store. The red line stays (the old code is
    // still in force) until access is switched off.
    void theTextsFollowTheKeyringWhenItComesBack()
    {
        if (const QString missing = keyringMissing(false); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing-comes-back"));
        QVERIFY(k.warmUp());
        (void)Keyring::remove(k.emailService, k.emailAccount);
        RemoteController remote(&k.fx->make(), k.options());
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);
        QVERIFY(PrivateSessionBus::killKeyring());

        pane->regenerateButton()->click();
        QCOMPARE(remote.rotationError(),
                 std::optional<QString>(QStringLiteral("The pairing code was not changed: no keyring service is running.")));
        QVERIFY(shown(pane->rotationErrorLabel()));
        EmailSettingsView email(std::make_unique<EmailCredentials>(), k.fx->folder(QStringLiteral("mail")));
        email.show();
        QVERIFY(!email.credentials().passwordInKeyring());
        QVERIFY(email.storageCaption()->text().contains(QStringLiteral("stored in your settings file")));
        email.addressField()->setText(QStringLiteral("me@gmail.com"));
        email.passwordField()->setText(QStringLiteral("app secret"));
        email.savePassword();
        QCOMPARE(k.defaults->string(QStringLiteral("emailAppPassword")), std::optional<QString>(QStringLiteral("app secret")));

        QVERIFY(PrivateSessionBus::startKeyring());
        QCOMPARE(remote.pairingCode(), code);
        QTRY_VERIFY_WITH_TIMEOUT(!k.defaults->contains(QStringLiteral("emailAppPassword")), 60000);
        QCOMPARE(Keyring::read(k.emailService, k.emailAccount),
                 (std::expected<std::optional<QString>, KeyringError>(QStringLiteral("app secret"))));
        QVERIFY(email.credentials().passwordInKeyring());
        // The pane reads again once told the move ended.
        QTRY_VERIFY_WITH_TIMEOUT(email.storageCaption()->text().contains(QStringLiteral("stored in your keyring")), 60000);
        QVERIFY(email.hasStoredPassword());
        QVERIFY(!email.passwordUnreadable());
        QVERIFY(email.passwordErrorLabel()->isHidden());
        const EmailCredentials bridge;
        QVERIFY(bridge.passwordInKeyring());
        QCOMPARE(bridge.passwordStore().read(), (TokenStore::ReadResult(QStringLiteral("app secret"))));
        // The refused rotation stays said until access is switched off.
        QCOMPARE(remote.rotationError(),
                 std::optional<QString>(QStringLiteral("The pairing code was not changed: no keyring service is running.")));
        QVERIFY(shown(pane->rotationErrorLabel()));

        remote.setEnabled(false);
        QVERIFY(!remote.rotationError());
        remote.setEnabled(true);
        QVERIFY(!shown(pane->rotationErrorLabel()));
        remote.setEnabled(false);
        QVERIFY(k.cleanUp());
    }

    // A stand-in answers the short questions (which keyring, whether it is
    // locked: open) but never a call of the keyring library, whose calls
    // wait 120 s here, and it is asked again every 200 ms. Once a library
    // call went unanswered (off the main thread, as the stand-in came), only
    // an answered library call ends its silence: over ten questions asked
    // again, the main thread is never held, and both panes say the keyring
    // did not answer.
    void aServiceAnsweringOnlyQuestionsHoldsNothing()
    {
        if (const QString missing = keyringMissing(false); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing-questions-only"));
        QVERIFY(k.holds(QStringLiteral("kept-code-0123456789abcdefghijkl")));
        QVERIFY(PrivateSessionBus::killKeyring());
        // The first library call, which finds the stand-in silent, waits
        // only 2 s; the later ones the long time.
        Keyring::setTimeoutMs(2000);
        const auto restoreTimeout = qScopeGuard([] { Keyring::setTimeoutMs(10000); });
        KeyringSilence::setRetryMs(200);
        const auto restoreRetry = qScopeGuard([] { KeyringSilence::setRetryMs(30000); });
        PrivateSessionBus::ShortKeyringProbes shortProbes;
        SilentSecretService stand(true);
        QVERIFY(stand.start());
        // Found silent off the main thread as it came, or by this read.
        QCOMPARE(Keyring::read(QStringLiteral("corvanta.test.none"), QStringLiteral("none")),
                 (std::expected<std::optional<QString>, KeyringError>(std::unexpected(KeyringError::timedOut))));
        QVERIFY(Keyring::isSilent());
        Keyring::setTimeoutMs(120000);

        MainThreadLateness lateness(10);
        lateness.start();
        RemoteController remote(&k.fx->make(), k.options());
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        const auto email = k.emailPaneOverTheKeyring();
        const auto questions = [&stand] {
            return stand.calls().count(QStringLiteral("org.freedesktop.Secret.Service.ReadAlias"));
        };
        const qsizetype before = questions();
        QTRY_VERIFY_WITH_TIMEOUT(questions() >= before + 10, 120000);
        lateness.stop();
        qInfo("%lld questions asked again; the main thread was late by %lld ms at most", qlonglong(questions() - before),
              qlonglong(lateness.worst()));
        QVERIFY2(lateness.worst() < 60000, qPrintable(QString::number(lateness.worst())));
        QVERIFY(Keyring::isSilent());
        QCOMPARE(email->passwordErrorLabel()->text(),
                 QStringLiteral("The password could not be read: the keyring did not answer."));
        QVERIFY(shown(email->passwordErrorLabel()));
        QVERIFY(email->keyringRow()->isHidden());
        QVERIFY(!remote.pairingCode());
        QCOMPARE(pane->codeLabel()->text(), QStringLiteral("Pairing code unavailable: the keyring did not answer."));
        QVERIFY(shown(pane->codeLabel()));
        QVERIFY(pane->keyringRow()->isHidden());

        remote.setEnabled(false);
        stand.stop();
        QVERIFY(PrivateSessionBus::waitForName(QStringLiteral("org.freedesktop.secrets"), false));
    }

    // What both panes say in each state of the keyring, made in it: one
    // line for one state, in the keyring's own words; a locked keyring is
    // said by the Unlock… row alone.
    void thePanesSayOneThingPerState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("emailLine"); // empty: none shown
        QTest::addColumn<QString>("codeLine");  // empty: the code itself
        QTest::addColumn<bool>("unlockRow");
        QTest::newRow("absent") << QStringLiteral("absent")
                                << QStringLiteral("The password could not be read: no keyring service is running.")
                                << QStringLiteral("Pairing code unavailable: no keyring service is running.") << false;
        QTest::newRow("locked") << QStringLiteral("locked") << QString() << QString() << true;
        QTest::newRow("not answering") << QStringLiteral("silent")
                                       << QStringLiteral("The password could not be read: the keyring did not answer.")
                                       << QStringLiteral("Pairing code unavailable: the keyring did not answer.") << false;
        QTest::newRow("back") << QStringLiteral("back") << QString() << QString() << false;
    }
    void thePanesSayOneThingPerState()
    {
        QFETCH(QString, state);
        QFETCH(QString, emailLine);
        QFETCH(QString, codeLine);
        QFETCH(bool, unlockRow);
        if (const QString missing = keyringMissing(false); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing-state-") + state);
        const QString code = QStringLiteral("state-code-0123456789abcdefghijk");
        QVERIFY(k.holds(code));
        QVERIFY(k.emailPasswordInKeyring(QStringLiteral("app password")));
        SilentSecretService stand;
        PrivateSessionBus::ShortKeyringProbes shortProbes;
        KeyringSilence::setRetryMs(10 * 60 * 1000);
        const auto restoreRetry = qScopeGuard([] { KeyringSilence::setRetryMs(30000); });
        if (state == u"absent" || state == u"silent") QVERIFY(PrivateSessionBus::killKeyring());
        if (state == u"silent") QVERIFY(stand.start());
        if (state == u"locked") QVERIFY(PrivateSessionBus::lockKeyring());
        if (state != u"silent") shortProbes.end();

        RemoteController remote(&k.fx->make(), k.options());
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        const auto email = k.emailPaneOverTheKeyring();
        // The Unlock… rows ask off the main thread.
        QTRY_COMPARE_WITH_TIMEOUT(!email->keyringRow()->isHidden(), unlockRow, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(!pane->keyringRow()->isHidden(), unlockRow, 60000);
        QTest::qWait(300);

        QCOMPARE(shown(email->passwordErrorLabel()), !emailLine.isEmpty());
        if (!emailLine.isEmpty()) QCOMPARE(email->passwordErrorLabel()->text(), emailLine);
        QCOMPARE(email->hasStoredPassword(), state == u"back");
        if (state == u"back") {
            QCOMPARE(pane->codeLabel()->text(), code);
            QVERIFY(shown(pane->codeLabel()));
        } else {
            QCOMPARE(shown(pane->codeLabel()), !codeLine.isEmpty());
            if (!codeLine.isEmpty()) QCOMPARE(pane->codeLabel()->text(), codeLine);
        }
        QVERIFY(!shown(pane->rotationErrorLabel()));
        if (unlockRow) {
            QCOMPARE(email->keyringRow()->textLabel()->text(), QStringLiteral("The keyring is locked."));
            QCOMPARE(pane->keyringRow()->textLabel()->text(), QStringLiteral("The keyring is locked."));
        }
        QVERIFY(QTest::qWaitForWindowExposed(&shown_.window));
        QVERIFY(shown_.window.grab().save(ShellTestSupport::artifactsDir() + "/remote-keyring-" + state + ".png"));

        remote.setEnabled(false);
        if (state == u"silent") {
            stand.stop();
            QVERIFY(PrivateSessionBus::waitForName(QStringLiteral("org.freedesktop.secrets"), false));
        }
        if (state == u"locked") QVERIFY(PrivateSessionBus::unlockKeyring());
        if (state != u"back" && state != u"locked") QVERIFY(PrivateSessionBus::startKeyring());
        QVERIFY(k.cleanUp());
    }

    // Access is on with the code unread (the keyring was locked), and the
    // keyring daemon restarts. Back locked, both panes offer Unlock…; an
    // unlock from the Email pane brings back the code, the Email pane reads
    // its password, and a new phone pairs with the stored code. Back open,
    // the same happens without a click. No relaunch either way.
    void aRestartThenAnUnlockBringsBackTheCode_data()
    {
        QTest::addColumn<bool>("backLocked");
        QTest::newRow("back locked") << true;
        QTest::newRow("back open") << false;
    }
    void aRestartThenAnUnlockBringsBackTheCode()
    {
        QFETCH(bool, backLocked);
        if (const QString missing = keyringMissing(true); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing-restart"));
        QVERIFY(k.warmUp());
        QVERIFY(k.emailPasswordInKeyring(QStringLiteral("app password")));
        QVERIFY(k.port != 0);
        RemoteController remote(&k.fx->make(), k.options());
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);

        QVERIFY(PrivateSessionBus::lockKeyring());
        remote.setEnabled(false);
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        QVERIFY(!remote.pairingCode());
        EmailSettingsView email(std::make_unique<EmailCredentials>(), k.fx->folder(QStringLiteral("mail")));
        email.show();
        QVERIFY(email.passwordUnreadable());
        QTRY_VERIFY(!pane->keyringRow()->isHidden());
        QTRY_VERIFY(!email.keyringRow()->isHidden());

        // Gone: nothing to unlock.
        QVERIFY(PrivateSessionBus::killKeyring());
        QTRY_VERIFY_WITH_TIMEOUT(pane->keyringRow()->isHidden() && email.keyringRow()->isHidden(), 60000);
        QVERIFY(PrivateSessionBus::startKeyring());
        if (backLocked) {
            QVERIFY(PrivateSessionBus::lockKeyring());
            QTRY_VERIFY_WITH_TIMEOUT(!pane->keyringRow()->isHidden() && !email.keyringRow()->isHidden(), 60000);
            QVERIFY(!remote.pairingCode());
            // The user types the password into the prompt of this click.
            QVERIFY(PrivateSessionBus::unlockKeyring());
            email.keyringRow()->unlockButton()->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(remote.pairingCode(), code, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!email.passwordUnreadable(), 60000);
        QVERIFY(email.hasStoredPassword());
        QCOMPARE(pane->codeLabel()->text(), *code);
        QVERIFY(pane->keyringRow()->isHidden());
        QVERIFY(email.keyringRow()->isHidden());
        PhoneClients phones;
        QVERIFY(phonePairs(phones, QStringLiteral("new"), k.port, *code));

        remote.setEnabled(false);
        QVERIFY(k.cleanUp());
    }

    // A keyring service runs with no keyring behind its "default" alias
    // (the user deleted the login keyring), remote access is on, and a
    // keyring held closed is asked again every 50 ms. Nothing makes a
    // keyring or opens a prompt, and there is no Unlock… row. With the
    // record that the secrets are in the keyring, both panes say why
    // nothing can be read and Regenerate why nothing changed; as a fresh
    // installation, the code is made in the settings file and a phone pairs
    // with it.
    void aServiceWithoutADefaultKeyringIsMadeNone_data()
    {
        QTest::addColumn<bool>("recorded");
        QTest::newRow("secrets recorded in the keyring") << true;
        QTest::newRow("fresh installation") << false;
    }
    void aServiceWithoutADefaultKeyringIsMadeNone()
    {
        QFETCH(bool, recorded);
        if (const QString why = PrivateSessionBus::keyringUnusable(); !why.isEmpty()) QSKIP(qPrintable(why));
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        if (Keyring::isAvailable()) QVERIFY(PrivateSessionBus::killKeyring());
        KeyringSilence::setFollowMs(50);
        const auto usualFollow = qScopeGuard([] { KeyringSilence::setFollowMs(5000); });
        StandInSecretService standIn(QStringLiteral("/"), false);
        QVERIFY(standIn.start());
        QTRY_VERIFY(Keyring::isAvailable());

        KeyringCase k(QStringLiteral("pairing-no-default"));
        QVERIFY(k.port != 0);
        if (recorded) {
            k.defaults->set(QString::fromLatin1(SecretStores::inKeyringKey), true);
            k.defaults->set(QString::fromLatin1(RemoteController::enabledKey), true);
        }
        // The code kept the usual way, over the case's settings.
        RemoteController::Options o = k.options();
        o.makePairing = nullptr;
        o.defaults = k.defaults.get();
        RemoteController remote(&k.fx->make(), o);
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        if (!recorded) remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        EmailSettingsView email(std::make_unique<EmailCredentials>(), k.fx->folder(QStringLiteral("mail")));
        email.show();
        const QString pairingKey = SecretStores::pairingToken().defaultsKey;
        if (recorded) {
            QVERIFY(!remote.pairingCode());
            QCOMPARE(pane->codeLabel()->text(),
                     QStringLiteral("Pairing code unavailable: the keyring has no default collection."));
            QVERIFY(shown(pane->codeLabel()));
            QCOMPARE(email.passwordErrorLabel()->text(),
                     QStringLiteral("The password could not be read: the keyring has no default collection."));
            QVERIFY(shown(email.passwordErrorLabel()));
            QVERIFY2(!email.storageCaption()->text().contains(QStringLiteral("stored in your keyring")),
                     qPrintable(email.storageCaption()->text()));
            pane->regenerateButton()->click();
            QCOMPARE(remote.rotationError(),
                     std::optional<QString>(
                         QStringLiteral("The pairing code was not changed: the keyring has no default collection.")));
            QVERIFY(!remote.pairingCode());
            QVERIFY(!k.defaults->contains(pairingKey));
        } else {
            const std::optional<QString> code = remote.pairingCode();
            QVERIFY(code);
            QCOMPARE(k.defaults->string(pairingKey), code);
            QCOMPARE(pane->codeLabel()->text(), *code);
            QVERIFY2(email.storageCaption()->text().contains(QStringLiteral("stored in your settings file")),
                     qPrintable(email.storageCaption()->text()));
            PhoneClients phones;
            QVERIFY(phonePairs(phones, QStringLiteral("fresh"), k.port, *code));
        }
        // Asked again and again meanwhile (the Unlock… rows' questions
        // among them): only the short questions reached the service.
        const int asked = standIn.count(QStringLiteral("ReadAlias"));
        QTRY_VERIFY(standIn.count(QStringLiteral("ReadAlias")) >= asked + 10);
        QVERIFY(pane->keyringRow()->isHidden());
        QVERIFY(email.keyringRow()->isHidden());
        QCOMPARE(standIn.count(QStringLiteral("CreateCollection")), 0);
        QCOMPARE(standIn.count(QStringLiteral("Prompt")), 0);
        QVERIFY2(standIn.callsBeyondQuestions().isEmpty(), qPrintable(standIn.callsBeyondQuestions().join(u' ')));
        remote.setEnabled(false);
    }

    // The keyring is locked at launch with remote access on: both panes
    // offer Unlock… and a phone with the code is refused. Another program
    // unlocks it; nobody clicks. Both panes drop "The keyring is locked.",
    // read what they hold, and a phone presenting the code is paired.
    void aKeyringUnlockedElsewhereIsFollowed()
    {
        if (const QString missing = keyringMissing(true); !missing.isEmpty()) QSKIP(qPrintable(missing));
        KeyringCase k(QStringLiteral("pairing-unlocked-elsewhere"));
        const QString code = QStringLiteral("elsewhere-code-0123456789abcdefg");
        QVERIFY(k.holds(code));
        QVERIFY(k.emailPasswordInKeyring(QStringLiteral("app password")));
        QVERIFY(PrivateSessionBus::lockKeyring());
        KeyringSilence::setFollowMs(50);
        const auto usualFollow = qScopeGuard([] { KeyringSilence::setFollowMs(5000); });

        RemoteController remote(&k.fx->make(), k.options());
        PaneWindow shown_(&remote);
        RemoteSettingsView* pane = shown_.pane;
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const auto email = k.emailPaneOverTheKeyring();
        QTRY_VERIFY(!pane->keyringRow()->isHidden());
        QTRY_VERIFY(!email->keyringRow()->isHidden());
        QCOMPARE(pane->keyringRow()->textLabel()->text(), QStringLiteral("The keyring is locked."));
        QVERIFY(!remote.pairingCode());
        QVERIFY(!email->hasStoredPassword());
        PhoneClients phones;
        QVERIFY(!phonePairs(phones, QStringLiteral("locked"), k.port, code));

        QVERIFY(PrivateSessionBus::unlockKeyring());
        QTRY_VERIFY(pane->keyringRow()->isHidden());
        QTRY_VERIFY(email->keyringRow()->isHidden());
        QTRY_COMPARE(remote.pairingCode(), std::optional<QString>(code));
        QCOMPARE(pane->codeLabel()->text(), code);
        QTRY_VERIFY(email->hasStoredPassword());
        QVERIFY(!email->passwordUnreadable());
        QVERIFY(phonePairs(phones, QStringLiteral("unlocked"), k.port, code));

        remote.setEnabled(false);
        QVERIFY(k.cleanUp());
    }
};

// The bus and what it starts get no display; the pane needs none either.
CORVANTA_KEYRING_PANES_TEST_MAIN(TestRemoteKeyring)

#include "tst_remotekeyring.moc"
