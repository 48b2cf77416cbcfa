// The git changes strip against real repositories and a controlled runner.

#include "ShellTestSupport.h"

#include "model/GitStatusMonitor.h"
#include "shell/GitChangesPanel.h"
#include "shell/UnifiedDiffText.h"

#include <QPromise>
#include <QTest>

using namespace ShellTestSupport;

class TestGitPanel : public QObject {
    Q_OBJECT

    // A monitor on the folder that has polled once.
    static std::unique_ptr<GitStatusMonitor> polledMonitor(const QString& dir)
    {
        auto monitor = std::make_unique<GitStatusMonitor>(dir);
        QSignalSpy polled(monitor.get(), &GitStatusMonitor::polled);
        monitor->start();
        if (!polled.wait(10000))
            qWarning("no poll");
        return monitor;
    }

    static QString git(const QString& dir, const QStringList& args)
    {
        QByteArray out;
        TestSupport::git(dir, args, &out);
        return QString::fromUtf8(out).trimmed();
    }

private slots:
    void headerTexts_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("branch");
        QTest::addColumn<int>("ahead");
        QTest::addColumn<int>("behind");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("branchText");
        QTest::addColumn<QString>("distance");
        QTest::newRow("one file, level") << 1 << "main" << 0 << 0 << "1 changed" << "· main" << "";
        QTest::newRow("ahead only") << 3 << "feature/x" << 2 << 0 << "3 changed" << "· feature/x" << "↑2 ↓0";
        QTest::newRow("behind only") << 2 << "main" << 0 << 5 << "2 changed" << "· main" << "↑0 ↓5";
        QTest::newRow("detached") << 1 << "" << 0 << 0 << "1 changed" << "" << "";
    }

    void headerTexts()
    {
        QFETCH(int, files);
        QFETCH(QString, branch);
        QFETCH(int, ahead);
        QFETCH(int, behind);
        GitStatus s;
        if (!branch.isEmpty()) s.branch = branch;
        s.ahead = ahead;
        s.behind = behind;
        for (int i = 0; i < files; ++i) s.changes << GitChange{QStringLiteral("f%1").arg(i), GitChangeKind::modified};
        QTEST(GitChangesPanel::countText(s), "count");
        QTEST(GitChangesPanel::branchText(s), "branchText");
        QTEST(GitChangesPanel::distanceText(s), "distance");
    }

    void diffLineColours_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("role");
        using R = UnifiedDiffText::LineRole;
        QTest::newRow("diff header") << "diff --git a/x b/x" << int(R::fileHeader);
        QTest::newRow("index") << "index 83db48f..bf269f4 100644" << int(R::fileHeader);
        QTest::newRow("old file") << "--- a/x" << int(R::fileHeader);
        QTest::newRow("new file") << "+++ b/x" << int(R::fileHeader);
        QTest::newRow("added ++ text is a header") << "+++plus" << int(R::fileHeader);
        QTest::newRow("removed -- text is a header") << "---minus" << int(R::fileHeader);
        QTest::newRow("hunk") << "@@ -1,2 +1,3 @@" << int(R::hunkHeader);
        QTest::newRow("added") << "+new line" << int(R::added);
        QTest::newRow("removed") << "-old line" << int(R::removed);
        QTest::newRow("context") << " same" << int(R::other);
        QTest::newRow("empty") << "" << int(R::other);
        QTest::newRow("diffx is not a header") << "diffx" << int(R::other);
    }

    void diffLineColours()
    {
        QFETCH(QString, line);
        QFETCH(int, role);
        QCOMPARE(int(UnifiedDiffText::roleFor(line)), role);
    }

    void splitKeepsTrailingEmptyLine()
    {
        QCOMPARE(UnifiedDiffText::splitLines(QStringLiteral("a\nb\n")), (QStringList{"a", "b", ""}));
        QCOMPARE(UnifiedDiffText::splitLines(QStringLiteral("a\r\n\nb")), (QStringList{"a", "", "b"}));
    }

    void cleanRepositoryShowsNothingUntilItsFirstChange()
    {
        const QString repo = makeRepo(QStringLiteral("clean"));
        auto monitor = polledMonitor(repo);
        monitor->setInterval(std::chrono::milliseconds(50));
        QWidget holder;
        auto* panel = new GitChangesPanel(repo, monitor.get(), GitRunner::live(), &holder);
        holder.resize(600, 200);
        holder.show();
        QVERIFY(monitor->status());
        QVERIFY(!panel->isShowing());
        QVERIFY(!panel->isVisible());

        TestSupport::writeFile(repo + QStringLiteral("/README.md"), "changed\n");
        QTRY_VERIFY_WITH_TIMEOUT(panel->isShowing(), 10000);
        QVERIFY(panel->isVisible());
        QVERIFY(panel->height() > 10);
        QVERIFY(!panel->isExpanded());
        QCOMPARE(GitChangesPanel::countText(*panel->shownStatus()), QStringLiteral("1 changed"));
    }

    void noMonitorOrNoRepositoryShowsNothing()
    {
        GitChangesPanel none(QDir::tempPath(), nullptr);
        QVERIFY(!none.isShowing());
        const QString plain = TestSupport::makeTempDir(QStringLiteral("plain"));
        auto monitor = polledMonitor(plain);
        GitChangesPanel outside(plain, monitor.get());
        QVERIFY(!monitor->status());
        QVERIFY(!outside.isShowing());
    }

    void aheadOfUpstreamAndDetachedHead()
    {
        const QString upstream = TestSupport::makeTempDir(QStringLiteral("bare")) + QStringLiteral("/up.git");
        TestSupport::git(QDir::tempPath(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), upstream});
        const QString repo = makeRepo(QStringLiteral("ahead"));
        TestSupport::git(repo, {QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), upstream});
        TestSupport::git(repo, {QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"), QStringLiteral("main")});
        for (int i = 0; i < 2; ++i) {
            TestSupport::writeFile(repo + QStringLiteral("/c%1.txt").arg(i), "x\n");
            TestSupport::git(repo, {QStringLiteral("add"), QStringLiteral(".")});
            TestSupport::git(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("c")});
        }
        TestSupport::writeFile(repo + QStringLiteral("/wip.txt"), "wip\n");
        auto monitor = polledMonitor(repo);
        GitChangesPanel panel(repo, monitor.get());
        QVERIFY(panel.isShowing());
        const GitStatus s = *panel.shownStatus();
        QCOMPARE(GitChangesPanel::branchText(s), QStringLiteral("· main"));
        QCOMPARE(GitChangesPanel::distanceText(s), QStringLiteral("↑2 ↓0"));

        TestSupport::git(repo, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")});
        auto detached = polledMonitor(repo);
        GitChangesPanel panel2(repo, detached.get());
        QVERIFY(panel2.isShowing());
        QCOMPARE(GitChangesPanel::branchText(*panel2.shownStatus()), QString());
    }

    // Real diffs: an untracked file as a whole addition, a file with a
    // non-ASCII name, a change that is only staged.
    void loadsDiffsOfRealChanges()
    {
        const QString repo = makeRepo(QStringLiteral("diffs"));
        TestSupport::writeFile(repo + QStringLiteral("/café.txt"), "un\n");
        TestSupport::writeFile(repo + QStringLiteral("/staged.txt"), "one\n");
        TestSupport::git(repo, {QStringLiteral("add"), QStringLiteral(".")});
        TestSupport::git(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("more")});
        TestSupport::writeFile(repo + QStringLiteral("/café.txt"), "un\ndeux\n");
        TestSupport::writeFile(repo + QStringLiteral("/staged.txt"), "two\n");
        TestSupport::git(repo, {QStringLiteral("add"), QStringLiteral("staged.txt")});
        TestSupport::writeFile(repo + QStringLiteral("/new.txt"), "alpha\nbeta\n");

        auto monitor = polledMonitor(repo);
        GitChangesPanel panel(repo, monitor.get());
        panel.resize(700, 400);
        panel.show();
        QVERIFY(panel.isShowing());
        panel.setExpanded(true);
        QCOMPARE(panel.fileRows().size(), 3);

        auto diffOf = [&](const QString& path) {
            const GitStatus status = *panel.shownStatus();
            for (const GitChange& c : status.changes)
                if (c.path == path) {
                    QSignalSpy shown(&panel, &GitChangesPanel::diffShown);
                    panel.select(c);
                    if (!panel.isLoadingDiff() || shown.wait(10000))
                        return panel.diffText();
                }
            return QStringLiteral("<not listed>");
        };

        const QString untracked = diffOf(QStringLiteral("new.txt"));
        const QStringList lines = UnifiedDiffText::splitLines(untracked);
        QVERIFY2(lines.contains(QStringLiteral("+alpha")) && lines.contains(QStringLiteral("+beta")), qPrintable(untracked));
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
            return UnifiedDiffText::roleFor(l) == UnifiedDiffText::LineRole::hunkHeader;
        }));
        QCOMPARE(lines.last(), QString()); // ends in a line feed

        const QString accented = diffOf(QStringLiteral("café.txt"));
        QVERIFY2(accented.contains(QStringLiteral("+deux")), qPrintable(accented));
        // The header names the file as itself, not as git's octal escapes.
        QVERIFY2(accented.contains(QStringLiteral("diff --git a/café.txt b/café.txt")), qPrintable(accented));

        QCOMPARE(diffOf(QStringLiteral("staged.txt")), QStringLiteral("(no textual diff)"));
        QVERIFY(panel.diffView()->isVisible());
    }

    // Choosing A, then B before A's diff is back: A's late answer never shows.
    void onlyTheChosenFilesDiffIsShown()
    {
        QList<QPromise<GitCommandResult>*> pending;
        QStringList asked;
        GitRunner runner;
        runner.run = [&](const QStringList& args, const QString&) {
            auto* p = new QPromise<GitCommandResult>();
            p->start();
            pending << p;
            asked << args.last();
            return p->future();
        };
        GitChangesPanel panel(QStringLiteral("/nowhere"), nullptr, runner);
        const GitChange a{QStringLiteral("a.txt"), GitChangeKind::modified};
        const GitChange b{QStringLiteral("b.txt"), GitChangeKind::untracked};
        panel.select(a);
        panel.select(b);
        QCOMPARE(asked, (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(GitChangesPanel::diffArguments(b).mid(GitChangesPanel::diffArguments(b).indexOf(QStringLiteral("--no-index"))),
                 (QStringList{"--no-index", "--", "/dev/null", "b.txt"}));
        QVERIFY(panel.isLoadingDiff());

        pending[0]->addResult(GitCommandResult{0, QStringLiteral("+from a\n"), QString()});
        pending[0]->finish();
        QTest::qWait(50);
        QVERIFY(panel.isLoadingDiff());
        QCOMPARE(panel.diffText(), QString());

        pending[1]->addResult(GitCommandResult{1, QStringLiteral("+from b\n"), QString()});
        pending[1]->finish();
        QTRY_VERIFY(!panel.isLoadingDiff());
        QCOMPARE(panel.diffText(), QStringLiteral("+from b\n"));

        // The same file again clears the pane and loads anew.
        panel.select(b);
        QVERIFY(panel.isLoadingDiff());
        QCOMPARE(panel.diffText(), QString());
        pending[2]->addResult(GitCommandResult{-1, QString(), QStringLiteral("could not start")});
        pending[2]->finish();
        QTRY_COMPARE(panel.diffText(), QStringLiteral("(no textual diff)"));
        qDeleteAll(pending);
    }
};

QTEST_MAIN(TestGitPanel)
#include "tst_gitpanel.moc"
