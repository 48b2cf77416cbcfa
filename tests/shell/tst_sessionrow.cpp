// One session row: renaming in place, the context menu, closing through the
// confirmation, the change-count pill and the caption.

#include "ShellTestSupport.h"

#include "model/AppState.h"
#include "platform/UserDefaults.h"
#include "shell/CloseConfirmAlert.h"
#include "shell/SessionRowView.h"
#include "widgets/StatusIndicator.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

using namespace ShellTestSupport;

// Each test starts from fresh defaults, a fresh state and a new repo made in init, and the four
// counters record which of the row's callbacks fired.
class TestSessionRow : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    // Created with a pointer to m_defaults, so it must be destroyed before that object is
    // replaced; cleanup resets it for this reason.
    std::unique_ptr<AppState> m_state;
    QString m_repo;
    // Reset to zero in init, so each test's expected counts are absolute: rename expects m_renames
    // equal to its saves column, contextMenu expects m_selects to stay 0.
    int m_selects = 0, m_closes = 0, m_renames = 0, m_removes = 0;

    // Every callback only bumps a counter. With withRemove false, onCloseRemovingWorktree is left
    // unset, and the row then offers the two-button confirmation even for a worktree it created,
    // as the "our worktree, no remove action" row of closeConfirmation_data expects.
    SessionRowView::Actions actions(bool withRemove = true)
    {
        SessionRowView::Actions a;
        a.onSelect = [this] { ++m_selects; };
        a.onClose = [this] { ++m_closes; };
        a.onRename = [this] { ++m_renames; };
        if (withRemove)
            a.onCloseRemovingWorktree = [this] { ++m_removes; };
        return a;
    }

    // A terminal-style session of the one agent kind in dir; the two nullopt arguments are left
    // unset in every test here.
    AgentSessionPtr newSession(const QString& dir)
    {
        return m_state->createSession(AgentKind::claude, std::nullopt, dir, std::nullopt, ChatStyle::terminal);
    }

private slots:
    void init()
    {
        // A new temp folder per test keeps one test's saved settings out of the next.
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/d.json"));
        m_state = makeTestState(m_defaults.get());
        // A session in this repo gets git status, which pillAndCaption reads as the caption "main"
        // and the change count.
        m_repo = makeRepo(QStringLiteral("proj"));
        m_selects = m_closes = m_renames = m_removes = 0;
    }

    // Only the state is reset here, so it never outlives the defaults object it was created with.
    // The defaults are replaced in the next init.
    void cleanup() { m_state.reset(); }

    void rename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("escape");
        QTest::addColumn<QString>("customName"); // "<none>" for none
        QTest::addColumn<int>("saves");
        // Surrounding spaces and tabs are trimmed; a blank or empty name clears the custom name
        // and still counts as one save; Escape keeps "Before" and calls onRename zero times.
        QTest::newRow("trimmed") << "  Fix bug \t" << false << "Fix bug" << 1;
        QTest::newRow("blank clears") << "   " << false << "<none>" << 1;
        QTest::newRow("empty clears") << "" << false << "<none>" << 1;
        QTest::newRow("escape cancels") << "Other" << true << "Before" << 0;
    }

    void rename()
    {
        QFETCH(QString, typed);
        QFETCH(bool, escape);
        QFETCH(QString, customName);
        QFETCH(int, saves);
        auto s = newSession(m_repo);
        s->setCustomName(QStringLiteral("Before"));
        SessionRowView row(s.data(), false, actions());
        row.resize(260, 40);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        // A double click on the name area at (60, 10) starts editing. The draft starts as the
        // current custom name, and the close button is hidden while editing.
        QTest::mouseDClick(&row, Qt::LeftButton, {}, QPoint(60, 10));
        QVERIFY(row.isEditing());
        QCOMPARE(row.draftName(), QStringLiteral("Before"));
        QVERIFY(!row.closeButton()->isVisible());
        row.nameField()->setText(typed);
        // Return commits the field's text; Escape drops it.
        QTest::keyClick(row.nameField(), escape ? Qt::Key_Escape : Qt::Key_Return);
        QVERIFY(!row.isEditing());
        QCOMPARE(s->customName().value_or(QStringLiteral("<none>")), customName);
        QCOMPARE(m_renames, saves);
    }

    // While renaming, a click does not select; focus leaving commits.
    void clickElsewhereCommitsAndEditingBlocksSelect()
    {
        auto s = newSession(m_repo);
        // A host with a second line edit gives focus somewhere to go, so the row can lose focus
        // the way it does when the user clicks elsewhere.
        QWidget host;
        auto* row = new SessionRowView(s.data(), false, actions(), std::nullopt, &host);
        auto* other = new QLineEdit(&host);
        row->setGeometry(0, 0, 260, 40);
        other->setGeometry(0, 50, 260, 24);
        host.resize(260, 80);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The window is activated so focus changes take effect; QTRY waits because focus arrives
        // through queued events.
        host.activateWindow();
        row->startEditing();
        QTRY_VERIFY(row->nameField()->hasFocus());
        const int selectsBefore = m_selects;
        // While editing, a click on the row at x = 200 must not call onSelect.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(200, 10));
        QCOMPARE(m_selects, selectsBefore);
        row->nameField()->setText(QStringLiteral("Typed"));
        // Focus leaving the field commits the draft: the name becomes "Typed" and onRename fires
        // once.
        other->setFocus();
        QTRY_VERIFY(!row->isEditing());
        QCOMPARE(s->customName(), std::optional<QString>(QStringLiteral("Typed")));
        QCOMPARE(m_renames, 1);
        // Once editing has ended, the same click selects again.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(200, 10));
        QCOMPARE(m_selects, selectsBefore + 1);
    }

    void contextMenu()
    {
        auto s = newSession(m_repo);
        SessionRowView row(s.data(), false, actions());
        // The menu is built without a parent, so the test owns it and unique_ptr deletes it.
        std::unique_ptr<QMenu> menu(row.buildContextMenu(nullptr));
        QStringList titles;
        for (QAction* a : menu->actions()) titles << a->text();
        // Index 0 is Rename and index 1 is the mute toggle; the later triggers rely on this order.
        QCOMPARE(titles, (QStringList{"Rename", "Mute Attention Alerts", "Close"}));
        menu->actions()[1]->trigger();
        QVERIFY(s->muteAttention());
        // The menu is rebuilt because the toggle's title comes from the session's mute state when
        // the menu is built: after muting, the new menu reads "Unmute".
        menu.reset(row.buildContextMenu(nullptr));
        QCOMPARE(menu->actions()[1]->text(), QStringLiteral("Unmute Attention Alerts"));
        menu->actions()[1]->trigger();
        QVERIFY(!s->muteAttention());
        // "Rename" on a row that is not selected edits it and selects nothing.
        menu.reset(row.buildContextMenu(nullptr));
        menu->actions()[0]->trigger();
        QVERIFY(row.isEditing());
        QCOMPARE(m_selects, 0);
    }

    void closeConfirmation_data()
    {
        QTest::addColumn<bool>("worktree");
        QTest::addColumn<bool>("createdByUs");
        QTest::addColumn<bool>("withRemove");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("message");
        // The three-button set appears only for a worktree this app created when a remove action
        // is given; the other cases get Cancel and Close.
        const QStringList three{"Cancel", "Close & delete worktree", "Close, keep worktree"};
        const QStringList two{"Cancel", "Close"};
        const QString wtMsg = QStringLiteral("Deleting the worktree is refused if it has uncommitted changes.");
        const QString plain = QStringLiteral("This ends the session.");
        // Only this row meets all three conditions: a worktree, createdByUs true, and withRemove
        // true. It alone gets the worktree message.
        QTest::newRow("our worktree") << true << true << true << three << wtMsg;
        QTest::newRow("our worktree, no remove action") << true << true << false << two << plain;
        QTest::newRow("foreign worktree") << true << false << true << two << plain;
        QTest::newRow("plain folder") << false << false << true << two << plain;
    }

    void closeConfirmation()
    {
        QFETCH(bool, worktree);
        QFETCH(bool, createdByUs);
        QFETCH(bool, withRemove);
        QFETCH(QStringList, buttons);
        QFETCH(QString, message);
        auto s = newSession(m_repo);
        s->setCustomName(QStringLiteral("My task"));
        // The third WorktreeInfo value is the createdByUs flag that separates "our worktree" from
        // "foreign worktree".
        if (worktree)
            s->setWorktree(WorktreeInfo{QStringLiteral("corvanta/proj-2"), m_repo, createdByUs, m_repo});
        SessionRowView row(s.data(), false, actions(withRemove));
        row.resize(260, 40);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        // The worktree mark is shown only for a worktree created by this app, never for a foreign
        // one.
        QCOMPARE(row.showsWorktreeMark(), worktree && createdByUs);

        // Hovering shows the close button; pressing it only asks.
        QTest::mouseMove(&row, QPoint(100, 10));
        // QTRY waits because hover state arrives through the enter event the mouse move causes.
        QTRY_VERIFY(row.isHovered());
        QVERIFY(row.closeButton()->isVisible());
        QCOMPARE(row.closeButton()->toolTip(), QStringLiteral("Close chat"));
        row.closeButton()->click();
        // Pressing close only opens the box; neither callback has fired yet, as the check on
        // m_closes + m_removes below shows.
        QTRY_VERIFY(row.closeConfirm());
        QMessageBox* box = row.closeConfirm();
        QCOMPARE(box->text(), QStringLiteral("Close \u201CMy task\u201D?"));
        QCOMPARE(box->informativeText(), message);
        QStringList titles;
        // "&&" on the button is how a literal "&" is shown.
        for (QAbstractButton* b : box->buttons()) titles << b->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
        // Both lists are sorted, so the comparison does not depend on the order the box lists its
        // buttons in.
        titles.sort();
        buttons.sort();
        QCOMPARE(titles, buttons);
        QCOMPARE(m_closes + m_removes, 0);

        // Picks the closing button by its raw text: "Close && delete worktree" when there are
        // three buttons, else "Close". Three buttons must end in onCloseRemovingWorktree once; two
        // buttons must end in onClose once.
        QAbstractButton* last = nullptr;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == (buttons.size() == 3 ? u"Close && delete worktree" : u"Close"))
                last = b;
        last->click();
        QTRY_VERIFY(!row.isShowingCloseConfirm());
        QCOMPARE(m_removes, buttons.size() == 3 ? 1 : 0);
        QCOMPARE(m_closes, buttons.size() == 3 ? 0 : 1);
    }

    void pillAndCaption()
    {
        auto s = newSession(m_repo);
        // The row is read only after the monitor reports a status. A clean repo shows no pill, and
        // its caption is the branch.
        SessionRowView row(s.data(), true, actions());
        QTRY_VERIFY_WITH_TIMEOUT(s->gitMonitor() && s->gitMonitor()->status(), 10000);
        QCOMPARE(row.gitPillCount(), std::nullopt);
        QCOMPARE(row.resolvedSubtitle(), QStringLiteral("main"));
        // Three untracked files, one named like HTML markup. The tooltip gives only the branch and
        // the count, "main: 3 changed", and no file names.
        for (const char* f : {"a.txt", "b.txt", "<b>x</b>.txt"})
            TestSupport::writeFile(m_repo + u'/' + QString::fromLatin1(f), "x\n");
        QTRY_COMPARE_WITH_TIMEOUT(row.gitPillCount(), std::optional<int>(3), 10000);
        QCOMPARE(row.gitPillTooltip(), std::optional<QString>(QStringLiteral("main: 3 changed")));
        QCOMPARE(row.titleText(), s->displayName());

        // Without git: the folder, with "~" for the home folder.
        const QString plain = TestSupport::makeTempDir(QStringLiteral("nogit"));
        // A folder outside any repo: its caption is the abbreviated path, and it never gets a
        // pill.
        auto p = newSession(plain);
        SessionRowView plainRow(p.data(), false, actions());
        QTRY_VERIFY_WITH_TIMEOUT(p->gitMonitor(), 10000);
        // Waiting for one poll makes sure the pill is checked after the monitor's first answer,
        // not before it.
        QSignalSpy polled(p->gitMonitor(), &GitStatusMonitor::polled);
        QVERIFY(polled.wait(EventWaits::minimumMs));
        QCOMPARE(plainRow.resolvedSubtitle(), SessionRowView::abbreviatePath(plain));
        QCOMPARE(plainRow.gitPillCount(), std::nullopt);
        // A caption passed to the constructor overrides both the branch and the path.
        SessionRowView given(p.data(), false, actions(), QStringLiteral("custom caption"));
        QCOMPARE(given.resolvedSubtitle(), QStringLiteral("custom caption"));
    }

    void abbreviatePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shown");
        // With home "/home/ann": the home itself becomes "~" and paths below it get a "~/" prefix.
        // "/home/ann2/app" shares the string prefix but is not below home, so it stays whole.
        QTest::newRow("home") << "/home/ann" << "~";
        QTest::newRow("below home") << "/home/ann/code/app" << "~/code/app";
        QTest::newRow("sibling with same prefix") << "/home/ann2/app" << "/home/ann2/app";
        QTest::newRow("elsewhere") << "/srv/app" << "/srv/app";
    }

    void abbreviatePath()
    {
        QFETCH(QString, path);
        // QTEST compares the result with the "shown" column of the current data row.
        QTEST(SessionRowView::abbreviatePath(path, QStringLiteral("/home/ann")), "shown");
    }

    // The indicator follows the session, errored before attention before busy.
    void indicatorFollowsSession()
    {
        auto s = newSession(m_repo);
        SessionRowView row(s.data(), false, actions());
        // Busy shows a spinner. Needing attention then replaces it with the exclamation symbol,
        // and errored replaces that with the cross: errored ranks above attention, which ranks
        // above busy.
        s->setTerminalStatus(AgentStatus::busy);
        QVERIFY(row.indicator()->content().spinner);
        s->setNeedsAttention(true);
        QCOMPARE(row.indicator()->content().symbol, QStringLiteral("exclamationmark.circle.fill"));
        s->setTerminalStatus(AgentStatus::errored);
        QCOMPARE(row.indicator()->content().symbol, QStringLiteral("xmark.circle.fill"));
    }
};

// QTEST_MAIN sets up a full application object, which the row widgets need.
QTEST_MAIN(TestSessionRow)
#include "tst_sessionrow.moc"
