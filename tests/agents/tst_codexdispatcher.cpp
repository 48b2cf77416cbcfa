#include "agents/CodexDispatcher.h"
#include "agents/CodexTodo.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>

#include "common/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// The fake program writes here because init() passes this path in FAKE_CODEX_LOG; init() also
// deletes the file so every test starts counting from zero.
QString codexLog() { return QDir::homePath() + QStringLiteral("/fake-codex.log"); }

// Each run of the fake adds one "run" line. nothingToDoStartsNothing expects 0 with no log at all,
// so a missing log counts as no runs.
int runsSoFar() { return int(TestSupport::readFile(codexLog()).count("run\n")); }

// Appends in place instead of rewriting the file, so the watched file stays the same file and the
// watch sees a content change.
void appendTo(const QString& path, const QByteArray& text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    f.write(text);
}

// Running or stopped, but not ended (a zombie has ended).
bool processIsAlive(const QByteArray& pid)
{
    // A process that no longer exists gives an empty read, so close is -1 and the result is false.
    const QByteArray stat = TestSupport::readFile(QStringLiteral("/proc/") + QString::fromLatin1(pid) + QStringLiteral("/stat"));
    // The last ')' is used because the command name in parentheses may itself contain ')'. The
    // state letter is two characters after it: in "123 (sh) S 1", close is 7 and stat[9] is 'S'.
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

} // namespace

class TestCodexDispatcher : public QObject {
    Q_OBJECT

    QStringList m_notices;
    // This is the dispatcher's own default path, so both the test and the code under test read and
    // write the real default location.
    QString m_todo;

    // Starts from the live dependencies and swaps only the codex resolver, the notifier (which
    // records into m_notices) and the debounce. debounce is the quiet time the watch waits after
    // the last change before dispatching.
    CodexDispatcher::Dependencies deps(std::chrono::milliseconds debounce = 100ms)
    {
        CodexDispatcher::Dependencies d = CodexDispatcher::live();
        d.resolveCodex = [] { return TestSupport::fakesDir() + QStringLiteral("/codex"); };
        d.notify = [this](const QString& text) { m_notices.append(text); };
        d.debounce = debounce;
        return d;
    }

private slots:
    // Clearing every FAKE_CODEX_* variable stops one test's fake behaviour from leaking into the
    // next. Removing the log folder lets aMissingProgramIsReported check that no log gets created.
    void init()
    {
        m_notices.clear();
        m_todo = CodexDispatcher::defaultTodoPath();
        QDir().mkpath(QFileInfo(m_todo).absolutePath());
        QFile::remove(m_todo);
        QFile::remove(codexLog());
        QDir(CodexDispatcher::defaultLogFolder()).removeRecursively();
        for (const char* v : {"FAKE_CODEX_WAIT_FILE", "FAKE_CODEX_OUTPUT_BYTES", "FAKE_CODEX_ACTION", "FAKE_CODEX_EXIT",
                              "FAKE_CODEX_PID_FILE", "FAKE_CODEX_STUBBORN_PID_FILE"})
            qunsetenv(v);
        qputenv("FAKE_CODEX_LOG", codexLog().toUtf8());
    }

    // An open task is "- [ ]" at the start of a line, after optional spaces, tabs or U+00A0.
    // Checked boxes, "-[ ]", "* [ ]" and a match in the middle of a line do not count; one open
    // task after checked ones does.
    void uncheckedTasks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("unchecked");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("open task") << QStringLiteral("# Todo\n- [ ] ship it\n") << true;
        QTest::newRow("indented") << QStringLiteral("  \t- [ ] nested") << true;
        QTest::newRow("no-break space") << QStringLiteral("\u00a0- [ ] x") << true;
        QTest::newRow("checked only") << QStringLiteral("- [x] done\n- [X] done too") << false;
        QTest::newRow("no space after dash") << QStringLiteral("-[ ] x") << false;
        QTest::newRow("asterisk") << QStringLiteral("* [ ] x") << false;
        QTest::newRow("not at line start") << QStringLiteral("see - [ ] x") << false;
        QTest::newRow("after checked") << QStringLiteral("- [x] a\n- [ ] b") << true;
    }

    void uncheckedTasks()
    {
        QFETCH(QString, text);
        QFETCH(bool, unchecked);
        QCOMPARE(CodexTodo::hasUncheckedTask(text), unchecked);
    }

    void theInstructionText()
    {
        QCOMPARE(CodexDispatcher::instruction(QStringLiteral("/h/todo.md")),
                 QString::fromUtf8("Read /h/todo.md. Find the next unchecked task (a line starting with '- [ ]') and "
                                   "do it. When done, edit /h/todo.md: change that task's box to '- [x]' and fill its "
                                   "`result:` line with a timestamp and the outcome. If the task is risky — "
                                   "irreversible, costly, or needing credentials or prod access beyond your standing "
                                   "approval — do NOT execute it: note that in `result:` and stop. Handle exactly one "
                                   "task, then stop."));
        QCOMPARE(CodexDispatcher::defaultTodoPath(), QDir::homePath() + QStringLiteral("/code/corvanta/codex-todo.md"));
    }

    // Asking again with the same timestamp adds -2, -3 instead of overwriting, and each call
    // creates its file. A folder that does not exist gives an empty path.
    void logNamesNeverCollide()
    {
        const QString dir = TestSupport::makeTempDir();
        const QString a = CodexDispatcher::makeLogFile(dir, 1700000000);
        const QString b = CodexDispatcher::makeLogFile(dir, 1700000000);
        const QString c = CodexDispatcher::makeLogFile(dir, 1700000000);
        QCOMPARE(a, dir + QStringLiteral("/run-1700000000.log"));
        QCOMPARE(b, dir + QStringLiteral("/run-1700000000-2.log"));
        QCOMPARE(c, dir + QStringLiteral("/run-1700000000-3.log"));
        QVERIFY(QFile::exists(a) && QFile::exists(b) && QFile::exists(c));
        QVERIFY(CodexDispatcher::makeLogFile(dir + QStringLiteral("/missing"), 1).isEmpty());
    }

    void nothingToDoStartsNothing()
    {
        CodexDispatcher d(deps());
        d.dispatch(); // no file at all
        QVERIFY(TestSupport::writeFile(m_todo, "- [x] done\n"));
        d.dispatch();
        QCOMPARE(d.status(), CodexDispatcher::Status::idle());
        QVERIFY(!d.isRunning());
        QVERIFY(!d.lastLogPath());
        QCOMPARE(runsSoFar(), 0);
        QVERIFY(m_notices.isEmpty());
    }

    // A resolver that returns only the bare name counts as not found. The status gets the long
    // message, the user gets the short notice, and no log file is made.
    void aMissingProgramIsReported()
    {
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] a\n"));
        auto dd = deps();
        dd.resolveCodex = [] { return QStringLiteral("codex"); };
        CodexDispatcher d(dd);
        d.dispatch();
        QCOMPARE(d.status(), CodexDispatcher::Status::failed(QString::fromUtf8("codex not found — install it / put its dir on PATH")));
        QCOMPARE(m_notices, QStringList{QStringLiteral("Codex not found")});
        QVERIFY(!d.isRunning());
        QVERIFY(!d.lastLogPath());
        QVERIFY(!QFileInfo::exists(CodexDispatcher::defaultLogFolder()) || QDir(CodexDispatcher::defaultLogFolder()).isEmpty());
    }

    // A codex found only on the user's search path is run, not reported missing.
    void aProgramOnlyOnTheSearchPathRuns()
    {
        // The live resolver would find a codex in these fixed places before the one on PATH, so
        // the test expects the PATH copy only when neither exists.
        for (const char* fixed : {"/usr/local/bin/codex", "/opt/homebrew/bin/codex"})
            if (QFileInfo(QString::fromLatin1(fixed)).isExecutable())
                QSKIP("a codex program is installed system-wide here");
        const QString tools = QDir::homePath() + QStringLiteral("/opt/tools/bin");
        QVERIFY(QDir().mkpath(tools));
        QFile::remove(tools + QStringLiteral("/codex"));
        QVERIFY(QFile::link(TestSupport::fakesDir() + QStringLiteral("/codex"), tools + QStringLiteral("/codex")));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", tools.toUtf8() + ':' + path);
        // Puts PATH back even if a later QVERIFY or QCOMPARE leaves the test early.
        const auto restore = qScopeGuard([&] { qputenv("PATH", path); });
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] a\n"));
        auto dd = deps();
        dd.resolveCodex = CodexDispatcher::live().resolveCodex;
        QCOMPARE(dd.resolveCodex(), tools + QStringLiteral("/codex"));
        CodexDispatcher d(dd);
        d.dispatch();
        QVERIFY(d.isRunning());
        QTRY_COMPARE(runsSoFar(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!d.isRunning(), 10000);
        QCOMPARE(d.status(), CodexDispatcher::Status::done());
    }

    // One run end to end: the exact command, a log that stays empty until the
    // program ends and then holds everything, and requests during the run
    // folded into one more run.
    void aRunAndTheRequestsDuringIt()
    {
        QVERIFY(TestSupport::writeFile(m_todo, "# Tasks\n- [ ] first\n"));
        const QString release = QDir::homePath() + QStringLiteral("/release");
        // The fake waits until this file exists, which keeps the first run going while the extra
        // dispatches arrive.
        qputenv("FAKE_CODEX_WAIT_FILE", release.toUtf8());
        qputenv("FAKE_CODEX_OUTPUT_BYTES", "1048576");
        CodexDispatcher d(deps());
        QSignalSpy status(&d, &CodexDispatcher::statusChanged);

        d.dispatch();
        QVERIFY(d.isRunning());
        QCOMPARE(d.status(), CodexDispatcher::Status::running());
        QVERIFY(d.lastLogPath());
        const QString log1 = *d.lastLogPath();
        QVERIFY(QFileInfo(log1).fileName().startsWith(QStringLiteral("run-")));
        QCOMPARE(QFileInfo(log1).absolutePath(), CodexDispatcher::defaultLogFolder());
        QTRY_COMPARE(runsSoFar(), 1);
        QVERIFY(QFile::exists(log1));
        QCOMPARE(QFileInfo(log1).size(), 0);
        // No group or other read or write bits may be set on the log.
        QCOMPARE(QFile::permissions(log1) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions()); // the user's alone

        // Three requests during a run must turn into exactly one follow-up run, counted once the
        // first run is released.
        d.dispatch();
        d.dispatch();
        d.dispatch();
        QCOMPARE(runsSoFar(), 1);
        QVERIFY(TestSupport::writeFile(release, "go"));
        QTRY_COMPARE_WITH_TIMEOUT(runsSoFar(), 2, 10000); // exactly one more run
        QTRY_VERIFY_WITH_TIMEOUT(!d.isRunning(), 10000);
        // The extra wait catches any late third run before the count is checked again.
        QTest::qWait(300);
        QCOMPARE(runsSoFar(), 2);

        const QByteArray out = TestSupport::readFile(log1);
        QCOMPARE(out.size(), 1048576);
        QCOMPARE(out.count('o'), 524288); // standard output and error share the log
        QCOMPARE(out.count('e'), 524288);
        QVERIFY(*d.lastLogPath() != log1); // the second run has a log of its own
        QCOMPARE(TestSupport::readFile(*d.lastLogPath()).size(), 1048576);
        QCOMPARE(d.status(), CodexDispatcher::Status::done());
        QCOMPARE(m_notices, (QStringList{QStringLiteral("Codex finished a task"), QStringLiteral("Codex finished a task")}));

        // lines[0] is the fake's run entry. Then come the two arguments, and then PATH, which must
        // begin with the program's own folder ahead of the inherited PATH.
        const QList<QByteArray> lines = TestSupport::readFile(codexLog()).split('\n');
        QCOMPARE(lines[1], QByteArray("arg: exec"));
        QCOMPARE(QString::fromUtf8(lines[2]), QStringLiteral("arg: ") + CodexDispatcher::instruction(m_todo));
        QVERIFY(lines[3].startsWith(("PATH: " + TestSupport::fakesDir() + u':').toUtf8()));
    }

    // A run belongs to its dispatcher: it does not go on (nor its children)
    // once the dispatcher is gone.
    void noRunOutlivesItsDispatcher()
    {
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] long task\n"));
        const QString pidFile = QDir::homePath() + QStringLiteral("/codex.pid");
        const QString childPidFile = QDir::homePath() + QStringLiteral("/child.pid");
        QFile::remove(pidFile);
        QFile::remove(childPidFile);
        qputenv("FAKE_CODEX_PID_FILE", pidFile.toUtf8());
        qputenv("FAKE_CODEX_STUBBORN_PID_FILE", childPidFile.toUtf8());
        // This file is never created, so the fake keeps running until the dispatcher is destroyed.
        qputenv("FAKE_CODEX_WAIT_FILE", (QDir::homePath() + QStringLiteral("/never")).toUtf8());
        auto d = std::make_unique<CodexDispatcher>(deps());
        d->dispatch();
        QTRY_VERIFY(!TestSupport::readFile(pidFile).isEmpty() && !TestSupport::readFile(childPidFile).isEmpty());
        const QByteArray pid = TestSupport::readFile(pidFile);
        const QByteArray childPid = TestSupport::readFile(childPidFile);
        QVERIFY(processIsAlive(pid));
        QVERIFY(processIsAlive(childPid));
        // Destroying the dispatcher must end both the fake and the child it started.
        d.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!processIsAlive(pid), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!processIsAlive(childPid), 5000); // it ignores the polite signal
    }

    // The log holds what the program's own children wrote after it exited.
    void theLogKeepsOutputWrittenAfterTheExit()
    {
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] a\n"));
        const QString program = QDir::homePath() + QStringLiteral("/bin/codex");
        // The script starts a background child that writes to stderr a second after the script
        // itself exits. The true argument is what lets the file run as a program.
        QVERIFY(TestSupport::writeFile(program, "#!/bin/sh\n(sleep 1; echo late >&2) &\necho early\n", true));
        auto dd = deps();
        dd.resolveCodex = [program] { return program; };
        CodexDispatcher d(dd);
        d.dispatch();
        QTRY_VERIFY_WITH_TIMEOUT(!d.isRunning(), 10000);
        QCOMPARE(d.status(), CodexDispatcher::Status::done());
        // Both lines must be present, so the run counts as finished only after the late child's
        // output has reached the log.
        QCOMPARE(TestSupport::readFile(*d.lastLogPath()), QByteArray("early\nlate\n"));
    }

    // A non-zero exit is reported with its code. A program that cannot start is reported as exit
    // -1, and its log stays empty because nothing ran.
    void failedRuns_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("exitCode");
        QTest::addColumn<QString>("failure");
        QTest::newRow("non-zero exit") << QString() << QByteArray("2") << QStringLiteral("codex exec exited 2");
        QTest::newRow("cannot start") << QStringLiteral("/nonexistent/bin/codex") << QByteArray("0")
                                      << QStringLiteral("codex exec exited -1");
    }

    void failedRuns()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, exitCode);
        QFETCH(QString, failure);
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] a\n"));
        qputenv("FAKE_CODEX_EXIT", exitCode);
        qputenv("FAKE_CODEX_OUTPUT_BYTES", "10");
        auto dd = deps();
        if (!program.isEmpty()) dd.resolveCodex = [program] { return program; };
        CodexDispatcher d(dd);
        d.dispatch();
        QTRY_VERIFY_WITH_TIMEOUT(!d.isRunning(), 10000);
        QCOMPARE(d.status(), CodexDispatcher::Status::failed(failure));
        QCOMPARE(m_notices, QStringList{QStringLiteral("Codex run failed")});
        QVERIFY(QFile::exists(*d.lastLogPath()));
        // Only the fake writes its 10 output bytes; the missing program writes nothing.
        QCOMPARE(QFileInfo(*d.lastLogPath()).size(), program.isEmpty() ? 10 : 0);
    }

    void theWatchDispatches400msAfterTheLastChange()
    {
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] a\n"));
        CodexDispatcher d(deps(400ms));
        d.startWatching();
        QVERIFY(d.isWatching());
        QTest::qWait(600); // open tasks at start-up wait for a change
        QCOMPARE(runsSoFar(), 0);

        QElapsedTimer sinceLast;
        qint64 startedAt = -1;
        // Measures the time from the last append to the moment the status turns to running.
        connect(&d, &CodexDispatcher::statusChanged, this, [&] {
            if (d.status() == CodexDispatcher::Status::running() && startedAt < 0) startedAt = sinceLast.elapsed();
        });
        for (int i = 0; i < 5; ++i) {
            appendTo(m_todo, "more\n");
            sinceLast.start();
            QTest::qWait(50); // well inside the 400 ms, even on a busy machine
        }
        QTRY_COMPARE_WITH_TIMEOUT(runsSoFar(), 1, 5000);
        // Five appends 50 ms apart keep resetting the 400 ms timer. The one run must start at
        // least 390 ms after the last append, which leaves 10 ms of timer slack.
        QVERIFY2(startedAt >= 390, qPrintable(QString::number(startedAt)));
        QTRY_VERIFY(!d.isRunning());
        QTest::qWait(600);
        QCOMPARE(runsSoFar(), 1);
    }

    void tasksAreHandedOverOneRunAfterAnother_data()
    {
        QTest::addColumn<QByteArray>("todo");
        QTest::addColumn<int>("runs");
        // A nested task counts, and identical wording is not merged, so each row runs once per
        // open task.
        QTest::newRow("distinct tasks") << QByteArray("- [ ] a\n- [ ] b\n  - [ ] c\n") << 3;
        QTest::newRow("tasks worded alike") << QByteArray("- [ ] run the checks\n- [ ] run the checks\n") << 2;
    }

    // The agent's own edits drive the next run until no task is left.
    void tasksAreHandedOverOneRunAfterAnother()
    {
        QFETCH(QByteArray, todo);
        QFETCH(int, runs);
        QVERIFY(TestSupport::writeFile(m_todo, todo));
        // With "check", each run of the fake ticks one box, and that edit is what starts the next
        // run through the watch.
        qputenv("FAKE_CODEX_ACTION", "check");
        CodexDispatcher d(deps());
        d.startWatching();
        // Only the first run is started by hand; every later run comes from the watch reacting to
        // the agent's edits.
        d.dispatch();
        QTRY_COMPARE_WITH_TIMEOUT(runsSoFar(), runs, 10000);
        QTRY_VERIFY(!CodexTodo::hasUncheckedTask(QString::fromUtf8(TestSupport::readFile(m_todo))));
        QTRY_VERIFY(!d.isRunning());
        QTest::qWait(400);
        QCOMPARE(runsSoFar(), runs);
        QCOMPARE(d.status(), CodexDispatcher::Status::done());
    }

    // A task the agent leaves open is not sent again by the watch; the user
    // can still send it by hand.
    void aTaskLeftOpenIsNotSentAgainAutomatically()
    {
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] deploy to prod\n"));
        // With "result", the fake fills in the result but leaves the box open.
        qputenv("FAKE_CODEX_ACTION", "result");
        CodexDispatcher d(deps());
        d.startWatching();
        d.dispatch();
        QTRY_COMPARE(runsSoFar(), 1);
        QTRY_VERIFY(!d.isRunning());
        QTest::qWait(500); // the agent's edit has come and gone
        QCOMPARE(runsSoFar(), 1);

        // A new task ahead of it is picked up by the watch.
        const QByteArray now = TestSupport::readFile(m_todo);
        {
            QFile f(m_todo);
            // WriteOnly truncates the same file, so the watch stays attached and sees the new
            // task.
            QVERIFY(f.open(QIODevice::WriteOnly)); // in place: the watched file stays
            f.write("- [ ] new task\n" + now);
        }
        QTRY_COMPARE_WITH_TIMEOUT(runsSoFar(), 2, 5000);
        QTRY_VERIFY(!d.isRunning());

        // A dispatch by hand sends the left-open task again, unlike the watch.
        d.dispatch(); // by hand: always
        QTRY_COMPARE(runsSoFar(), 3);
        QTRY_VERIFY(!d.isRunning());
    }

    void theWatchStaysOnTheFileItOpened()
    {
        CodexDispatcher d(deps());
        // With no file, startWatching does nothing and does not try again later, so a file created
        // afterwards is not watched.
        d.startWatching(); // no file yet: no watch
        QVERIFY(!d.isWatching());
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] a\n"));
        appendTo(m_todo, "x\n");
        QTest::qWait(400);
        QCOMPARE(runsSoFar(), 0);

        d.startWatching();
        QVERIFY(d.isWatching());
        // Replaced by a new file: the old one's removal is the last event seen.
        QVERIFY(TestSupport::writeFile(m_todo + QStringLiteral(".new"), "- [ ] b\n"));
        QVERIFY(::rename(QFile::encodeName(m_todo + QStringLiteral(".new")).constData(),
                         QFile::encodeName(m_todo).constData()) == 0);
        QTRY_COMPARE(runsSoFar(), 1);
        QTRY_VERIFY(!d.isRunning());
        QFile f(m_todo);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("- [ ] c\n");
        f.close();
        QTest::qWait(400);
        QCOMPARE(runsSoFar(), 1);
    }

    // A change made before stopWatching, while still inside the 300 ms debounce, still leads to
    // one run. Changes made after stopping are ignored.
    void stoppingTheWatchKeepsAWaitingDispatch()
    {
        QVERIFY(TestSupport::writeFile(m_todo, "- [ ] a\n"));
        CodexDispatcher d(deps(300ms));
        d.startWatching();
        appendTo(m_todo, "x\n");
        QTest::qWait(100);
        d.stopWatching();
        QVERIFY(!d.isWatching());
        QTRY_COMPARE(runsSoFar(), 1);
        QTRY_VERIFY(!d.isRunning());
        appendTo(m_todo, "y\n");
        QTest::qWait(500);
        QCOMPARE(runsSoFar(), 1);
    }
};

// No widgets are needed, so a core application and its event loop are enough.
QTEST_GUILESS_MAIN(TestCodexDispatcher)
#include "tst_codexdispatcher.moc"
