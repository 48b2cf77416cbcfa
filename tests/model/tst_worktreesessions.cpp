/*
 * Checks how the application state offers, creates and removes sessions backed by git worktrees.
 * Each test builds an AppStateFixture, which supplies a temporary home, folders and fake or real
 * git, and gets the AppState from make. Creation returns a QFuture that waitFor drains on the
 * event loop. Removal finishes after removeSession returns, so tests poll worktreeRemovalError or
 * the file system with QTRY. Results are checked on the session, the selection, the recents list,
 * the stored record and the repository itself.
 */
#include "model/AppState.h"

#include "AppStateFixture.h"

#include <QtTest>

using namespace TestSupport;

namespace {

// A repository with one commit, in a folder named `name`.
QString makeRepo(AppStateFixture& f, const QString& name)
{
    const QString repo = f.folder(name);
    git(repo, {"init", "-q"});
    writeFile(repo + "/README", "hello\n");
    git(repo, {"add", "README"});
    git(repo, {"commit", "-q", "-m", "first"});
    return repo;
}

// A timeout becomes a commandFailed("timeout") error, so a stalled future fails the caller's
// checks instead of blocking.
WorktreeSessionResult waitFor(QFuture<WorktreeSessionResult> future)
{
    // Finishes on the main thread, so the event loop has to run.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, EventWaits::minimumMs)) return std::unexpected(GitWorktreeError::commandFailed("timeout"));
    return future.result();
}

} // namespace

class TestWorktreeSessions : public QObject {
    Q_OBJECT
private slots:
    void offer_data();
    void offer();
    void createInRepository();
    void createFailsWhenGitRefuses();
    void closeWithRemoval();
    void cancelledGitIsAnError();
};

void TestWorktreeSessions::offer_data()
{
    QTest::addColumn<bool>("repository");
    QTest::addColumn<bool>("alreadyOpen");
    QTest::addColumn<QString>("suffix"); // appended to the folder text asked for
    QTest::addColumn<bool>("offered");
    // A worktree is offered only when the folder is a repository and a session already uses that
    // exact text. Then pendingWorktreeBase holds the folder and no session is added; otherwise a
    // plain session is created.
    QTest::newRow("second session on a repository") << true << true << "" << true;
    QTest::newRow("first session on a repository") << true << false << "" << false;
    QTest::newRow("second session, no repository") << false << true << "" << false;
    // Appending "/" makes a different text, so it no longer matches the open session and a plain
    // session is created.
    QTest::newRow("trailing slash is another text") << true << true << "/" << false;
}

void TestWorktreeSessions::offer()
{
    QFETCH(bool, repository);
    QFETCH(bool, alreadyOpen);
    QFETCH(QString, suffix);
    QFETCH(bool, offered);
    AppStateFixture f;
    AppState& s = f.make();
    const QString dir = f.folder("w");
    // An empty .git folder is enough to count as a repository here.
    if (repository) QVERIFY(QDir().mkpath(dir + "/.git"));
    if (alreadyOpen) s.createSession(AgentKind::claude, std::nullopt, dir);
    const int before = int(s.sessions().size());
    s.createSessionOrOfferWorktree(AgentKind::claude, dir + suffix);
    QCOMPARE(s.pendingWorktreeBase(), offered ? std::optional(dir) : std::nullopt);
    QCOMPARE(int(s.sessions().size()), before + (offered ? 0 : 1));
}

void TestWorktreeSessions::createInRepository()
{
    AppStateFixture f;
    const QString repo = makeRepo(f, "app");
    AppState& s = f.make(/*realGit=*/true);
    s.createSession(AgentKind::claude, std::nullopt, repo);

    // A linked worktree's ".git" is a file; it counts as a repository too.
    s.createSessionOrOfferWorktree(AgentKind::claude, repo);
    QCOMPARE(s.pendingWorktreeBase(), std::optional(repo));
    s.setPendingWorktreeBase(std::nullopt);

    // The first worktree gets number 2 and a path under the fixture home. The session is named
    // after the repository folder, selected, put first in recents, and stored with all four
    // worktree fields.
    const auto first = waitFor(s.createWorktreeSession(repo));
    QVERIFY2(first, first ? "" : qPrintable(first.error().description()));
    const AgentSessionPtr session = *first;
    const QString expectedPath = f.home + "/.corvanta/worktrees/app/corvanta-app-2";
    QCOMPARE(session->workingDirectory(), expectedPath);
    QCOMPARE(session->worktree(), std::optional(WorktreeInfo{"corvanta/app-2", expectedPath, true, repo}));
    QCOMPARE(session->displayName(), QStringLiteral("app"));
    QCOMPARE(s.selectedSessionID(), std::optional(session->id()));
    QCOMPARE(s.recents()->directories().first(), expectedPath);
    QVERIFY(QFileInfo::exists(expectedPath + "/README"));
    QByteArray branch;
    git(expectedPath, {"rev-parse", "--abbrev-ref", "HEAD"}, &branch);
    QCOMPARE(branch.trimmed(), QByteArray("corvanta/app-2"));
    const PersistedSession stored = f.storedOpen().last();
    QCOMPARE(stored.worktreeBranch, std::optional<QString>("corvanta/app-2"));
    QCOMPARE(stored.worktreePath, std::optional(expectedPath));
    QCOMPARE(stored.worktreeCreatedByCorvanta, std::optional(true));
    QCOMPARE(stored.worktreeBase, std::optional(repo));

    // The next one takes the next free number; a worktree's own folder
    // (".git" is a file there) offers a worktree as well.
    const auto second = waitFor(s.createWorktreeSession(repo));
    QVERIFY(second);
    // The first worktree's branch is still taken, so this one gets number 3.
    QCOMPARE((*second)->worktree()->branch, QStringLiteral("corvanta/app-3"));
    s.createSessionOrOfferWorktree(AgentKind::claude, expectedPath);
    QCOMPARE(s.pendingWorktreeBase(), std::optional(expectedPath));
}

void TestWorktreeSessions::createFailsWhenGitRefuses()
{
    AppStateFixture f;
    const QString repo = makeRepo(f, "app");
    // Something is already where the checkout would go.
    QVERIFY(writeFile(f.home + "/.corvanta/worktrees/app/corvanta-app-2/occupied", "x"));
    AppState& s = f.make(true);
    const auto result = waitFor(s.createWorktreeSession(repo));
    QVERIFY(!result);
    QVERIFY(result.error().message.contains("already exists"));
    QVERIFY(s.sessions().isEmpty());
    QVERIFY(s.recents()->directories().isEmpty());
}

void TestWorktreeSessions::closeWithRemoval()
{
    AppStateFixture f;
    const QString repo = makeRepo(f, "app");
    AppState& s = f.make(true);
    const auto dirty = waitFor(s.createWorktreeSession(repo));
    const auto clean = waitFor(s.createWorktreeSession(repo));
    QVERIFY(dirty && clean);
    const QString dirtyPath = (*dirty)->workingDirectory();
    const QString cleanPath = (*clean)->workingDirectory();
    // Changing a tracked file makes git refuse the later removal.
    QVERIFY(writeFile(dirtyPath + "/README", "changed\n"));

    const QUuid dirtyId = (*dirty)->id();
    // The session leaves the list at once, and recentlyClosed stays empty until the refusal comes
    // back.
    s.removeSession(dirty->data(), true);
    QVERIFY(!s.session(dirtyId));
    QVERIFY(s.recentlyClosed().isEmpty());
    // The removal completes asynchronously. Waits up to 20 seconds for the error.
    QTRY_VERIFY_WITH_TIMEOUT(s.worktreeRemovalError(), 20000);
    // git's own words, as it wrote them, less the line break.
    const QString refusal = *s.worktreeRemovalError();
    QVERIFY2(refusal.startsWith("Couldn't remove worktree: fatal: '") && refusal.contains("contains modified or untracked files")
                 && !refusal.contains("commandFailed") && !refusal.endsWith(u'\n'),
             qPrintable(refusal));
    QVERIFY(QFileInfo::exists(dirtyPath + "/README"));
    // The session can be reopened, in its worktree, as it was.
    QCOMPARE(s.recentlyClosed().size(), 1);
    s.reopenLastClosed();
    const AgentSessionPtr reopened = s.sessions().last();
    QCOMPARE(reopened->workingDirectory(), dirtyPath);
    QVERIFY(reopened->worktree());
    QCOMPARE(reopened->worktree()->path, dirtyPath);
    QVERIFY(reopened->worktree()->createdByCorvanta);
    QVERIFY(s.recentlyClosed().isEmpty());

    s.setWorktreeRemovalError(std::nullopt);
    s.removeSession(clean->data(), true);
    // The clean worktree's folder disappears and no error is set.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(cleanPath), 20000);
    QVERIFY(!s.worktreeRemovalError());
    QByteArray branches;
    git(repo, {"branch", "--list", "corvanta/*"}, &branches);
    QVERIFY(branches.contains("corvanta/app-3")); // the branch stays
}

// A git answer that never comes (its future cancelled) is a failure: no
// session for the add, an error for the removal.
void TestWorktreeSessions::cancelledGitIsAnError()
{
    AppStateFixture f;
    // Branch listing answers "main" at once. Every other git command gets a future that was
    // cancelled before it finished, so no result ever arrives.
    f.fakeGit = GitRunner{[](const QStringList& args, const QString&) {
        if (args.value(0) == "branch") return QtFuture::makeReadyFuture(GitCommandResult{0, "main\n", QString()});
        QPromise<GitCommandResult> promise;
        QFuture<GitCommandResult> future = promise.future();
        promise.start();
        future.cancel();
        promise.finish();
        return future;
    }};
    AppState& s = f.make();
    const QString repo = f.folder("app");
    const auto added = waitFor(s.createWorktreeSession(repo));
    QVERIFY(!added);
    // A cancelled future maps to GitWorktreeError::cancelled, not to a command failure.
    QCOMPARE(added.error(), GitWorktreeError::cancelled());
    QVERIFY(s.sessions().isEmpty());

    auto session = s.createSession(AgentKind::claude, std::nullopt, f.folder("wt"));
    // Attaches worktree info created by the app so that closing the session runs git removal
    // through the cancelling runner.
    session->setWorktree(WorktreeInfo{"corvanta/app-2", f.folder("wt"), true, repo});
    s.removeSession(session.data(), true);
    QTRY_VERIFY_WITH_TIMEOUT(s.worktreeRemovalError(), 20000);
    // Cancellation also keeps the session in recentlyClosed, as a refusal does.
    QCOMPARE(*s.worktreeRemovalError(), QStringLiteral("Couldn't remove worktree: git did not answer."));
    QCOMPARE(s.recentlyClosed().size(), 1);
}

QTEST_GUILESS_MAIN(TestWorktreeSessions)
#include "tst_worktreesessions.moc"
