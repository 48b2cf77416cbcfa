/*
 * Tests IvraQueryController, which runs a claude program for one question about a vault, streams
 * its text as chunks and then reports once with ok, citations, an error and a reaction. The ask
 * helper gathers both callbacks into a shared Answer, and the tests wait on it with QTRY because
 * every report arrives later through the event loop. The controller helper builds a controller on
 * a LiveIvraRunner with the job environment plus a per-test marker, so cleanup and the cancel
 * tests can wait until no process that mentions the marker is left. Runners that record options or
 * inject faults check arguments, confinement and failures without starting a process. The last
 * tests check IvraTimeoutTask on its own.
 */
#include "assistant/AssistantTestSupport.h"
#include "assistant/FirstLineRunner.h"
#include "assistant/ivra/IvraQueryController.h"
#include "assistant/jobs/IvraSandbox.h"
#include "assistant/jobs/IvraTimeoutTask.h"
#include "assistant/jobs/LiveIvraRunner.h"
#include "common/TestSupport.h"

#include <QElapsedTimer>
#include <QUuid>
#include <QtTest>

#include <algorithm>

using namespace AssistantTestSupport;
using namespace std::chrono_literals;

namespace {

// Holds one question's reports: done counts completions so checks can demand exactly one, and
// chunkAfterDone flags any text delivered after the completion.
struct Answer {
    QStringList chunks;
    int done = 0;
    bool chunkAfterDone = false;
    bool ok = false;
    QStringList citations;
    std::optional<QString> error;
    std::optional<QString> reaction;
};

// Starts the question with no attachment and no mail folder and returns at once. Both callbacks
// capture the shared_ptr by value, so the Answer stays alive for as long as the controller keeps
// them.
std::shared_ptr<Answer> ask(IvraQueryController& c, const QString& vault, const QString& question = QStringLiteral("Who is Ann?"))
{
    auto a = std::make_shared<Answer>();
    c.query(
        question, vault, std::nullopt, std::nullopt,
        [a](const QString& t) {
            // Checked before the append, so a late chunk is both kept and flagged.
            if (a->done) a->chunkAfterDone = true;
            a->chunks << t;
        },
        [a](bool ok, const QStringList& citations, const std::optional<QString>& error, const std::optional<QString>& reaction) {
            // Incremented rather than set, so a second completion shows as done == 2 instead of
            // passing unseen.
            ++a->done;
            a->ok = ok;
            a->citations = citations;
            a->error = error;
            a->reaction = reaction;
        });
    return a;
}

} // namespace

class TestIvraQuery : public QObject {
    Q_OBJECT

    QString m_vault;
    // Added to every job's environment by controller(); processesMentioning finds a test's
    // processes by it.
    QString m_marker;

    // An empty program selects the fake claude, and any other path is used as given, as in the
    // outcomes row with "/nonexistent/claude". The resolver captures path by value, so it stays
    // valid after this returns.
    std::unique_ptr<IvraQueryController> controller(const IvraEnvironment& extra, std::chrono::milliseconds timeout = 120s,
                                                    const QString& program = QString())
    {
        IvraEnvironment env = jobEnv(extra);
        env.insert(QStringLiteral("FAKE_TEST_MARKER"), m_marker);
        const QString path = program.isEmpty() ? fakeClaude() : program;
        return std::make_unique<IvraQueryController>(std::make_shared<LiveIvraRunner>(), [path] { return path; }, env,
                                                     timeout);
    }

private slots:
    void init()
    {
        m_vault = TestSupport::makeTempDir("vault");
        // Id128 gives 32 hex digits with no braces or dashes, fresh for each test, so processes
        // left by an earlier test never match.
        m_marker = QUuid::createUuid().toString(QUuid::Id128);
    }
    void cleanup()
    {
        // No job of a test outlives it.
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(m_marker.toUtf8()).isEmpty(), 10000);
    }

    // A line too long to read is the question's error; a sandbox that could
    // not be set up, or a program that could not start, is told after the
    // usual text.
    void faultIsTheQuestionsError_data()
    {
        addFaultRows(QStringLiteral("Ivra couldn't answer that: %1"), QStringLiteral("%1"));
    }
    void faultIsTheQuestionsError()
    {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        QFETCH(int, status);
        QFETCH(QString, expected);
        // The runner is built from the row's fault kind, reason and status; runs counts its calls.
        auto runner = std::make_shared<FaultRunner>(faultOf(kind, reason), status);
        IvraQueryController c(runner, [] { return fakeClaude(); }, jobEnv());
        // With no sandbox program the controller fails with the bwrap message (see
        // sandboxWhenThere), so a path is set for the row's own fault to be the one reported.
        c.setSandboxProgram(QStringLiteral("/opt/bwrap"));
        auto a = ask(c, m_vault);
        QTRY_COMPARE(a->done, 1);
        // The fault is reported after a single run and is not retried.
        QCOMPARE(runner->runs, 1);
        QVERIFY(!a->ok);
        QCOMPARE(a->error, std::optional<QString>(expected));
        QVERIFY(!c.running());
    }

    void argumentsPlain()
    {
        const QStringList args = IvraQueryController::ivraQueryArgs("q", "/v", std::nullopt, std::nullopt);
        // Two leading entries ("-p" and the prompt) plus the 24 flags and values from index 2 make
        // 26.
        QCOMPARE(args.size(), 26);
        QCOMPARE(args.mid(2), (QStringList{"--output-format", "stream-json", "--verbose", "--include-partial-messages",
                                           "--allowedTools", "Read", "Grep", "Glob", "--disallowedTools", "Write", "Edit",
                                           "MultiEdit", "NotebookEdit", "Bash", "WebFetch", "WebSearch", "Task",
                                           "--add-dir", "/v", "--tools", "Read,Grep,Glob", "--strict-mcp-config",
                                           "--settings", "{\"disableAllHooks\":true}"}));
        QCOMPARE(args[0], "-p");
        // The prompt must be exactly what the prompt builder makes for the same question with no
        // attachment and no mail.
        QCOMPARE(args[1], IvraQueryController::ivraQueryPrompt("q", std::nullopt, false));
        QVERIFY(args[1].startsWith("Answer this question about the user's personal wiki (read-only).\nIf \u2014 and only if \u2014"));
        QVERIFY(args[1].endsWith("Never explain the reaction.\n\nQuestion: q"));
    }

    void argumentsWithAttachmentAndEmail()
    {
        const QStringList args
            = IvraQueryController::ivraQueryArgs("q", "/v", QString("/v/raw/pic.jpg"), QString("/home/u/.cache/mail"));
        // The attachment's folder /v/raw and the mail folder add two more --add-dir pairs, 26 + 4
        // = 30. The first --add-dir sits at index 19, after "-p", the prompt and the 17 entries
        // before it.
        QCOMPARE(args.size(), 30);
        QCOMPARE(args.mid(19), (QStringList{"--add-dir", "/v", "--add-dir", "/v/raw", "--add-dir", "/home/u/.cache/mail",
                                            "--tools", "Read,Grep,Glob", "--strict-mcp-config", "--settings",
                                            "{\"disableAllHooks\":true}"}));
        // The attachment sentence comes before the instructions, and the mail note after the
        // question.
        QVERIFY(args[1].startsWith("The user attached a file at /v/raw/pic.jpg \u2014 read it to answer.\n\nAnswer this"));
        QVERIFY(args[1].endsWith(
            "Question: q\n\nRecent email may be available under an added directory (an index.md plus per-email body "
            "files) \u2014 if the question is about email, read it and cite as \u2709 subject \u00b7 from \u00b7 date."));
    }

    void streamsAnswerWithCitationsAndReaction()
    {
        const QString dump = dumpDir();
        // The dump folder receives the program's working directory and arguments, read back below.
        auto c = controller({{"FAKE_CLAUDE_STREAM", streamFor("answer.jsonl", m_vault, TestSupport::makeTempDir())},
                             {"FAKE_CLAUDE_DUMP", dump}});
        auto a = ask(*c, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(a->done, 1, 30000);
        QCOMPARE(a->chunks, (QStringList{"Ann ", "works at Acme."}));
        QVERIFY(a->ok);
        QCOMPARE(a->citations, QStringList{"people/ann.md"});
        QCOMPARE(a->error, std::nullopt);
        QCOMPARE(a->reaction, std::optional<QString>("👍"));
        QVERIFY(!c->running());
        QCOMPARE(QString::fromUtf8(TestSupport::readFile(dump + "/cwd")).trimmed(), m_vault);
        // The program must receive exactly the list that ivraQueryArgs builds for this question
        // and vault.
        QCOMPARE(nulList(TestSupport::readFile(dump + "/args")),
                 IvraQueryController::ivraQueryArgs("Who is Ann?", m_vault, std::nullopt, std::nullopt));
        // A short wait to catch a second completion that might come late.
        QTest::qWait(50);
        QCOMPARE(a->done, 1);
    }

    // The question's program runs under bwrap, streaming as it goes, and
    // its cancel ends every process of it; without bwrap no question runs.
    void sandboxWhenThere_data()
    {
        QTest::addColumn<bool>("sandbox");
        QTest::newRow("bwrap installed") << true;
        QTest::newRow("bwrap missing") << false;
    }
    void sandboxWhenThere()
    {
        QFETCH(bool, sandbox);
        // Only the installed row needs bwrap; the missing row forces its absence with an empty
        // sandbox program.
        if (sandbox && IvraSandbox::locate().isEmpty()) QSKIP("bwrap is not installed (package bubblewrap)");
        auto c = controller({{"FAKE_CLAUDE_STREAM", streamFor("answer.jsonl", m_vault, TestSupport::makeTempDir())},
                             {"FAKE_CLAUDE_SCENARIO", "hang"}});
        if (!sandbox) c->setSandboxProgram(QString());
        auto a = ask(*c, m_vault);
        if (!sandbox) {
            // Nothing is reported from within query(): the refusal comes later through the event
            // loop.
            QCOMPARE(a->done, 0);
            QTRY_COMPARE(a->done, 1);
            QVERIFY(!a->ok);
            QCOMPARE(a->error, std::optional<QString>("Ivra couldn't answer that: the sandbox program bwrap is not "
                                                      "installed (package bubblewrap); the job does not run unconfined"));
            QVERIFY(a->chunks.isEmpty());
            QVERIFY(!c->running());
            // After a pause, no process carrying the marker exists, so none was started
            // unconfined.
            QTest::qWait(300);
            QVERIFY(processesMentioning(m_marker.toUtf8()).isEmpty());
            QCOMPARE(a->done, 1);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(a->chunks, (QStringList{"Ann ", "works at Acme."}), 30000);
        bool wrapped = false;
        for (const qint64 pid : processesMentioning(m_marker.toUtf8())) {
            // /proc cmdline separates arguments with NUL bytes, so a command that begins with
            // bwrap's path and then '\0' was started by bwrap itself.
            const QByteArray command = TestSupport::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (command.startsWith(IvraSandbox::locate().toUtf8() + '\0')) wrapped = true;
        }
        QVERIFY(wrapped);
        c->cancel();
        QTRY_COMPARE(a->done, 1);
        QCOMPARE(a->error, std::optional<QString>("cancelled"));
        // The cancel must also end the processes inside the sandbox.
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(m_marker.toUtf8()).isEmpty(), 15000);
    }

    // The job may write only its own state copy and temporary folder; it
    // reads the vault, the attachment's folder and the mail cache, and no
    // other loopback port than the model's.
    void confinedRun_data()
    {
        QTest::addColumn<QString>("attachment");
        QTest::addColumn<bool>("email");
        QTest::addColumn<QStringList>("readable");
        QTest::newRow("the vault alone") << "" << false << QStringList{"vault"};
        QTest::newRow("an attachment") << "inbox/pic.jpg" << false << QStringList{"vault", "inbox"};
        QTest::newRow("an attachment and mail") << "inbox/pic.jpg" << true << QStringList{"vault", "inbox", "mail"};
    }
    void confinedRun()
    {
        QFETCH(QString, attachment);
        QFETCH(bool, email);
        QFETCH(QStringList, readable);
        // Records each run's options and working directory and then exits with status 0 straight
        // away with no output, so the question ends without any process.
        struct Recording : IvraRunning {
            QList<IvraRunOptions> seen;
            QStringList cwds;
            std::shared_ptr<IvraProcessHandle> run(const QString&, const QStringList&, const QString& cwd,
                                                   const IvraEnvironment&, std::function<void(const QString&)>,
                                                   std::function<void(int)> onExit, const IvraRunOptions& o) override
            {
                seen << o;
                cwds << cwd;
                onExit(0);
                return std::make_shared<IvraProcessHandle>();
            }
        };
        auto runner = std::make_shared<Recording>();
        IvraQueryController c(runner, [] { return fakeClaude(); }, jobEnv());
        c.setSandboxProgram(QStringLiteral("/opt/bwrap"));
        const QString root = TestSupport::makeTempDir("paths");
        const QMap<QString, QString> folders{{"vault", root + "/vault"}, {"inbox", root + "/inbox"}, {"mail", root + "/mail"}};
        for (const QString& f : folders) QDir().mkpath(f);
        bool done = false;
        // The attachment is a file under root/inbox, and the expected readable list holds
        // root/inbox, so the controller gives read access to the attachment's folder rather than
        // the file. The order is vault, then that folder, then mail.
        c.query("q", folders["vault"], attachment.isEmpty() ? std::nullopt : std::optional<QString>(root + '/' + attachment),
                email ? std::optional<QString>(folders["mail"]) : std::nullopt, {},
                [&](bool, const QStringList&, const std::optional<QString>&, const std::optional<QString>&) { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(runner->seen.size(), 1);
        const IvraRunOptions& o = runner->seen[0];
        QCOMPARE(o.sandboxProgram, QStringLiteral("/opt/bwrap"));
        QVERIFY(o.confinement == IvraConfinement::readOnly());
        QStringList expected;
        for (const QString& f : readable) expected << folders[f];
        QCOMPARE(o.readable, expected);
        // The expected list of loopback ports is empty for this environment.
        QCOMPARE(o.loopbackPorts, QList<quint16>{});
        // The program runs in the vault folder, whatever else is readable.
        QCOMPARE(runner->cwds, QStringList{folders["vault"]});
    }

    // A sentence before the first tool call and the answer after it are two
    // messages: the phone gets them apart, and the marker that opens the
    // second is the reaction, not text.
    void reactionInTheSecondMessage()
    {
        auto c = controller({{"FAKE_CLAUDE_STREAM", streamFor("two-messages.jsonl", m_vault, TestSupport::makeTempDir())}});
        auto a = ask(*c, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(a->done, 1, 30000);
        QVERIFY(a->ok);
        // The two messages join with a blank line between them, and the reaction marker is absent
        // from the text.
        QCOMPARE(a->chunks.join(QString()), QStringLiteral("Let me check your notes.\n\nAnn Archer is the finance lead."));
        QCOMPARE(a->reaction, std::optional<QString>("👍"));
        QCOMPARE(a->citations, QStringList{"people/ann.md"});
    }

    // Each row names a stream file, the fake program's exit code, a program path (empty for the
    // fake) and the expected error and chunks.
    void outcomes_data()
    {
        QTest::addColumn<QString>("streamName");
        QTest::addColumn<QString>("exitCode");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("error"); // empty: the answer is ok
        QTest::addColumn<QStringList>("chunks");
        const QString failed = QStringLiteral("Ivra couldn't answer that");
        // An exit status of 0 counts as success even when the stream has no result record, and the
        // streamed text is the answer.
        QTest::newRow("exit 0 without result") << "noresult.jsonl" << "0" << "" << ""
                                               << QStringList{"Short answer\nwith two lines."};
        QTest::newRow("is_error true") << "error.jsonl" << "0" << "" << failed
                                       << QStringList{"Partial answer that is long enough to pass the first-line hold."};
        // The same stream that succeeds in the first row fails once the exit status is 2, and its
        // text is still delivered.
        QTest::newRow("non-zero exit") << "noresult.jsonl" << "2" << "" << failed
                                       << QStringList{"Short answer\nwith two lines."};
        // A program that cannot start yields no chunks and an error that names the path.
        QTest::newRow("missing program")
            << "noresult.jsonl" << "0" << "/nonexistent/claude"
            << failed + ": the claude program could not be started: /nonexistent/claude does not exist" << QStringList{};
    }
    void outcomes()
    {
        QFETCH(QString, streamName);
        QFETCH(QString, exitCode);
        QFETCH(QString, program);
        QFETCH(QString, error);
        QFETCH(QStringList, chunks);
        auto c = controller({{"FAKE_CLAUDE_STREAM", stream(streamName)}, {"FAKE_CLAUDE_EXIT", exitCode}}, 120s, program);
        auto a = ask(*c, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(a->done, 1, 30000);
        QCOMPARE(a->ok, error.isEmpty());
        QCOMPARE(a->error, error.isEmpty() ? std::nullopt : std::optional<QString>(error));
        QCOMPARE(a->chunks, chunks);
        // No row yields citations, not even the successful one.
        QVERIFY(a->citations.isEmpty());
    }

    // The hang scenario, as the checks below expect, sends the working directory as one chunk and
    // then does not finish. A second question while the first is running cancels the first and
    // runs on by itself.
    void secondQuestionCancelsFirst()
    {
        auto c = controller({{"FAKE_CLAUDE_ECHO_CWD", "1"}, {"FAKE_CLAUDE_SCENARIO", "hang"}});
        auto first = ask(*c, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(first->chunks.size(), 1, 30000);
        const QString otherVault = TestSupport::makeTempDir("vault2");
        auto second = ask(*c, otherVault);
        QTRY_COMPARE_WITH_TIMEOUT(first->done, 1, 10000);
        QVERIFY(!first->ok);
        QCOMPARE(first->error, std::optional<QString>("cancelled"));
        QTRY_COMPARE_WITH_TIMEOUT(second->chunks, QStringList{otherVault + "\n"}, 30000);
        // A pause to catch any late chunk or report from the cancelled first question.
        QTest::qWait(300);
        QCOMPARE(first->done, 1);
        QCOMPARE(first->chunks, QStringList{m_vault + "\n"});
        QVERIFY(!first->chunkAfterDone);
        QCOMPARE(second->done, 0);
        QVERIFY(c->running());
        c->cancel();
        QTRY_COMPARE_WITH_TIMEOUT(second->done, 1, 10000);
        QCOMPARE(second->error, std::optional<QString>("cancelled"));
    }

    void cancelWhileStreaming()
    {
        auto c = controller({{"FAKE_CLAUDE_ECHO_CWD", "1"}, {"FAKE_CLAUDE_SCENARIO", "hang"}});
        auto a = ask(*c, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(a->chunks.size(), 1, 30000);
        c->cancel();
        // Cancelling twice must not produce a second report, which the done == 1 check after the
        // wait confirms.
        c->cancel();
        QTRY_COMPARE_WITH_TIMEOUT(a->done, 1, 10000);
        QCOMPARE(a->ok, false);
        QCOMPARE(a->error, std::optional<QString>("cancelled"));
        QVERIFY(!c->running());
        QTest::qWait(200);
        QCOMPARE(a->done, 1);
    }

    // A cancel ends every process of the question, the program deaf to
    // SIGTERM and a child of it that is too.
    void cancelEndsEveryProcess()
    {
        const QString pids = dumpDir() + "/pids";
        // The stubborn scenario writes process ids to this file. Two lines are awaited below, one
        // for the program and one for its child, before cancelling.
        auto c = controller({{"FAKE_CLAUDE_SCENARIO", "stubborn"}, {"FAKE_CLAUDE_ECHO_CWD", "1"}, {"FAKE_CLAUDE_PIDS", pids}});
        auto a = ask(*c, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(a->chunks, QStringList{m_vault + "\n"}, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::readFile(pids).count('\n'), 2, 60000);
        QVERIFY(processesMentioning(m_marker.toUtf8()).size() >= 2);
        c->cancel();
        QTRY_COMPARE(a->done, 1);
        QCOMPARE(a->error, std::optional<QString>("cancelled"));
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(m_marker.toUtf8()).isEmpty(), 60000);
    }

    // The program says its first line and hangs; the time-out, counted from
    // that line, ends it, and the line stays the answer's.
    void timesOut()
    {
        IvraEnvironment env = jobEnv({{"FAKE_CLAUDE_ECHO_CWD", "1"}, {"FAKE_CLAUDE_SCENARIO", "hang"}});
        env.insert(QStringLiteral("FAKE_TEST_MARKER"), m_marker);
        // FirstLineRunner wraps the live runner. With 1500 ms allowed, the working-directory line
        // arrives, the program hangs, and about 1.5 s later the question ends with "timed out"
        // while keeping that line.
        auto c = std::make_unique<IvraQueryController>(
            std::make_shared<FirstLineRunner>(std::make_shared<LiveIvraRunner>()), [] { return fakeClaude(); }, env, 1500ms);
        auto a = ask(*c, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(a->done, 1, 30000);
        QCOMPARE(a->error, std::optional<QString>("timed out"));
        QCOMPARE(a->chunks, QStringList{m_vault + "\n"});
        // The time-out ends the hanging program as well as reporting.
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(m_marker.toUtf8()).isEmpty(), 6000);
        QTest::qWait(100);
        QCOMPARE(a->done, 1);
    }

    // cancel() ends a running question at once and then, idle, does nothing:
    // neither a second report for that question nor anything for a question
    // that already finished normally.
    void cancelWhenIdle()
    {
        auto c = controller({{"FAKE_CLAUDE_ECHO_CWD", "1"}, {"FAKE_CLAUDE_SCENARIO", "hang"}});
        // Cancelling before any question must not fail and must leave the controller idle.
        c->cancel();
        QVERIFY(!c->running());

        auto running = ask(*c, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(running->chunks.size(), 1, 30000);
        QVERIFY(c->running());
        // running() is false as soon as cancel() returns, while the report itself arrives later.
        c->cancel();
        QVERIFY(!c->running());
        QTRY_COMPARE_WITH_TIMEOUT(running->done, 1, 10000);
        QCOMPARE(running->error, std::optional<QString>("cancelled"));
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(m_marker.toUtf8()).isEmpty(), 10000);

        auto d = controller({{"FAKE_CLAUDE_STREAM", stream("noresult.jsonl")}});
        auto answered = ask(*d, m_vault);
        QTRY_COMPARE_WITH_TIMEOUT(answered->done, 1, 30000);
        QVERIFY(answered->ok);
        QVERIFY(!d->running());
        // c is cancelled twice and d once while both are idle; neither earlier answer may gain a
        // report or change its outcome.
        for (auto* idle : {c.get(), d.get(), c.get()}) idle->cancel();
        QTest::qWait(200);
        QCOMPARE(running->done, 1);
        QCOMPARE(answered->done, 1);
        QVERIFY(answered->ok);
        QVERIFY(!c->running() && !d->running());
    }

    // The time-out never comes early: a coarse timer may fire up to 5 %
    // before its time, and a question would be cut short.
    void timeoutNeverEarly()
    {
        // Twelve tasks are due at 600 ms, 653 ms and so on up to 600 + 53 * 11 = 1183 ms after the
        // clock starts.
        constexpr int count = 12;
        QElapsedTimer clock;
        QList<qint64> woke(count, -1);
        QList<std::shared_ptr<IvraTimeoutTask>> tasks;
        clock.start();
        for (int i = 0; i < count; ++i) {
            const auto after = std::chrono::milliseconds(600 + 53 * i);
            tasks << IvraTimeoutTask::start(after, [&woke, &clock, i](bool cancelled) {
                // -1 means not yet woken and -2 means cancelled. A cancelled task fails the check
                // below, because -2 is below every due time.
                woke[i] = cancelled ? -2 : clock.nsecsElapsed();
            });
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(woke.begin(), woke.end(), [](qint64 t) { return t != -1; }), 30000);
        for (int i = 0; i < count; ++i) {
            // Due times are in nanoseconds to match nsecsElapsed: task 2 is due at 706 ms, that is
            // 706,000,000 ns. The clock starts before the first task, so each reading also counts
            // the time spent creating earlier tasks.
            const qint64 due = (600 + 53 * i) * 1'000'000LL;
            QVERIFY2(woke[i] >= due, qPrintable(QStringLiteral("task %1 woke %2 ms early").arg(i).arg((due - woke[i]) / 1e6)));
        }
    }

    // Each question is asked while the one before it streams.
    void manyQuestionsInARow()
    {
        auto c = controller({{"FAKE_CLAUDE_ECHO_CWD", "1"}, {"FAKE_CLAUDE_SCENARIO", "hang"}});
        QList<std::shared_ptr<Answer>> answers;
        QStringList vaults;
        // Each question waits for its first chunk before the next one starts, so every question
        // after the first cancels one that is streaming.
        for (int i = 0; i < 200; ++i) {
            vaults << TestSupport::makeTempDir(QStringLiteral("v%1").arg(i));
            answers << ask(*c, vaults.last());
            QTRY_VERIFY_WITH_TIMEOUT(!answers.last()->chunks.isEmpty(), 30000);
        }
        // Only the last question is still running; this cancel ends it, and all 200 must then
        // report "cancelled" exactly once.
        c->cancel();
        for (const auto& a : answers) QTRY_COMPARE_WITH_TIMEOUT(a->done, 1, 10000);
        QTest::qWait(300);
        for (int i = 0; i < answers.size(); ++i) {
            QCOMPARE(answers[i]->done, 1);
            QCOMPARE(answers[i]->error, std::optional<QString>("cancelled"));
            // Each answer holds only its own vault's line, so no text crossed over from another
            // question.
            QCOMPARE(answers[i]->chunks, QStringList{vaults[i] + "\n"});
            QVERIFY(!answers[i]->chunkAfterDone);
        }
    }
};

QTEST_GUILESS_MAIN(TestIvraQuery)
#include "tst_ivraquery.moc"
