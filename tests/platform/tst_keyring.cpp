#include "platform/Keyring.h"
#include "platform/KeyringUnlock.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#ifdef CORVANTA_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

#include "fakes/session-bus/BusCallMonitor.h"
#include "fakes/session-bus/HeldPrompter.h"
#include "fakes/session-bus/PrivateSessionBus.h"

namespace {

// Items the Secret Service holds for one service/account, counted with the
// desktop's own tool.
int itemCount(const QString& service, const QString& account)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/secret-tool"),
            {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), service,
             QStringLiteral("user"), account});
    if (!p.waitForFinished(10000)) return -1;
    int n = 0;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) n += line.startsWith("[/") ? 1 : 0;
    return n;
}

} // namespace

class TestKeyring : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active()) QSKIP("no private session bus (dbus-run-session missing)");
        // Only a running service counts, not one the bus could start.
        QVERIFY(!Keyring::isAvailable());
        if (!PrivateSessionBus::startKeyring()) QSKIP("gnome-keyring is not installed");
        QVERIFY(Keyring::isAvailable());
    }

    void storesReplacesAndRemoves()
    {
        const QString service = QStringLiteral("com.corvanta.test");
        const QString account = QStringLiteral("token");
        auto r = Keyring::read(service, account);
        QVERIFY(r.has_value());
        QVERIFY(!r->has_value());

        QVERIFY(Keyring::write(service, account, QStringLiteral("first ✓")).has_value());
        QVERIFY(Keyring::write(service, account, QStringLiteral("second ✓")).has_value());
        r = Keyring::read(service, account);
        QVERIFY(r.has_value() && r->has_value());
        QCOMPARE(**r, QStringLiteral("second ✓"));
        if (QFile::exists(QStringLiteral("/usr/bin/secret-tool"))) QCOMPARE(itemCount(service, account), 1);

        // Another account of the same service is a separate item.
        QVERIFY(Keyring::write(service, QStringLiteral("other"), QStringLiteral("x")).has_value());
        QCOMPARE(**Keyring::read(service, account), QStringLiteral("second ✓"));

        QVERIFY(Keyring::remove(service, account).has_value());
        r = Keyring::read(service, account);
        QVERIFY(r.has_value() && !r->has_value());
        QVERIFY(Keyring::remove(service, account).has_value()); // nothing to remove is fine
        QCOMPARE(**Keyring::read(service, QStringLiteral("other")), QStringLiteral("x"));
    }

    // Bytes that are not UTF-8 (stored by something else) are no text.
    void anItemThatIsNotUtf8ReadsAsAbsent()
    {
#ifdef CORVANTA_HAVE_KEYCHAIN
        const QString service = QStringLiteral("com.corvanta.test.bytes");
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(QStringLiteral("a"));
        job->setBinaryData(QByteArray("ok\xff\xfe", 4));
        QSignalSpy done(job, &QKeychain::Job::finished);
        job->start();
        QVERIFY(done.wait(10000));
        QCOMPARE(job->error(), QKeychain::NoError);

        const auto r = Keyring::read(service, QStringLiteral("a"));
        QVERIFY(r.has_value());
        QVERIFY(!r->has_value());
        QVERIFY(Keyring::remove(service, QStringLiteral("a")).has_value());
#endif
    }

    // A keyring that stops answering is an error, never "nothing stored".
    void aDeadKeyringReadsAsAnErrorNotAsAbsent()
    {
        const QString service = QStringLiteral("com.corvanta.test.dead");
        QVERIFY(Keyring::write(service, QStringLiteral("a"), QStringLiteral("kept")).has_value());
        QVERIFY(PrivateSessionBus::killKeyring());

        const auto r = Keyring::read(service, QStringLiteral("a"));
        QVERIFY(!r.has_value());
        QVERIFY(!Keyring::write(service, QStringLiteral("a"), QStringLiteral("new")).has_value());

        QVERIFY(PrivateSessionBus::startKeyring());
        const auto back = Keyring::read(service, QStringLiteral("a"));
        QVERIFY(back.has_value() && back->has_value());
        QCOMPARE(**back, QStringLiteral("kept"));
    }

    // With no service running a call fails at once and says so; the bus is
    // never made to start one (which would ask for its password).
    void noServiceIsStartedByACall()
    {
        const QString service = QStringLiteral("com.corvanta.test.none");
        if (!Keyring::isAvailable()) QVERIFY(PrivateSessionBus::startKeyring());
        QVERIFY(Keyring::write(service, QStringLiteral("a"), QStringLiteral("kept")).has_value());
        QVERIFY(PrivateSessionBus::killKeyring());

        const KeyringError none(KeyringError::unavailable);
        QCOMPARE(Keyring::read(service, QStringLiteral("a")),
                 (std::expected<std::optional<QString>, KeyringError>(std::unexpected(none))));
        QCOMPARE(Keyring::write(service, QStringLiteral("a"), QStringLiteral("new")),
                 (std::expected<void, KeyringError>(std::unexpected(none))));
        QCOMPARE(Keyring::remove(service, QStringLiteral("a")), (std::expected<void, KeyringError>(std::unexpected(none))));
        QCOMPARE(Keyring::errorText(none), QStringLiteral("no keyring service is running"));
        QVERIFY(!Keyring::isAvailable());
        QCOMPARE(PrivateSessionBus::ownerPid(QStringLiteral("org.freedesktop.secrets")), 0u);

        QVERIFY(PrivateSessionBus::startKeyring());
        QCOMPARE(**Keyring::read(service, QStringLiteral("a")), QStringLiteral("kept"));
        QVERIFY(Keyring::remove(service, QStringLiteral("a")).has_value());
    }

    // The service is restarted while its keyring is locked, as after a
    // crash and a new login. Locked, every call fails at once with that
    // reason and asks for nothing; once unlocked, the very first call
    // reaches the new service, whichever call it is.
    void theFirstCallAfterARestartReachesTheNewService_data()
    {
        QTest::addColumn<QString>("first");
        QTest::newRow("read") << QStringLiteral("read");
        QTest::newRow("write") << QStringLiteral("write");
        QTest::newRow("remove") << QStringLiteral("remove");
    }
    void theFirstCallAfterARestartReachesTheNewService()
    {
        QFETCH(QString, first);
        const QString service = QStringLiteral("com.corvanta.test.restart");
        const QString account = QStringLiteral("a");
        if (!Keyring::isAvailable()) QVERIFY(PrivateSessionBus::startKeyring());
        QVERIFY(Keyring::write(service, account, QStringLiteral("kept")).has_value());
        QCOMPARE(**Keyring::read(service, account), QStringLiteral("kept"));
        QVERIFY(PrivateSessionBus::killKeyring());
        QVERIFY(PrivateSessionBus::startKeyring());
        QVERIFY(PrivateSessionBus::lockKeyring());

        const KeyringError locked(KeyringError::accessDenied);
        QCOMPARE(Keyring::read(service, account),
                 (std::expected<std::optional<QString>, KeyringError>(std::unexpected(locked))));
        QCOMPARE(Keyring::write(service, account, QStringLiteral("x")),
                 (std::expected<void, KeyringError>(std::unexpected(locked))));
        QCOMPARE(Keyring::errorText(locked), QStringLiteral("the keyring is locked"));

        QVERIFY(PrivateSessionBus::unlockKeyring());
        if (first == u"read") {
            const auto r = Keyring::read(service, account);
            QVERIFY2(r.has_value(), qPrintable(r ? QString() : Keyring::errorText(r.error())));
            QCOMPARE(**r, QStringLiteral("kept"));
        } else if (first == u"write") {
            const auto w = Keyring::write(service, account, QStringLiteral("new"));
            QVERIFY2(w.has_value(), qPrintable(w ? QString() : Keyring::errorText(w.error())));
            QCOMPARE(**Keyring::read(service, account), QStringLiteral("new"));
        } else {
            const auto d = Keyring::remove(service, account);
            QVERIFY2(d.has_value(), qPrintable(d ? QString() : Keyring::errorText(d.error())));
            QCOMPARE(Keyring::read(service, account), (std::expected<std::optional<QString>, KeyringError>(std::nullopt)));
        }
        (void)Keyring::remove(service, account);
    }

    // An unlock whose prompt is open (the prompter holds it, as while the
    // user has not typed yet) ends when the service dies or is replaced, or
    // when nobody answers in time; each ending is told once, with its
    // reason, and only a click could have asked.
    void anOpenUnlockAlwaysEnds_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the service dies") << QStringLiteral("kill") << QStringLiteral("the keyring went away");
        QTest::newRow("the service is replaced") << QStringLiteral("replace") << QStringLiteral("the keyring went away");
        QTest::newRow("no answer in time") << QStringLiteral("wait") << QStringLiteral("the keyring did not answer");
    }
    void anOpenUnlockAlwaysEnds()
    {
        QFETCH(QString, ending);
        QFETCH(QString, reason);
        HeldPrompter prompter;
        QVERIFY(prompter.start());
        if (!Keyring::isAvailable()) QVERIFY(PrivateSessionBus::startKeyring());
        QTRY_VERIFY(Keyring::write(QStringLiteral("com.corvanta.test.unlock"), QStringLiteral("a"), QStringLiteral("x"))
                        .has_value());
        QVERIFY(PrivateSessionBus::lockKeyring());
        if (ending == u"wait") KeyringUnlock::setAnswerTimeoutMs(1000);
        const auto restoreTimeout = qScopeGuard([] { KeyringUnlock::setAnswerTimeoutMs(5 * 60 * 1000); });

        BusCallMonitor calls(QDBusConnection::sessionBus());
        QVERIFY(calls.start());
        QList<KeyringUnlock::Answer> answers;
        QObject context;
        KeyringUnlock::request(&context, [&](const KeyringUnlock::Answer& a) { answers << a; });
        // The prompt is up and waits for the user.
        QTRY_VERIFY_WITH_TIMEOUT(prompter.calls().contains(QStringLiteral("BeginPrompting")), 60000);
        if (ending == u"kill") QVERIFY(PrivateSessionBus::killKeyring());
        if (ending == u"replace") QVERIFY(PrivateSessionBus::startKeyring());
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 60000);
        QVERIFY(!answers[0].unlocked);
        QCOMPARE(answers[0].reason, reason);
        // Given up on, the prompt is dismissed, so that no window is left
        // asking for a password nobody waits for.
        QCOMPARE(calls.callsSinceLastMark().contains(QStringLiteral("org.freedesktop.Secret.Prompt.Dismiss")),
                 ending == u"wait");
        QTest::qWait(200);
        QCOMPARE(answers.size(), 1);
        if (ending != u"kill") (void)Keyring::remove(QStringLiteral("com.corvanta.test.unlock"), QStringLiteral("a"));
        if (Keyring::isAvailable()) QVERIFY(PrivateSessionBus::killKeyring());
    }
};

int main(int argc, char** argv)
{
    PrivateSessionBus::ensure(argc, argv);
    QCoreApplication app(argc, argv);
    TestKeyring tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_keyring.moc"
