/*
 * Runs real git commands through GitRunner and checks exit codes, captured output, the child's
 * environment and input, streaming, time limits and the wait at quit. Most rows define an alias
 * with "-c alias.name=!cmd", so git runs a shell command as its child and the test sees what the
 * runner gave that child. The bounded and quit tests also check that processes started by the
 * child end, by scanning /proc for a unique marker or by ending the tracked process groups.
 */
#include "model/GitRunner.h"
#include "platform/ChildProcessGroups.h"

#include <QElapsedTimer>
#include <QTest>
#include <QUuid>

#include <unistd.h>

#include "common/TestSupport.h"

class TestGitRunner : public QObject {
    Q_OBJECT
private slots:
    void live_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("folder"); // "repo", "plain", "missing" or "none"
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("stdoutHas");
        QTest::addColumn<QString>("stderrHas");

        // Porcelain v2 with --branch prints the branch header first.
        QTest::newRow("status of a repository")
            << QStringList{QStringLiteral("status"), QStringLiteral("--porcelain=v2"), QStringLiteral("--branch")}
            << QStringLiteral("repo") << 0 << QStringLiteral("# branch.head main\n") << QString();
        QTest::newRow("not a repository")
            << QStringList{QStringLiteral("status")} << QStringLiteral("plain") << 128 << QString()
            << QStringLiteral("fatal: not a git repository");
        // -1 means no exit code at all: the process cannot start in a folder that does not exist.
        QTest::newRow("folder missing: git never starts")
            << QStringList{QStringLiteral("status")} << QStringLiteral("missing") << -1 << QString() << QStringLiteral("No such file or directory");
        // An empty folder argument is refused before git starts; the error text mentions the
        // folder.
        QTest::newRow("no folder given")
            << QStringList{QStringLiteral("status")} << QStringLiteral("none") << -1 << QString() << QStringLiteral("folder");
        // Background runs must not take optional locks or ask on a terminal.
        QTest::newRow("environment")
            << QStringList{QStringLiteral("-c"), QStringLiteral("alias.showenv=!env"), QStringLiteral("showenv")}
            << QStringLiteral("plain") << 0 << QStringLiteral("GIT_OPTIONAL_LOCKS=0\n") << QString();
        // These rows run env as the child and look for a single variable line in its output.
        QTest::newRow("prompts off")
            << QStringList{QStringLiteral("-c"), QStringLiteral("alias.showenv=!env"), QStringLiteral("showenv")}
            << QStringLiteral("plain") << 0 << QStringLiteral("GIT_TERMINAL_PROMPT=0\n") << QString();
        // A child that reads its input sees end of file at once instead of waiting.
        QTest::newRow("input is empty")
            << QStringList{QStringLiteral("-c"), QStringLiteral("alias.readin=!cat; echo done"), QStringLiteral("readin")}
            << QStringLiteral("plain") << 0 << QStringLiteral("done\n") << QString();
        // The byte 0xFF cannot occur in UTF-8, so decoding puts U+FFFD between a and b.
        QTest::newRow("invalid UTF-8 repaired")
            << QStringList{QStringLiteral("-c"), QStringLiteral("alias.bad=!printf 'a\\377b'"), QStringLiteral("bad")}
            << QStringLiteral("plain") << 0 << QStringLiteral("a\uFFFDb") << QString();
    }
    void live()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, folder);
        QFETCH(int, code);
        QFETCH(QString, stdoutHas);
        QFETCH(QString, stderrHas);

        // Each row gets its own temporary folder, then turns it into a repository, a path that
        // does not exist, or nothing.
        QString dir = TestSupport::makeTempDir(QStringLiteral("run"));
        if (folder == QLatin1String("repo")) TestSupport::git(dir, {QStringLiteral("init"), QStringLiteral("-q")});
        else if (folder == QLatin1String("missing")) dir += QStringLiteral("/missing");
        else if (folder == QLatin1String("none")) dir.clear();

        QFuture<GitCommandResult> future = GitRunner::live().run(arguments, dir);
        // Spins the event loop for up to a minute while the future runs, instead of blocking.
        QVERIFY(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
        const GitCommandResult result = future.result();
        QCOMPARE(result.code, code);
        QVERIFY2(result.stdout_.contains(stdoutHas), qPrintable(result.stdout_));
        QVERIFY2(result.stderr_.contains(stderrHas), qPrintable(result.stderr_));
    }

    // A streaming run hands every byte of standard output to its reader, in
    // order, and keeps none; its status and standard error are as usual.
    void streamingKeepsNothing()
    {
        const QString dir = TestSupport::makeTempDir(QStringLiteral("stream"));
        const QStringList args{QStringLiteral("-c"),
                               QStringLiteral("alias.lots=!i=0; while [ $i -lt 20000 ]; do echo line $i; i=$((i+1)); done; "
                                              "echo warned >&2; exit 3"),
                               QStringLiteral("lots")};
        QByteArray expected;
        for (int i = 0; i < 20000; ++i) expected += "line " + QByteArray::number(i) + '\n';
        QByteArray pieces;
        int count = 0;
        const GitCommandResult r = GitRunner::runLiveStreaming(args, dir, [&](const QByteArray& piece) {
            pieces += piece;
            ++count;
        });
        QCOMPARE(r.code, 3);
        // Streamed output is handed over and not kept, so stdout_ stays empty while stderr_ is
        // collected.
        QCOMPARE(r.stdout_, QString());
        QCOMPARE(r.stderr_, QStringLiteral("warned\n"));
        QVERIFY(pieces == expected);
        // More than one call shows the output arrived in pieces rather than as one buffer at the
        // end.
        QVERIFY(count > 1);
    }

    // A bounded run that ends within its limit is an ordinary run; one held
    // past it ends with its whole group, what it started included, and says
    // so, streaming or not.
    void boundedRun_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("timedOut");
        QTest::newRow("within its limit") << "!echo done" << 60000 << false << 0 << false;
        QTest::newRow("within its limit, streaming") << "!echo done" << 60000 << true << 0 << false;
        // %1 becomes the token, so the background sh carries held-<token> in its arguments and can
        // be found in /proc; echo prints one line before both sleeps block.
        const QString held = QStringLiteral("!sh -c 'sleep 600' held-%1 & echo held; sleep 600");
        // A one-second limit against sleep 600: the run is cut off with code -1 and timedOut set.
        QTest::newRow("held past its limit") << held << 1000 << false << -1 << true;
        QTest::newRow("held past its limit, streaming") << held << 1000 << true << -1 << true;
    }
    void boundedRun()
    {
        QFETCH(QString, alias);
        QFETCH(int, limitMs);
        QFETCH(bool, streaming);
        QFETCH(int, code);
        QFETCH(bool, timedOut);
        // A fresh UUID makes the marker unique to this row, so the process scan cannot match
        // leftovers of other runs.
        const QString token = QUuid::createUuid().toString(QUuid::Id128);
        const QByteArray marker = "held-" + token.toLatin1();
        const QStringList args{QStringLiteral("-c"), QStringLiteral("alias.job=") + QString(alias).arg(token),
                               QStringLiteral("job")};
        const QString dir = TestSupport::makeTempDir(QStringLiteral("bounded"));
        const GitRunner::Bounds bounds{std::chrono::milliseconds(limitMs), {}};
        GitCommandResult r;
        QByteArray streamed;
        if (streaming) {
            r = GitRunner::runLiveStreaming(args, dir, [&](const QByteArray& piece) { streamed += piece; }, bounds);
        } else {
            QFuture<GitCommandResult> f = GitRunner::live().runBounded(args, dir, bounds);
            f.waitForFinished();
            // A bounded future delivers exactly one result even when the run is cut short.
            QCOMPARE(f.resultCount(), 1);
            r = f.result();
            streamed = r.stdout_.toUtf8();
        }
        QCOMPARE(r.code, code);
        QCOMPARE(r.timedOut, timedOut);
        // What was read before the end is kept.
        QVERIFY2(timedOut ? QByteArray("held\n").startsWith(streamed) : streamed == "done\n", streamed.constData());
        const auto holding = [&marker] {
            for (const TestSupport::ProcessStat& p : TestSupport::allProcesses())
                if (TestSupport::readFile(QStringLiteral("/proc/%1/cmdline").arg(p.pid)).contains(marker)
                    && TestSupport::processAlive(p.pid))
                    return true;
            return false;
        };
        // The marked sleep was started in the background, so its disappearance within 30 s shows
        // the whole group ended, not only the shell git started.
        QTRY_VERIFY_WITH_TIMEOUT(!holding(), 30000);
    }

    // At quit the pool waits no longer than it is told; once the quit step
    // has ended the children, the runs come back at once.
    void theQuitWaitIsBounded()
    {
        const QString dir = TestSupport::makeTempDir(QStringLiteral("hang"));
        TestSupport::git(dir, {QStringLiteral("init"), QStringLiteral("-q")});
        QFuture<GitCommandResult> hung =
            GitRunner::live().run({QStringLiteral("-c"), QStringLiteral("alias.hang=!sleep 3600"), QStringLiteral("hang")}, dir);
        // Waits until the run's process group is tracked, so the timing below measures a run in
        // progress.
        QTRY_VERIFY(!ChildProcessGroups::current().isEmpty());
        QElapsedTimer t;
        t.start();
        // The run sleeps an hour, so it cannot finish within 300 ms and the wait reports false.
        QVERIFY(!GitRunner::waitForRuns(std::chrono::milliseconds(300)));
        // Far short of the run's own end: the wait kept to its bound.
        QVERIFY2(t.elapsed() < 300000, qPrintable(QString::number(t.elapsed())));
        // Ending the groups kills the sleep, so the run returns and the longer wait below
        // succeeds.
        QVERIFY(ChildProcessGroups::endAll(std::chrono::milliseconds(500), std::chrono::milliseconds(60000)));
        QVERIFY(GitRunner::waitForRuns(std::chrono::milliseconds(60000)));
        QVERIFY(hung.isFinished());
        // A killed run does not report success.
        QVERIFY(hung.result().code != 0);
    }
};

QTEST_GUILESS_MAIN(TestGitRunner)
#include "tst_gitrunner.moc"
