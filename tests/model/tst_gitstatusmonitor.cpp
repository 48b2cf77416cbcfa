/*
 * Checks GitStatusMonitor, which polls git status in one folder on a timer and publishes the
 * parsed status only when it differs from the last one. The first half swaps git for ScriptedGit,
 * which records every call and answers from a list or holds its future open, to test start, stop,
 * interval timing, change detection and late results. The second half runs real git in temporary
 * repositories for parsing, upstream counts, and the promise that a poll never rewrites or locks
 * the index. Tests follow the monitor through its polled, statusChanged and runningChanged
 * signals.
 */
#include "model/GitStatusMonitor.h"

#include <QElapsedTimer>
#include <QPromise>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

#include <sys/stat.h>

#include "common/TestSupport.h"

using namespace std::chrono_literals;
using TestSupport::git;

namespace {

// Short enough to keep the loops fast, long enough to measure the gap between polls.
constexpr auto shortInterval = 50ms;

// A substitute run function: answers from a script (the last answer repeats)
// or, when `hold` is set, with a future the test finishes by hand.
struct ScriptedGit {
    // Answer i goes to call i+1; past the end the last answer repeats.
    QList<GitCommandResult> answers;
    bool hold = false;
    // Set while a held call is outstanding; each held call replaces it with a new promise.
    std::shared_ptr<QPromise<GitCommandResult>> pending;
    // Milliseconds since runner() started the clock, one entry per call.
    QList<qint64> callTimes;
    QStringList lastArguments;
    QString lastFolder;
    QElapsedTimer clock;

    int calls() const { return int(callTimes.size()); }

    // The lambda holds a shared_ptr to the script, so the script lives as long as the monitor
    // keeps the runner.
    GitRunner runner(std::shared_ptr<ScriptedGit> self)
    {
        clock.start();
        return GitRunner{[self](const QStringList& arguments, const QString& folder) {
            self->callTimes.append(self->clock.elapsed());
            self->lastArguments = arguments;
            self->lastFolder = folder;
            if (self->hold) {
                self->pending = std::make_shared<QPromise<GitCommandResult>>();
                self->pending->start();
                return self->pending->future();
            }
            // callTimes already holds this call, so calls() - 1 is its index; value() falls back
            // to the last answer past the end.
            const GitCommandResult r = self->answers.value(self->calls() - 1, self->answers.value(self->answers.size() - 1));
            return QtFuture::makeReadyFuture(r);
        }};
    }

    // Needs an outstanding held call: finishes its future with r, then forgets it so the next held
    // call makes a new promise.
    void release(const GitCommandResult& r)
    {
        pending->addResult(r);
        pending->finish();
        pending.reset();
    }
};

GitCommandResult ok(const QString& out)
{
    return GitCommandResult{0, out, QString()};
}

GitCommandResult notARepository()
{
    // Exit code 128 and the message git prints in a folder outside any repository.
    return GitCommandResult{128, QString(), QStringLiteral("fatal: not a git repository (or any of the parent directories): .git\n")};
}

QString initRepository(const QString& prefix)
{
    const QString dir = TestSupport::makeTempDir(prefix);
    git(dir, {QStringLiteral("init"), QStringLiteral("-q")});
    return dir;
}

void commitAll(const QString& dir, const QString& message)
{
    QCOMPARE(git(dir, {QStringLiteral("add"), QStringLiteral("-A")}), 0);
    QCOMPARE(git(dir, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), message}), 0);
}

GitChange change(const QString& path, GitChangeKind kind)
{
    return GitChange{path, kind};
}

} // namespace

class TestGitStatusMonitor : public QObject {
    Q_OBJECT
private slots:
    void createdIdle()
    {
        auto script = std::make_shared<ScriptedGit>();
        script->answers = {ok(QStringLiteral("# branch.head main\n"))};
        GitStatusMonitor monitor(QStringLiteral("/some/folder"), script->runner(script));
        // The interval is two seconds until setInterval changes it.
        QCOMPARE(monitor.interval(), 2000ms);
        QCOMPARE(monitor.directory(), QStringLiteral("/some/folder"));
        QVERIFY(!monitor.status());
        QVERIFY(!monitor.isRunning());
        QTest::qWait(20);
        // Constructing does not poll; only start() does.
        QCOMPARE(script->calls(), 0);

        monitor.start();
        QCOMPARE(script->calls(), 1); // the first poll does not wait
        // core.quotePath=false makes git print non-ASCII paths as they are instead of quoted
        // escapes.
        QCOMPARE(script->lastArguments, (QStringList{QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("status"), QStringLiteral("--porcelain=v2"), QStringLiteral("--branch")}));
        QCOMPARE(script->lastFolder, QStringLiteral("/some/folder"));
        // The answer is a ready future, yet the status only appears once the event loop delivers
        // it.
        QTRY_VERIFY(monitor.status().has_value());
        QCOMPARE(monitor.status()->branch, QStringLiteral("main"));
    }

    void publishesOnlyRealChanges()
    {
        auto script = std::make_shared<ScriptedGit>();
        const auto a = ok(QStringLiteral("# branch.head main\n? x\n"));
        const auto b = ok(QStringLiteral("# branch.head main\n? y\n"));
        // Calls 4 and 5 fail, so the status goes absent once; call 6 brings a back; calls 7 onward
        // give b.
        script->answers = {a, a, a, notARepository(), notARepository(), a, b, b};
        GitStatusMonitor monitor(QStringLiteral("/r"), script->runner(script));
        // 10 ms between polls, so the eight scripted answers are used up quickly.
        monitor.setInterval(shortInterval / 5);
        QSignalSpy changed(&monitor, &GitStatusMonitor::statusChanged);
        QSignalSpy polled(&monitor, &GitStatusMonitor::polled);
        QList<bool> presentAtChange;
        connect(&monitor, &GitStatusMonitor::statusChanged, this, [&] { presentAtChange.append(monitor.status().has_value()); });
        monitor.start();
        // Nine polls guarantee the eighth answer, b, has been reached and repeated.
        QTRY_VERIFY(polled.count() >= 9);
        monitor.stop();
        // a (first value), absent, a again, b.
        QCOMPARE(changed.count(), 4);
        // The status is already updated when the signal fires: absent at the second change,
        // present at the others.
        QCOMPARE(presentAtChange, (QList<bool>{true, false, true, true}));
        // The "? y" line of b is a single untracked entry for y.
        QCOMPARE(monitor.status()->changes, (QList<GitChange>{change(QStringLiteral("y"), GitChangeKind::untracked)}));
        // The last value stays after stop.
        QVERIFY(!monitor.isRunning());
        QVERIFY(monitor.status().has_value());
    }

    void startTwiceRunsOneLoop()
    {
        auto script = std::make_shared<ScriptedGit>();
        script->answers = {ok(QString())};
        GitStatusMonitor monitor(QStringLiteral("/r"), script->runner(script));
        monitor.setInterval(shortInterval);
        QSignalSpy running(&monitor, &GitStatusMonitor::runningChanged);
        monitor.start();
        // A second start while running is ignored: no extra poll and runningChanged only once.
        monitor.start();
        QCOMPARE(script->calls(), 1);
        QCOMPARE(running.count(), 1);
        QTRY_VERIFY(script->calls() >= 5);
        monitor.stop();
        // One loop: consecutive polls are a full interval apart, never two at once.
        for (int i = 1; i < script->calls(); ++i)
            QVERIFY2(script->callTimes[i] - script->callTimes[i - 1] >= shortInterval.count() - 2,
                     qPrintable(QStringLiteral("polls %1 and %2 only %3 ms apart").arg(i - 1).arg(i).arg(script->callTimes[i] - script->callTimes[i - 1])));
    }

    void stopAndRestart()
    {
        auto script = std::make_shared<ScriptedGit>();
        script->answers = {ok(QString())};
        GitStatusMonitor monitor(QStringLiteral("/r"), script->runner(script));
        monitor.setInterval(shortInterval);
        QSignalSpy polled(&monitor, &GitStatusMonitor::polled);
        monitor.start();
        QTRY_COMPARE(polled.count(), 2);
        monitor.stop();
        const int calls = script->calls();
        // Four intervals without calls show stop cancelled the timer.
        QTest::qWait(int(shortInterval.count() * 4));
        QCOMPARE(script->calls(), calls);

        monitor.start();
        // Like the first start, a restart polls at once instead of waiting an interval.
        QCOMPARE(script->calls(), calls + 1); // polls at once
        QVERIFY(monitor.isRunning());
    }

    // A git run that takes longer than the interval: the loop waits for it
    // instead of starting another, also across stop() and start().
    void slowGitNeverOverlaps()
    {
        auto script = std::make_shared<ScriptedGit>();
        // Every call returns a future the test has not finished, so each poll stays outstanding
        // until release().
        script->hold = true;
        auto monitor = std::make_unique<GitStatusMonitor>(QStringLiteral("/r"), script->runner(script));
        monitor->setInterval(shortInterval);
        monitor->start();
        QCOMPARE(script->calls(), 1);
        QVERIFY(monitor->isPolling());
        // Four intervals pass with one call: the next poll waits for the outstanding one.
        QTest::qWait(int(shortInterval.count() * 4));
        QCOMPARE(script->calls(), 1);

        monitor->stop();
        monitor->start(); // the earlier run is still out: no second run now
        QCOMPARE(script->calls(), 1);
        script->release(ok(QStringLiteral("# branch.head dev\n")));
        QTRY_VERIFY(monitor->status().has_value());
        QCOMPARE(monitor->status()->branch, QStringLiteral("dev"));
        // Once the held result arrives, the restarted loop schedules its next poll.
        QTRY_COMPARE(script->calls(), 2); // the new loop goes on

        // A monitor released with a run outstanding ignores its late result.
        monitor.reset();
        script->release(ok(QStringLiteral("# branch.head late\n")));
        // Gives any queued continuation of the late result a chance to run against the destroyed
        // monitor.
        QTest::qWait(20);
    }

    void nonRepositoryKeepsPolling()
    {
        const QString plain = TestSupport::makeTempDir(QStringLiteral("plain"));
        // One-argument constructor: the real git runner.
        GitStatusMonitor monitor(plain);
        monitor.setInterval(shortInterval);
        QSignalSpy changed(&monitor, &GitStatusMonitor::statusChanged);
        QSignalSpy polled(&monitor, &GitStatusMonitor::polled);
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(polled.count() >= 3, 10000);
        QVERIFY(!monitor.status());
        // Absent before and after each failed poll, so no change is published.
        QCOMPARE(changed.count(), 0);
        QVERIFY(monitor.isRunning());
    }

    void missingFolder()
    {
        GitStatusMonitor monitor(TestSupport::makeTempDir(QStringLiteral("gone")) + QStringLiteral("/missing"));
        QSignalSpy polled(&monitor, &GitStatusMonitor::polled);
        monitor.start();
        // polled still comes when git cannot even start, and the status stays absent.
        QTRY_VERIFY(polled.count() >= 1);
        QVERIFY(!monitor.status());
    }

    // Acceptance: rename, deletion, addition, modification, untracked names
    // with a space and with non-ASCII letters, read from a real repository.
    void realRepository()
    {
        const QString repo = initRepository(QStringLiteral("repo"));
        // Committed so the later steps have files to rename, delete and modify.
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            TestSupport::writeFile(repo + u'/' + QLatin1String(name), QByteArray(name) + "\n");
        commitAll(repo, QStringLiteral("first"));
        QCOMPARE(git(repo, {QStringLiteral("mv"), QStringLiteral("a.txt"), QStringLiteral("renamed.txt")}), 0);
        QVERIFY(QFile::remove(repo + QStringLiteral("/b.txt")));
        TestSupport::writeFile(repo + QStringLiteral("/c.txt"), "changed\n");
        TestSupport::writeFile(repo + QStringLiteral("/new.txt"), "new\n");
        // Staged, so it shows as added rather than untracked.
        QCOMPARE(git(repo, {QStringLiteral("add"), QStringLiteral("new.txt")}), 0);
        TestSupport::writeFile(repo + QStringLiteral("/my file.txt"), "x\n");
        TestSupport::writeFile(repo + QStringLiteral("/café.txt"), "x\n");

        GitStatusMonitor monitor(repo);
        monitor.setInterval(shortInterval);
        QSignalSpy changed(&monitor, &GitStatusMonitor::statusChanged);
        QSignalSpy polled(&monitor, &GitStatusMonitor::polled);
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(monitor.status().has_value(), 10000);
        using K = GitChangeKind;
        // Porcelain v2 lists tracked entries before untracked ones and the expected list keeps
        // that order; café.txt comes back unescaped because of core.quotePath=false.
        const GitStatus expected{QStringLiteral("main"), 0, 0,
                                 {change(QStringLiteral("b.txt"), K::deleted), change(QStringLiteral("c.txt"), K::modified),
                                  change(QStringLiteral("new.txt"), K::added), change(QStringLiteral("renamed.txt"), K::renamed),
                                  change(QStringLiteral("café.txt"), K::untracked), change(QStringLiteral("my file.txt"), K::untracked)}};
        QCOMPARE(monitor.status()->branch, expected.branch);
        QCOMPARE(monitor.status()->changes, expected.changes);

        // Unchanged repository, more polls: nothing published.
        const int before = int(polled.count());
        QTRY_VERIFY_WITH_TIMEOUT(polled.count() >= before + 3, 10000);
        // Still the single change from the first result.
        QCOMPARE(changed.count(), 1);

        TestSupport::writeFile(repo + QStringLiteral("/another.txt"), "x\n");
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 10000);
        // One more untracked file, one more entry.
        QCOMPARE(monitor.status()->changes.size(), expected.changes.size() + 1);

        commitAll(repo, QStringLiteral("everything"));
        // After committing everything the status is clean.
        QTRY_VERIFY_WITH_TIMEOUT(monitor.status() && monitor.status()->changes.isEmpty(), 10000);

        QCOMPARE(git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")}), 0);
        // A detached HEAD leaves branch absent.
        QTRY_VERIFY_WITH_TIMEOUT(monitor.status() && !monitor.status()->branch, 10000);
    }

    void aheadAndBehindUpstream()
    {
        const QString root = TestSupport::makeTempDir(QStringLiteral("upstream"));
        const QString bare = root + QStringLiteral("/up.git");
        QCOMPARE(git(root, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), bare}), 0);
        const QString mine = root + QStringLiteral("/mine");
        const QString theirs = root + QStringLiteral("/theirs");
        QCOMPARE(git(root, {QStringLiteral("clone"), QStringLiteral("-q"), bare, mine}), 0);
        TestSupport::writeFile(mine + QStringLiteral("/f"), "0\n");
        commitAll(mine, QStringLiteral("base"));
        // Both clones start from this base commit on the bare repository.
        QCOMPARE(git(mine, {QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("origin"), QStringLiteral("main")}), 0);
        QCOMPARE(git(root, {QStringLiteral("clone"), QStringLiteral("-q"), bare, theirs}), 0);
        TestSupport::writeFile(theirs + QStringLiteral("/g"), "theirs\n");
        commitAll(theirs, QStringLiteral("theirs"));
        // theirs adds one commit upstream that mine lacks.
        QCOMPARE(git(theirs, {QStringLiteral("push"), QStringLiteral("-q")}), 0);
        // mine adds two commits the upstream lacks.
        for (int i = 1; i <= 2; ++i) {
            TestSupport::writeFile(mine + QStringLiteral("/f"), QByteArray::number(i));
            commitAll(mine, QStringLiteral("mine %1").arg(i));
        }
        // After the fetch mine sees the upstream commit, giving ahead 2 and behind 1.
        QCOMPARE(git(mine, {QStringLiteral("fetch"), QStringLiteral("-q")}), 0);

        GitStatusMonitor monitor(mine);
        // Default two-second interval; the first poll does not wait for it.
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(monitor.status().has_value(), 10000);
        QCOMPARE(monitor.status()->branch, QStringLiteral("main"));
        QCOMPARE(monitor.status()->ahead, 2);
        QCOMPARE(monitor.status()->behind, 1);
        QVERIFY(monitor.status()->changes.isEmpty());
    }

    // Taking .git/index.lock shows as the index being rewritten. A stale index
    // is one a plain `git status` refreshes and writes back; a poll must leave
    // it alone. Unlike the commit race below, this fails every time the poll
    // takes the lock.
    void pollNeverRewritesTheIndex()
    {
        const QString repo = initRepository(QStringLiteral("stale"));
        QStringList files;
        for (int i = 0; i < 20; ++i) {
            files << repo + QStringLiteral("/f%1.txt").arg(i);
            TestSupport::writeFile(files.last(), QByteArray::number(i));
        }
        commitAll(repo, QStringLiteral("base"));
        // Same content, other times: the stat data cached in the index no longer matches.
        for (const QString& path : files) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Moving the times an hour back while the content stays the same makes the stat data
            // cached in the index stale.
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        const QString index = repo + QStringLiteral("/.git/index");
        const auto identity = [&] {
            struct stat st {};
            ::stat(QFile::encodeName(index).constData(), &st);
            // Identity is the inode plus the nanosecond modification time; git writes the index
            // through index.lock and a rename, so a rewrite changes the inode, the time or both.
            return std::pair<qint64, qint64>(qint64(st.st_ino), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        };

        const auto before = identity();
        GitStatusMonitor monitor(repo);
        monitor.setInterval(shortInterval);
        QSignalSpy polled(&monitor, &GitStatusMonitor::polled);
        monitor.start();
        // Three polls, each of which would have refreshed the stale index had it been allowed to
        // write.
        QTRY_VERIFY_WITH_TIMEOUT(polled.count() >= 3, 10000);
        monitor.stop();
        QVERIFY(monitor.status() && monitor.status()->changes.isEmpty());
        QVERIFY2(identity() == before, "a status poll rewrote .git/index");

        // The same staleness makes a foreground git status write the index,
        // so the check above can fail.
        QCOMPARE(git(repo, {QStringLiteral("status"), QStringLiteral("--porcelain=v2")}), 0);
        QVERIFY(identity() != before);
    }

    // The agent commits in the same repository while the monitor polls: its
    // commands must never trip over a lock the poll took.
    void commitsBesidePollingNeverHitTheIndexLock()
    {
        const QString repo = initRepository(QStringLiteral("busy"));
        // A large tree makes each status run take longer, widening the window in which a poll and
        // a commit overlap.
        for (int i = 0; i < 2000; ++i)
            TestSupport::writeFile(repo + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));
        commitAll(repo, QStringLiteral("base"));

        GitStatusMonitor monitor(repo);
        monitor.setInterval(shortInterval);
        QSignalSpy polled(&monitor, &GitStatusMonitor::polled);
        monitor.start();

        QFuture<QStringList> agent = QtConcurrent::run([repo] {
            QStringList failures;
            for (int i = 0; i < 100; ++i) {
                // Touch many files so every poll has a stale index it would like to refresh.
                for (int f = 0; f < 2000; f += 37)
                    TestSupport::writeFile(repo + QStringLiteral("/f%1.txt").arg(f), QByteArray::number((i + 1) * 1000 + f));
                QByteArray out, err;
                // user.name and user.email are given on each command, so the commit does not
                // depend on the machine's git configuration.
                const QStringList args{QStringLiteral("-c"), QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                                       QStringLiteral("user.email=test@example.invalid"), QStringLiteral("commit"),
                                       QStringLiteral("-q"), QStringLiteral("-a"), QStringLiteral("-m"), QStringLiteral("c%1").arg(i)};
                // Failures are gathered into a list returned to the test thread, since QTest
                // checks belong on that thread.
                if (TestSupport::runProgram(QStringLiteral("git"), args, repo, &out, &err) != 0)
                    failures << QStringLiteral("commit %1: %2%3").arg(i).arg(QString::fromUtf8(out), QString::fromUtf8(err));
            }
            return failures;
        });
        // Generous: 100 commits of 2,000 files take over a minute on a loaded two-core machine.
        QTRY_VERIFY_WITH_TIMEOUT(agent.isFinished(), 240000);
        monitor.stop();
        const QStringList failures = agent.result();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
        // Shows the commits really ran while the monitor was polling.
        QVERIFY2(polled.count() >= 5, "the monitor should have polled while the commits ran");
    }
};

QTEST_GUILESS_MAIN(TestGitStatusMonitor)
#include "tst_gitstatusmonitor.moc"
