#include "platform/ChildProcessGroups.h"
#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "platform/ShellEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <csignal>
#include <sys/stat.h>

#include "common/TestSupport.h"

using namespace std::chrono_literals;

namespace {

bool alive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

// Running or stopped, not a zombie.
bool running(qint64 pid)
{
    const QByteArray stat = TestSupport::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

CommandResult waitFor(QFuture<CommandResult> f)
{
    f.waitForFinished();
    return f.result();
}

QStringList sh(const QString& script) { return {QStringLiteral("sh"), QStringLiteral("-c"), script}; }

} // namespace

class TestChildProcess : public QObject {
    Q_OBJECT
private slots:
    void enrichedPath_data()
    {
        QTest::addColumn<QStringList>("base");       // KEY=VALUE entries
        QTest::addColumn<QStringList>("nvmEntries"); // folders to create ("f:" prefix makes a file)
        QTest::addColumn<QString>("expected");       // with @HOME@ for the home folder
        const QString fixed = QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
        QTest::newRow("no PATH") << QStringList{QStringLiteral("HOME=@HOME@")} << QStringList{}
                                 << fixed + QStringLiteral(":@HOME@/.local/bin");
        QTest::newRow("no HOME") << QStringList{QStringLiteral("PATH=/x")} << QStringList{} << QStringLiteral("/x:") + fixed;
        QTest::newRow("empty PATH") << QStringList{QStringLiteral("PATH=")} << QStringList{} << QStringLiteral(":") + fixed;
        QTest::newRow("usr/bin twice") << QStringList{QStringLiteral("PATH=/usr/bin")} << QStringList{}
                                       << QStringLiteral("/usr/bin:") + fixed;
        QTest::newRow("version order") << QStringList{QStringLiteral("HOME=@HOME@"), QStringLiteral("PATH=/p")}
                                       << QStringList{QStringLiteral("v9.11.2"), QStringLiteral("v20.11.0"), QStringLiteral("f:zz-stray")}
                                       << QStringLiteral("/p:") + fixed + QStringLiteral(":@HOME@/.local/bin:@HOME@/.nvm/versions/node/v20.11.0/bin");
        QTest::newRow("plain numbers") << QStringList{QStringLiteral("HOME=@HOME@"), QStringLiteral("PATH=/p")}
                                       << QStringList{QStringLiteral("18.20.4"), QStringLiteral("20.11.0")}
                                       << QStringLiteral("/p:") + fixed + QStringLiteral(":@HOME@/.local/bin:@HOME@/.nvm/versions/node/20.11.0/bin");
        QTest::newRow("empty nvm folder") << QStringList{QStringLiteral("HOME=@HOME@"), QStringLiteral("PATH=/p")}
                                          << QStringList{QStringLiteral("-")}
                                          << QStringLiteral("/p:") + fixed + QStringLiteral(":@HOME@/.local/bin");
    }
    void enrichedPath()
    {
        QFETCH(QStringList, base);
        QFETCH(QStringList, nvmEntries);
        QFETCH(QString, expected);
        const QString home = TestSupport::makeTempDir(QStringLiteral("home"));
        const QString nvm = home + QStringLiteral("/.nvm/versions/node");
        for (const auto& e : nvmEntries) {
            if (e == u"-") QDir().mkpath(nvm);
            else if (e.startsWith(u"f:")) TestSupport::writeFile(nvm + u'/' + e.mid(2), "x");
            else QDir().mkpath(nvm + u'/' + e + QStringLiteral("/bin"));
        }
        QProcessEnvironment env;
        for (auto kv : base) {
            kv.replace(QStringLiteral("@HOME@"), home);
            const auto i = kv.indexOf(u'=');
            env.insert(kv.left(i), kv.mid(i + 1));
        }
        expected.replace(QStringLiteral("@HOME@"), home);
        QCOMPARE(ShellEnvironment::enriched(env).value(QStringLiteral("PATH")), expected);
    }

    void nvmOrder()
    {
        QCOMPARE(ShellEnvironment::sortedNvmNames({QStringLiteral("v20.11.0"), QStringLiteral("junk"), QStringLiteral("v9.11.2"),
                                                   QStringLiteral("alpha"), QStringLiteral("v20.9.1")}),
                 QStringList({QStringLiteral("alpha"), QStringLiteral("junk"), QStringLiteral("v9.11.2"),
                              QStringLiteral("v20.9.1"), QStringLiteral("v20.11.0")}));
    }

    void bigOutputsOnBothPipes()
    {
        // 8 MB on standard error before 8 MB on standard output must not stall.
        const auto r = CommandRunner::runToolBlocking(
            {QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("head -c 8388608 /dev/zero | tr '\\0' e >&2; head -c 8388608 /dev/zero | tr '\\0' o")});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.stderr_.size(), 8388608);
        QCOMPARE(r.stdout_.size(), 8388608);
        QVERIFY(r.stdout_.startsWith(u'o') && r.stderr_.endsWith(u'e'));
    }

    void missingToolAndUnstartable()
    {
        const auto missing = CommandRunner::runToolBlocking({QStringLiteral("corvanta-no-such-tool")});
        QCOMPARE(missing.code, 127);
        QVERIFY(missing.stderr_.contains(QStringLiteral("corvanta-no-such-tool")));
        const auto unstartable = CommandRunner::runBlocking(QStringLiteral("/nonexistent/program"), {});
        QCOMPARE(unstartable.code, -1);
        QVERIFY(!unstartable.stderr_.isEmpty());
    }

    void stdinIsNullAndOutputIsRepaired()
    {
        const auto r = CommandRunner::runToolBlocking({QStringLiteral("sh"), QStringLiteral("-c"),
                                                       QStringLiteral("cat; printf 'a\\377b'")});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.stdout_, QStringLiteral("a\uFFFDb"));
    }

    // Bytes for standard input, more than a pipe holds either way: a child
    // that answers as it reads gets them all, one that stops reading (or
    // never starts) ends the run with its own status, not the application.
    void standardInputIsFed_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("echoed"); // else only the first line
        QTest::newRow("read to the end") << "cat" << 0 << true;
        QTest::newRow("a line read") << "head -n 1" << 0 << false;
        QTest::newRow("none read") << "exit 3" << 3 << false;
    }
    void standardInputIsFed()
    {
        QFETCH(QString, script);
        QFETCH(int, code);
        QFETCH(bool, echoed);
        QByteArray input;
        for (int i = 0; input.size() < 8 * 1024 * 1024; ++i) input += "line " + QByteArray::number(i) + '\n';
        RunOptions options;
        options.standardInput = input;
        const auto r = CommandRunner::runToolBlocking(sh(script), options);
        QCOMPARE(r.code, code);
        QCOMPARE(r.stdout_.toLatin1(), echoed ? input : code == 0 ? QByteArray("line 0\n") : QByteArray());
    }

    // A sequence cut off at the end is as invalid as any other byte: each of
    // its bytes becomes U+FFFD.
    void decodingRepairsTruncatedEnds_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("lead byte") << QByteArray("abc\xe1") << QStringLiteral("abc\uFFFD");
        QTest::newRow("two of three") << QByteArray("abc\xe2\x82") << QStringLiteral("abc\uFFFD\uFFFD");
        QTest::newRow("three of four") << QByteArray("x\xf0\x9f\x98") << QStringLiteral("x\uFFFD\uFFFD\uFFFD");
        QTest::newRow("whole") << QByteArray("abc\xe2\x82\xac") << QStringLiteral("abc\u20AC");
        QTest::newRow("invalid inside") << QByteArray("a\xff" "b") << QStringLiteral("a\uFFFDb");
    }
    void decodingRepairsTruncatedEnds()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(CommandRunner::decodeRepairing(bytes), text);
        // A name cut mid-character never reads as the shorter name.
        QVERIFY(CommandRunner::decodeRepairing(bytes) != CommandRunner::decodeRepairing(bytes.chopped(1)));
    }

    void asyncRunComesBack()
    {
        auto f = CommandRunner::run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo hi; exit 3")});
        f.waitForFinished();
        QCOMPARE(f.result(), (CommandResult{3, QStringLiteral("hi\n"), QString()}));
    }

    // What a child leaves running keeps writing to the pipes after the child
    // exited; the run waits for it, for a while.
    void outputOfWhatTheChildLeftBehindIsKept()
    {
        // A wait for the pipes far longer than anything here takes: a run
        // that lasts that long was ended by the wait, not by the pipes.
        RunOptions o;
        o.lingerMs = 300000;
        QElapsedTimer t;
        t.start();
        const auto r = CommandRunner::runToolBlocking(sh(QStringLiteral("(sleep 1; echo late; echo late-err >&2) & echo early")), o);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.stdout_, QStringLiteral("early\nlate\n"));
        QCOMPARE(r.stderr_, QStringLiteral("late-err\n"));
        QVERIFY2(t.elapsed() < o.lingerMs, qPrintable(QString::number(t.elapsed()))); // ended by the pipes, not the wait

        // The same for the merged pipe.
        RunOptions merged = o;
        merged.mergeChannels = true;
        t.restart();
        const auto m = CommandRunner::runToolBlocking(sh(QStringLiteral("(sleep 1; echo late >&2) & echo early")), merged);
        QCOMPARE(m.stdout_, QStringLiteral("early\nlate\n"));
        QCOMPARE(m.stderr_, QString());
        QVERIFY2(t.elapsed() < merged.lingerMs, qPrintable(QString::number(t.elapsed())));
    }

    // Something that holds a pipe for a minute does not hold the run: about
    // 5 s after the child's exit the pipes are closed and the run ends with
    // what was read. The leftover stays known until it is gone, so the quit
    // step still ends it.
    void aPipeHeldOpenEndsTheRunAfterTheWait()
    {
        QElapsedTimer t;
        t.start();
        const auto r = CommandRunner::runToolBlocking(sh(QStringLiteral("sleep 3600 & echo $!")));
        const qint64 elapsed = t.elapsed();
        QCOMPARE(r.code, 0);
        const qint64 holder = r.stdout_.trimmed().toLongLong();
        QVERIFY(holder > 0);
        QVERIFY2(elapsed >= 4500, qPrintable(QString::number(elapsed)));
        // Ended while the holder still runs: by the wait, not by the pipe's end.
        QVERIFY(running(holder));
        const qint64 group = ::getpgid(pid_t(holder));
        QVERIFY(ChildProcessGroups::current().contains(group));

        QVERIFY(ChildProcessGroups::endAll(1000ms, 60000ms));
        QVERIFY(!running(holder));
        QTRY_VERIFY_WITH_TIMEOUT(!ChildProcessGroups::current().contains(group), 5000);
    }

    // The global pool is for short work: a slow child holds none of its
    // threads, however many run.
    void runsHoldNoThreadOfTheGlobalPool()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        // The children wait for the gate, so they are still running
        // whenever the checks below come.
        const QString gate = TestSupport::makeTempDir() + QStringLiteral("/gate");
        const auto openGate = qScopeGuard([&gate] { TestSupport::writeFile(gate, ""); });
        QList<QFuture<CommandResult>> runs;
        for (int i = 0; i < pool->maxThreadCount() + 2; ++i)
            runs << CommandRunner::run(sh(QStringLiteral("until [ -e %1 ]; do sleep 0.1; done; echo %2").arg(gate).arg(i)));
        QTest::qWait(300);
        QVERIFY(!runs.first().isFinished());
        QCOMPARE(pool->activeThreadCount(), 0);
        auto quick = QtConcurrent::run([] { return 42; });
        quick.waitForFinished();
        QCOMPARE(quick.result(), 42);
        QVERIFY(!runs.first().isFinished()); // the pool's work did not wait for the children
        QVERIFY(TestSupport::writeFile(gate, ""));
        for (int i = 0; i < runs.size(); ++i) QCOMPARE(waitFor(runs[i]).stdout_, QStringLiteral("%1\n").arg(i));
    }

    void aRunThatNeverEndsTimesOut()
    {
        RunOptions o;
        o.timeoutMs = 300;
        QElapsedTimer t;
        t.start();
        const auto r = CommandRunner::runToolBlocking(sh(QStringLiteral("echo partial; (sleep 3600) & sleep 3600")), o);
        // Far short of the sleeps: the time-out ended the run and its group.
        QVERIFY2(t.elapsed() < 300000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(r.code, -1);
        QCOMPARE(r.stdout_, QStringLiteral("partial\n"));
        QVERIFY(r.stderr_.contains(QStringLiteral("Timed out")));
    }

    // Cancelling asks the run to end: politely, then for good.
    void cancellingEndsTheWholeGroup()
    {
        const QString pidFile = TestSupport::makeTempDir() + QStringLiteral("/stubborn.pid");
        auto f = CommandRunner::run(sh(QStringLiteral("sh -c 'trap \"\" TERM; echo $$ > %1; exec sleep 60' & wait").arg(pidFile)));
        QTRY_VERIFY(!TestSupport::readFile(pidFile).trimmed().isEmpty());
        const qint64 stubborn = TestSupport::readFile(pidFile).trimmed().toLongLong();
        QVERIFY(running(stubborn));
        f.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(!running(stubborn), 10000);
    }

    // At quit every group ends within the bound, also one that ignores
    // SIGTERM, and the runs report what they had.
    void endAllEndsEveryChild()
    {
        const QString dir = TestSupport::makeTempDir();
        auto polite = CommandRunner::run(sh(QStringLiteral("echo $$ > %1/a; echo started; exec sleep 3600").arg(dir)));
        auto stubborn = CommandRunner::run(sh(QStringLiteral("trap '' TERM; echo $$ > %1/b; sleep 3600; sleep 3600").arg(dir)));
        QTRY_VERIFY(!TestSupport::readFile(dir + QStringLiteral("/a")).isEmpty()
                    && !TestSupport::readFile(dir + QStringLiteral("/b")).isEmpty());
        QTRY_VERIFY(ChildProcessGroups::current().size() >= 2);
        // True only when every group ended within the bound, far short of
        // the sleeps: the stubborn one was killed after the grace.
        QVERIFY(ChildProcessGroups::endAll(500ms, 60000ms));
        const CommandResult p = waitFor(polite);
        QCOMPARE(p.stdout_, QStringLiteral("started\n"));
        QCOMPARE(p.code, SIGTERM);
        QCOMPARE(waitFor(stubborn).code, SIGKILL);
        for (const char* f : {"/a", "/b"})
            QVERIFY(!alive(TestSupport::readFile(dir + QLatin1String(f)).trimmed().toLongLong()));
    }

    // Files the application makes for itself are the user's alone.
    void atomicWritesArePrivate()
    {
        const QString dir = TestSupport::makeTempDir();
        const QString own = dir + QStringLiteral("/own.json");
        auto mode = [](const QString& path) {
            struct stat st {};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0u;
        };
        QVERIFY(Paths::writeAtomically(own, "{}").has_value());
        QCOMPARE(mode(own), 0600u);
        // Also one an earlier version left readable by others.
        ::chmod(QFile::encodeName(own).constData(), 0644);
        QVERIFY(Paths::writeAtomically(own, "{}").has_value());
        QCOMPARE(mode(own), 0600u);
        const QString shared = dir + QStringLiteral("/shared.json");
        QVERIFY(Paths::writeAtomically(shared, "{}", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther).has_value());
        QCOMPARE(mode(shared), 0604u);
    }

    void paths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("last");
        QTest::newRow("trailing slash") << QStringLiteral("/w/app/") << QStringLiteral("app");
        QTest::newRow("plain") << QStringLiteral("/w/app") << QStringLiteral("app");
        QTest::newRow("root") << QStringLiteral("/") << QStringLiteral("/");
    }
    void paths()
    {
        QFETCH(QString, path);
        QFETCH(QString, last);
        QCOMPARE(Paths::lastPathComponent(path), last);
    }

    void canonicalResolvesLinksAndMissingTails()
    {
        const QString dir = TestSupport::makeTempDir();
        QDir().mkpath(dir + QStringLiteral("/real/sub"));
        QFile::link(dir + QStringLiteral("/real"), dir + QStringLiteral("/link"));
        const QString real = QFileInfo(dir + QStringLiteral("/real")).canonicalFilePath();
        QCOMPARE(Paths::canonical(dir + QStringLiteral("/link/sub/")), real + QStringLiteral("/sub"));
        QCOMPARE(Paths::canonical(dir + QStringLiteral("/link/./gone/x")), real + QStringLiteral("/gone/x"));
        // Longer than the system takes in one piece: the link still resolves
        // and the rest is kept as written (its cost is the fuzz harness's).
        QString tail;
        while (tail.size() < 300'000) tail += QStringLiteral("/\x17x");
        QCOMPARE(Paths::canonical(dir + QStringLiteral("/link/sub") + tail), real + QStringLiteral("/sub") + tail);
    }

    void aboveTheRootIsTheRoot_data()
    {
        QTest::addColumn<QString>("climbs");
        QTest::newRow("one") << QStringLiteral("/..");
        QTest::newRow("short") << QStringLiteral("/../../..");
        // Longer than the system takes in one piece.
        QString many;
        while (many.size() < 40'000) many += QStringLiteral("/..");
        QTest::newRow("past the system's limit") << many;
    }
    void aboveTheRootIsTheRoot()
    {
        QFETCH(QString, climbs);
        QCOMPARE(Paths::standardized(climbs), QStringLiteral("/"));
        QCOMPARE(Paths::canonical(climbs), QStringLiteral("/"));
        QCOMPARE(Paths::canonical(climbs + QStringLiteral("/tmp/corvanta-surely-missing/x")),
                 QStringLiteral("/tmp/corvanta-surely-missing/x"));
        // Relative climbs stay: they mean something against a working folder.
        QCOMPARE(Paths::standardized(QStringLiteral("..") + climbs), QStringLiteral("..") + climbs);
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_childprocess.moc"
