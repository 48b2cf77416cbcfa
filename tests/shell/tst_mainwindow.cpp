// The main window as a whole: welcome screen, new sessions, restoring,
// the worktree dialogs, and screenshots in both appearances.

#include "ShellTestSupport.h"

#include "agents/TerminalSessionView.h"
#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "shell/GitChangesPanel.h"
#include "shell/MainView.h"
#include "shell/SessionCommands.h"
#include "shell/SessionDetailView.h"
#include "shell/SessionRowView.h"
#include "widgets/ShellTheme.h"
#include "shell/SidebarView.h"
#include "shell/WelcomeScreen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace ShellTestSupport;

// Each slot builds its own AppState from options() and a MainView over it. Slots that test
// restoring first fill the store with a short-lived AppState in an inner scope, then read it back
// with a second one. The fake claude, the terminal hooks and the palette are installed once for
// the whole run in initTestCase.
class TestMainWindow : public QObject {
    Q_OBJECT

private:
    // Owned by the test and replaced by installFreshSettings before every slot. m_appearance is
    // also used by the data-driven slots to switch between dark and light mode before the palette
    // is reinstalled.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    // Path of the log file that the fake claude writes to; it is handed over through
    // FAKE_CLAUDE_LOG. The first-launch slot reads it back to find the session's working directory
    // and session id.
    QString m_claudeLog;

    // A store of its own for each test, so one test's sessions never leak
    // into the next.
    void freshDefaults() { installFreshSettings(m_defaults, m_appearance); }

    // Each call makes a new temporary backup directory, so two AppStates in the same slot do not
    // share backups. They do share the standard defaults store, and that is what lets a second
    // AppState see the sessions of the first.
    static AppState::Options options()
    {
        AppState::Options o;
        o.defaults = &UserDefaults::standard();
        o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("backups"));
        o.home = QDir::homePath();
        return o;
    }

    // Swaps the terminal, localhost and browser factories for empty widgets parented to the given
    // parent. The detail area still gets one part per pane, but no agent process or web engine
    // starts. Slots that need a real terminal bridge or a realistic screenshot use
    // SessionPanes::defaults() instead.
    static SessionPanes quietPanes()
    {
        SessionPanes panes = SessionPanes::defaults();
        panes.terminal = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
        // The preview's web engine has suites of its own.
        panes.localhostPanel = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
        // The browser panel starts a web engine; its own tests cover it.
        panes.browserPanel = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
        return panes;
    }

private slots:
    // The log path goes into the environment before any session exists, so every fake claude
    // launched later inherits it.
    void initTestCase()
    {
        m_claudeLog = TestSupport::makeTempDir(QStringLiteral("claude")) + QStringLiteral("/calls.log");
        qputenv("FAKE_CLAUDE_LOG", m_claudeLog.toUtf8());
        installFakeClaude();
        installTerminalHooks();
        ShellTheme::installApplicationPalette();
    }

    void init() { freshDefaults(); }

    // keys() returns a copy, so removing bridges inside the loop does not disturb the iteration.
    // The short wait lets queued events and deletions from this slot run before the next slot
    // installs fresh settings.
    void cleanup()
    {
        for (const QUuid& id : TerminalSessionView::bridges().keys())
            TerminalSessionView::removeBridge(id);
        QTest::qWait(20);
    }

    // Uses the default panes so a real terminal bridge starts the fake claude. The picker lambda
    // counts how often it is asked and always answers with the same folder. One click must ask
    // once, create exactly one session there and replace the welcome screen with the detail view.
    void firstLaunchShowsTitleAloneAndNewClaudeAsksForAFolder()
    {
        AppState state(options());
        int asked = 0;
        const QString folder = makeRepo(QStringLiteral("first"));
        MainView view(&state, SessionPanes::defaults(), [&](QWidget*) {
            ++asked;
            return std::optional<QString>(folder);
        });
        view.resize(1000, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(view.welcome()->isVisible());
        QVERIFY(!view.welcome()->showsRecentBlock());
        QVERIFY(view.welcome()->buttons().isEmpty());
        QCOMPARE(view.welcome()->title()->text(), QStringLiteral("corvanta"));

        view.sidebar()->newClaudeButton()->click();
        QCOMPARE(asked, 1);
        QCOMPARE(state.sessions().size(), 1);
        QCOMPARE(state.sessions().first()->workingDirectory(), folder);
        QVERIFY(view.detail());
        QVERIFY(!view.welcome()->isVisible());
        // The terminal runs the located claude in the session's folder.
        QVERIFY(TerminalSessionView::bridge(state.sessions().first()->id()) != nullptr);
        // The fake process starts asynchronously, so the log is polled for up to ten seconds. The
        // session id is then compared case-insensitively against the id written without braces.
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(TestSupport::readFile(m_claudeLog))
                                     .contains(QStringLiteral("cwd: ") + folder), 10000);
        QVERIFY(QString::fromUtf8(TestSupport::readFile(m_claudeLog))
                    .contains(QStringLiteral("CORVANTA_SESSION_ID=") + state.sessions().first()->id().toString(QUuid::WithoutBraces), Qt::CaseInsensitive));
    }

    // An empty optional from the picker stands for a cancelled dialog. pickDirectoryAndCreate must
    // then create nothing, even though the view is never shown.
    void cancelledPickerMakesNothing()
    {
        AppState state(options());
        MainView view(&state, quietPanes(), [](QWidget*) { return std::optional<QString>(); });
        view.pickDirectoryAndCreate(AgentKind::claude);
        QVERIFY(state.sessions().isEmpty());
    }

    // Both folders are opened and then every session is closed again, so the store remembers the
    // folders with no session left. The welcome screen must then list them newest first, followed
    // by "Open folder": 2 + 1 = 3 buttons. Clicking "alpha" opens a session in folder a.
    void recentFoldersAreOfferedWithoutSessions()
    {
        const QString a = makeRepo(QStringLiteral("alpha"));
        const QString b = makeRepo(QStringLiteral("beta"));
        {
            AppState first(options());
            first.createSession(AgentKind::claude, std::nullopt, a);
            first.createSession(AgentKind::claude, std::nullopt, b);
            // Iterates over a copy because removeSession changes the list being walked.
            for (const auto& s : QList(first.sessions()))
                first.removeSession(s.data());
        }
        AppState state(options());
        QVERIFY(state.sessions().isEmpty());
        MainView view(&state, quietPanes(), [](QWidget*) { return std::optional<QString>(); });
        view.resize(1000, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(view.welcome()->showsRecentBlock());
        const auto buttons = view.welcome()->buttons();
        QCOMPARE(buttons.size(), 3);
        QCOMPARE(buttons[0]->text(), QStringLiteral("beta")); // newest first
        QCOMPARE(buttons[1]->text(), QStringLiteral("alpha"));
        QCOMPARE(buttons[2]->text(), QStringLiteral("Open folder"));
        buttons[1]->click();
        QCOMPARE(sessionFolders(state), QStringList{a});
        QVERIFY(view.detail());
    }

    // The first AppState selects its middle session (folder b). After the restart the order must
    // still be a, b, c, and both the detail view and the sidebar row must show b.
    void restartRestoresOrderAndSelection()
    {
        const QString a = makeRepo(QStringLiteral("one"));
        const QString b = makeRepo(QStringLiteral("two"));
        const QString c = makeRepo(QStringLiteral("three"));
        QUuid selectedBefore;
        {
            AppState first(options());
            first.createSession(AgentKind::claude, std::nullopt, a);
            first.createSession(AgentKind::claude, std::nullopt, b);
            first.createSession(AgentKind::claude, std::nullopt, c);
            first.setSelectedSessionID(first.sessions()[1]->id());
        }
        AppState state(options());
        QCOMPARE(sessionFolders(state), (QStringList{a, b, c}));
        MainView view(&state, quietPanes());
        view.resize(1000, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(view.detail());
        QCOMPARE(view.detail()->session()->workingDirectory(), b);
        QVERIFY(view.sidebar()->rowFor(state.sessions()[1]->id())->isSelected());
    }

    // Both the stored index (7, with only two sessions) and the selected id point at nothing. The
    // view falls back to the first session. It does so only after it is shown, hence the polling
    // QTRY_VERIFY.
    void staleSelectionSelectsTheFirstSession()
    {
        const QString a = makeRepo(QStringLiteral("keep"));
        const QString b = makeRepo(QStringLiteral("other"));
        {
            AppState first(options());
            first.createSession(AgentKind::claude, std::nullopt, a);
            first.createSession(AgentKind::claude, std::nullopt, b);
        }
        // Written directly into the store between the two AppStates, so the second one starts with
        // the out-of-range index.
        m_defaults->set(QStringLiteral("selectedSessionIndex"), 7);
        AppState state(options());
        state.setSelectedSessionID(QUuid::createUuid()); // names no session
        MainView view(&state, quietPanes());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(state.selectedSessionID() == state.sessions().first()->id());
        QCOMPARE(view.detail()->session(), state.sessions().first().data());
    }

    // The picker answers with a folder that a session already uses. No session is created at once;
    // instead a three-button offer appears. Escape must close it and clear pendingWorktreeBase so
    // the same offer can come again. "Open in same folder" then adds a second session in the same
    // repo: {repo, repo}.
    void openFolderWithGitOffersWorktree()
    {
        const QString repo = makeRepo(QStringLiteral("shared"));
        AppState state(options());
        state.createSession(AgentKind::claude, std::nullopt, repo);
        MainView view(&state, quietPanes(), [&](QWidget*) { return std::optional<QString>(repo); });
        view.resize(1000, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        view.pickDirectoryAndCreate(AgentKind::claude);
        QCOMPARE(state.sessions().size(), 1);
        QTRY_VERIFY(view.worktreeOffer());
        QMessageBox* box = view.worktreeOffer();
        QCOMPARE(box->text(), QStringLiteral("This folder is already open"));
        QCOMPARE(box->informativeText(),
                 QStringLiteral("Run this session in its own git worktree (isolated branch) so it can't clobber the "
                                "other session, or open it in the same folder."));
        QStringList titles;
        for (QAbstractButton* b : box->buttons())
            titles << b->text();
        QCOMPARE(titles.size(), 3);
        for (const QString& t : MainView::worktreeOfferButtons())
            QVERIFY(titles.contains(t));

        // Escape: no session, and the offer is gone so it can come again.
        QTest::keyClick(box, Qt::Key_Escape);
        QTRY_VERIFY(!view.worktreeOffer());
        QVERIFY(!state.pendingWorktreeBase());
        QCOMPARE(state.sessions().size(), 1);

        view.pickDirectoryAndCreate(AgentKind::claude);
        QTRY_VERIFY(view.worktreeOffer());
        for (QAbstractButton* b : view.worktreeOffer()->buttons())
            if (b->text() == u"Open in same folder")
                b->click();
        QTRY_COMPARE(state.sessions().size(), 2);
        QCOMPARE(sessionFolders(state), (QStringList{repo, repo}));
    }

    // The session opened in the fake folder makes picking it again raise the worktree offer.
    // Choosing isolation makes git fail, and the alert wraps the error as commandFailed. Pressing
    // OK must clear both the alert and the stored error and leave the single original session.
    void failedWorktreeShowsTheAlert()
    {
        // A folder with a ".git" entry that is no repository: git refuses.
        const QString fake = TestSupport::makeTempDir(QStringLiteral("notrepo"));
        TestSupport::writeFile(fake + QStringLiteral("/.git"), "gitdir: /nonexistent\n");
        AppState state(options());
        state.createSession(AgentKind::claude, std::nullopt, fake);
        MainView view(&state, quietPanes(), [&](QWidget*) { return std::optional<QString>(fake); });
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.pickDirectoryAndCreate(AgentKind::claude);
        QTRY_VERIFY(view.worktreeOffer());
        for (QAbstractButton* b : view.worktreeOffer()->buttons())
            if (b->text() == u"Isolate as worktree")
                b->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.worktreeCreationAlert(), 10000);
        QMessageBox* alert = view.worktreeCreationAlert();
        QCOMPARE(alert->text(), QStringLiteral("Worktree error"));
        QVERIFY2(alert->informativeText().startsWith(QStringLiteral("Couldn't create worktree: commandFailed(\"")),
                 qPrintable(alert->informativeText()));
        QCOMPARE(alert->buttons().size(), 1);
        QCOMPARE(alert->buttons().first()->text(), QStringLiteral("OK"));
        alert->buttons().first()->click();
        QTRY_VERIFY(!view.worktreeCreationAlert());
        QVERIFY(!view.worktreeCreationError());
        QCOMPARE(state.sessions().size(), 1);
    }

    // "Close & delete worktree" on a worktree with changes: git refuses, the
    // alert says so in git's own words, and the session can be reopened.
    void dirtyWorktreeRemoval_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    // createWorktreeSession finishes asynchronously, so the slot waits up to twenty seconds and
    // then unwraps the optional result. Editing README.md makes the worktree dirty, which is why
    // git refuses to remove it.
    void dirtyWorktreeRemoval()
    {
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        ShellTheme::installApplicationPalette();
        const QString repo = makeRepo(dark ? QStringLiteral("shop-dark") : QStringLiteral("shop-light"));
        AppState state(options());
        const auto made = state.createWorktreeSession(repo);
        QTRY_VERIFY_WITH_TIMEOUT(made.isFinished(), 20000);
        QVERIFY(made.result());
        const AgentSessionPtr session = *made.result();
        const QString folder = session->workingDirectory();
        QVERIFY(TestSupport::writeFile(folder + QStringLiteral("/README.md"), "edited\n"));

        QMainWindow window;
        auto* view = new MainView(&state, quietPanes(), {}, 200, &window);
        window.setCentralWidget(view);
        window.resize(900, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        SessionRowView* row = view->sidebar()->rowFor(session->id());
        QVERIFY(row);
        row->requestClose();
        QTRY_VERIFY(row->closeConfirm());
        QAbstractButton* remove = nullptr;
        for (QAbstractButton* b : row->closeConfirm()->buttons())
            if (b->text() == u"Close && delete worktree")
                remove = b;
        QVERIFY(remove);
        remove->click();

        QTRY_VERIFY_WITH_TIMEOUT(view->worktreeRemovalAlert(), 20000);
        QMessageBox* alert = view->worktreeRemovalAlert();
        QVERIFY(QTest::qWaitForWindowExposed(alert));
        QCOMPARE(alert->text(), QStringLiteral("Worktree error"));
        const QString message = alert->informativeText();
        // Unlike the creation alert, this message must carry git's own line with the worktree
        // path, without the commandFailed wrapper and without line breaks.
        QVERIFY2(message.startsWith(QStringLiteral("Couldn't remove worktree: fatal: '")) && message.contains(folder)
                     && message.contains(QStringLiteral("contains modified or untracked files, use --force to delete it"))
                     && !message.contains(QStringLiteral("commandFailed")) && !message.contains(u'\n'),
                 qPrintable(message));
        // Plain text makes the quotes and the path in git's message show as they are, not as rich
        // text.
        QCOMPARE(alert->textFormat(), Qt::PlainText);
        QTest::qWait(100);
        const QString path = artifactsDir() + QStringLiteral("/worktree-removal-alert-%1.png")
                                                  .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
        // grabWindow(0) captures the whole screen, so the separate alert window is in the picture
        // next to the main window.
        QVERIFY(window.screen()->grabWindow(0).save(path));

        // Closed, yet "Reopen Closed Chat" brings it back in its worktree.
        QVERIFY(!state.session(session->id()));
        QVERIFY(SessionCommands::canReopenClosed(state));
        alert->buttons().first()->click();
        QTRY_VERIFY(!view->worktreeRemovalAlert());
        state.reopenLastClosed();
        QCOMPARE(state.sessions().size(), 1);
        QCOMPARE(state.sessions().first()->workingDirectory(), folder);
        QVERIFY(state.sessions().first()->worktree());
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/README.md")));
    }

    // A terminal-style session shows one part, plus one part for each enabled side panel, and it
    // is split once there is more than one. Both flags on gives 1 + 2 = 3; browser off gives 2;
    // localhost off gives 1. At a width of 1400, every part must keep a minimum width of at least
    // 320.
    void detailAreaFollowsStyleAndPanelFlags()
    {
        const QString repo = makeRepo(QStringLiteral("panels"));
        AppState state(options());
        auto term = state.createSession(AgentKind::claude, std::nullopt, repo, std::nullopt, ChatStyle::terminal);
        MainView view(&state, quietPanes());
        view.resize(1400, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.detail()->paneParts().size(), 1);
        QVERIFY(!view.detail()->split());
        term->setShowLocalhostPanel(true);
        term->setShowBrowserPanel(true);
        QCOMPARE(view.detail()->paneParts().size(), 3);
        QVERIFY(view.detail()->split());
        for (QWidget* part : view.detail()->paneParts())
            QVERIFY(part->minimumWidth() >= 320);
        term->setShowBrowserPanel(false);
        QCOMPARE(view.detail()->paneParts().size(), 2);
        term->setShowLocalhostPanel(false);
        QCOMPARE(view.detail()->paneParts().size(), 1);
    }

    void screenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    // Builds three sessions in busy, needs-attention and exited states over two repos with default
    // panes. The git strip is expanded with the README.md diff selected before the window is saved
    // as an artifact. The files written first (a modified README, a new source file and a name
    // with a non-ASCII character) give the git panel changes to list.
    void screenshots()
    {
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        ShellTheme::installApplicationPalette();
        const QString web = makeRepo(QStringLiteral("webapp"));
        const QString api = makeRepo(QStringLiteral("api-server"));
        TestSupport::writeFile(web + QStringLiteral("/README.md"), "hello\nchanged\n");
        TestSupport::writeFile(web + QStringLiteral("/src/app.ts"), "export const x = 1;\n");
        TestSupport::writeFile(web + QStringLiteral("/notes café.md"), "new\n");

        AppState state(options());
        auto busy = state.createSession(AgentKind::claude, std::nullopt, web);
        auto attention = state.createSession(AgentKind::claude, std::nullopt, web);
        auto exited = state.createSession(AgentKind::claude, std::nullopt, api);
        attention->setCustomName(QStringLiteral("Fix login flow"));
        exited->setCustomName(QStringLiteral("Refactor routes"));
        state.setSelectedSessionID(busy->id());

        QMainWindow window;
        window.setWindowTitle(QStringLiteral("corvanta"));
        auto* view = new MainView(&state, SessionPanes::defaults(), {}, 200, &window);
        window.setCentralWidget(view);
        window.resize(1100, 680);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        busy->setTerminalStatus(AgentStatus::busy);
        attention->setNeedsAttention(true);
        exited->setTerminalStatus(AgentStatus::exited);
        // The git strip appears with the folder's first status.
        QTRY_VERIFY_WITH_TIMEOUT(view->detail()->gitPanel()->isShowing(), 10000);
        view->detail()->gitPanel()->setExpanded(true);
        // The change list comes from the status the panel currently shows, so README.md is
        // selected from that list rather than built by hand.
        const auto status = view->detail()->gitPanel()->shownStatus();
        QVERIFY(status);
        for (const GitChange& c : status->changes)
            if (c.path == u"README.md")
                view->detail()->gitPanel()->select(c);
        QTRY_VERIFY_WITH_TIMEOUT(!view->detail()->gitPanel()->isLoadingDiff(), 10000);
        busy->setTerminalStatus(AgentStatus::busy);
        QTest::qWait(1200); // the agent prints its first screen
        busy->setTerminalStatus(AgentStatus::busy);
        attention->setNeedsAttention(true);
        const QImage shot = window.grab().toImage();
        const QString path = artifactsDir() + (dark ? QStringLiteral("/main-window-dark.png")
                                                    : QStringLiteral("/main-window-light.png"));
        QVERIFY(shot.save(path));

        // The sidebar is drawn in the appearance's own colour, top to bottom.
        const QColor sidebarBg = dark ? QColor(0x2E, 0x2E, 0x2E) : QColor(0xE3, 0xE3, 0xE3);
        for (int y : {10, view->height() / 2, view->height() - 60})
            QCOMPARE(sampleColor(view, QPoint(150, y), 1), sidebarBg);
    }
};

// Runs every private slot in order with init and cleanup around each one. The two data-driven
// slots run once per row, dark then light.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
