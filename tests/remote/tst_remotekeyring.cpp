// The Remote Access pane over a real, locked desktop keyring: it says the
// keyring is locked, and only its "Unlock…" and "Regenerate" ask the keyring
// to unlock. An unlock from the Email pane brings back the code the phones
// know. "Regenerate" never fails in silence.
#include "PhoneClients.h"
#include "assistant/EmailCredentials.h"
#include "assistant/EmailSettingsView.h"
#include "common/FakeTailscale.h"
#include "fakes/session-bus/PrivateSessionBus.h"
#include "../model/AppStateFixture.h"
#include "../shell/ShellTestSupport.h"
#include "model/KeychainTokenStore.h"
#include "model/RemotePairing.h"
#include "model/SecretStores.h"
#include "platform/Keyring.h"
#include "platform/KeyringUnlock.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSettingsView.h"
#include "widgets/KeyringUnlockRow.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QVBoxLayout>
#include <QtTest>

namespace {

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) return 0;
    return probe.serverPort();
}

// Whether a phone presenting `code` is paired ("paired") rather than refused.
bool phonePairs(PhoneClients& phones, const QString& c, quint16 port, const QString& code)
{
    phones.open(c, port);
    if (!phones.opened(c)) return false;
    phones.send(c, "{\"t\":\"pair\",\"token\":\"" + code.toUtf8() + "\"}");
    return phones.waitMessages(c, 1).value(0).startsWith("{\"t\":\"paired\"");
}

bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }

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

} // namespace

class TestRemoteKeyring : public QObject {
    Q_OBJECT

private slots:
    void lockedKeyringIsSaid()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active())
            QSKIP("no private session bus");
        if (!PrivateSessionBus::startKeyring())
            QSKIP("gnome-keyring is not installed");
        const QString service = QStringLiteral("corvanta.test.remote"), account = QStringLiteral("pairing");
        // A freshly started daemon may refuse its first write.
        QTRY_VERIFY(Keyring::write(service, account, QStringLiteral("stored-code-0123456789abcdef")).has_value());
        QVERIFY(PrivateSessionBus::lockKeyring());

        std::unique_ptr<UserDefaults> defaults;
        std::unique_ptr<AppearanceManager> appearance;
        ShellTestSupport::installFreshSettings(defaults, appearance);
        AppStateFixture fx;
        FakeTailscale fake;
        const quint16 port = freePort();
        QVERIFY(port != 0);
        RemoteController remote(&fx.make(), keyringOptions(fx, fake, service, account, port));
        RemoteSettingsView pane(&remote);
        pane.resize(520, 640);
        pane.show();

        // Off, no code is needed: nothing about the keyring.
        QVERIFY(pane.keyringRow()->isHidden());
        remote.setEnabled(true);
        QVERIFY(!remote.pairingCode());
        QTRY_VERIFY(!pane.keyringRow()->isHidden());
        QCOMPARE(pane.keyringRow()->textLabel()->text(), QStringLiteral("The keyring is locked."));

        QProcess monitor;
        monitor.start(QStringLiteral("dbus-monitor"),
                      {QStringLiteral("--session"), QStringLiteral("interface='org.freedesktop.Secret.Service'")});
        QVERIFY(monitor.waitForReadyRead(10000));
        QByteArray seen;
        const auto unlockCalls = [&] {
            seen += monitor.readAllStandardOutput();
            return seen.count("member=Unlock");
        };
        // Turning access off and on again reads the code again: no prompt.
        remote.setEnabled(false);
        remote.setEnabled(true);
        QTest::qWait(300);
        QCOMPARE(unlockCalls(), 0);
        QElapsedTimer click;
        click.start();
        pane.keyringRow()->unlockButton()->click();
        QVERIFY2(click.elapsed() < 1000, qPrintable(QString::number(click.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(unlockCalls(), 1, 10000);
        monitor.kill();
        monitor.waitForFinished();
        remote.setEnabled(false);
        QVERIFY(PrivateSessionBus::killKeyring());
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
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
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        if (!PrivateSessionBus::startKeyring()) QSKIP("gnome-keyring is not installed");
        const QString service = QStringLiteral("corvanta.test.remote"), account = QStringLiteral("pairing-unlock");
        // A freshly started daemon may refuse its first write.
        QTRY_VERIFY(Keyring::write(service, account, QStringLiteral("warm-up")).has_value());
        QVERIFY(Keyring::remove(service, account).has_value());
        const auto inKeyring = [&] { return Keyring::read(service, account).value_or(std::nullopt); };

        std::unique_ptr<UserDefaults> defaults;
        std::unique_ptr<AppearanceManager> appearance;
        ShellTestSupport::installFreshSettings(defaults, appearance);
        AppStateFixture fx;
        FakeTailscale fake;
        const quint16 port = freePort();
        QVERIFY(port != 0);
        RemoteController remote(&fx.make(), keyringOptions(fx, fake, service, account, port));
        RemoteSettingsView pane(&remote);
        pane.resize(520, 640);
        pane.show();
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);
        QCOMPARE(inKeyring(), code);
        QCOMPARE(pane.codeLabel()->text(), *code);

        QVERIFY(PrivateSessionBus::lockKeyring());
        remote.setEnabled(false);
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        QVERIFY(!remote.pairingCode());
        QCOMPARE(pane.codeLabel()->text(), RemoteSettingsView::codeUnavailableText());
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

        EmailSettingsView email(std::make_unique<EmailCredentials>(), fx.folder(QStringLiteral("mail")));
        email.show();
        QVERIFY(email.passwordUnreadable());
        QVERIFY(!email.keyringRow()->isHidden());
        // The user answers the keyring's prompt with the password; then the
        // service has nothing left to ask when the click reaches it.
        QVERIFY(PrivateSessionBus::unlockKeyring());
        email.keyringRow()->unlockButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(email.keyringRow()->isHidden(), 10000);
        QVERIFY(!email.passwordUnreadable());
        QTRY_COMPARE(remote.pairingCode(), code);
        QCOMPARE(pane.codeLabel()->text(), *code);
        QVERIFY(pane.keyringRow()->isHidden());
        QCOMPARE(inKeyring(), code);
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
        QCOMPARE(inKeyring(), fresh);
        QVERIFY(!phonePairs(phones, QStringLiteral("again"), port, *code));
        QVERIFY(phonePairs(phones, QStringLiteral("fresh"), port, *fresh));
        // The next click replaces it again.
        pane.regenerateButton()->click();
        QVERIFY(remote.pairingCode() && remote.pairingCode() != fresh);
        QCOMPARE(inKeyring(), remote.pairingCode());

        remote.setEnabled(false);
        (void)Keyring::remove(service, account);
        QVERIFY(PrivateSessionBus::killKeyring());
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    // A phone is paired and the keyring locks. "Regenerate" asks the
    // keyring to unlock. Refused, nothing changes: the code and the phone
    // stay, and the pane says in red why. Answered with the password, a new
    // code is stored and shown, the phone is closed and the old code no
    // longer pairs.
    void regenerateUnlocksTheKeyring()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        if (!PrivateSessionBus::startKeyring()) QSKIP("gnome-keyring is not installed");
        const QString service = QStringLiteral("corvanta.test.remote"), account = QStringLiteral("pairing-regenerate");
        // A freshly started daemon may refuse its first write.
        QTRY_VERIFY(Keyring::write(service, account, QStringLiteral("warm-up")).has_value());
        QVERIFY(Keyring::remove(service, account).has_value());
        const auto inKeyring = [&] { return Keyring::read(service, account).value_or(std::nullopt); };

        std::unique_ptr<UserDefaults> defaults;
        std::unique_ptr<AppearanceManager> appearance;
        ShellTestSupport::installFreshSettings(defaults, appearance);
        AppStateFixture fx;
        FakeTailscale fake;
        const quint16 port = freePort();
        QVERIFY(port != 0);
        RemoteController::Options o = keyringOptions(fx, fake, service, account, port);
        // No prompt window can open on the private bus, so the keyring's own
        // prompt is dismissed at once. A user who types the password has
        // unlocked the keyring by the time the application hears back.
        bool typesPassword = false;
        int unlockRequests = 0;
        o.unlockKeyring = [&](QObject* context, std::function<void(bool)> done) {
            ++unlockRequests;
            if (typesPassword) (void)PrivateSessionBus::unlockKeyring();
            KeyringUnlock::request(context, std::move(done));
        };
        RemoteController remote(&fx.make(), o);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* pane = new RemoteSettingsView(&remote, &window);
        layout->addWidget(pane);
        window.setPalette(ShellTheme::palette());
        window.setAutoFillBackground(true);
        window.resize(520, 640);
        window.show();
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server() && remote.server()->isListening());
        const std::optional<QString> code = remote.pairingCode();
        QVERIFY(code);
        QCOMPARE(inKeyring(), code);
        PhoneClients phones;
        QVERIFY(phonePairs(phones, QStringLiteral("a"), port, *code));
        QVERIFY(PrivateSessionBus::lockKeyring());

        QProcess monitor;
        monitor.start(QStringLiteral("dbus-monitor"),
                      {QStringLiteral("--session"), QStringLiteral("interface='org.freedesktop.Secret.Service'")});
        QVERIFY(monitor.waitForReadyRead(10000));
        QByteArray seen;
        const auto unlockCalls = [&] {
            seen += monitor.readAllStandardOutput();
            return seen.count("member=Unlock");
        };

        // Refused.
        QSignalSpy changed(&remote, &RemoteController::pairingCodeChanged);
        pane->regenerateButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(remote.rotationError(), 30000);
        QCOMPARE(*remote.rotationError(), QStringLiteral("The pairing code was not changed: the keyring stayed locked."));
        QCOMPARE(unlockRequests, 1);
        QTRY_COMPARE_WITH_TIMEOUT(unlockCalls(), 1, 10000);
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
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(50);
        const QImage shot = window.grab().toImage();
        QVERIFY(shot.save(ShellTestSupport::artifactsDir() + "/remote-settings-code-not-changed.png"));
        const int reddish = ShellTestSupport::redPixels(shot, &window, pane->rotationErrorLabel());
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
        QCOMPARE(inKeyring(), fresh);
        QVERIFY(phones.waitClosed(QStringLiteral("a")));
        QVERIFY(phones.waitClosed(QStringLiteral("b")));
        QVERIFY(!phonePairs(phones, QStringLiteral("old"), port, *code));
        QVERIFY(phonePairs(phones, QStringLiteral("new"), port, *fresh));

        monitor.kill();
        monitor.waitForFinished();
        remote.setEnabled(false);
        (void)Keyring::remove(service, account);
        QVERIFY(PrivateSessionBus::killKeyring());
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }
};

// The bus and what it starts get no display; the pane needs none either.
int main(int argc, char** argv)
{
    PrivateSessionBus::ensure(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestRemoteKeyring tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_remotekeyring.moc"
