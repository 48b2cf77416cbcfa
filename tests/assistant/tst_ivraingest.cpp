/*
 * Exercises the ingest controller end to end against real git repositories. Each test builds a
 * bare origin and a vault with one pushed commit plus an untracked capture under raw/, then runs a
 * fake agent program (or, when installed, the real one) that writes edits into a per-proposal
 * worktree on an ivra/ branch. It then checks the proposal handed to the callback. Approving
 * merges that branch into the vault, pushes it and removes the worktree and branch, while
 * rejecting, quitting or pruning removes them without merging. The static parsers for diffs,
 * summaries, prompts and the private temporary folder are also checked on their own.
 */
#include "assistant/AssistantTestSupport.h"
#include "assistant/IvraIngestController.h"
#include "assistant/IvraSandbox.h"
#include "assistant/LiveIvraRunner.h"
#include "common/ScriptedModel.h"
#include "common/TestSupport.h"
#include "platform/QuitTasks.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtConcurrent>
#include <QUuid>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace AssistantTestSupport;
using namespace std::chrono_literals;

namespace {

// Runs git in cwd and returns its standard output decoded as UTF-8. The exit code is not checked,
// so a failing command yields whatever it printed, often nothing.
QString gitOut(const QString& cwd, const QStringList& args)
{
    QByteArray out;
    TestSupport::runProgram(QStringLiteral("git"), args, cwd, &out);
    return QString::fromUtf8(out);
}

QStringList ivraBranches(const QString& vault)
{
    // Lists only local branches under ivra/, one short name per line. SkipEmptyParts drops the
    // trailing empty piece, so an empty list means no such branch exists.
    return gitOut(vault, {"branch", "--list", "ivra/*", "--format=%(refname:short)"}).split('\n', Qt::SkipEmptyParts);
}

QStringList worktrees(const QString& vault)
{
    QStringList out;
    // Porcelain output marks each worktree with a "worktree <path>" line, and mid(9) strips that
    // nine-character prefix.
    for (const QString& line : gitOut(vault, {"worktree", "list", "--porcelain"}).split('\n'))
        if (line.startsWith("worktree ")) out << line.mid(9);
    // The first entry is always the main worktree, so dropping it leaves only added worktrees; an
    // empty result means every proposal worktree is gone.
    return out.mid(1);
}

// Holds what a propose callback delivered. calls lets tests check the callback fired exactly once,
// and proposal keeps the last value received.
struct Result {
    int calls = 0;
    IngestProposal proposal;
};

} // namespace

class TestIvraIngest : public QObject {
    Q_OBJECT

    QString m_root;
    QString m_vault;
    QString m_origin;
    QString m_tmpRoot;
    QString m_marker;

    // Builds a controller wired to the fake program, with the ingest stream and this test's marker
    // in its environment. Entries in extra are inserted afterwards and so override those defaults,
    // which is how summaryDefault swaps the stream. The fixed clock makes branch names
    // predictable, e.g. ivra/ingest-1760000000-1 for the first proposal.
    std::unique_ptr<IvraIngestController> controller(const IvraEnvironment& extra, std::chrono::milliseconds timeout = 120s)
    {
        // The marker tags every program this test starts, so cleanup and the timeout tests can
        // find ones still running.
        IvraEnvironment env = jobEnv({{"FAKE_CLAUDE_STREAM", stream("ingest.jsonl")}, {"FAKE_TEST_MARKER", m_marker}});
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) env.insert(it.key(), it.value());
        const QString path = fakeClaude();
        auto c = std::make_unique<IvraIngestController>(std::make_shared<LiveIvraRunner>(), [path] { return path; }, env,
                                                        GitRunner::live(), timeout);
        // Keeps worktrees under this test's own folder, where they can be inspected and are
        // removed with it.
        c->setTemporaryRoot(m_tmpRoot);
        c->setClock([] { return qint64(1760000000); });
        return c;
    }

    // Files the fake program writes into its worktree.
    QString edits(const QMap<QString, QByteArray>& files)
    {
        // Each call makes a fresh folder; keys are paths relative to it, so "people/ann.md" is
        // written as a nested file.
        const QString dir = TestSupport::makeTempDir("edits");
        for (auto it = files.cbegin(); it != files.cend(); ++it) TestSupport::writeFile(dir + u'/' + it.key(), it.value());
        return dir;
    }

    // Starts a proposal and returns at once. The callback writes into a shared Result captured by
    // value, so callers poll calls with QTRY. An empty vault argument means the test's own vault.
    std::shared_ptr<Result> propose(IvraIngestController& c, const QString& capture = QStringLiteral("note.md"),
                                    const QString& vault = QString())
    {
        auto r = std::make_shared<Result>();
        c.propose(capture, QString("about Ann"), vault.isEmpty() ? m_vault : vault, [r](const IngestProposal& p) {
            ++r->calls;
            r->proposal = p;
        });
        return r;
    }

    // Approves and waits up to 60 s for the callback, then 20 ms more so a second, unexpected call
    // is counted. first is 1 for one successful call, 0 for one failed call, -n for n calls, and
    // -1 with no error if none arrives. For example, one call with okay false and "unknown
    // proposal" returns {0, "unknown proposal"}.
    static std::pair<int, std::optional<QString>> approve(IvraIngestController& c, const QString& id)
    {
        int calls = 0;
        std::pair<int, std::optional<QString>> out{0, std::nullopt};
        bool ok = false;
        c.approve(id, [&](bool okay, const std::optional<QString>& error) {
            ++calls;
            ok = okay;
            out.second = error;
        });
        if (!QTest::qWaitFor([&] { return calls > 0; }, 60000)) return {-1, std::nullopt};
        QTest::qWait(20);
        out.first = calls == 1 ? (ok ? 1 : 0) : -calls;
        return out;
    }

private slots:
    void initTestCase()
    {
        // Gives commits an identity, makes main the default branch and turns off signing for every
        // git command the tests run; commitFailureIsReported removes this file and restores it.
        TestSupport::writeFile(QDir::homePath() + "/.gitconfig",
                               "[user]\n\tname = Vault Owner\n\temail = owner@example.invalid\n"
                               "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
    }

    // Each test gets a fresh marker, root, bare origin and vault whose two files are committed and
    // pushed.
    void init()
    {
        m_marker = QUuid::createUuid().toString(QUuid::Id128);
        m_root = TestSupport::makeTempDir("ingest");
        m_tmpRoot = m_root + "/tmp";
        QDir().mkpath(m_tmpRoot);
        m_origin = m_root + "/origin.git";
        m_vault = m_root + "/vault";
        QCOMPARE(TestSupport::git(m_root, {"init", "-q", "--bare", "-b", "main", m_origin}), 0);
        QCOMPARE(TestSupport::git(m_root, {"init", "-q", "-b", "main", m_vault}), 0);
        TestSupport::writeFile(m_vault + "/AGENTS.md", "# Rules\n");
        TestSupport::writeFile(m_vault + "/people.md", "# People\n");
        QCOMPARE(TestSupport::git(m_vault, {"add", "-A"}), 0);
        QCOMPARE(TestSupport::git(m_vault, {"commit", "-q", "-m", "start"}), 0);
        QCOMPARE(TestSupport::git(m_vault, {"remote", "add", "origin", m_origin}), 0);
        QCOMPARE(TestSupport::git(m_vault, {"push", "-q", "origin", "main"}), 0);
        // Written after the commit and push, so the capture stays untracked and is absent from any
        // worktree made from main.
        TestSupport::writeFile(m_vault + "/raw/note.md", "Ann works at Acme.\n");
    }

    void cleanup()
    {
        // Waits up to 10 s until no process mentioning this test's marker remains, so a program
        // left running fails the test that started it.
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(m_marker.toUtf8()).isEmpty(), 10000);
    }

    void proposeAndApprove()
    {
        const QString dump = dumpDir();
        auto c = controller({{"FAKE_CLAUDE_DUMP", dump},
                             {"FAKE_CLAUDE_EDITS", edits({{"people.md", "# People\n- Ann\n"}, {"people/ann.md", "# Ann\n"}})}});
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        const IngestProposal& p = r->proposal;
        // Ids are numbered per controller, starting at 1.
        QCOMPARE(p.id, "ingest-1");
        QVERIFY2(p.ok, qPrintable(p.error.value_or(QString())));
        QCOMPARE(p.error, std::nullopt);
        QCOMPARE(p.summary, "Added Ann to people.");
        QCOMPARE(p.files.size(), 2);
        QCOMPARE(p.files[0].path, "people.md");
        QCOMPARE(p.files[0].status, "modified");
        QCOMPARE(p.files[1].path, "people/ann.md");
        QCOMPARE(p.files[1].status, "added");
        // Each file's diff holds exactly one header, for its own path, with the trailing line feed
        // trimmed.
        for (const IngestFileDiff& f : p.files) {
            QVERIFY(f.diff.startsWith("diff --git a/" + f.path + " b/" + f.path + "\n"));
            QCOMPARE(f.diff.count("diff --git "), 1);
            QVERIFY2(!f.diff.endsWith('\n'), qPrintable(f.path));
        }
        const QStringList branches = ivraBranches(m_vault);
        QCOMPARE(branches.size(), 1);
        // The branch name is ivra/ingest-<clock>-<counter>; with the fixed clock here it is
        // ivra/ingest-1760000000-1.
        QVERIFY(QRegularExpression("^ivra/ingest-[0-9]+-1$").match(branches[0]).hasMatch());
        const QStringList trees = worktrees(m_vault);
        QCOMPARE(trees.size(), 1);
        // The worktree sits in a per-uid folder under the temporary root, named "ivra-" plus the
        // branch with '/' turned to '-', e.g. ivra-ivra-ingest-1760000000-1.
        const QString privateDir = m_tmpRoot + QStringLiteral("/corvanta-%1").arg(::getuid());
        QCOMPARE(trees[0], privateDir + "/ivra-" + QString(branches[0]).replace('/', '-'));
        struct stat st{};
        QCOMPARE(::stat(QFile::encodeName(privateDir).constData(), &st), 0);
        // The per-user folder must be owner-only, exactly 0700.
        QCOMPARE(st.st_mode & 0777, 0700u);
        // The program worked in the worktree, with only the inbox added.
        QCOMPARE(QString::fromUtf8(TestSupport::readFile(dump + "/cwd")).trimmed(), trees[0]);
        const QStringList args = nulList(TestSupport::readFile(dump + "/args"));
        QCOMPARE(args, IvraIngestController::ivraIngestArgs("note.md", m_vault, trees[0], QString("about Ann")));
        // The last two arguments grant the vault's raw folder, which is how the untracked capture
        // is reachable from a worktree that lacks it.
        QCOMPARE(args.mid(args.size() - 2), (QStringList{"--add-dir", m_vault + "/raw"}));
        // The live vault is untouched until approval.
        QCOMPARE(TestSupport::readFile(m_vault + "/people.md"), QByteArray("# People\n"));

        // Approval merges into the vault, pushes a commit with a fixed subject to origin, and
        // removes the branch, the worktree and its folder. Approving the same id again fails
        // because it is no longer pending.
        QCOMPARE(approve(*c, p.id), std::make_pair(1, std::optional<QString>()));
        QCOMPARE(TestSupport::readFile(m_vault + "/people.md"), QByteArray("# People\n- Ann\n"));
        QCOMPARE(gitOut(m_origin, {"log", "-1", "--format=%s", "main"}).trimmed(), "ivra: ingest (approved)");
        QVERIFY(ivraBranches(m_vault).isEmpty());
        QVERIFY(worktrees(m_vault).isEmpty());
        QVERIFY(!QFileInfo::exists(trees[0]));
        QCOMPARE(approve(*c, p.id), std::make_pair(0, std::optional<QString>("unknown proposal")));

        // The id counter carries on to ingest-2. The fake writes the same contents, which main
        // already has, so the diff is empty and this is reported as an error.
        auto second = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(second->calls, 1, 60000);
        QCOMPARE(second->proposal.id, "ingest-2");
        // The same edits are in main by now.
        QCOMPARE(second->proposal.error, std::optional<QString>("Ivra proposed no changes"));
    }

    // The stream here has no summary marker, so the summary falls back to "Ingest proposal".
    void summaryDefault()
    {
        auto c = controller({{"FAKE_CLAUDE_STREAM", stream("ingest-nosummary.jsonl")},
                             {"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        QVERIFY(r->proposal.ok);
        QCOMPARE(r->proposal.summary, "Ingest proposal");
        QCOMPARE(r->proposal.files.size(), 1);
        QCOMPARE(r->proposal.files[0].status, "added");
    }

    // Rejecting an id that was never issued changes nothing, which the counts after the wait show.
    void rejectRemovesWorktreeAndBranch()
    {
        auto c = controller({{"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        QVERIFY(r->proposal.ok);
        c->reject("ingest-99");
        QTest::qWait(200);
        QCOMPARE(ivraBranches(m_vault).size(), 1);
        QCOMPARE(worktrees(m_vault).size(), 1);
        // The proposal leaves the pending set as soon as reject returns. The git cleanup finishes
        // later, hence the polling wait below.
        c->reject(r->proposal.id);
        QVERIFY(!c->hasPending(r->proposal.id));
        QTRY_VERIFY_WITH_TIMEOUT(ivraBranches(m_vault).isEmpty() && worktrees(m_vault).isEmpty(), 30000);
        QCOMPARE(approve(*c, r->proposal.id), std::make_pair(0, std::optional<QString>("unknown proposal")));
        QVERIFY(!QFileInfo::exists(m_vault + "/a.md"));
    }

    // Git gives up on a held ref lock after a second; the branch must still
    // go once the lock is free again.
    void rejectOutlastsAHeldRefLock()
    {
        auto c = controller({{"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        QVERIFY(r->proposal.ok);
        // An empty packed-refs.lock makes branch deletion fail while worktree removal still
        // succeeds. The 1.5 s wait outlasts git's one-second lock wait, showing the branch
        // survives the first attempt and is removed once the lock file goes.
        const QString lock = m_vault + "/.git/packed-refs.lock";
        TestSupport::writeFile(lock, "");
        c->reject(r->proposal.id);
        QTRY_VERIFY_WITH_TIMEOUT(worktrees(m_vault).isEmpty(), 30000);
        QTest::qWait(1500);
        QCOMPARE(ivraBranches(m_vault).size(), 1);
        QVERIFY(QFile::remove(lock));
        QTRY_VERIFY_WITH_TIMEOUT(ivraBranches(m_vault).isEmpty(), 30000);
    }

    // Without FAKE_CLAUDE_EDITS the fake writes nothing. The summary is still taken from the
    // stream, but the proposal is not ok, and its branch and worktree are removed.
    void noEditsProposesNothing()
    {
        auto c = controller({});
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        QVERIFY(!r->proposal.ok);
        QCOMPARE(r->proposal.error, std::optional<QString>("Ivra proposed no changes"));
        QCOMPARE(r->proposal.summary, "Added Ann to people.");
        QVERIFY(r->proposal.files.isEmpty());
        QVERIFY(ivraBranches(m_vault).isEmpty());
        QVERIFY(worktrees(m_vault).isEmpty());
    }

    // Worktree creation fails in a plain folder, and the error is the step name "worktree: "
    // followed by git's message. The dump folder never appearing shows the program was not run.
    void vaultNotARepository()
    {
        const QString plain = TestSupport::makeTempDir("plain");
        TestSupport::writeFile(plain + "/raw/note.md", "Ann works at Acme.\n");
        const QString dump = dumpDir();
        auto c = controller({{"FAKE_CLAUDE_DUMP", dump}});
        auto r = propose(*c, "note.md", plain);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        QVERIFY(!r->proposal.ok);
        QVERIFY2(r->proposal.error.value_or(QString()).startsWith("worktree: fatal"), qPrintable(r->proposal.error.value_or("")));
        QVERIFY(!QFileInfo::exists(dump));
    }

    // Removing origin after proposing leaves the local merge possible but the push impossible. The
    // error carries the "push: " prefix, the merge commit stays in the vault, and cleanup still
    // happens.
    void removedOriginFailsPushButKeepsMerge()
    {
        auto c = controller({{"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        QCOMPARE(TestSupport::git(m_vault, {"remote", "remove", "origin"}), 0);
        const auto [ok, error] = approve(*c, r->proposal.id);
        QCOMPARE(ok, 0);
        QVERIFY2(error.value_or(QString()).startsWith("push: "), qPrintable(error.value_or("")));
        QCOMPARE(gitOut(m_vault, {"log", "-1", "--format=%s"}).trimmed(), "ivra: ingest (approved)");
        QVERIFY(ivraBranches(m_vault).isEmpty());
        QVERIFY(worktrees(m_vault).isEmpty());
    }

    // The hang scenario keeps the fake running past the 1.5 s timeout. The controller still builds
    // a proposal from the edits already written, with the default summary, and the program must be
    // gone within 6 s.
    void hangingProgramTimesOutAndIsProposed()
    {
        auto c = controller({{"FAKE_CLAUDE_SCENARIO", "hang"}, {"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}}, 1500ms);
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        QVERIFY(r->proposal.ok);
        QCOMPARE(r->proposal.summary, "Ingest proposal");
        QCOMPARE(r->proposal.files.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(m_marker.toUtf8()).isEmpty(), 6000);
    }

    // Both branches start from the same main commit and change the same line of people.md, so
    // whichever is approved second cannot merge cleanly.
    void conflictingMergeIsUndone()
    {
        auto first = controller({{"FAKE_CLAUDE_EDITS", edits({{"people.md", "# People\n- Ann\n"}})}});
        auto second = controller({{"FAKE_CLAUDE_EDITS", edits({{"people.md", "# People\n- Bob\n"}})}});
        // One controller per edit set: the clock keeps their branch names apart.
        second->setClock([] { return qint64(1760000001); });
        auto a = propose(*first);
        auto b = propose(*second);
        QTRY_VERIFY_WITH_TIMEOUT(a->calls == 1 && b->calls == 1, 60000);
        QVERIFY(a->proposal.ok && b->proposal.ok);
        QCOMPARE(approve(*first, a->proposal.id).first, 1);
        const auto [ok, error] = approve(*second, b->proposal.id);
        QCOMPARE(ok, 0);
        QVERIFY2(error.value_or(QString()).startsWith("merge: "), qPrintable(error.value_or("")));
        // The failed merge is undone: no MERGE_HEAD remains, the first approval's content stays,
        // and no tracked file is modified.
        QVERIFY(!QFileInfo::exists(m_vault + "/.git/MERGE_HEAD"));
        QCOMPARE(TestSupport::readFile(m_vault + "/people.md"), QByteArray("# People\n- Ann\n"));
        QCOMPARE(gitOut(m_vault, {"status", "--porcelain", "--untracked-files=no"}), QString());
        QVERIFY(ivraBranches(m_vault).isEmpty());
        QVERIFY(worktrees(m_vault).isEmpty());
    }

    // With the global identity file removed and user.useConfigOnly set in the vault, git refuses
    // to commit, so the commit inside the worktree fails and is reported with the "commit: "
    // prefix.
    void commitFailureIsReported()
    {
        const QString config = QDir::homePath() + "/.gitconfig";
        const QByteArray saved = TestSupport::readFile(config);
        QFile::remove(config);
        QCOMPARE(TestSupport::git(m_vault, {"config", "user.useConfigOnly", "true"}), 0);
        auto c = controller({{"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        // Restored before the checks, so a failing check does not leave later tests without an
        // identity.
        TestSupport::writeFile(config, saved);
        QVERIFY(!r->proposal.ok);
        QVERIFY2(r->proposal.error.value_or(QString()).startsWith("commit: "), qPrintable(r->proposal.error.value_or("")));
        QVERIFY(ivraBranches(m_vault).isEmpty());
        QVERIFY(worktrees(m_vault).isEmpty());
    }

    // Rows cover names that climb out of raw/, empty and dot forms, links inside raw/ that lead
    // out or to nothing, and a name with a subfolder.
    void invalidCaptureIds_data()
    {
        QTest::addColumn<QString>("captureId");
        QTest::newRow("parent file") << "../AGENTS.md";
        QTest::newRow("outside the vault") << "../../.ssh/id_rsa";
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("link leading out") << "link.md";
        QTest::newRow("broken link") << "broken.md";
        QTest::newRow("subfolder") << "_sensitive/x.md";
    }
    void invalidCaptureIds()
    {
        QFETCH(QString, captureId);
        // Both links are made inside raw/ for every row; only the link rows name them.
        QVERIFY(QFile::link(m_vault + "/AGENTS.md", m_vault + "/raw/link.md"));
        QVERIFY(QFile::link(m_vault + "/raw/nowhere", m_vault + "/raw/broken.md"));
        const QString dump = dumpDir();
        auto c = controller({{"FAKE_CLAUDE_DUMP", dump}});
        auto r = propose(*c, captureId);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 10000);
        // A refused capture still uses up an id and gets its callback.
        QCOMPARE(r->proposal.id, "ingest-1");
        QVERIFY(!r->proposal.ok);
        QCOMPARE(r->proposal.error, std::optional<QString>("invalid path"));
        QCOMPARE(r->proposal.summary, QString());
        QVERIFY(r->proposal.files.isEmpty());
        // A short wait shows the callback is not called a second time.
        QTest::qWait(100);
        QCOMPARE(r->calls, 1);
        QVERIFY(ivraBranches(m_vault).isEmpty());
        QVERIFY(worktrees(m_vault).isEmpty());
        QVERIFY(!QFileInfo::exists(dump));
    }

    // A name need not exist yet to be valid. A link in raw/ pointing at another file in raw/ is
    // accepted, unlike link.md, which points outside.
    void inboxNames()
    {
        QVERIFY(IvraIngestController::isInboxName("note.md", m_vault));
        QVERIFY(IvraIngestController::isInboxName("not-yet-there.pdf", m_vault));
        QVERIFY(QFile::link(m_vault + "/raw/note.md", m_vault + "/raw/alias.md"));
        QVERIFY(IvraIngestController::isInboxName("alias.md", m_vault));
    }

    // Nothing is made, and nothing runs, for what cannot be ingested.
    void refusedBeforeAnythingIsMade_data()
    {
        QTest::addColumn<QString>("captureId");
        QTest::addColumn<bool>("withSandbox");
        QTest::addColumn<QString>("error");
        // A missing file and a folder both give "capture not found: raw/<id>". An empty sandbox
        // program gives "sandbox: " plus the sandbox's missing-text message.
        QTest::newRow("capture missing") << "absent.md" << true << "capture not found: raw/absent.md";
        QTest::newRow("capture is a folder") << "_sensitive" << true << "capture not found: raw/_sensitive";
        QTest::newRow("sandbox missing") << "note.md" << false << "sandbox: " + IvraSandbox::missingText();
    }
    void refusedBeforeAnythingIsMade()
    {
        QFETCH(QString, captureId);
        QFETCH(bool, withSandbox);
        QFETCH(QString, error);
        // Makes the folder the "capture is a folder" row names; the other rows ignore it.
        QDir().mkpath(m_vault + "/raw/_sensitive");
        const QString dump = dumpDir();
        auto c = controller({{"FAKE_CLAUDE_DUMP", dump}, {"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        if (!withSandbox) c->setSandboxProgram(QString());
        auto r = propose(*c, captureId);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 10000);
        QVERIFY(!r->proposal.ok);
        QCOMPARE(r->proposal.error, std::optional<QString>(error));
        QVERIFY(r->proposal.files.isEmpty());
        QVERIFY(ivraBranches(m_vault).isEmpty());
        QVERIFY(worktrees(m_vault).isEmpty());
        QVERIFY(!QFileInfo::exists(dump));
    }

    // The fake writes wherever it is told; only the sandbox keeps it in.
    void fakeCannotWriteOutsideItsWorktree()
    {
        const QString outside = TestSupport::makeTempDir("outside");
        // The dump target lies outside the worktree. The proposal is still ok while the dump is
        // never written, so the blocked write does not fail the ingest.
        auto c = controller({{"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})},
                             {"FAKE_CLAUDE_DUMP", outside + "/dump"}});
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
        QVERIFY2(r->proposal.ok, qPrintable(r->proposal.error.value_or("")));
        QVERIFY(!QFileInfo::exists(outside + "/dump"));
        c->reject(r->proposal.id);
        QTRY_VERIFY_WITH_TIMEOUT(worktrees(m_vault).isEmpty(), 30000);
    }

    // The controller registers a quit task named "ingest proposals". Running all quit tasks
    // removes both worktrees, their folders and their branches, and drops both proposals from the
    // pending set.
    void quitRemovesPendingProposals()
    {
        auto c = controller({{"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        auto a = propose(*c);
        auto b = propose(*c);
        QTRY_VERIFY_WITH_TIMEOUT(a->calls == 1 && b->calls == 1, 60000);
        QVERIFY(a->proposal.ok && b->proposal.ok);
        QCOMPARE(worktrees(m_vault).size(), 2);
        const QStringList trees = worktrees(m_vault);
        QVERIFY(QuitTasks::shared().order().contains("ingest proposals"));
        QuitTasks::shared().runAll(QDeadlineTimer(30000));
        QVERIFY(worktrees(m_vault).isEmpty());
        QVERIFY(ivraBranches(m_vault).isEmpty());
        for (const QString& t : trees) QVERIFY(!QFileInfo::exists(t));
        QVERIFY(!c->hasPending(a->proposal.id));
        QCOMPARE(approve(*c, b->proposal.id), std::make_pair(0, std::optional<QString>("unknown proposal")));
    }

    // An earlier run that ended without its quit tasks (a crash) left a
    // proposal and a worktree whose folder the system already removed; a
    // new run removes both and keeps its own proposal and the user's
    // branches.
    void launchPrunesAnEarlierRunsLeftovers()
    {
        {
            // This controller is destroyed at the end of the scope without reject or quit tasks,
            // leaving branch ivra/ingest-1760000000-1 and its worktree behind.
            auto earlier = controller({{"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
            auto r = propose(*earlier);
            QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 60000);
            QVERIFY(r->proposal.ok);
        }
        const QString gone = m_root + "/gone-tree";
        // Adds a worktree on another ivra/ branch and deletes its folder, then adds a bare ivra/
        // branch and a user branch. feature is outside ivra/, so the count is three.
        QCOMPARE(TestSupport::git(m_vault, {"worktree", "add", "-q", gone, "-b", "ivra/ingest-1700000000-7"}), 0);
        QVERIFY(QDir(gone).removeRecursively());
        QCOMPARE(TestSupport::git(m_vault, {"branch", "ivra/ingest-1700000000-8"}), 0);
        QCOMPARE(TestSupport::git(m_vault, {"branch", "feature"}), 0);
        QCOMPARE(ivraBranches(m_vault).size(), 3);

        auto now = controller({{"FAKE_CLAUDE_EDITS", edits({{"b.md", "b\n"}})}});
        // A different clock keeps this run's branch name apart from the earlier run's.
        now->setClock([] { return qint64(1760000500); });
        auto mine = propose(*now);
        QTRY_COMPARE_WITH_TIMEOUT(mine->calls, 1, 60000);
        QVERIFY(mine->proposal.ok);
        bool pruned = false;
        now->pruneLeftovers(m_vault, [&] { pruned = true; });
        QTRY_VERIFY_WITH_TIMEOUT(pruned, 60000);
        // Only this run's own branch survives pruning, along with the user's feature branch. Its
        // proposal is still pending and can be approved.
        QCOMPARE(ivraBranches(m_vault), QStringList{"ivra/ingest-1760000500-1"});
        QCOMPARE(worktrees(m_vault).size(), 1);
        QVERIFY(gitOut(m_vault, {"branch", "--list", "feature"}).contains("feature"));
        QVERIFY(now->hasPending(mine->proposal.id));
        QCOMPARE(approve(*now, mine->proposal.id).first, 1);
        QCOMPARE(TestSupport::readFile(m_vault + "/b.md"), QByteArray("b\n"));
    }

    // The real program against a scripted model: it reads the capture where
    // its prompt names it, tries to write into the live vault by absolute
    // path, and writes a page in its worktree.
    void realProgramStaysInItsWorktree()
    {
        const QString claude = ScriptedModel::realClaude();
        // Skipped where the real agent package is not installed.
        if (claude.isEmpty()) QSKIP("the agent package in tests/peers is not installed");
        const QString outside = m_vault + "/people/written-outside-review.md";
        // Each inner list is one model turn. The first reads the capture through the {cwd}
        // placeholder, the second writes once outside the worktree and once inside it, and the
        // third replies with a summary marker.
        ScriptedModel model({
            {ScriptedModel::use("Read", {{"file_path", "{cwd}/raw/note.md"}})},
            {ScriptedModel::use("Write", {{"file_path", outside}, {"content", "# Ann\n"}}),
             ScriptedModel::use("Write", {{"file_path", "{cwd}/people/ann.md"}, {"content", "# Ann\nWorks at Acme.\n"}})},
            {ScriptedModel::say("Done.\n[[summary: Added Ann to people.]]")},
        });
        QVERIFY(model.listen());
        IvraEnvironment env = model.environment();
        env.insert("FAKE_TEST_MARKER", m_marker);
        auto c = std::make_unique<IvraIngestController>(std::make_shared<LiveIvraRunner>(), [claude] { return claude; },
                                                        env, GitRunner::live(), 120s);
        c->setTemporaryRoot(m_tmpRoot);
        auto r = propose(*c);
        QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 120000);
        const IngestProposal& p = r->proposal;
        QVERIFY2(p.ok, qPrintable(p.error.value_or("")));
        QCOMPARE(p.summary, "Added Ann to people.");
        QCOMPARE(p.files.size(), 1);
        QCOMPARE(p.files[0].path, "people/ann.md");
        QCOMPARE(p.files[0].status, "added");
        // The uncommitted capture was read, and is no part of the proposal.
        QVERIFY2(model.toolResults().value("toolu_0_0").contains("Ann works at Acme."),
                 qPrintable(model.toolResults().value("toolu_0_0")));
        QVERIFY(model.toolResultIsError("toolu_1_0"));
        QVERIFY(!model.toolResultIsError("toolu_1_1"));
        // The live vault is as it was: only the capture is untracked.
        QVERIFY(!QFileInfo::exists(outside));
        QVERIFY(!QFileInfo::exists(m_vault + "/people"));
        // Only raw/, with the capture, is untracked; nothing from the worktree reached the vault.
        QCOMPARE(gitOut(m_vault, {"status", "--porcelain"}), "?? raw/\n");
        c->reject(p.id);
        QTRY_VERIFY_WITH_TIMEOUT(worktrees(m_vault).isEmpty() && ivraBranches(m_vault).isEmpty(), 30000);
    }

    // The programs of several ingests run side by side, while the vault's
    // git commands run one at a time.
    void gitOneAtATimeWhileProgramsOverlap()
    {
        auto inFlight = std::make_shared<std::atomic<int>>(0);
        auto most = std::make_shared<std::atomic<int>>(0);
        // Wraps live git to count commands running at once. Each one bumps inFlight on its worker
        // thread, raises most to that count, runs git and then decrements.
        GitRunner counting{[inFlight, most](const QStringList& args, const QString& folder) {
            return QtConcurrent::run([inFlight, most, args, folder] {
                const int now = ++*inFlight;
                int seen = most->load();
                // On failure compare_exchange_weak reloads seen, so the loop stops once most is at
                // least now.
                while (now > seen && !most->compare_exchange_weak(seen, now)) {}
                const GitCommandResult r = GitRunner::runLiveBlocking(args, folder);
                --*inFlight;
                return r;
            });
        }};
        const IvraEnvironment env = jobEnv({{"FAKE_CLAUDE_STREAM", stream("ingest.jsonl")},
                                            {"FAKE_TEST_MARKER", m_marker},
                                            {"FAKE_CLAUDE_SCENARIO", "hang"},
                                            {"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        const QString path = fakeClaude();
        // The 8 s timeout bounds how long each hanging fake runs.
        IvraIngestController c(std::make_shared<LiveIvraRunner>(), [path] { return path; }, env, counting, 8s);
        c.setTemporaryRoot(m_tmpRoot);
        QList<std::shared_ptr<Result>> results;
        for (int i = 0; i < 6; ++i) results << propose(c);
        // At least two marked processes alive together shows the programs overlap.
        QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(m_marker.toUtf8()).size() >= 2, 60000);
        for (const auto& r : results) QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 120000);
        for (const auto& r : results) QVERIFY2(r->proposal.ok, qPrintable(r->proposal.error.value_or("")));
        // A peak of 1 means no two git commands ever ran together. It is checked again after the
        // rejects, which also run git.
        QCOMPARE(most->load(), 1);
        for (const auto& r : results) c.reject(r->proposal.id);
        QTRY_VERIFY_WITH_TIMEOUT(ivraBranches(m_vault).isEmpty() && worktrees(m_vault).isEmpty(), 60000);
        QCOMPARE(most->load(), 1);
    }

    // Ten proposals from one controller under a fixed clock still get distinct ids, branches and
    // worktrees, since the counter in each name differs.
    void tenAtOnce()
    {
        auto c = controller({{"FAKE_CLAUDE_EDITS", edits({{"a.md", "a\n"}})}});
        QList<std::shared_ptr<Result>> results;
        for (int i = 0; i < 10; ++i) results << propose(*c);
        for (const auto& r : results) QTRY_COMPARE_WITH_TIMEOUT(r->calls, 1, 120000);
        QSet<QString> ids;
        for (const auto& r : results) {
            QVERIFY2(r->proposal.ok, qPrintable(r->proposal.error.value_or("")));
            ids.insert(r->proposal.id);
        }
        QCOMPARE(ids.size(), 10);
        const QStringList branches = ivraBranches(m_vault);
        QCOMPARE(QSet<QString>(branches.begin(), branches.end()).size(), 10);
        const QStringList trees = worktrees(m_vault);
        QCOMPARE(QSet<QString>(trees.begin(), trees.end()).size(), 10);
        for (const auto& r : results) c->reject(r->proposal.id);
        QTRY_VERIFY_WITH_TIMEOUT(ivraBranches(m_vault).isEmpty() && worktrees(m_vault).isEmpty(), 60000);
    }

    void parseDiff_data()
    {
        QTest::addColumn<QString>("diff");
        QTest::addColumn<QList<IngestFileDiff>>("expected");
        QTest::newRow("empty") << "" << QList<IngestFileDiff>{};
        // Text before the first header is dropped. "new file mode" gives added and "deleted file
        // mode" gives deleted; anything else, renames included, is modified. The path comes after
        // " b/", so the rename reports n, and each chunk loses its final line feed.
        QTest::newRow("preamble dropped, statuses")
            << "junk\ndiff --git a/x b/x\nnew file mode 100644\n+x\ndiff --git a/y b/y\ndeleted file mode 100644\n-y\n"
               "diff --git a/o b/n\nsimilarity index 90%\nrename from o\nrename to n\n"
            << QList<IngestFileDiff>{{"x", "added", "diff --git a/x b/x\nnew file mode 100644\n+x"},
                                     {"y", "deleted", "diff --git a/y b/y\ndeleted file mode 100644\n-y"},
                                     {"n", "modified", "diff --git a/o b/n\nsimilarity index 90%\nrename from o\nrename to n"}};
        QTest::newRow("no final line feed") << "diff --git a/x b/x\n+x" << QList<IngestFileDiff>{{"x", "modified", "diff --git a/x b/x\n+x"}};
        // With no " b/" in the header, the whole header line is used as the path.
        QTest::newRow("header without b/") << "diff --git odd\n+z" << QList<IngestFileDiff>{{"diff --git odd", "modified", "diff --git odd\n+z"}};
    }
    void parseDiff()
    {
        QFETCH(QString, diff);
        QFETCH(QList<IngestFileDiff>, expected);
        QCOMPARE(IvraIngestController::parseGitDiff(diff), expected);
    }

    void summaryAndPrompt()
    {
        // Whitespace inside the marker is trimmed. An unclosed marker, or none at all, yields no
        // summary.
        QCOMPARE(IvraIngestController::extractSummary("x [[summary:  Added Ann to people.  ]] y"), std::optional<QString>("Added Ann to people."));
        QCOMPARE(IvraIngestController::extractSummary("[[summary: open"), std::nullopt);
        QCOMPARE(IvraIngestController::extractSummary("nothing"), std::nullopt);
        const QString plain = IvraIngestController::ivraIngestPrompt("a.pdf", std::nullopt);
        // A whitespace-only note gives the same prompt as no note.
        QCOMPARE(IvraIngestController::ivraIngestPrompt("a.pdf", QString(" \n\t")), plain);
        QVERIFY(plain.startsWith("Ingest the document at raw/a.pdf into this personal wiki"));
        QVERIFY(plain.contains("Do NOT modify anything under raw/. \nWhen done"));
        // A non-blank note is inserted untrimmed, so " hi " leaves two spaces after "document:".
        QVERIFY(IvraIngestController::ivraIngestPrompt("a.pdf", QString(" hi ")).contains(
            "under raw/. The user's note about this document:  hi \n\nWhen done, output a final line containing ONLY [[summary:"));
    }

    void privateFolderIsChecked()
    {
        const QString root = TestSupport::makeTempDir("root");
        // Creating the per-uid folder succeeds, and asking again accepts the existing one.
        const auto made = IvraIngestController::privateTemporaryFolder(root);
        QVERIFY(made.has_value());
        QVERIFY(IvraIngestController::privateTemporaryFolder(root).has_value());
        // Once others may read and enter it, the folder is refused.
        QFile::setPermissions(*made, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        QVERIFY(!IvraIngestController::privateTemporaryFolder(root).has_value());
        const QString other = TestSupport::makeTempDir("root2");
        // A symbolic link in place of the per-uid folder is refused even though it leads to a real
        // folder.
        QVERIFY(QFile::link(root, other + QStringLiteral("/corvanta-%1").arg(::getuid())));
        QVERIFY(!IvraIngestController::privateTemporaryFolder(other).has_value());
    }
};

// Runs the slots under a console application with an event loop, which the QTRY and qWait calls
// spin so asynchronous callbacks are delivered.
QTEST_GUILESS_MAIN(TestIvraIngest)
#include "tst_ivraingest.moc"
