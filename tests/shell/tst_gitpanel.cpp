// The git changes strip against real repositories and a controlled runner.

#include "ShellTestSupport.h"

#include "model/GitStatusMonitor.h"
#include "shell/GitChangesPanel.h"
#include "shell/UnifiedDiffText.h"
#include "widgets/ShellTheme.h"

#include <QClipboard>
#include <QPromise>
#include <QScopeGuard>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QTest>

using namespace ShellTestSupport;

namespace {

// The hue of the most saturated pixel in a band of rows: the ink of the text
// drawn there (-1 when nothing coloured is drawn).
int inkHue(const QImage& image, int top, int bottom)
{
    // Only pixels above 200 alpha and above 60 saturation count, so grey text, background and
    // faint antialiased edges are skipped. A pixel replaces the current best only with strictly
    // higher saturation, so ties keep the first one found.
    int best = -1, saturation = 60;
    // Rows are clamped to the image, so a band that runs past the top or bottom reads only the
    // rows inside it.
    for (int y = std::max(0, top); y < std::min(image.height(), bottom); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && c.hsvSaturation() > saturation) {
                saturation = c.hsvSaturation();
                best = c.hsvHue();
            }
        }
    return best;
}

// Hue wraps at 360, so the distance is the shorter way round. For 350 and 5: |a−b| is 345, 360−345
// is 15, and 15 ≤ 20 makes them the same. A negative hue, meaning no ink or a grey colour, never
// matches.
bool sameHue(int a, int b) { return a >= 0 && b >= 0 && std::min(std::abs(a - b), 360 - std::abs(a - b)) <= 20; }

} // namespace

class TestGitPanel : public QObject {
    Q_OBJECT

    // A monitor on the folder that has polled once.
    static std::unique_ptr<GitStatusMonitor> polledMonitor(const QString& dir)
    {
        auto monitor = std::make_unique<GitStatusMonitor>(dir);
        // The spy is attached before start, so a poll signalled during start itself is still
        // caught. If no poll comes, the monitor is returned anyway after a warning, and the
        // caller's own checks catch the failure.
        QSignalSpy polled(monitor.get(), &GitStatusMonitor::polled);
        monitor->start();
        if (!polled.wait(EventWaits::minimumMs))
            qWarning("no poll");
        return monitor;
    }

    // Runs git in dir and returns its standard output decoded as UTF-8, with surrounding
    // whitespace trimmed.
    static QString git(const QString& dir, const QStringList& args)
    {
        QByteArray out;
        TestSupport::git(dir, args, &out);
        return QString::fromUtf8(out).trimmed();
    }

private slots:
    // The rows fix the header formats: the count is "N changed", the branch text is "· name" or
    // empty when detached, and the distance is "↑a ↓b" when either side is non-zero and empty when
    // both are zero.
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
        // The detached row leaves branch unset, and branchText then gives an empty string.
        if (!branch.isEmpty()) s.branch = branch;
        s.ahead = ahead;
        s.behind = behind;
        for (int i = 0; i < files; ++i) s.changes << GitChange{QStringLiteral("f%1").arg(i), GitChangeKind::modified};
        // QTEST compares against the named column of the current data row, so each of the three
        // texts is checked against its own expected column.
        QTEST(GitChangesPanel::countText(s), "count");
        QTEST(GitChangesPanel::branchText(s), "branchText");
        QTEST(GitChangesPanel::distanceText(s), "distance");
    }

    // Roles are stored as int so the column type stays a plain int. The "+++plus" and "---minus"
    // rows show that the three-character prefix alone makes a header, and "diffx" shows that a
    // bare "diff" prefix does not.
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

    // A trailing line feed yields a final empty line, and "\r\n" counts as one break: "a\r\n\nb"
    // splits into a, empty, b.
    void splitKeepsTrailingEmptyLine()
    {
        QCOMPARE(UnifiedDiffText::splitLines(QStringLiteral("a\nb\n")), (QStringList{"a", "b", ""}));
        QCOMPARE(UnifiedDiffText::splitLines(QStringLiteral("a\r\n\nb")), (QStringList{"a", "", "b"}));
    }

    // The view's lines are the split of the text, whatever its line ends.
    void lineIndex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("one line feed") << "\n";
        QTest::newRow("no line feed") << "+a";
        QTest::newRow("trailing line feed") << "@@ -1 +1 @@\n-a\n+b\n";
        QTest::newRow("crlf") << "-a\r\n+b\r\n";
        QTest::newRow("lone carriage returns") << "a\rb\n\r\n\r";
        QTest::newRow("blank lines") << "\n\n\nx\n\n";
    }

    // The view must agree with splitLines line by line. Asking for the index one past the last
    // line gives an empty string. Select-all joins with "\n", so CRLF text such as "-a\r\n+b\r\n"
    // is copied as "-a\n+b\n".
    void lineIndex()
    {
        QFETCH(QString, text);
        UnifiedDiffText view;
        view.setDiff(text);
        const QStringList lines = UnifiedDiffText::splitLines(text);
        QCOMPARE(view.lineCount(), lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QCOMPARE(view.line(i).toString(), lines[i]);
        QCOMPARE(view.line(lines.size()).toString(), QString());
        view.selectAll();
        QCOMPARE(view.selectedText(), lines.join(u'\n'));
    }

    // Selecting with the mouse across lines, a word by double-click, and copying.
    void selectsAndCopies()
    {
        UnifiedDiffText view;
        view.setDiff(QStringLiteral("@@ -1 +1 @@\n-old line\n+new\tline\n"));
        view.resize(400, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Columns are measured in widths of 'M'. A quarter cell is added so each point falls
        // inside its character rather than on the boundary before it.
        const qreal cell = QFontMetricsF(view.font()).horizontalAdvance(u'M');
        // Turns a line and column into a viewport point: the margin plus whole cells across, and
        // the vertical middle of the line down.
        const auto at = [&](int line, int column) {
            return QPoint(UnifiedDiffText::margin + int(column * cell + cell / 4),
                          UnifiedDiffText::margin + line * view.lineHeight() + view.lineHeight() / 2);
        };
        QWidget* port = view.viewport();
        QTest::mousePress(port, Qt::LeftButton, {}, at(1, 1));
        QTest::mouseMove(port, at(2, 4));
        QTest::mouseRelease(port, Qt::LeftButton, {}, at(2, 4));
        QCOMPARE(view.selectedText(), QStringLiteral("old line\n+new"));
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("old line\n+new"));

        // After a tab the columns follow its stop: "line" starts at cell 8.
        QTest::mouseDClick(port, Qt::LeftButton, {}, at(2, 9));
        QCOMPARE(view.selectedText(), QStringLiteral("line"));
        // Column 2 of "-old line" is the "l" of "old", so the double-click selects that word
        // alone.
        QTest::mouseDClick(port, Qt::LeftButton, {}, at(1, 2));
        QCOMPARE(view.selectedText(), QStringLiteral("old"));
        // Ctrl+A selects the whole diff. This diff has no carriage returns, so the selection
        // equals diff() exactly.
        QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(view.selectedText(), view.diff());
    }

    // A 100,000-line diff from a real repository: shown whole, every scroll
    // frame draws only what is in view, the lines keep their colours at the
    // far end, and status polls while it is shown leave it alone. (How long
    // showing, a frame and a poll take is bench_git_diff_show's.)
    void largeDiffShowsAndScrollsInFrames()
    {
        const QString repo = makeRepo(QStringLiteral("large"));
        QByteArray big;
        // Every seventh row, where i % 7 is 0, is indented with a tab, so the diff also carries
        // lines whose columns depend on tab stops.
        for (int i = 0; i < 100000; ++i)
            big += "row " + QByteArray::number(i) + (i % 7 ? " some text\n" : "\tindented\n");
        TestSupport::writeFile(repo + QStringLiteral("/big.txt"), big);
        auto monitor = polledMonitor(repo);
        // The scope guard resets the override even when a failed check returns early from the
        // test.
        ShellTheme::setReduceMotionOverride(true);
        const auto motion = qScopeGuard([] { ShellTheme::setReduceMotionOverride(std::nullopt); });
        QWidget holder;
        auto* layout = new QVBoxLayout(&holder);
        auto* panel = new GitChangesPanel(repo, monitor.get(), GitRunner::live());
        layout->addWidget(panel);
        // The stretch takes the spare height, so the diff view's height comes from the panel,
        // capped at maxDiffHeight.
        layout->addStretch();
        holder.resize(700, 500);
        holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        panel->setExpanded(true);
        QCOMPARE(panel->fileRows().size(), 1);
        UnifiedDiffText* view = panel->diffView();

        // The spy is attached before select, so a diffShown that fires quickly is not missed.
        QSignalSpy shown(panel, &GitChangesPanel::diffShown);
        panel->select(panel->shownStatus()->changes.first());
        QVERIFY(shown.wait(EventWaits::minimumMs));
        // repaint paints at once, so paintedLineCount reflects the current scroll position before
        // it is read.
        view->viewport()->repaint();
        // Six header lines, the rows, and the empty line after the last line feed.
        QCOMPARE(view->lineCount(), 100000 + 7);
        QVERIFY(view->isVisible());
        QCOMPARE(view->height(), int(GitChangesPanel::maxDiffHeight));

        // The lines that fit in the viewport plus two for lines cut off at the top and bottom. For
        // example, a 300-pixel viewport with 15-pixel lines allows 22.
        const int inView = view->viewport()->height() / view->lineHeight() + 2;
        QScrollBar* bar = view->verticalScrollBar();
        for (int k = 0; k <= 60; ++k) {
            // 61 positions from top to bottom. The product is taken in qint64 so maximum times k
            // cannot overflow int on a tall scroll range.
            bar->setValue(int(qint64(bar->maximum()) * k / 60));
            view->viewport()->repaint();
            QVERIFY(view->paintedLineCount() > 0 && view->paintedLineCount() <= inView);
        }

        // The far end: the last added row is green, the hunk header blue.
        const QImage end = view->viewport()->grab().toImage();
        const int lh = view->lineHeight();
        const auto band = [&](qsizetype line) {
            // Converts a content line to a viewport y by subtracting the scroll offset from the
            // line's position in the whole text.
            const int y = UnifiedDiffText::margin + int(line * lh) - bar->value();
            return inkHue(end, y, y + lh);
        };
        // The last line is the empty one after the final line feed, so the last row sits two
        // before the count. Row 99999 has 99999 % 7 = 4, not 0, so it reads "some text".
        const qsizetype lastRow = view->lineCount() - 2;
        QCOMPARE(view->line(lastRow).toString(), QStringLiteral("+row 99999 some text"));
        QVERIFY(sameHue(band(lastRow), UnifiedDiffText::colorFor(UnifiedDiffText::LineRole::added).hsvHue()));
        bar->setValue(0);
        const QImage head = view->viewport()->grab().toImage();
        const int y5 = UnifiedDiffText::margin + 5 * lh;
        QCOMPARE(UnifiedDiffText::roleFor(view->line(5)), UnifiedDiffText::LineRole::hunkHeader);
        QVERIFY(sameHue(inkHue(head, y5, y5 + lh),
                        UnifiedDiffText::colorFor(UnifiedDiffText::LineRole::hunkHeader).hsvHue()));

        // Status polls hand the same diff again: it is not reset.
        bar->setValue(bar->maximum() / 2);
        const int scrolled = bar->value();
        QCOMPARE(UnifiedDiffText::splitLines(view->diff()).size(), view->lineCount());
        // Ten emitted status changes stand in for polls. Because the diff is unchanged, the scroll
        // position and line count stay exactly as they were.
        for (int i = 0; i < 10; ++i)
            emit monitor->statusChanged();
        QCOMPARE(bar->value(), scrolled);
        QCOMPARE(view->lineCount(), 100000 + 7);
    }

    // A repository's textconv filter is a program; loading a diff never runs it.
    void textconvFilterNeverRuns()
    {
        const QString repo = makeRepo(QStringLiteral("textconv"));
        const QString marker = TestSupport::makeTempDir(QStringLiteral("mark")) + QStringLiteral("/ran");
        // The attributes route every .dat file through the spy diff driver. Its textconv command
        // touches the marker and prefixes every line with CONVERTED, so running it leaves traces
        // both on disk and in the output.
        TestSupport::writeFile(repo + QStringLiteral("/.gitattributes"), "*.dat diff=spy\n");
        TestSupport::writeFile(repo + QStringLiteral("/tracked.dat"), "one\n");
        TestSupport::git(repo, {QStringLiteral("add"), QStringLiteral(".")});
        TestSupport::git(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("dat")});
        TestSupport::git(repo, {QStringLiteral("config"), QStringLiteral("diff.spy.textconv"),
                                QStringLiteral("touch '%1'; sed s/^/CONVERTED/").arg(marker)});
        TestSupport::writeFile(repo + QStringLiteral("/tracked.dat"), "two\n");
        TestSupport::writeFile(repo + QStringLiteral("/fresh.dat"), "three\n");
        // The fixture is live: a plain diff runs the filter.
        QByteArray plain;
        // A plain git diff runs the filter, which shows the fixture works. The marker is then
        // removed so that any later trace can only come from the panel.
        TestSupport::git(repo, {QStringLiteral("diff"), QStringLiteral("--"), QStringLiteral("tracked.dat")}, &plain);
        QVERIFY2(plain.contains("CONVERTED") && QFile::exists(marker), plain.constData());
        QVERIFY(QFile::remove(marker));

        auto monitor = polledMonitor(repo);
        GitChangesPanel panel(repo, monitor.get());
        QVERIFY(panel.isShowing());
        const QList<GitChange> changes = panel.shownStatus()->changes;
        // The two changes are tracked.dat, modified, and fresh.dat, untracked, since
        // .gitattributes was committed with tracked.dat.
        QCOMPARE(changes.size(), 2);
        for (const GitChange& c : changes) {
            QSignalSpy shown(&panel, &GitChangesPanel::diffShown);
            panel.select(c);
            QVERIFY(shown.wait(EventWaits::minimumMs));
            QVERIFY2(!panel.diffText().contains(QStringLiteral("CONVERTED")), qPrintable(panel.diffText()));
            // The untracked file must show its raw content "+three" and the modified one "+two",
            // both without the filter's prefix.
            QVERIFY2(panel.diffText().contains(c.kind == GitChangeKind::untracked ? QStringLiteral("+three")
                                                                                   : QStringLiteral("+two")),
                     qPrintable(panel.diffText()));
        }
        QVERIFY(!QFile::exists(marker));
    }

    void cleanRepositoryShowsNothingUntilItsFirstChange()
    {
        const QString repo = makeRepo(QStringLiteral("clean"));
        auto monitor = polledMonitor(repo);
        // A 50 ms interval lets the write to README.md be noticed long before the 10-second limit.
        monitor->setInterval(std::chrono::milliseconds(50));
        QWidget holder;
        auto* panel = new GitChangesPanel(repo, monitor.get(), GitRunner::live(), &holder);
        holder.resize(600, 200);
        holder.show();
        QVERIFY(monitor->status());
        // The repository has a status but no changes, so the panel is neither showing nor visible
        // until the first change.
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
        // Two ways to show nothing: no monitor at all, and a monitor on a folder outside any
        // repository, whose status is empty.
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
        // Pushing with -u makes origin/main the upstream, so the two commits that follow put the
        // branch 2 ahead and 0 behind.
        TestSupport::git(repo, {QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"), QStringLiteral("main")});
        for (int i = 0; i < 2; ++i) {
            TestSupport::writeFile(repo + QStringLiteral("/c%1.txt").arg(i), "x\n");
            TestSupport::git(repo, {QStringLiteral("add"), QStringLiteral(".")});
            TestSupport::git(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("c")});
        }
        // The uncommitted file gives the panel a change to list. Without one it would not show, as
        // the clean-repository test shows.
        TestSupport::writeFile(repo + QStringLiteral("/wip.txt"), "wip\n");
        auto monitor = polledMonitor(repo);
        GitChangesPanel panel(repo, monitor.get());
        QVERIFY(panel.isShowing());
        const GitStatus s = *panel.shownStatus();
        QCOMPARE(GitChangesPanel::branchText(s), QStringLiteral("· main"));
        QCOMPARE(GitChangesPanel::distanceText(s), QStringLiteral("↑2 ↓0"));

        // Detaching HEAD needs a new monitor and panel. The detached status has no branch, so
        // branchText is empty.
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
        // café.txt is committed and then changed without staging, staged.txt is changed only in
        // the index, and new.txt is untracked, which makes three file rows.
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

        // Selects the change with this path and waits only if the load is still running. A path
        // that is not among the changes gives "<not listed>".
        auto diffOf = [&](const QString& path) {
            const GitStatus status = *panel.shownStatus();
            for (const GitChange& c : status.changes)
                if (c.path == path) {
                    QSignalSpy shown(&panel, &GitChangesPanel::diffShown);
                    panel.select(c);
                    if (!panel.isLoadingDiff() || shown.wait(EventWaits::minimumMs))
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

        // A change that is only staged shows the placeholder "(no textual diff)", while the diff
        // view stays visible.
        QCOMPARE(diffOf(QStringLiteral("staged.txt")), QStringLiteral("(no textual diff)"));
        QVERIFY(panel.diffView()->isVisible());
    }

    // Choosing A, then B before A's diff is back: A's late answer never shows.
    void onlyTheChosenFilesDiffIsShown()
    {
        QList<QPromise<GitCommandResult>*> pending;
        QStringList asked;
        GitRunner runner;
        // Each run call returns the future of a promise the test keeps, so the test decides when
        // each answer arrives and in what order. The path, the last argument, is recorded, and the
        // second argument is ignored.
        runner.run = [&](const QStringList& args, const QString&) {
            auto* p = new QPromise<GitCommandResult>();
            p->start();
            pending << p;
            asked << args.last();
            return p->future();
        };
        // No monitor and a folder that does not exist: the fake runner answers every diff, so
        // select works without a repository.
        GitChangesPanel panel(QStringLiteral("/nowhere"), nullptr, runner);
        const GitChange a{QStringLiteral("a.txt"), GitChangeKind::modified};
        const GitChange b{QStringLiteral("b.txt"), GitChangeKind::untracked};
        panel.select(a);
        panel.select(b);
        QCOMPARE(asked, (QStringList{"a.txt", "b.txt"}));
        // An untracked file is compared with --no-index against /dev/null, so its whole content
        // shows as added.
        QCOMPARE(GitChangesPanel::diffArguments(b).mid(GitChangesPanel::diffArguments(b).indexOf(QStringLiteral("--no-index"))),
                 (QStringList{"--no-index", "--", "/dev/null", "b.txt"}));
        QVERIFY(panel.isLoadingDiff());

        // A's answer arrives after B was chosen. It is dropped: the panel keeps loading and its
        // text stays empty.
        pending[0]->addResult(GitCommandResult{0, QStringLiteral("+from a\n"), QString()});
        pending[0]->finish();
        QTest::qWait(50);
        QVERIFY(panel.isLoadingDiff());
        QCOMPARE(panel.diffText(), QString());

        // Exit code 1 still counts as a diff. With --no-index, git exits with 1 when the files
        // differ.
        pending[1]->addResult(GitCommandResult{1, QStringLiteral("+from b\n"), QString()});
        pending[1]->finish();
        QTRY_VERIFY(!panel.isLoadingDiff());
        QCOMPARE(panel.diffText(), QStringLiteral("+from b\n"));

        // The same file again clears the pane and loads anew.
        panel.select(b);
        QVERIFY(panel.isLoadingDiff());
        QCOMPARE(panel.diffText(), QString());
        // A run that could not start, with exit code -1 and only error text, ends in the
        // placeholder rather than an endless load.
        pending[2]->addResult(GitCommandResult{-1, QString(), QStringLiteral("could not start")});
        pending[2]->finish();
        QTRY_COMPARE(panel.diffText(), QStringLiteral("(no textual diff)"));
        // The test owns the promises and frees them only after every one has finished.
        qDeleteAll(pending);
    }
};

QTEST_MAIN(TestGitPanel)
#include "tst_gitpanel.moc"
