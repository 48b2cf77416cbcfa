/*
 * Tests ClaudeUpdater from finding claude through reading its version, asking npm for the latest
 * one, raising an alert with an optional update action, and running that update. The fake claude
 * is installed into the home folder either as a plain file or in npm's linked layout. A fake npm
 * is reached through PATH and appends each call to a log file. Per-test environment variables
 * decide what the fakes print and how they exit, and init clears them and the log before each test
 * function. One test drives the updater through an injected runner with hand-finished promises, to
 * show that only one check or update runs at a time.
 */
#include "agents/ClaudeUpdater.h"

#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QPromise>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

#include "common/GrowingTimeout.h"
#include "common/TestSupport.h"

namespace {

// The folder the fake installs below are written into, which the updater's default resolution
// searches.
QString home() { return QDir::homePath(); }

// The fake claude as a plain install in ~/.local/bin.
void installPlain()
{
    const QString bin = home() + QStringLiteral("/.local/bin");
    QDir().mkpath(bin);
    // QFile::copy does not overwrite, so any earlier file is removed first.
    QFile::remove(bin + QStringLiteral("/claude"));
    QVERIFY(QFile::copy(TestSupport::fakesDir() + QStringLiteral("/claude"), bin + QStringLiteral("/claude")));
}

// The fake claude as npm lays out a global package: a relative link from the
// bin folder into lib/node_modules.
void installAsNpmPackage()
{
    const QString pkg = home() + QStringLiteral("/.local/lib/node_modules/@anthropic-ai/claude-code");
    QDir().mkpath(pkg);
    QDir().mkpath(home() + QStringLiteral("/.local/bin"));
    QFile::remove(pkg + QStringLiteral("/cli.js"));
    QVERIFY(QFile::copy(TestSupport::fakesDir() + QStringLiteral("/claude"), pkg + QStringLiteral("/cli.js")));
    // QFile::link fails when the name already exists, hence the removal before it.
    QFile::remove(home() + QStringLiteral("/.local/bin/claude"));
    // The relative target is resolved from ~/.local/bin and lands in ~/.local/lib/node_modules,
    // npm's global layout, so the updater uses npm install for this program.
    QVERIFY(QFile::link(QStringLiteral("../lib/node_modules/@anthropic-ai/claude-code/cli.js"),
                        home() + QStringLiteral("/.local/bin/claude")));
}

void setEnv(const char* name, const QByteArray& value) { qputenv(name, value); }

} // namespace

class TestClaudeUpdater : public QObject {
    Q_OBJECT

    QString m_npmLog;

private slots:
    void initTestCase()
    {
        if (QFile::exists(QStringLiteral("/usr/local/bin/claude")) || QFile::exists(QStringLiteral("/opt/homebrew/bin/claude")))
            QSKIP("a real claude is installed system-wide");
        // The fake npm is found first on the search path; the fakes folder
        // itself stays off it, or its fake claude would count as installed.
        const QString npmOnly = TestSupport::makeTempDir();
        QVERIFY(QFile::link(TestSupport::fakesDir() + QStringLiteral("/npm"), npmOnly + QStringLiteral("/npm")));
        // Only the npm link's folder is put in front. The fakes folder itself stays off PATH, so
        // its claude is not found by name.
        qputenv("PATH", (npmOnly + u':').toUtf8() + qgetenv("PATH"));
        m_npmLog = TestSupport::makeTempDir() + QStringLiteral("/npm.log");
        qputenv("FAKE_NPM_LOG", m_npmLog.toUtf8());
    }

    void init()
    {
        for (const char* v : {"FAKE_CLAUDE_VERSION", "FAKE_CLAUDE_UPDATE_EXIT", "FAKE_CLAUDE_UPDATE_STDOUT",
                              "FAKE_CLAUDE_UPDATE_STDERR", "FAKE_NPM_VIEW_STDOUT", "FAKE_NPM_VIEW_EXIT",
                              "FAKE_NPM_INSTALL_EXIT", "FAKE_NPM_INSTALL_STDOUT", "FAKE_NPM_INSTALL_STDERR",
                              "FAKE_CLAUDE_HANG_PID_FILE"})
            qunsetenv(v);
        QFile::remove(m_npmLog);
        // Each test starts with no claude in ~/.local/bin until it installs one.
        QFile::remove(home() + QStringLiteral("/.local/bin/claude"));
    }

    // With no program, check(false) ends at once with no alert, while check(true) reports
    // not-found without an update action. Neither call leaves the updater busy.
    void aMissingProgramIsReportedOnlyWhenAsked()
    {
        ClaudeUpdater updater;
        updater.check(false);
        QVERIFY(!updater.isBusy());
        QVERIFY(!updater.alert());
        updater.check(true);
        QVERIFY(!updater.isBusy());
        QVERIFY(updater.alert());
        QCOMPARE(updater.alert()->title, QStringLiteral("Claude Code not found"));
        QCOMPARE(updater.alert()->message, QStringLiteral("Couldn't find the claude CLI on this computer."));
        QVERIFY(!updater.alert()->update);
    }

    // A program whose --version never answers holds neither the version
    // label nor a check: both end after the time-out, as unreadable, and the
    // hung program is ended.
    void aHungVersionQueryTimesOut()
    {
        installPlain();
        const QString pidFile = TestSupport::makeTempDir() + QStringLiteral("/claude.pid");
        setEnv("FAKE_CLAUDE_HANG_PID_FILE", pidFile.toUtf8());
        // npm is given a version to print, so the outcome of the check rests on the hung version
        // query.
        setEnv("FAKE_NPM_VIEW_STDOUT", "2.1.3\n");
        // The time-out is to end the program once it hangs (its id written);
        // when a busy machine had not got it that far, again with a longer one.
        int timeoutMs = 0;
        ClaudeUpdater updater([&timeoutMs] { return ClaudeCLI::live(std::chrono::milliseconds(timeoutMs)); });
        bool refreshed = false;
        qint64 pid = 0;
        // growingTimeout calls the lambda first with 500 ms and repeats with a longer time-out
        // while it returns false, that is, until the fake has written its process id.
        EventWaits::growingTimeout(500, [&](int ms) {
            timeoutMs = ms;
            QFile::remove(pidFile);
            refreshed = false;
            QFutureWatcher<void> watcher;
            connect(&watcher, &QFutureWatcher<void>::finished, this, [&] { refreshed = true; });
            watcher.setFuture(updater.refreshVersion());
            (void)QTest::qWaitFor([&] { return refreshed; }, EventWaits::minimumMs + ms);
            pid = TestSupport::readFile(pidFile).toLongLong();
            return pid > 0;
        });
        QVERIFY(refreshed);
        QVERIFY(!updater.currentVersion());
        QVERIFY(pid > 0);
        // kill with signal 0 only tests that the process exists. QTRY retries until that fails,
        // showing the hung fake was ended after the time-out.
        QTRY_VERIFY(::kill(pid_t(pid), 0) != 0);

        // The check runs asynchronously: it is busy right after the call and ends within the same
        // time-out. The unreadable version is then reported as a failed check.
        updater.check(true);
        QVERIFY(updater.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!updater.isBusy(), EventWaits::minimumMs + timeoutMs);
        QVERIFY(!updater.currentVersion());
        QVERIFY(updater.alert());
        QCOMPARE(updater.alert()->title, QStringLiteral("Couldn't check for updates"));
    }

    void checks_data()
    {
        QTest::addColumn<QByteArray>("installed");
        QTest::addColumn<QByteArray>("npmOut");
        QTest::addColumn<QByteArray>("npmExit");
        QTest::addColumn<bool>("announce");
        QTest::addColumn<QString>("title");   // empty: no alert
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("offersUpdate");

        // installed is what --version prints, npmOut and npmExit are npm view's answer, and
        // announce is check's argument. A newer npm version alerts with an update action even
        // unannounced. Up to date and npm failures alert only when announced, and so does output
        // that is not a version.
        QTest::newRow("newer, asked") << QByteArray("1.0.9") << QByteArray("1.0.10") << QByteArray("0") << true
                                      << "Claude Code 1.0.10 is available" << "You have 1.0.9. Update now?" << true;
        QTest::newRow("newer, automatic") << QByteArray("1.0.9") << QByteArray("1.0.10") << QByteArray("0") << false
                                          << "Claude Code 1.0.10 is available" << "You have 1.0.9. Update now?" << true;
        // 1.1.0 beats 1.0.10 because minor parts are compared before patch parts. An installed
        // version ahead of npm still counts as up to date.
        QTest::newRow("minor ahead of npm") << QByteArray("1.1.0") << QByteArray("1.0.10") << QByteArray("0") << true
                                            << "You're up to date" << "Claude Code 1.1.0." << false;
        QTest::newRow("equal, asked") << QByteArray("2.2.0") << QByteArray("2.2.0") << QByteArray("0") << true
                                      << "You're up to date" << "Claude Code 2.2.0." << false;
        QTest::newRow("equal, automatic") << QByteArray("2.2.0") << QByteArray("2.2.0") << QByteArray("0") << false
                                          << QString() << QString() << false;
        QTest::newRow("npm fails, asked") << QByteArray("2.2.0") << QByteArray("") << QByteArray("1") << true
                                          << "Couldn't check for updates" << "Network or npm unavailable." << false;
        QTest::newRow("npm fails, automatic") << QByteArray("2.2.0") << QByteArray("") << QByteArray("1") << false
                                              << QString() << QString() << false;
        QTest::newRow("npm prints no version") << QByteArray("2.2.0") << QByteArray("npm ERR! oops")
                                               << QByteArray("0") << true << "Couldn't check for updates"
                                               << "Network or npm unavailable." << false;
        QTest::newRow("installed version unreadable") << QByteArray("weird") << QByteArray("2.2.0")
                                                      << QByteArray("0") << true << "Couldn't check for updates"
                                                      << "Couldn't read the installed Claude Code version." << false;
    }

    void checks()
    {
        QFETCH(QByteArray, installed);
        QFETCH(QByteArray, npmOut);
        QFETCH(QByteArray, npmExit);
        QFETCH(bool, announce);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(bool, offersUpdate);
        installPlain();
        setEnv("FAKE_CLAUDE_VERSION", installed);
        setEnv("FAKE_NPM_VIEW_STDOUT", npmOut);
        setEnv("FAKE_NPM_VIEW_EXIT", npmExit);

        ClaudeUpdater updater;
        QSignalSpy busy(&updater, &ClaudeUpdater::isBusyChanged);
        updater.check(announce);
        QVERIFY(updater.isBusy());
        // The second call while busy is refused, so busy changes only twice, on and off, and npm
        // is asked once.
        updater.check(announce); // refused while busy
        QTRY_VERIFY_WITH_TIMEOUT(!updater.isBusy(), 10000);
        QCOMPARE(busy.size(), 2);
        // The installed version is recorded even when npm fails; unreadable text leaves it absent.
        QCOMPARE(updater.currentVersion(), ClaudeVersion::parse(QString::fromUtf8(installed)));
        QCOMPARE(TestSupport::readFile(m_npmLog), QByteArray("view @anthropic-ai/claude-code version\n"));
        if (title.isEmpty()) {
            QVERIFY(!updater.alert());
            return;
        }
        QVERIFY(updater.alert());
        QCOMPARE(updater.alert()->title, title);
        QCOMPARE(updater.alert()->message, message);
        QCOMPARE(bool(updater.alert()->update), offersUpdate);
    }

    void updates_data()
    {
        QTest::addColumn<bool>("npmPackage");
        QTest::addColumn<QByteArray>("exitCode");
        QTest::addColumn<QByteArray>("stderrText");
        QTest::addColumn<QByteArray>("stdoutText");
        QTest::addColumn<QByteArray>("versionAfter");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("npmCalls");

        const QByteArray npmView = "view @anthropic-ai/claude-code version\n";
        const QByteArray npmInstall = "install -g @anthropic-ai/claude-code\n";
        // A failure message ends with a blank line, "Run manually in a terminal:" and the command
        // for the kind of install. A version left unchanged counts as failure even with exit 0. An
        // npm failure's stderr is included without its trailing newline, while the plain update's
        // stdout is left out when it did not fail.
        QTest::newRow("own update") << false << QByteArray("0") << QByteArray() << QByteArray("done")
                                    << QByteArray("2.1.3") << "Updated" << "Claude Code is now 2.1.3." << npmView;
        QTest::newRow("version unreadable after") << false << QByteArray("0") << QByteArray() << QByteArray()
                                                  << QByteArray("garbage") << "Updated"
                                                  << "Claude Code is now up to date." << npmView;
        QTest::newRow("own update fails")
            << false << QByteArray("1") << QByteArray("permission denied") << QByteArray("partial") << QByteArray("1.0.9")
            << "Update failed" << "permission denied\npartial\n\nRun manually in a terminal:\nclaude update" << npmView;
        QTest::newRow("fails silently") << false << QByteArray("1") << QByteArray() << QByteArray()
                                        << QByteArray("1.0.9") << "Update failed"
                                        << "Update failed (exit 1).\n\nRun manually in a terminal:\nclaude update" << npmView;
        QTest::newRow("own update changes nothing")
            << false << QByteArray("0") << QByteArray() << QByteArray("done") << QByteArray("1.0.9") << "Update failed"
            << "The update did not change Claude Code (still 1.0.9).\n\nRun manually in a terminal:\nclaude update"
            << npmView;
        QTest::newRow("npm package changes nothing")
            << true << QByteArray("0") << QByteArray("npm warn cannot write to /usr/lib\n") << QByteArray()
            << QByteArray("1.0.9") << "Update failed"
            << "The update did not change Claude Code (still 1.0.9).\n\nnpm warn cannot write to /usr/lib"
               "\n\nRun manually in a terminal:\nnpm install -g @anthropic-ai/claude-code"
            << npmView + npmInstall;
        QTest::newRow("npm package") << true << QByteArray("0") << QByteArray() << QByteArray() << QByteArray("2.1.3")
                                     << "Updated" << "Claude Code is now 2.1.3." << npmView + npmInstall;
        QTest::newRow("npm package fails")
            << true << QByteArray("1") << QByteArray("EACCES") << QByteArray() << QByteArray("1.0.9") << "Update failed"
            << "EACCES\n\nRun manually in a terminal:\nnpm install -g @anthropic-ai/claude-code" << npmView + npmInstall;
    }

    // From the offer of a newer version, through its action, to the outcome.
    void updates()
    {
        QFETCH(bool, npmPackage);
        QFETCH(QByteArray, exitCode);
        QFETCH(QByteArray, stderrText);
        QFETCH(QByteArray, stdoutText);
        QFETCH(QByteArray, versionAfter);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QByteArray, npmCalls);
        if (npmPackage) installAsNpmPackage();
        else installPlain();
        setEnv("FAKE_CLAUDE_VERSION", "1.0.9");
        // npm reports 9.9.9, above 1.0.9, so even the automatic check offers an update.
        setEnv("FAKE_NPM_VIEW_STDOUT", "9.9.9");

        ClaudeUpdater updater;
        updater.check(false);
        QTRY_VERIFY_WITH_TIMEOUT(updater.alert() && updater.alert()->update, 10000);

        // Failure settings go to npm install for the npm layout and to claude update for a plain
        // one. FAKE_CLAUDE_VERSION now gives the version after the update.
        setEnv(npmPackage ? "FAKE_NPM_INSTALL_EXIT" : "FAKE_CLAUDE_UPDATE_EXIT", exitCode);
        setEnv(npmPackage ? "FAKE_NPM_INSTALL_STDERR" : "FAKE_CLAUDE_UPDATE_STDERR", stderrText);
        setEnv(npmPackage ? "FAKE_NPM_INSTALL_STDOUT" : "FAKE_CLAUDE_UPDATE_STDOUT", stdoutText);
        setEnv("FAKE_CLAUDE_VERSION", versionAfter);
        // The offer's id is kept to show the outcome replaces the alert rather than editing it.
        const QUuid offer = updater.alert()->id;
        updater.alert()->update();
        QVERIFY(updater.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!updater.isBusy(), 10000);
        QVERIFY(updater.alert()->id != offer);
        QCOMPARE(updater.alert()->title, title);
        QCOMPARE(updater.alert()->message, message);
        QVERIFY(!updater.alert()->update);
        QCOMPARE(updater.currentVersion(), ClaudeVersion::parse(QString::fromUtf8(versionAfter)));
        // npm view runs once for the check; install -g follows only for the npm layout.
        QCOMPARE(TestSupport::readFile(m_npmLog), npmCalls);
    }

    // While an update runs, a check starts nothing at all; refreshing the
    // version is not held back.
    void oneCheckOrUpdateAtATime()
    {
        QList<QStringList> calls;
        QList<std::shared_ptr<QPromise<CommandResult>>> pending;
        // Each call is recorded and answered with a started but unfinished promise, so the test
        // decides when and how each command ends. pending[i] belongs to calls[i].
        auto run = [&](const QStringList& args) {
            calls.append(args);
            auto p = std::make_shared<QPromise<CommandResult>>();
            p->start();
            pending.append(p);
            return p->future();
        };
        const ClaudeCLI cli(QStringLiteral("/opt/x/claude"), QStringLiteral("/opt/x/claude"), run);
        // The factory always returns this cli, so every resolution reuses the same recording
        // runner.
        ClaudeUpdater updater([cli] { return cli; });

        updater.runUpdate(cli);
        QVERIFY(updater.isBusy());
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0], (QStringList{QStringLiteral("/opt/x/claude"), QStringLiteral("update")}));
        // While the update runs, check(true) starts no command and raises no alert, and a second
        // runUpdate is ignored as well.
        updater.check(true);
        updater.runUpdate(cli);
        QCOMPARE(calls.size(), 1);
        QVERIFY(!updater.alert());

        // refreshVersion runs --version at once despite the busy update, and its result updates
        // currentVersion while the update is still pending.
        auto refreshed = updater.refreshVersion();
        QCOMPARE(calls.size(), 2);
        pending[1]->addResult(CommandResult{0, QStringLiteral("3.0.0 (Claude Code)\n"), QString()});
        pending[1]->finish();
        QTRY_COMPARE(updater.currentVersion(), ClaudeVersion::parse(QStringLiteral("3.0.0")));
        QVERIFY(updater.isBusy());

        pending[0]->addResult(CommandResult{0, QString(), QString()});
        pending[0]->finish();
        // Finishing the update command makes update() run --version as calls[2]. The updater then
        // reads the version again as calls[3], and only after that does it stop being busy.
        QTRY_COMPARE(calls.size(), 3); // update() reads the version
        pending[2]->addResult(CommandResult{0, QStringLiteral("3.0.1"), QString()});
        pending[2]->finish();
        QTRY_COMPARE(calls.size(), 4); // and so does the updater afterwards
        pending[3]->addResult(CommandResult{0, QStringLiteral("3.0.1"), QString()});
        pending[3]->finish();
        QTRY_VERIFY(!updater.isBusy());
        QCOMPARE(updater.alert()->message, QStringLiteral("Claude Code is now 3.0.1."));
        QCOMPARE(updater.currentVersion(), ClaudeVersion::parse(QStringLiteral("3.0.1")));
    }
};

// A QCoreApplication gives the event loop that the watchers and QTRY waits rely on.
QTEST_GUILESS_MAIN(TestClaudeUpdater)
#include "tst_claudeupdater.moc"
