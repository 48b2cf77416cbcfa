// The Remote Access pane over a real, locked desktop keyring: it says the
// keyring is locked, and only its "Unlock…" asks the keyring to unlock.
#include "common/FakeTailscale.h"
#include "fakes/session-bus/PrivateSessionBus.h"
#include "../model/AppStateFixture.h"
#include "../shell/ShellTestSupport.h"
#include "model/KeychainTokenStore.h"
#include "model/RemotePairing.h"
#include "platform/Keyring.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSettingsView.h"
#include "widgets/KeyringUnlockRow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QtTest>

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
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        RemoteController::Options o;
        o.port = probe.serverPort();
        probe.close();
        o.tailscale = TailscaleServe::Options::onlyAt({fake.path()});
        o.defaults = fx.defaults.get();
        o.makePairing = [service, account] {
            return std::make_unique<RemotePairing>(std::make_shared<KeychainTokenStore>(service, account), nullptr,
                                                   QString());
        };
        o.machineInfoPath = QString();
        o.hostName = [] { return QStringLiteral("devbox"); };
        RemoteController remote(&fx.make(), o);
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
