#include "platform/Keyring.h"
#include "platform/KeyringSilence.h"
#include "platform/KeyringUnlock.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef CORVANTA_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

#include "fakes/session-bus/BusCallMonitor.h"
#include "fakes/session-bus/HeldPrompter.h"
#include "fakes/session-bus/PrivateSessionBus.h"
#include "fakes/session-bus/SecretServiceTraffic.h"
#include "fakes/session-bus/SilentSecretService.h"
#include "fakes/session-bus/StandInSecretService.h"

// What the stand-in keyring is like at first, and how it changes later.
enum class Change { unlocked, made };
Q_DECLARE_METATYPE(Change)

namespace {

// Items the Secret Service holds for one service/account, counted with the
// desktop's own tool.
int itemCount(const QString& service, const QString& account)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/secret-tool"),
            {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), service,
             QStringLiteral("user"), account});
    if (!p.waitForFinished(EventWaits::minimumMs)) return -1;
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
        QVERIFY(done.wait(EventWaits::minimumMs));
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

    // Another thread may still mark a service silent (and so take the lock
    // and the handler) while exit() runs the static destructors: they are
    // never destroyed. A child process exits while a thread sets the
    // handler, over and over; every run ends as exit(0) does.
    void silentOwnersOutliveExit()
    {
        for (int run = 0; run < 20; ++run) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--set-handler-while-exiting")});
            QVERIFY(child.waitForFinished(EventWaits::minimumMs));
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                     qPrintable(QStringLiteral("run %1: status %2, code %3: %4")
                                    .arg(run)
                                    .arg(int(child.exitStatus()))
                                    .arg(child.exitCode())
                                    .arg(QString::fromLocal8Bit(child.readAllStandardError()))));
        }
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

    // A service that holds the name and answers nothing: a daemon stopped
    // as a hung one is, or a stand-in that never answers. The first call
    // waits for one short question and no more; after it every call, the
    // lock's look-up and an unlock say "the keyring did not answer" without
    // asking the service anything.
    void aSilentServiceIsAskedOnceThenNotAtAll_data()
    {
        QTest::addColumn<bool>("standIn");
        QTest::newRow("the daemon stopped") << false;
        QTest::newRow("a stand-in that never answers") << true;
    }
    void aSilentServiceIsAskedOnceThenNotAtAll()
    {
        QFETCH(bool, standIn);
        // No question of the later kind while this runs.
        KeyringSilence::setRetryMs(10 * 60 * 1000);
        const auto restoreRetry = qScopeGuard([] { KeyringSilence::setRetryMs(30000); });
        const QString service = QStringLiteral("com.corvanta.test.silent");
        const QString account = QStringLiteral("a");
        SecretServiceTraffic traffic;
        QVERIFY(traffic.start());
        SilentSecretService stand;
        uint paused = 0;
        QString daemon;
        const auto resume = qScopeGuard([&] { PrivateSessionBus::resumeKeyring(paused); });
        if (standIn) {
            if (Keyring::isAvailable()) QVERIFY(PrivateSessionBus::killKeyring());
            QVERIFY(stand.start());
        } else {
            if (!Keyring::isAvailable()) QVERIFY(PrivateSessionBus::startKeyring());
            QTRY_VERIFY(Keyring::write(service, account, QStringLiteral("kept")).has_value());
            daemon = QDBusConnection::sessionBus().interface()->serviceOwner(SecretServiceTraffic::service());
            paused = PrivateSessionBus::pauseKeyring();
            QVERIFY(paused != 0);
        }
        PrivateSessionBus::ShortKeyringProbes shortProbes;
        const QString owner = standIn ? stand.uniqueName() : daemon;
        (void)traffic.sinceLastMark();

        const KeyringError silent(KeyringError::timedOut);
        QCOMPARE(Keyring::read(service, account),
                 (std::expected<std::optional<QString>, KeyringError>(std::unexpected(silent))));
        QCOMPARE(Keyring::errorText(silent), QStringLiteral("the keyring did not answer"));
        // One short question, left unanswered; the library was never called.
        const QStringList firstCall = SecretServiceTraffic::callsTo(traffic.sinceLastMark(), owner);
        QVERIFY2(firstCall == QStringList{QStringLiteral("org.freedesktop.Secret.Service.ReadAlias")},
                 qPrintable(firstCall.join(u' ')));
        QVERIFY(Keyring::isSilent());

        for (int i = 0; i < 3; ++i) {
            QCOMPARE(Keyring::read(service, account),
                     (std::expected<std::optional<QString>, KeyringError>(std::unexpected(silent))));
            QCOMPARE(Keyring::write(service, account, QStringLiteral("new")),
                     (std::expected<void, KeyringError>(std::unexpected(silent))));
            QCOMPARE(Keyring::remove(service, account), (std::expected<void, KeyringError>(std::unexpected(silent))));
            QCOMPARE(Keyring::isLocked(), std::optional<bool>());
            QCOMPARE(Keyring::defaultCollection(), (std::expected<QString, KeyringError>(std::unexpected(silent))));
        }
        QList<KeyringUnlock::Answer> answers;
        QObject context;
        KeyringUnlock::request(&context, [&](const KeyringUnlock::Answer& a) { answers << a; });
        std::optional<bool> asked = true;
        bool answered = false;
        KeyringSilence::askLocked(&context, [&](std::optional<bool> locked) {
            asked = locked;
            answered = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(answered && answers.size() == 1, 60000);
        QCOMPARE(asked, std::optional<bool>());
        QVERIFY(!answers[0].unlocked);
        QCOMPARE(answers[0].reason, QStringLiteral("the keyring did not answer"));
        QCOMPARE(SecretServiceTraffic::callsTo(traffic.sinceLastMark(), owner), QStringList());
        if (standIn) QCOMPARE(stand.calls().count(QStringLiteral("org.freedesktop.Secret.Service.ReadAlias")), 1);

        // Another service under the name is asked again.
        shortProbes.end();
        if (standIn) {
            stand.stop();
            QVERIFY(PrivateSessionBus::startKeyring());
        } else {
            PrivateSessionBus::resumeKeyring(paused);
            paused = 0;
            QVERIFY(PrivateSessionBus::startKeyring());
        }
        // The replaced daemon may hold the name a moment longer.
        const auto runningNow = [] {
            return QDBusConnection::sessionBus().interface()->serviceOwner(SecretServiceTraffic::service()).value();
        };
        QTRY_VERIFY_WITH_TIMEOUT(runningNow() != owner, 60000);
        QVERIFY(!Keyring::isSilent());
        QTRY_VERIFY(Keyring::write(service, account, QStringLiteral("again")).has_value());
        QCOMPARE(**Keyring::read(service, account), QStringLiteral("again"));
        QVERIFY(Keyring::remove(service, account).has_value());
        QVERIFY(PrivateSessionBus::killKeyring());
    }

    // The daemon stops, then goes on. Asked again off the main thread, it
    // answers, and with its keyring open every holder of a secret is told;
    // the next call reaches it, without another service taking the name.
    void aSilentServiceThatAnswersAgainIsUsedAgain()
    {
        const QString service = QStringLiteral("com.corvanta.test.silent-again");
        const QString account = QStringLiteral("a");
        if (!Keyring::isAvailable()) QVERIFY(PrivateSessionBus::startKeyring());
        QTRY_VERIFY(Keyring::write(service, account, QStringLiteral("kept")).has_value());
        KeyringSilence::setRetryMs(200);
        const auto restoreRetry = qScopeGuard([] { KeyringSilence::setRetryMs(30000); });
        // Each time everyone was told the keyring is open.
        QList<bool> unlocked;
        QObject listener;
        connect(&KeyringSilence::shared(), &KeyringSilence::keyringChanged, &listener, [&](bool open) {
            if (open) unlocked << open;
        });
        PrivateSessionBus::ShortKeyringProbes shortProbes;
        const uint paused = PrivateSessionBus::pauseKeyring();
        QVERIFY(paused != 0);
        auto resume = qScopeGuard([paused] { PrivateSessionBus::resumeKeyring(paused); });
        QCOMPARE(Keyring::read(service, account),
                 (std::expected<std::optional<QString>, KeyringError>(std::unexpected(KeyringError::timedOut))));
        QVERIFY(Keyring::isSilent());
        QCOMPARE(unlocked.size(), 0);

        shortProbes.end();
        PrivateSessionBus::resumeKeyring(paused);
        resume.dismiss();
        QTRY_VERIFY_WITH_TIMEOUT(unlocked.size() >= 1, 60000);
        QVERIFY(!Keyring::isSilent());
        QCOMPARE(PrivateSessionBus::ownerPid(QStringLiteral("org.freedesktop.secrets")), paused);
        const auto back = Keyring::read(service, account);
        QVERIFY2(back.has_value(), qPrintable(back ? QString() : Keyring::errorText(back.error())));
        QCOMPARE(**back, QStringLiteral("kept"));
        QVERIFY(Keyring::remove(service, account).has_value());
        QVERIFY(PrivateSessionBus::killKeyring());
    }

    // Whichever object is made first, a service marked silent is asked
    // again: in a process of its own, the mark comes before
    // KeyringSilence::shared() is made, and the daemon that goes on is used
    // again.
    void aServiceSilentBeforeAnyListenerIsAskedAgain()
    {
        if (!Keyring::isAvailable()) QVERIFY(PrivateSessionBus::startKeyring());
        QTRY_VERIFY(Keyring::write(QStringLiteral("com.corvanta.test.late"), QStringLiteral("a"), QStringLiteral("x"))
                        .has_value());
        const uint paused = PrivateSessionBus::pauseKeyring();
        QVERIFY(paused != 0);
        auto resume = qScopeGuard([paused] { PrivateSessionBus::resumeKeyring(paused); });
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--silent-before-any-listener")});
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += child.readAllStandardOutput()).contains("silent")
                                     || child.state() == QProcess::NotRunning,
                                 60000);
        QCOMPARE(child.state(), QProcess::Running);
        PrivateSessionBus::resumeKeyring(paused);
        resume.dismiss();
        QVERIFY(child.waitForFinished(180000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(Keyring::remove(QStringLiteral("com.corvanta.test.late"), QStringLiteral("a")).has_value());
    }

    // A stand-in answers the short questions but none of the library's
    // calls, and exits after the call timed out. Nothing the process sent
    // to the service's name let the bus start a service, and none is
    // started: no keyring daemon comes up to ask for its password.
    void aCallLeftUnansweredStartsNoServiceLater()
    {
        KeyringSilence::setRetryMs(10 * 60 * 1000);
        const auto restoreRetry = qScopeGuard([] { KeyringSilence::setRetryMs(30000); });
        if (Keyring::isAvailable()) QVERIFY(PrivateSessionBus::killKeyring());
        SecretServiceTraffic traffic;
        QVERIFY(traffic.start());
        SilentSecretService stand(true);
        QVERIFY(stand.start());
        Keyring::setTimeoutMs(2000);
        const auto restoreTimeout = qScopeGuard([] { Keyring::setTimeoutMs(10000); });

        QCOMPARE(Keyring::read(QStringLiteral("com.corvanta.test.left"), QStringLiteral("a")),
                 (std::expected<std::optional<QString>, KeyringError>(std::unexpected(KeyringError::timedOut))));
        QVERIFY(Keyring::isSilent());
        QList<SecretServiceTraffic::Message> seen = traffic.sinceLastMark();
        // The library's own connection asked something beyond the questions.
        const QString ours = QDBusConnection::sessionBus().baseService();
        QString library;
        for (const auto& m : seen)
            if (m.type == SecretServiceTraffic::methodCall && m.sender != ours && m.sender != stand.uniqueName()
                && (m.destination == SecretServiceTraffic::service() || m.destination == stand.uniqueName()))
                library = m.sender;
        QVERIFY2(!library.isEmpty(), qPrintable(stand.calls().join(u' ')));

        // The stand-in exits: the library hears that its call ended.
        stand.stop();
        QVERIFY(PrivateSessionBus::waitForName(QStringLiteral("org.freedesktop.secrets"), false));
        QDeadlineTimer heard(60000);
        bool ended = false;
        while (!ended && !heard.hasExpired()) {
            const auto more = traffic.sinceLastMark();
            seen += more;
            for (const auto& m : more) ended = ended || (m.type == SecretServiceTraffic::error && m.destination == library);
            if (!ended) QTest::qWait(100);
        }
        QVERIFY(ended);
        // Whatever the library does next happens now.
        QTest::qWait(3000);
        seen += traffic.sinceLastMark();

        int toService = 0;
        for (const auto& m : seen) {
            if (m.type != SecretServiceTraffic::methodCall) continue;
            if (m.destination == SecretServiceTraffic::service()) {
                ++toService;
                QVERIFY2(!m.mayStartService(), qPrintable(m.sender + u' ' + m.call()));
            }
            if (m.member == u"StartServiceByName") QVERIFY2(m.arg0 != SecretServiceTraffic::service(), qPrintable(m.sender));
        }
        QVERIFY(toService > 0);
        QCOMPARE(PrivateSessionBus::ownerPid(QStringLiteral("org.freedesktop.secrets")), 0u);
        QVERIFY(!Keyring::isAvailable());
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

    // A service with no keyring behind its "default" alias can keep
    // nothing: every call fails at once with noDefaultCollection, nothing is
    // asked through the keyring library (which would make a keyring through
    // the service's prompt), and there is nothing to unlock.
    void aServiceWithoutADefaultKeyringIsMadeNone()
    {
        if (Keyring::isAvailable()) QVERIFY(PrivateSessionBus::killKeyring());
        (void)KeyringSilence::shared();
        StandInSecretService standIn(QStringLiteral("/"), false);
        QVERIFY(standIn.start());
        QTRY_VERIFY(Keyring::isAvailable());
        const QString service = QStringLiteral("com.corvanta.test.none");
        const QString account = QStringLiteral("a");
        const KeyringError none(KeyringError::noDefaultCollection);
        QCOMPARE(Keyring::write(service, account, QStringLiteral("x")),
                 (std::expected<void, KeyringError>(std::unexpected(none))));
        QCOMPARE(Keyring::read(service, account),
                 (std::expected<std::optional<QString>, KeyringError>(std::unexpected(none))));
        QCOMPARE(Keyring::remove(service, account), (std::expected<void, KeyringError>(std::unexpected(none))));
        QCOMPARE(Keyring::errorText(none), QStringLiteral("the keyring has no default collection"));
        QCOMPARE(Keyring::isLocked(), std::nullopt);
        QCOMPARE(KeyringUnlock::isLocked(), std::nullopt);
        QVERIFY(!standIn.calls().isEmpty());
        QVERIFY2(standIn.callsBeyondQuestions().isEmpty(), qPrintable(standIn.callsBeyondQuestions().join(u' ')));
        QCOMPARE(standIn.count(QStringLiteral("CreateCollection")), 0);
    }

    // A keyring found locked, or a service found with no default keyring,
    // is followed: once another program unlocked or made it, everyone is
    // told it is open, whether the service said so (the follow interval too
    // long to matter) or not (asked again every interval). Until then only
    // the short questions reach it; open, it may be called.
    void aKeyringOpenedElsewhereIsFollowed_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("announced");
        QTest::newRow("unlocked, the service says so") << Change::unlocked << true;
        QTest::newRow("unlocked, not a word") << Change::unlocked << false;
        QTest::newRow("made, the service says so") << Change::made << true;
        QTest::newRow("made, not a word") << Change::made << false;
    }
    void aKeyringOpenedElsewhereIsFollowed()
    {
        QFETCH(Change, change);
        QFETCH(bool, announced);
        if (Keyring::isAvailable()) QVERIFY(PrivateSessionBus::killKeyring());
        QList<bool> told;
        QObject listener;
        connect(&KeyringSilence::shared(), &KeyringSilence::keyringChanged, &listener,
                [&](bool open) { told << open; });
        KeyringSilence::setFollowMs(announced ? 10 * 60 * 1000 : 50);
        const auto usualFollow = qScopeGuard([] { KeyringSilence::setFollowMs(5000); });
        const QString login = StandInSecretService::loginCollection();
        StandInSecretService standIn(change == Change::made ? QStringLiteral("/") : login, true);
        QVERIFY(standIn.start());
        QTRY_VERIFY(Keyring::isAvailable());
        const auto first = Keyring::read(QStringLiteral("com.corvanta.test.follow"), QStringLiteral("a"));
        QVERIFY(!first);
        QCOMPARE(first.error().kind,
                 change == Change::made ? KeyringError::noDefaultCollection : KeyringError::accessDenied);
        // Held closed: asked again (every interval, or when a pane opens),
        // and nothing is told.
        const int asked = standIn.count(QStringLiteral("ReadAlias"));
        KeyringSilence::shared().askIfClosed();
        QTRY_VERIFY(standIn.count(QStringLiteral("ReadAlias")) >= asked + (announced ? 1 : 5));
        QCoreApplication::processEvents();
        QVERIFY(!told.contains(true));
        QVERIFY2(standIn.callsBeyondQuestions().isEmpty(), qPrintable(standIn.callsBeyondQuestions().join(u' ')));

        if (change == Change::made) standIn.setDefaultCollection(login);
        standIn.setLocked(false);
        if (announced)
            QVERIFY(standIn.announce(change == Change::made ? QStringLiteral("CollectionCreated")
                                                            : QStringLiteral("CollectionChanged"),
                                     login));
        QTRY_VERIFY(told.contains(true));
        QCOMPARE(Keyring::isLocked(), std::optional<bool>(false));
    }
};

// The child of silentOwnersOutliveExit: a thread keeps setting the silent
// handler (its lock, its std::function) while exit() runs the static
// destructors. Asks no bus.
int setHandlerWhileExiting()
{
    std::atomic<bool> running{false};
    std::thread([&running] {
        for (quint64 n = 0;; ++n) {
            // Larger than std::function keeps in place: its copy lives on the heap.
            const QString owner = QStringLiteral(":1.%1").arg(n);
            KeyringSilence::setHandler([owner, padding = std::array<quint64, 8>{}] { (void)padding; });
            running.store(true);
        }
    }).detach();
    while (!running.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::exit(0);
}

// The child of aServiceSilentBeforeAnyListenerIsAskedAgain: the parent has
// paused the daemon. A read finds it silent before KeyringSilence::shared()
// exists; made only then, it still asks again, and says the keyring is open
// once the daemon answers (exit 0). Exit 1 when nothing came in two minutes.
int silentBeforeAnyListener(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Keyring::setProbeMs(1000);
    const auto read = Keyring::read(QStringLiteral("com.corvanta.test.late"), QStringLiteral("a"));
    if (read || read.error().kind != KeyringError::timedOut || !Keyring::isSilent()) return 2;
    std::printf("silent\n");
    std::fflush(stdout);
    QObject::connect(&KeyringSilence::shared(), &KeyringSilence::keyringChanged, &app, [](bool open) {
        if (open) QCoreApplication::exit(Keyring::isSilent() ? 3 : 0);
    });
    KeyringSilence::setRetryMs(200);
    QTimer::singleShot(120000, &app, [] { QCoreApplication::exit(1); });
    return app.exec();
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--set-handler-while-exiting") == 0) return setHandlerWhileExiting();
    if (argc > 1 && std::strcmp(argv[1], "--silent-before-any-listener") == 0) return silentBeforeAnyListener(argc, argv);
    PrivateSessionBus::ensure(argc, argv);
    PrivateSessionBus::useGenerousKeyringProbes();
    QCoreApplication app(argc, argv);
    TestKeyring tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_keyring.moc"
