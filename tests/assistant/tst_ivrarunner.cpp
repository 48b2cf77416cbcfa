/*
 * Exercises LiveIvraRunner by launching a fake program and recording, through the start helper,
 * each line and exit code its two callbacks deliver into a shared Run record. Each test sets the
 * fake program's behaviour with environment entries built by jobEnv, then spins the event loop
 * with QTRY macros until the exit list fills. The checks cover line splitting and decoding, exit
 * codes, launch failures reported before run returns, lookup on the job's own PATH, the exact
 * environment and arguments passed on, a last line never reported after the exit, and cancelling a
 * whole process group.
 */
#include "assistant/AssistantTestSupport.h"
#include "common/TestSupport.h"
#include "assistant/LiveIvraRunner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <memory>

using namespace AssistantTestSupport;

namespace {

// Held by shared_ptr in both callbacks, so the record stays valid whichever of the test and the
// runner drops it last; lineAfterExit is set when a line arrives after an exit was already
// recorded.
struct Run {
    QStringList lines;
    QList<int> exits;
    bool lineAfterExit = false;
    // Kept so a test can cancel the job it started.
    std::shared_ptr<IvraProcessHandle> handle;
};

// Starts program through runner.run and returns at once, with "-p q" as the default arguments;
// results then arrive through the event loop, except for a failed launch, whose exit is already
// recorded when this returns.
std::shared_ptr<Run> start(LiveIvraRunner& runner, const QString& program, const IvraEnvironment& env,
                           const QString& cwd = QDir::tempPath(), const QStringList& args = {QStringLiteral("-p"), QStringLiteral("q")})
{
    auto run = std::make_shared<Run>();
    run->handle = runner.run(
        program, args, cwd, env,
        [run](const QString& line) {
            // A non-empty exit list means this line arrived late.
            if (!run->exits.isEmpty()) run->lineAfterExit = true;
            run->lines << line;
        },
        [run](int code) { run->exits << code; });
    return run;
}

} // namespace

class TestIvraRunner : public QObject {
    Q_OBJECT

private slots:
    // Splitting is on \n only, so a CR stays part of its line; an unterminated last line still
    // counts, empty lines are kept, and a line that is not valid UTF-8 is dropped rather than
    // decoded with replacement characters.
    void lines_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("last line without newline") << QByteArray("a\nb") << QStringList{"a", "b"};
        QTest::newRow("carriage return kept") << QByteArray("x\r\ny\r\n") << QStringList{"x\r", "y\r"};
        QTest::newRow("invalid UTF-8 dropped") << QByteArray("\xff\xfe bad\nnext\n") << QStringList{"next"};
        QTest::newRow("empty lines kept") << QByteArray("\n\nz\n") << QStringList{"", "", "z"};
        QTest::newRow("nothing") << QByteArray() << QStringList{};
    }
    void lines()
    {
        QFETCH(QByteArray, output);
        QFETCH(QStringList, expected);
        const QString dir = TestSupport::makeTempDir();
        TestSupport::writeFile(dir + "/out", output);
        LiveIvraRunner runner;
        // The output file's path goes to the fake program in FAKE_CLAUDE_STREAM; the comparisons
        // below expect its bytes back as lines.
        auto run = start(runner, fakeClaude(), jobEnv({{"FAKE_CLAUDE_STREAM", dir + "/out"}}));
        // Exactly one exit is required within 30 s, and no line may follow it.
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 30000);
        QCOMPARE(run->exits.first(), 0);
        QCOMPARE(run->lines, expected);
        QVERIFY(!run->lineAfterExit);
    }

    void characterSplitAcrossReads()
    {
        LiveIvraRunner runner;
        // The whole word, with its accented letter intact, must come back in the split scenario,
        // so one multi-byte character must not be decoded in pieces.
        auto run = start(runner, fakeClaude(), jobEnv({{"FAKE_CLAUDE_SCENARIO", "split"}}));
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 30000);
        QCOMPARE(run->lines, QStringList{QStringLiteral("café")});
    }

    void exitStatusPassedOn()
    {
        LiveIvraRunner runner;
        auto run = start(runner, fakeClaude(), jobEnv({{"FAKE_CLAUDE_EXIT", "3"}}));
        // The program's own exit code reaches the callback unchanged and only once.
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{3}, 30000);
    }

    void failedLaunch_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("cwd");
        // A missing path, a file that cannot be executed, a working folder that does not exist,
        // and a bare name not found on PATH.
        QTest::newRow("missing program") << "/nonexistent/claude" << QDir::tempPath();
        QTest::newRow("not executable") << TestSupport::fakesDir() + "/claude-streams/answer.jsonl" << QDir::tempPath();
        QTest::newRow("missing folder") << fakeClaude() << "/nonexistent/folder";
        QTest::newRow("bare name not on PATH") << "claude" << QDir::tempPath();
    }
    void failedLaunch()
    {
        QFETCH(QString, program);
        QFETCH(QString, cwd);
        LiveIvraRunner runner;
        // No QTRY is needed for the first check, since a failed launch is reported synchronously.
        auto run = start(runner, program, jobEnv(), cwd);
        // Reported from within run, before it returns.
        QCOMPARE(run->exits, QList<int>{127});
        // Cancelling twice after a failed launch must report no second exit; the 50 ms wait lets
        // any queued callback show up.
        run->handle->cancel();
        run->handle->cancel();
        QTest::qWait(50);
        QCOMPARE(run->exits, QList<int>{127});
        QVERIFY(run->lines.isEmpty());
    }

    void bareNameFoundOnJobPath()
    {
        const QString bin = TestSupport::makeTempDir("bin");
        // The bare name is resolved with the PATH in the job's environment, so only the symlink in
        // this temporary bin folder can satisfy it.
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
        // The run must still exit 0 with its one standard output line in the stderr scenario, so
        // standard error cannot be left to fill its pipe; 60 s is allowed.
        auto run = start(runner, fakeClaude(),
                         jobEnv({{"FAKE_CLAUDE_SCENARIO", "stderr"}, {"FAKE_CLAUDE_STREAM", dir + "/out"}}));
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{0}, 60000);
        QCOMPARE(run->lines, QStringList{"after"});
    }

    void exactEnvironmentAndExpandedFolder()
    {
        const QString dump = TestSupport::makeTempDir("dump");
        const IvraEnvironment env = jobEnv({{"FAKE_CLAUDE_DUMP", dump}, {"ONLY_THIS", "yes"}});
        LiveIvraRunner runner;
        // "~" as folder must become the home folder, and arguments with a space, an empty one and
        // a non-ASCII one must arrive exactly as given.
        auto run = start(runner, fakeClaude(), env, QStringLiteral("~"), {"-p", "a b", "", "ü"});
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{0}, 30000);
        QStringList seen = nulList(TestSupport::readFile(dump + "/env"));
        // The shell exports its folder by itself.
        seen.removeIf([](const QString& e) { return e.startsWith(QLatin1String("PWD=")); });
        QStringList given;
        for (auto it = env.cbegin(); it != env.cend(); ++it) given << it.key() + u'=' + it.value();
        seen.sort();
        given.sort();
        QCOMPARE(seen, given);
        QCOMPARE(QString::fromUtf8(TestSupport::readFile(dump + "/cwd")).trimmed(), QDir::homePath());
        // Each argument is followed by a NUL: "-p" takes 3 bytes, "a b" 4, "" 1 and "ü" 2 UTF-8
        // bytes plus NUL 3, 11 in all.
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
        // 1000 runs with at most 8 at once; every exit starts the next run, so an occasional
        // result line lost or reported after its exit shows up in lost.
        const int total = 1000;
        const int parallel = 8;
        int started = 0;
        int finished = 0;
        int lost = 0;
        QObject scope; // the queued next() calls must not outlive this function
        // Each run counts its lines and records a loss unless it saw exactly the one result line;
        // the next run is queued through a zero timer, so it starts from the event loop rather
        // than inside the runner's exit callback.
        std::function<void()> next = [&] {
            if (started >= total) return;
            ++started;
            auto lines = std::make_shared<int>(0);
            runner.run(
                fakeClaude(), {"-p", "q"}, QDir::tempPath(), env, [lines](const QString&) { ++*lines; },
                [&, lines](int) {
                    if (*lines != 1) ++lost;
                    ++finished;
                    QTimer::singleShot(0, &scope, [&] { next(); });
                });
        };
        for (int i = 0; i < parallel; ++i) next();
        QTRY_COMPARE_WITH_TIMEOUT(finished, total, 240000);
        QCOMPARE(lost, 0);
    }

    void cancelEndsStubbornGroup()
    {
        const QString pids = TestSupport::makeTempDir() + "/pids";
        LiveIvraRunner runner;
        auto run = start(runner, fakeClaude(), jobEnv({{"FAKE_CLAUDE_SCENARIO", "stubborn"}, {"FAKE_CLAUDE_PIDS", pids}}));
        // The file holds one pid per line, so three pieces means two pids plus the empty piece
        // after the last newline.
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::readFile(pids).split('\n').size(), 3, 30000);
        QList<qint64> group;
        for (const QByteArray& p : TestSupport::readFile(pids).split('\n'))
            if (!p.isEmpty()) group << p.toLongLong();
        QCOMPARE(group.size(), 2);
        for (qint64 pid : group) QVERIFY(processAlive(pid));
        QElapsedTimer t;
        t.start();
        // Cancel must end both processes within 6 s, even in the stubborn scenario, and then
        // report a nonzero exit; the second cancel afterwards must be harmless.
        run->handle->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(group[0]) && !processAlive(group[1]), 6000);
        QVERIFY2(t.elapsed() < 6000, qPrintable(QString::number(t.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(run->exits.size(), 1, 5000);
        QVERIFY(run->exits.first() != 0);
        run->handle->cancel();
    }

    void cancelAfterExitIsHarmless()
    {
        LiveIvraRunner runner;
        auto run = start(runner, fakeClaude(), jobEnv());
        QTRY_COMPARE_WITH_TIMEOUT(run->exits, QList<int>{0}, 30000);
        // Cancelling a finished run twice must report no further exit; 20 ms gives a stray
        // callback time to arrive.
        run->handle->cancel();
        run->handle->cancel();
        QTest::qWait(20);
        QCOMPARE(run->exits, QList<int>{0});
    }
};

QTEST_GUILESS_MAIN(TestIvraRunner)
#include "tst_ivrarunner.moc"
