/*
 * Checks the worktree helpers: folder-name slugs, choosing the next free branch name, building
 * checkout paths, escaping git failure text, the JSON record of a worktree, and running git
 * through a GitRunner. The pure helpers are table-driven. The git-backed ones return QFutures,
 * which awaitResult waits for while the event loop turns. answering swaps the runner for a canned
 * result to pin down how exit status, standard output and standard error become results. The last
 * test runs real git on a temporary repository through add, a refused removal, a removal, and the
 * next branch number.
 */
#include "model/WorktreeInfo.h"
#include "model/Worktrees.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

#include "common/TestSupport.h"

using TestSupport::git;

namespace {

// Waits up to EventWaits::minimumMs. On timeout qFatal aborts the whole test binary instead of
// reading a result that does not exist.
template <typename T>
T awaitResult(QFuture<T> future)
{
    // The futures finish on a worker; keep the event loop turning meanwhile.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, EventWaits::minimumMs)) qFatal("git did not finish");
    return future.result();
}

// Creates a repository with one committed README, so a worktree add has a commit to check out. The
// folder name may contain spaces.
QString makeRepository(const QString& parent, const QString& name)
{
    const QString repo = parent + u'/' + name;
    QDir().mkpath(repo);
    git(repo, {QStringLiteral("init"), QStringLiteral("-q")});
    TestSupport::writeFile(repo + QStringLiteral("/README"), "hello\n");
    git(repo, {QStringLiteral("add"), QStringLiteral("-A")});
    git(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    return repo;
}

// A runner that ignores its arguments and folder and returns an already finished future with the
// given exit code, output and error, so no git process starts.
GitRunner answering(const GitCommandResult& result)
{
    return GitRunner{[result](const QStringList&, const QString&) { return QtFuture::makeReadyFuture(result); }};
}

} // namespace

class TestWorktrees : public QObject {
    Q_OBJECT
private slots:
    void slug_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("spaces") << QStringLiteral("My Project") << QStringLiteral("my-project");
        // Runs of characters other than letters, combining marks and digits collapse to one '-'.
        // Leading and trailing runs are dropped, and letters are lowercased.
        QTest::newRow("symbol runs") << QStringLiteral(" --Foo!!@@ Bar-- ") << QStringLiteral("foo-bar");
        QTest::newRow("accents kept") << QStringLiteral("Éclair Crème") << QStringLiteral("éclair-crème");
        QTest::newRow("combining mark stays with its letter") << QStringLiteral("Cafe\u0301 Noir") << QStringLiteral("cafe\u0301-noir");
        QTest::newRow("other scripts and digits") << QStringLiteral("日本語_v2.0") << QStringLiteral("日本語-v2-0");
        QTest::newRow("branch slash") << QStringLiteral("corvanta/app-2") << QStringLiteral("corvanta-app-2");
        // When nothing is kept the slug is empty.
        QTest::newRow("no letters") << QStringLiteral("!!! ###") << QString();
        QTest::newRow("emoji is a separator") << QStringLiteral("a😀😀b") << QStringLiteral("a-b");
        QTest::newRow("empty") << QString() << QString();
    }
    void slug()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(worktreeSlug(text), expected);
    }

    void branchName_data()
    {
        QTest::addColumn<QString>("dirName");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        // Numbering starts at 2 and takes the lowest number not in the set, so with only -3 taken,
        // -2 is reused. Matching is case-sensitive.
        QTest::newRow("nothing taken") << QStringLiteral("app") << QStringList{} << QStringLiteral("corvanta/app-2");
        QTest::newRow("2 and 3 taken") << QStringLiteral("app")
                                       << QStringList{QStringLiteral("corvanta/app-2"), QStringLiteral("corvanta/app-3")}
                                       << QStringLiteral("corvanta/app-4");
        QTest::newRow("gap reused") << QStringLiteral("app") << QStringList{QStringLiteral("corvanta/app-3")} << QStringLiteral("corvanta/app-2");
        QTest::newRow("case differs: not taken") << QStringLiteral("app") << QStringList{QStringLiteral("Corvanta/app-2")}
                                                 << QStringLiteral("corvanta/app-2");
        QTest::newRow("slugged folder") << QStringLiteral("My App") << QStringList{QStringLiteral("main")} << QStringLiteral("corvanta/my-app-2");
        // An empty slug still gives a name: only "-2" after the prefix.
        QTest::newRow("no letters") << QStringLiteral("!!!") << QStringList{} << QStringLiteral("corvanta/-2");
    }
    void branchName()
    {
        QFETCH(QString, dirName);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QCOMPARE(worktreeBranchName(dirName, QSet<QString>(existing.begin(), existing.end())), expected);
    }

    void checkoutPath_data()
    {
        QTest::addColumn<QString>("repoName");
        QTest::addColumn<QString>("branch");
        QTest::addColumn<QString>("expected");
        // The repository name is used as it is for the middle folder, while the branch's '/'
        // becomes '-' in the last folder.
        QTest::newRow("plain") << QStringLiteral("app") << QStringLiteral("corvanta/app-2") << QStringLiteral("/h/.corvanta/worktrees/app/corvanta-app-2");
        QTest::newRow("repository name keeps spaces") << QStringLiteral("my app") << QStringLiteral("corvanta/my-app-2")
                                                      << QStringLiteral("/h/.corvanta/worktrees/my app/corvanta-my-app-2");
        // The slash and the hyphen after it merge into a single '-'.
        QTest::newRow("symbol-only folder") << QStringLiteral("!!!") << QStringLiteral("corvanta/-2")
                                            << QStringLiteral("/h/.corvanta/worktrees/!!!/corvanta-2");
    }
    void checkoutPath()
    {
        QFETCH(QString, repoName);
        QFETCH(QString, branch);
        QFETCH(QString, expected);
        QCOMPARE(worktreeCheckoutPath(repoName, branch, QStringLiteral("/h")), expected);
    }

    void errorDescription_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("newline kept and escaped") << QStringLiteral("fatal: bad\n") << QStringLiteral("commandFailed(\"fatal: bad\\n\")");
        QTest::newRow("quotes and backslash")
            << QStringLiteral("fatal: '/a b' \"x\" c:\\d") << QStringLiteral("commandFailed(\"fatal: \\'/a b\\' \\\"x\\\" c:\\\\d\")");
        QTest::newRow("tab, return, nul") << QStringLiteral("a\tb\rc") + QChar(0) << QStringLiteral("commandFailed(\"a\\tb\\rc\\0\")");
        QTest::newRow("other control") << QStringLiteral("bell\x07") << QStringLiteral("commandFailed(\"bell\\u{7}\")");
        QTest::newRow("non-ASCII kept") << QStringLiteral("café") << QStringLiteral("commandFailed(\"café\")");
        QTest::newRow("empty") << QString() << QStringLiteral("commandFailed(\"\")");
    }
    void errorDescription()
    {
        QFETCH(QString, message);
        QFETCH(QString, expected);
        QCOMPARE(GitWorktreeError::commandFailed(message).description(), expected);
    }

    void infoJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("hasBase");
        // branch, path and the flag are required with these JSON types. base is optional, but if
        // present it must be a string, or the whole record is rejected.
        QTest::newRow("all four") << QByteArray(R"({"branch":"corvanta/app-2","path":"/w","createdByCorvanta":true,"base":"/r"})") << true << true;
        QTest::newRow("base missing") << QByteArray(R"({"branch":"b","path":"/w","createdByCorvanta":false})") << true << false;
        QTest::newRow("unknown key ignored") << QByteArray(R"({"branch":"b","path":"/w","createdByCorvanta":false,"x":1})") << true << false;
        QTest::newRow("branch missing") << QByteArray(R"({"path":"/w","createdByCorvanta":true})") << false << false;
        QTest::newRow("flag not a Boolean") << QByteArray(R"({"branch":"b","path":"/w","createdByCorvanta":"yes"})") << false << false;
        QTest::newRow("base not a text") << QByteArray(R"({"branch":"b","path":"/w","createdByCorvanta":true,"base":3})") << false << false;
    }
    void infoJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(bool, hasBase);
        const auto info = WorktreeInfo::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(info.has_value(), valid);
        if (!info) return;
        QCOMPARE(info->base.has_value(), hasBase);
        // Writing and reading again gives the same record; an absent base is left out.
        const QJsonObject written = info->toJson();
        QCOMPARE(written.contains(QStringLiteral("base")), hasBase);
        // Three keys without base and four with it. Reading the written object back must equal the
        // parsed record.
        QCOMPARE(written.size(), hasBase ? 4 : 3);
        QCOMPARE(WorktreeInfo::fromJson(written), info);
    }

    void branchListing()
    {
        // Each line is trimmed of surrounding spaces and tabs, and blank lines are dropped.
        QCOMPARE(parseBranchNames(QStringLiteral("main\n  feature/x \t\n\ncorvanta/app-2\n")),
                 (QSet<QString>{QStringLiteral("main"), QStringLiteral("feature/x"), QStringLiteral("corvanta/app-2")}));
        // The exit status is not looked at: a failing git gives what it printed.
        QCOMPARE(awaitResult(listBranchNames(QStringLiteral("/r"), answering({128, QStringLiteral("x\n"), QStringLiteral("fatal\n")}))),
                 QSet<QString>{QStringLiteral("x")});
        const QString plain = TestSupport::makeTempDir(QStringLiteral("plain"));
        // A folder that is not a repository gives an empty set rather than an error.
        QVERIFY(awaitResult(listBranchNames(plain)).isEmpty());
    }

    void failureMessages()
    {
        // Standard error first, standard output when it is empty, never trimmed.
        QCOMPARE(awaitResult(removeWorktree(QStringLiteral("/r"), QStringLiteral("/w"), answering({1, QStringLiteral("out\n"), QStringLiteral("err\n")}))),
                 WorktreeResult(std::unexpected(GitWorktreeError::commandFailed(QStringLiteral("err\n")))));
        // With empty standard error, standard output becomes the message, trailing newline
        // included.
        QCOMPARE(awaitResult(removeWorktree(QStringLiteral("/r"), QStringLiteral("/w"), answering({1, QStringLiteral("out only\n"), QString()}))),
                 WorktreeResult(std::unexpected(GitWorktreeError::commandFailed(QStringLiteral("out only\n")))));
        // Exit status 0 counts as success even when standard error has text.
        QVERIFY(awaitResult(addWorktree(QStringLiteral("/r"), QString(), QStringLiteral("b"), answering({0, QString(), QStringLiteral("noise")}))).has_value());

        // git cannot even start in a folder that is not there.
        const QString gone = TestSupport::makeTempDir(QStringLiteral("gone")) + QStringLiteral("/missing");
        // A missing folder means the process never starts. The error still carries a non-empty
        // message.
        const auto notStarted = awaitResult(removeWorktree(gone, gone + QStringLiteral("/w")));
        QVERIFY(!notStarted.has_value());
        QVERIFY(!notStarted.error().message.isEmpty());

        const QString plain = TestSupport::makeTempDir(QStringLiteral("plain"));
        // Real git in a non-repository folder: its fatal text comes through word for word, with
        // the newline kept.
        const auto notRepo = awaitResult(addWorktree(plain, plain + QStringLiteral("/../wt/x"), QStringLiteral("b")));
        QVERIFY(!notRepo.has_value());
        QVERIFY2(notRepo.error().message.startsWith(QStringLiteral("fatal: not a git repository")), qPrintable(notRepo.error().message));
        QVERIFY(notRepo.error().message.endsWith(u'\n'));
    }

    void addAndRemoveOnARealRepository()
    {
        const QString root = TestSupport::makeTempDir(QStringLiteral("wt"));
        const QString repo = makeRepository(root, QStringLiteral("my app"));
        const QString home = root + QStringLiteral("/home");

        const QSet<QString> before = awaitResult(listBranchNames(repo));
        QCOMPARE(before, QSet<QString>{QStringLiteral("main")});
        // With only main taken, "my app" slugs to my-app and gets number 2.
        const QString branch = worktreeBranchName(QStringLiteral("my app"), before);
        QCOMPARE(branch, QStringLiteral("corvanta/my-app-2"));
        const QString path = worktreeCheckoutPath(QStringLiteral("my app"), branch, home);
        QCOMPARE(path, home + QStringLiteral("/.corvanta/worktrees/my app/corvanta-my-app-2"));

        const auto added = awaitResult(addWorktree(repo, path, branch));
        QVERIFY2(added.has_value(), qPrintable(added ? QString() : added.error().description()));
        QVERIFY(QFileInfo(path + QStringLiteral("/README")).isFile());
        QByteArray head;
        git(path, {QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"), QStringLiteral("HEAD")}, &head);
        // The new checkout is on the new branch.
        QCOMPARE(head.trimmed(), branch.toUtf8());

        // The same branch again: git refuses, in its own words.
        const auto again = awaitResult(addWorktree(repo, path + QStringLiteral("-other"), branch));
        QVERIFY(!again.has_value());
        QVERIFY2(again.error().message.contains(QStringLiteral("already exists")), qPrintable(again.error().message));

        // Untracked work inside: removal is refused; folder and branch stay.
        TestSupport::writeFile(path + QStringLiteral("/notes.txt"), "work in progress\n");
        // The repository and worktree arguments are both the worktree path, as in the successful
        // removal further on.
        const auto refused = awaitResult(removeWorktree(path, path));
        QVERIFY(!refused.has_value());
        // message keeps git's raw text. description escapes its final newline, hence the check for
        // \n" at the end.
        QCOMPARE(refused.error().kind, GitWorktreeError::Kind::commandFailed);
        QVERIFY2(refused.error().message.startsWith(QStringLiteral("fatal: ")), qPrintable(refused.error().message));
        QVERIFY(refused.error().message.endsWith(u'\n'));
        QVERIFY(refused.error().description().startsWith(QStringLiteral("commandFailed(\"fatal: ")));
        QVERIFY(refused.error().description().endsWith(QStringLiteral("\\n\")")));
        QVERIFY(QFileInfo::exists(path + QStringLiteral("/notes.txt")));
        QVERIFY(awaitResult(listBranchNames(repo)).contains(branch));

        // Clean again: removal works (run from the worktree itself, as the
        // application does); the branch stays, so the next name moves on.
        QVERIFY(QFile::remove(path + QStringLiteral("/notes.txt")));
        const auto removed = awaitResult(removeWorktree(path, path));
        QVERIFY2(removed.has_value(), qPrintable(removed ? QString() : removed.error().description()));
        QVERIFY(!QFileInfo::exists(path));
        const QSet<QString> after = awaitResult(listBranchNames(repo));
        QVERIFY(after.contains(branch));
        // The branch outlives the removed worktree, so it still counts as taken and the next name
        // is -3.
        QCOMPARE(worktreeBranchName(QStringLiteral("my app"), after), QStringLiteral("corvanta/my-app-3"));
    }
};

QTEST_GUILESS_MAIN(TestWorktrees)
#include "tst_worktrees.moc"
