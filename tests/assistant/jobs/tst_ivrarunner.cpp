/*
 * Tests LiveIvraRunner: it starts a program with arguments, a working folder, an environment and
 * run options, then passes each output line and the exit code to callbacks. It also reports launch
 * and output problems through onFault. The helpers start and confined build a Run record that the
 * callbacks share through a shared_ptr, so the record outlives the helper. Most tests poll the
 * record with QTRY until one exit has arrived. The launch-failure tests instead check the exit
 * right after run returns, since 127 is reported from within run. Sandbox tests skip when
 * IvraSandbox::locate finds nothing.
 */
#include "assistant/AssistantTestSupport.h"
#include "common/TestSupport.h"
#include "assistant/jobs/IvraSandbox.h"
#include "assistant/jobs/LiveIvraRunner.h"
#include "common/OtherUser.h"

#include <QFile>
#include <QtTest>

#include <memory>

using namespace AssistantTestSupport;

namespace {

// Shared record of one run: lines in arrival order, and every exit code. Exits is a list so that a
// second exit would show up.
struct Run {
    QStringList lines;
    QList<int> exits;
    // Set when a line arrives after an exit has been reported; lines() checks it never is.
    bool lineAfterExit = false;
    // Kept so a test can cancel the run after it has ended.
    std::shared_ptr<IvraProcessHandle> handle;
};

// What every job of these tests asks: nothing writable, under the sandbox.
IvraRunOptions readOnly()
{
    IvraRunOptions options(IvraConfinement::readOnly());
    options.sandboxProgram = IvraSandbox::locate();
    return options;
}

// Runs program with the default arguments "-p q" in the temporary folder, under readOnly(). The
// lambdas own a copy of the shared_ptr, so Run stays valid for as long as the runner holds them.
std::shared_ptr<Run> start(LiveIvraRunner& runner, const QString& program, const IvraEnvironment& env,
                           const QString& cwd = QDir::tempPath(), const QStringList& args = {QStringLiteral("-p"), QStringLiteral("q")})
{
    auto run = std::make_shared<Run>();
    run->handle = runner.run(
        program, args, cwd, env,
        [run](const QString& line) {
            if (!run->exits.isEmpty()) run->lineAfterExit = true;
            run->lines << line;
        },
        [run](int code) { run->exits << code; }, readOnly());
    return run;
}

} // namespace

class TestIvraRunner : public QObject {
    Q_OBJECT

    // A shell under the sandbox, writable only in `inside`; what it could
    // write, each line "<name> ok|no", and its TMPDIR.
    static std::shared_ptr<Run> confined(LiveIvraRunner& runner, const QString& inside, const QString& script,
                                         const QString& sandbox = IvraSandbox::locate())
    {
        auto run = std::make_shared<Run>();
        // Writable only within inside. Because the working folder is also inside, relative paths
        // in the script land there.
        IvraRunOptions options(IvraConfinement::writableWithin({inside}));
        options.sandboxProgram = sandbox;
        run->handle = runner.run(
            QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, inside, jobEnv(),
            [run](const QString& line) { run->lines << line; }, [run](int code) { run->exits << code; }, options);
        return run;
    }

private slots:
    // Whatever path it names, a confined job writes only its own folder and
    // what lies in its sandbox alone (its home with the program's state copy,
    // its /tmp); no other process's /proc entry leads it back to the
    // writable tree, and nothing it wrote outside its folder outlives it.
    void sandboxConfinesWrites()
    {
        if (IvraSandbox::locate().isEmpty()) QSKIP("bubblewrap is not installed");
        const QString inside = TestSupport::makeTempDir("inside");
        const QString outside = TestSupport::makeTempDir("outside");
        // The real home's state folder is made so that the sandbox has one to copy. The script may
        // write to it, but nothing may appear in the real one afterwards.
        const QString claudeState = QDir::homePath() + "/.claude";
        QDir().mkpath(claudeState);
        // try runs each write in a subshell with its errors silenced and prints "name ok" or "name
        // no". The proc case tries to reach outside through this test process's /proc/<pid>/root,
        // which is another process's view of the host tree.
        const QString script = QStringLiteral(
            "try() { if ( echo x > \"$2\" ) 2>/dev/null; then echo \"$1 ok\"; else echo \"$1 no\"; fi; }\n"
            "try inside %1/a\n"
            "try relative b\n"
            "try outside %2/c\n"
            "try home $HOME/d\n"
            "try state %3/e\n"
            "try tmpdir \"$TMPDIR/f\"\n"
            "try proc /proc/%4/root%2/g\n"
            "echo \"tmp $TMPDIR\"\n")
                                   .arg(inside, outside, claudeState)
                                   .arg(::getpid());
        LiveIvraRunner runner;
        auto run = confined(runner, inside, script);
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 30000);
        QCOMPARE(run->exits.first(), 0);
        // Home, state and TMPDIR are writable but private to the sandbox, and TMPDIR is /tmp/job
        // inside it. Outside and the /proc route are refused.
        QCOMPARE(run->lines, (QStringList{"inside ok", "relative ok", "outside no", "home ok", "state ok", "tmpdir ok",
                                          "proc no", "tmp /tmp/job"}));
        // Neither the direct write nor the /proc route left anything in outside.
        QCOMPARE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
        QVERIFY(QFileInfo::exists(inside + "/a") && QFileInfo::exists(inside + "/b"));
        // These files were written inside the sandbox, yet none of them reached the host: the
        // writes went to its private copies.
        QVERIFY(!QFileInfo::exists(QDir::homePath() + "/d"));
        QVERIFY(!QFileInfo::exists(claudeState + "/e"));
        QVERIFY(!QFileInfo::exists("/tmp/f"));
    }

    void sandboxProgramMissingRunsNothing()
    {
        const QString inside = TestSupport::makeTempDir("inside");
        LiveIvraRunner runner;
        // The sandbox program does not exist, so the exit must already be 127 when run returns,
        // without any polling.
        auto run = confined(runner, inside, "echo x > " + inside + "/ran", "/nonexistent/bwrap");
        QCOMPARE(run->exits, QList<int>{127});
        // Cancelling a run that never started must not add an exit. The wait gives any late event
        // time to arrive, and the marker file shows the script never ran.
        run->handle->cancel();
        QTest::qWait(200);
        QVERIFY(!QFileInfo::exists(inside + "/ran"));
        QVERIFY(run->lines.isEmpty());
    }

    // The same fence holds for an ordinary user, whose sandbox rests on an
    // unprivileged user namespace.
    void sandboxWorksForAnOrdinaryUser()
    {
        if (IvraSandbox::locate().isEmpty()) QSKIP("bubblewrap is not installed");
        // Needs a second local account; the sandbox is then started as that user, not through
        // LiveIvraRunner.
        REQUIRE_OTHER_USER(account);
        OtherUser::openTestHome();
        const QString inside = TestSupport::makeTempDir("other-inside");
        const QString outside = TestSupport::makeTempDir("other-outside");
        // 0x7777 sets every read, write and execute flag for owner, user, group and others, so the
        // other account can enter and write these folders.
        const auto open = QFile::Permissions(0x7777);
        QVERIFY(QFile::setPermissions(inside, open));
        QVERIFY(QFile::setPermissions(outside, open));
        IvraSandbox::Layout layout;
        layout.home = TestSupport::makeTempDir("other-home");
        QVERIFY(QFile::setPermissions(layout.home, open));
        layout.writable = QStringList{inside};
        layout.cwd = inside;
        // Arguments come from the same layout the runner would use. The shell prints "inside"
        // after writing there, and "refused" if the write to outside fails.
        const OtherUser::Result r = OtherUser::run(
            IvraSandbox::locate(),
            IvraSandbox::arguments(layout, IvraSandbox::readHost(layout))
                + QStringList{"--", "/bin/sh", "-c",
                              "echo x > " + inside + "/a && echo inside; echo x > " + outside + "/b 2>/dev/null || echo refused"});
        QCOMPARE(r.exitCode, 0);
        // SkipEmptyParts drops the empty piece after the final newline.
        QCOMPARE(QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts), (QStringList{"inside", "refused"}));
        QVERIFY(!QFileInfo::exists(outside + "/b"));
    }

    void lines_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QStringList>("expected");
        // Output that ends without a newline still yields its last line.
        QTest::newRow("last line without newline") << QByteArray("a\nb") << QStringList{"a", "b"};
        // Only the newline splits lines, so a carriage return stays at the end of each line.
        QTest::newRow("carriage return kept") << QByteArray("x\r\ny\r\n") << QStringList{"x\r", "y\r"};
        // A line that is not valid UTF-8 is dropped whole, and the following line still arrives.
        QTest::newRow("invalid UTF-8 dropped") << QByteArray("\xff\xfe bad\nnext\n") << QStringList{"next"};
        QTest::newRow("empty lines kept") << QByteArray("\n\nz\n") << QStringList{"", "", "z"};
        // No output gives no lines, but the run must still exit with 0.
        QTest::newRow("nothing") << QByteArray() << QStringList{};
    }
    void lines()
    {
        QFETCH(QByteArray, output);
        QFETCH(QStringList, expected);
        const QString dir = TestSupport::makeTempDir();
        TestSupport::writeFile(dir + "/out", output);
        LiveIvraRunner runner;
        // The expected lines are the file's bytes split at newlines, so the fake program's output
        // is whatever the row put in the file.
        auto run = start(runner, fakeClaude(), jobEnv({{"FAKE_CLAUDE_STREAM", dir + "/out"}}));
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 30000);
        QCOMPARE(run->exits.first(), 0);
        QCOMPARE(run->lines, expected);
        // Every line must be delivered before the exit is reported.
        QVERIFY(!run->lineAfterExit);
    }

    void characterSplitAcrossReads()
    {
        LiveIvraRunner runner;
        // As the test's name says, a character's bytes arrive in separate reads; the line must
        // still come through as one whole character.
        auto run = start(runner, fakeClaude(), jobEnv({{"FAKE_CLAUDE_SCENARIO", "split"}}));
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 30000);
        QCOMPARE(run->lines, QStringList{QStringLiteral("café")});
    }

    void exitStatusPassedOn()
    {
        LiveIvraRunner runner;
        auto run = start(runner, fakeClaude(), jobEnv({{"FAKE_CLAUDE_EXIT", "3"}}));
        // The program's own exit code 3 is passed on unchanged, exactly once.
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{3}, 30000);
    }

    // A program that cannot start says why, whatever the job's sandbox: the
    // exit is 127, reported from within run, and nothing else happens.
    void failedLaunch_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("cwd");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        // An existing file without the execute permission.
        const QString notExecutable = TestSupport::fakesDir() + "/claude-streams/answer.jsonl";
        const QString bin = TestSupport::makeTempDir("bin");
        TestSupport::writeFile(bin + "/claude", "#!/bin/sh\necho ran\n");
        // Only owner read and write: the script is found on PATH but cannot be run.
        QVERIFY(QFile::setPermissions(bin + "/claude", QFile::ReadOwner | QFile::WriteOwner));
        QTest::newRow("missing program")
            << "/nonexistent/claude" << QDir::tempPath() << "" << "/nonexistent/claude does not exist";
        QTest::newRow("not executable") << notExecutable << QDir::tempPath() << "" << notExecutable + " is not executable";
        // A folder counts as not executable.
        QTest::newRow("a folder") << QDir::tempPath() << QDir::tempPath() << "" << QDir::tempPath() + " is not executable";
        QTest::newRow("missing folder")
            << fakeClaude() << "/nonexistent/folder" << "" << "its working folder /nonexistent/folder does not exist";
        // An empty path column means the default jobEnv(). Otherwise a bare name is searched on
        // the job's PATH, not the test's.
        QTest::newRow("bare name not on PATH") << "claude" << QDir::tempPath() << "" << "not found on the search path";
        QTest::newRow("bare name on PATH, not executable")
            << "claude" << QDir::tempPath() << bin + ":/usr/bin:/bin" << bin + "/claude is not executable";
        // A PATH of only empty entries finds nothing.
        QTest::newRow("bare name, empty PATH") << "claude" << QDir::tempPath() << ":" << "not found on the search path";
        // An installer's link left behind when the program moved.
        const QString links = TestSupport::makeTempDir("links");
        // QFile::link(target, name): links/claude points at links/gone/cli.js, which is never
        // created.
        QVERIFY(QFile::link(links + "/gone/cli.js", links + "/claude"));
        QTest::newRow("a broken link")
            << links + "/claude" << QDir::tempPath() << ""
            << links + "/claude is a link to " + links + "/gone/cli.js, which does not exist";
        // The search passes over the missing /nonexistent folder and reports the broken link it
        // meets in links.
        QTest::newRow("bare name, a broken link on PATH")
            << "claude" << QDir::tempPath() << "/nonexistent:" + links + ":/usr/bin:/bin"
            << links + "/claude is a link to " + links + "/gone/cli.js, which does not exist";
    }
    void failedLaunch()
    {
        QFETCH(QString, program);
        QFETCH(QString, cwd);
        QFETCH(QString, path);
        QFETCH(QString, reason);
        const QString inside = TestSupport::makeTempDir("inside");
        const IvraEnvironment env = path.isEmpty() ? jobEnv() : jobEnv({{"PATH", path}});
        // The same reason is expected under both confinements. options is a copy, so setting the
        // sandbox and onFault does not change the list.
        for (IvraRunOptions options : {readOnly(), IvraRunOptions(IvraConfinement::writableWithin({inside}))}) {
            options.sandboxProgram = IvraSandbox::locate();
            LiveIvraRunner runner;
            auto run = std::make_shared<Run>();
            QList<IvraFault> faults;
            // Faults are kept only while no exit has arrived, so a fault reported after the exit
            // makes the count wrong.
            options.onFault = [&faults, run](const IvraFault& f) {
                // Right before the exit.
                if (run->exits.isEmpty()) faults << f;
            };
            run->handle = runner.run(
                program, {"-p", "q"}, cwd, env, [run](const QString& line) { run->lines << line; },
                [run](int code) { run->exits << code; }, options);
            // No polling: the failed launch reports 127 before run returns.
            QCOMPARE(run->exits, QList<int>{127});
            QCOMPARE(faults.size(), 1);
            QCOMPARE(faults.first().kind, IvraFault::Kind::setup);
            QCOMPARE(faults.first().reason, "the claude program could not be started: " + reason);
            // Cancelling twice after a failed launch adds no exit and no line.
            run->handle->cancel();
            run->handle->cancel();
            QTest::qWait(50);
            QCOMPARE(run->exits, QList<int>{127});
            QVERIFY(run->lines.isEmpty());
        }
    }

    // What bubblewrap or the relay report when the program never ran is the
    // fault's reason; the program's own standard error never is, however it
    // ends.
    void sandboxReportIsTheReason_data()
    {
        QTest::addColumn<QString>("sandbox");
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        // Skipping in the data function skips every row.
        if (IvraSandbox::locate().isEmpty()) QSKIP("bubblewrap is not installed");
        const QString dir = QFileInfo(TestSupport::makeTempDir("report")).canonicalFilePath();
        // What bwrap says on a system where it may not make its namespaces.
        const QString failing = dir + "/bwrap";
        // Stands in for a sandbox that cannot make its namespaces: it prints the denial to
        // standard error and exits 1 without running the program.
        TestSupport::writeFile(failing,
                               "#!/bin/sh\necho 'bwrap: No permissions to create new namespace, likely because the "
                               "kernel does not allow non-privileged user namespaces.' >&2\nexit 1\n",
                               true);
        const QString denied = "bwrap: No permissions to create new namespace, likely because the kernel does not "
                               "allow non-privileged user namespaces.";
        // Executable, but no program the kernel can run.
        const QString garbage = dir + "/claude";
        TestSupport::writeFile(garbage, QByteArray(64, 'x'), true);
        // The message the job relay inside the sandbox gives when the kernel refuses the file.
        const QString unrunnable = "corvanta-job-relay: cannot run " + garbage + ": Exec format error";
        // A program that runs, complains and fails.
        const QString complaining = dir + "/complaining";
        TestSupport::writeFile(complaining, "#!/bin/sh\necho 'bwrap: not me' >&2\nexit 3\n", true);
        // The sandbox's exit 1 becomes 127, and its standard error line is the reason.
        QTest::newRow("bubblewrap fails") << failing << fakeClaude() << 127
                                          << "the claude program could not be started: " + denied;
        QTest::newRow("the relay cannot run the program")
            << IvraSandbox::locate() << garbage << 127 << "the claude program could not be started: " + unrunnable;
        // The program really ran, so its exit 3 passes through. Its standard error line is no
        // fault, even though it starts like a sandbox message.
        QTest::newRow("the program fails by itself") << IvraSandbox::locate() << complaining << 3 << "";
    }
    void sandboxReportIsTheReason()
    {
        QFETCH(QString, sandbox);
        QFETCH(QString, program);
        QFETCH(int, status);
        QFETCH(QString, reason);
        const QString inside = TestSupport::makeTempDir("inside");
        IvraRunOptions options(IvraConfinement::writableWithin({inside}));
        options.sandboxProgram = sandbox;
        auto run = std::make_shared<Run>();
        auto faults = std::make_shared<QList<IvraFault>>();
        options.onFault = [faults, run](const IvraFault& f) {
            // Only faults before the exit count, as in failedLaunch.
            if (run->exits.isEmpty()) *faults << f;
        };
        LiveIvraRunner runner;
        run->handle = runner.run(
            program, {"-p", "q"}, inside, jobEnv(), [run](const QString& line) { run->lines << line; },
            [run](int code) { run->exits << code; }, options);
        // A longer wait, since starting the sandbox can be slow.
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 60000);
        QCOMPARE(run->exits.first(), status);
        if (reason.isEmpty()) {
            QCOMPARE(faults->size(), 0);
        } else {
            QCOMPARE(faults->size(), 1);
            QCOMPARE(faults->first().kind, IvraFault::Kind::setup);
            QCOMPARE(faults->first().reason, reason);
        }
    }

    // A job cancelled while its sandbox is being set up (the compose whose
    // folder was moved aside) ended because we ended it: what the sandbox
    // then says is no failure to start.
    void cancelledSetUpIsNoFault()
    {
        if (IvraSandbox::locate().isEmpty()) QSKIP("bubblewrap is not installed");
        const QString dir = QFileInfo(TestSupport::makeTempDir("cancelled")).canonicalFilePath();
        const QString sandbox = dir + "/bwrap";
        // Fake sandbox that sets a TERM trap before touching "started", then loops. When cancelled
        // it prints a setup-style error and exits 1, just as a real sandbox might after its source
        // folder was moved.
        TestSupport::writeFile(sandbox,
                               "#!/bin/sh\n"
                               "trap 'echo \"bwrap: cannot get type of source /gone: No such file or directory\" >&2; "
                               "exit 1' TERM\n"
                               ": > " + dir.toUtf8() + "/started\n"
                               "while :; do sleep 0.1; done\n",
                               true);
        const QString inside = TestSupport::makeTempDir("inside");
        IvraRunOptions options(IvraConfinement::writableWithin({inside}));
        options.sandboxProgram = sandbox;
        auto run = std::make_shared<Run>();
        auto faults = std::make_shared<QList<IvraFault>>();
        options.onFault = [faults](const IvraFault& f) { *faults << f; };
        LiveIvraRunner runner;
        run->handle = runner.run(
            fakeClaude(), {"-p", "q"}, inside, jobEnv(), [run](const QString& line) { run->lines << line; },
            [run](int code) { run->exits << code; }, options);
        // Waiting for "started" makes sure the trap is in place before cancel.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + "/started"), 60000);
        run->handle->cancel();
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 60000);
        // Output the sandbox gives after cancel is no failure to start: the exit is not 127 and no
        // fault is reported.
        QVERIFY(run->exits.first() != 127);
        QCOMPARE(faults->size(), 0);
    }

    void bareNameFoundOnJobPath()
    {
        const QString bin = TestSupport::makeTempDir("bin");
        // Only a link named claude in bin, which the job's PATH finds first.
        QVERIFY(QFile::link(fakeClaude(), bin + "/claude"));
        const QString dir = TestSupport::makeTempDir();
        TestSupport::writeFile(dir + "/out", "found\n");
        LiveIvraRunner runner;
        auto run = start(runner, "claude",
                         jobEnv({{"PATH", bin + ":/usr/bin:/bin"}, {"FAKE_CLAUDE_STREAM", dir + "/out"}}));
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{0}, 30000);
        QCOMPARE(run->lines, QStringList{"found"});
    }

    void muchStandardErrorDoesNotStall()
    {
        const QString dir = TestSupport::makeTempDir();
        TestSupport::writeFile(dir + "/out", "after\n");
        LiveIvraRunner runner;
        // Standard error must be read while the program runs. A pipe left full would block the
        // program before it writes "after".
        auto run = start(runner, fakeClaude(),
                         jobEnv({{"FAKE_CLAUDE_SCENARIO", "stderr"}, {"FAKE_CLAUDE_STREAM", dir + "/out"}}));
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{0}, 60000);
        QCOMPARE(run->lines, QStringList{"after"});
    }

    // "~" is the home folder, and the arguments reach the program as given.
    void expandedFolderAndArguments()
    {
        const QString dump = dumpDir();
        LiveIvraRunner runner;
        // The working folder "~" must become the home folder. The arguments include a space, an
        // empty string and a non-ASCII character.
        auto run = start(runner, fakeClaude(), jobEnv({{"FAKE_CLAUDE_DUMP", dump}}), QStringLiteral("~"), {"-p", "a b", "", "ü"});
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{0}, 60000);
        QCOMPARE(QString::fromUtf8(TestSupport::readFile(dump + "/cwd")).trimmed(), QDir::homePath());
        // The dump separates arguments with NULs, so the length is given: 3 bytes for "-p", 4 for
        // "a b", 1 for the empty string and 3 for the two-byte ü, which makes 11.
        QCOMPARE(TestSupport::readFile(dump + "/args"), QByteArray("-p\0a b\0\0ü\0", 11));
    }

    // The exit is reported only after every line, including one written
    // right before the program ended.
    void resultBeforeExitNeverLost()
    {
        const QString dir = TestSupport::makeTempDir();
        TestSupport::writeFile(dir + "/out", "{\"type\":\"result\",\"is_error\":true}\n");
        const IvraEnvironment env = jobEnv({{"FAKE_CLAUDE_STREAM", dir + "/out"}});
        LiveIvraRunner runner;
        // 1000 runs with 8 in flight widen the window in which a last line could race the exit.
        const int total = 1000;
        const int parallel = 8;
        int started = 0;
        int finished = 0;
        int lost = 0;
        // Timers whose context is scope are dropped when it is destroyed, so no queued next() can
        // run after these locals are gone.
        QObject scope; // the queued next() calls must not outlive this function
        // Starts one run, if any remain. Each exit callback defers the next start to the event
        // loop instead of starting it from inside the callback, which keeps 8 runs going.
        std::function<void()> next = [&] {
            if (started >= total) return;
            ++started;
            auto lines = std::make_shared<int>(0);
            runner.run(
                fakeClaude(), {"-p", "q"}, QDir::tempPath(), env, [lines](const QString&) { ++*lines; },
                [&, lines](int) {
                    // Each run's output is exactly one line; any other count at the exit means a
                    // line was lost or repeated.
                    if (*lines != 1) ++lost;
                    ++finished;
                    QTimer::singleShot(0, &scope, [&] { next(); });
                },
                readOnly());
        };
        for (int i = 0; i < parallel; ++i) next();
        QTRY_COMPARE_WITH_TIMEOUT(finished, total, 240000);
        QCOMPARE(lost, 0);
    }

    // A line past the bound ends the program at once; the fault comes right
    // before the exit, and no line after the bound.
    void lineWithoutEndEndsTheRun()
    {
        LiveIvraRunner runner;
        auto run = std::make_shared<Run>();
        QList<IvraFault> faults;
        int exitsAtFault = -1;
        IvraRunOptions options = readOnly();
        options.onFault = [&](const IvraFault& f) {
            faults << f;
            // The number of exits already reported when the fault came; 0 means the fault came
            // first.
            exitsAtFault = int(run->exits.size());
        };
        run->handle = runner.run(
            "/bin/sh",
            {"-c", "printf 'first\\n'; head -c 67108865 /dev/zero | tr '\\0' x; printf '\\nlate\\n'; exec sleep 120"},
            QDir::tempPath(), jobEnv(), [run](const QString& line) { run->lines << line; },
            [run](int code) { run->exits << code; }, options);
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 60000);
        // Neither the oversized line nor "late" is delivered.
        QCOMPARE(run->lines, QStringList{"first"});
        QCOMPARE(faults.size(), 1);
        QCOMPARE(faults.first().kind, IvraFault::Kind::output);
        QCOMPARE(faults.first().reason, "job output: a line over 64 MiB");
        QCOMPARE(exitsAtFault, 0);
        // The killed program's exit is not 0.
        QVERIFY(run->exits.first() != 0);
    }

    // A job folder that cannot be had (another user made it first in a
    // shared runtime folder) is a fault that says so; nothing runs.
    void jobFolderNotOursIsAFault()
    {
        if (IvraSandbox::locate().isEmpty()) QSKIP("bubblewrap is not installed");
        const QString runtime = TestSupport::makeTempDir("runtime");
        // A plain file where the runner would make its job folder in the runtime folder.
        TestSupport::writeFile(runtime + "/corvanta-jobs", "not a folder");
        const QByteArray before = qgetenv("XDG_RUNTIME_DIR");
        // Restored as soon as run returns, so the runner must read XDG_RUNTIME_DIR within run.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString inside = TestSupport::makeTempDir("inside");
        LiveIvraRunner runner;
        auto run = std::make_shared<Run>();
        QList<IvraFault> faults;
        IvraRunOptions options(IvraConfinement::writableWithin({inside}));
        options.sandboxProgram = IvraSandbox::locate();
        options.onFault = [&](const IvraFault& f) { faults << f; };
        run->handle = runner.run(
            "/bin/sh", {"-c", "echo x > " + inside + "/ran"}, inside, jobEnv(), [run](const QString& l) { run->lines << l; },
            [run](int code) { run->exits << code; }, options);
        // A null value means the variable was unset before, so it is unset again rather than set
        // to empty.
        if (before.isNull()) qunsetenv("XDG_RUNTIME_DIR");
        else qputenv("XDG_RUNTIME_DIR", before);
        // Reported within run, and the marker file shows the script never ran.
        QCOMPARE(run->exits, QList<int>{127});
        QCOMPARE(faults.size(), 1);
        QCOMPARE(faults.first().kind, IvraFault::Kind::setup);
        QCOMPARE(faults.first().reason, "no private folder for the job: " + runtime
                                            + "/corvanta-jobs cannot be made or is not this user's own");
        QVERIFY(!QFileInfo::exists(inside + "/ran"));
    }

    void cancelAfterExitIsHarmless()
    {
        LiveIvraRunner runner;
        auto run = start(runner, fakeClaude(), jobEnv());
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{0}, 30000);
        // Cancelling a finished run, even twice, adds no second exit.
        run->handle->cancel();
        run->handle->cancel();
        QTest::qWait(20);
        QCOMPARE(run->exits, QList<int>{0});
    }
};

QTEST_GUILESS_MAIN(TestIvraRunner)
#include "tst_ivrarunner.moc"
