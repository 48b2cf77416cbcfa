// Dialogs in the application's style, literal "&" in button texts, the
// sidebar following a session's group, its top edge and its footer at the
// narrowest width; screenshots of each in both appearances.

#include "ShellTestSupport.h"

#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "model/Geist.h"
#include "platform/UserDefaults.h"
#include "shell/CloseConfirmAlert.h"
#include "shell/MainView.h"
#include "shell/ProjectGroupView.h"
#include "shell/SessionRowView.h"
#include "shell/SidebarView.h"
#include "widgets/Alert.h"
#include "widgets/ShellTheme.h"

#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

using namespace ShellTestSupport;

// init installs fresh settings and a shared appearance manager; cleanup clears the shared
// appearance and the standard defaults, so no test sees another's.
class TestShellFixes : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    // Filled in by installFreshSettings in init; appearance() switches its mode.
    std::unique_ptr<AppearanceManager> m_appearance;

    // The terminal pane is replaced by an empty widget, so MainView builds without a real
    // terminal; every other pane keeps its default.
    static SessionPanes quietPanes()
    {
        SessionPanes panes = SessionPanes::defaults();
        panes.terminal = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
        return panes;
    }

    // Backups go to a temp folder, and home is the real home folder, which the shown paths are
    // abbreviated against.
    std::unique_ptr<AppState> makeState()
    {
        AppState::Options o;
        o.defaults = m_defaults.get();
        o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("backups"));
        o.home = QDir::homePath();
        return std::make_unique<AppState>(o);
    }

    void appearance(bool dark)
    {
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        ShellTheme::installApplicationPalette();
    }

    // Each screenshot is named with a -dark or -light suffix, so both appearances of one scene sit
    // side by side in the artifacts folder.
    static void save(QWidget* widget, const QString& name, bool dark)
    {
        const QString path = artifactsDir() + u'/' + name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
        QVERIFY(widget->grab().toImage().save(path));
    }

    // What the user reads on a button: mnemonic marks removed, "&&" shown as "&".
    static QString shownText(const QAbstractButton* b)
    {
        // Each "&" that has a character after it is dropped, and the next character is kept as is.
        // So "Close && delete worktree" gives "Close & delete worktree", "&OK" gives "OK", and a
        // final lone "&" stays.
        QString out;
        const QString t = b->text();
        for (qsizetype i = 0; i < t.size(); ++i) {
            if (t[i] == u'&' && i + 1 < t.size()) ++i;
            out += t[i];
        }
        return out;
    }

    // The alert keeps to the application's fonts, colours and symbols, and
    // its text column shows the title on one line and every word whole.
    static void checkStyle(QMessageBox* box)
    {
        QCOMPARE(box->palette().color(QPalette::Window), ShellTheme::background());
        QCOMPARE(box->palette().color(QPalette::WindowText), ShellTheme::text());
        // These are the object names QMessageBox gives its title and informative labels; if either
        // lookup fails, the test fails rather than checking nothing.
        auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        auto* message = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        QVERIFY(title && message);
        QCOMPARE(title->font().family(), ShellTheme::sans(ShellTheme::Weight::semibold, 13).family());
        QCOMPARE(message->font().family(), ShellTheme::sans(ShellTheme::Weight::regular, 12).family());
        // A label at least as wide as the whole title shows it on one line.
        QVERIFY(title->width() >= QFontMetrics(title->font()).horizontalAdvance(box->text()));
        // The message may wrap, but each word must fit the label's width, so no word is ever
        // broken across lines.
        for (const QString& word : box->informativeText().split(u' ', Qt::SkipEmptyParts))
            QVERIFY(message->width() >= QFontMetrics(message->font()).horizontalAdvance(word));
        for (QAbstractButton* b : box->buttons()) {
            QCOMPARE(b->font().family(), ShellTheme::sans(ShellTheme::Weight::medium, 12).family());
            QVERIFY2(b->width() >= QFontMetrics(b->font()).horizontalAdvance(shownText(b)), qPrintable(b->text()));
        }
        // With no standard icon but a pixmap set, the symbol must be 32 logical pixels wide, for
        // example 64 device pixels at a device pixel ratio of 2.
        auto* icon = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
        if (box->icon() == QMessageBox::NoIcon && icon && !icon->pixmap().isNull())
            QCOMPARE(icon->pixmap().width(), int(32 * box->devicePixelRatioF()));
    }

private slots:
    void initTestCase()
    {
        // The bundled fonts are registered before any test compares font families with
        // ShellTheme's.
        Geist::registerBundledFonts();
        installFakeClaude();
    }

    void init() { installFreshSettings(m_defaults, m_appearance); }

    void cleanup()
    {
        // The shared objects are cleared so the next init installs fresh ones.
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    void appearances_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    // Every "&" is doubled, so an existing "&&" becomes four and a final "&" becomes "&&".
    void literalText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("none") << "Close" << "Close";
        QTest::newRow("one") << "Close & delete worktree" << "Close && delete worktree";
        QTest::newRow("doubled already counts as two") << "R&&D" << "R&&&&D";
        QTest::newRow("at the end") << "A&" << "A&&";
    }

    void literalText()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(Alert::literalText(text), escaped);
    }

    // The close confirmation of a worktree session named with "&".
    void closeConfirmationShowsAmpersand_data() { appearances_data(); }
    // The name's "&" appears as it is in the box's title, while the button texts are escaped;
    // shownText reads them back as the user sees them.
    void closeConfirmationShowsAmpersand()
    {
        QFETCH(bool, dark);
        appearance(dark);
        auto state = makeState();
        const QString repo = makeRepo(QStringLiteral("rnd"));
        auto s = state->createSession(AgentKind::claude, std::nullopt, repo);
        s->setCustomName(QStringLiteral("R&D spike"));
        s->setWorktree(WorktreeInfo{QStringLiteral("corvanta/rnd-2"), repo, true, repo});
        QWidget host;
        host.resize(700, 400);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The two callbacks do nothing: the test only looks at the box and never presses a button.
        QMessageBox* box = CloseConfirmAlert::make(&host, *s, [] {}, [] {}, {});
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QStringList shown;
        for (QAbstractButton* b : box->buttons())
            shown << shownText(b);
        QVERIFY2(shown.contains(QStringLiteral("Close & delete worktree")), qPrintable(shown.join(u'|')));
        QCOMPARE(box->text(), QStringLiteral("Close \u201CR&D spike\u201D?"));
        checkStyle(box);
        save(box, QStringLiteral("close-confirmation"), dark);

        // The appearance changes while it is open: it follows.
        appearance(!dark);
        // The box is still open when the mode changes, and its palette must already match the new
        // background.
        QCOMPARE(box->palette().color(QPalette::Window), ShellTheme::background());
        box->close();
    }

    // An error alert with a long message: words are never cut.
    void alertInTheApplicationsStyle_data() { appearances_data(); }
    void alertInTheApplicationsStyle()
    {
        QFETCH(bool, dark);
        appearance(dark);
        QWidget host;
        host.resize(700, 400);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QMessageBox* box = Alert::make(
            &host, Alert::Symbol::warning, QStringLiteral("Worktree error"),
            QStringLiteral("Couldn't create worktree: commandFailed(\"fatal: '/home/user/.corvanta/worktrees/"
                           "api-server/corvanta-api-server-2' already exists\\n\")"));
        Alert::addButton(box, QStringLiteral("OK"), QMessageBox::RejectRole);
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        checkStyle(box);
        auto* icon = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
        QVERIFY(icon && !icon->pixmap().isNull());
        save(box, QStringLiteral("alert"), dark);
        box->close();
    }

    // A dialog is at least as wide as its title in the frame's bold face
    // beside the frame's buttons, so the frame shows it whole; a short
    // title does not make it wide.
    void alertIsAsWideAsItsTitle_data()
    {
        // The cases are a short title with a short message, a long title with a long message, and
        // a very short title.
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::newRow("update") << QStringLiteral("Claude Code 2.1.4 available") << QStringLiteral("Update now?");
        QTest::newRow("long title, long message")
            << QStringLiteral("Couldn't remove the worktree of \u201Cspike on the parser\u201D")
            << QStringLiteral("The folder is in use. ").repeated(8);
        QTest::newRow("short") << QStringLiteral("Quit?") << QStringLiteral("Sessions keep running.");
    }
    void alertIsAsWideAsItsTitle()
    {
        QFETCH(QString, title);
        QFETCH(QString, message);
        QWidget host;
        host.resize(700, 400);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QMessageBox* box = Alert::make(&host, Alert::Symbol::question, title, message);
        Alert::addButton(box, QStringLiteral("OK"), QMessageBox::AcceptRole);
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        // The window frame's title font, made bold, stands in for how the frame draws the title.
        QFont frameFont = QApplication::font("QMdiSubWindowTitleBar");
        frameFont.setBold(true);
        // Three frame buttons of about 32 px each beside the title.
        const int needed = QFontMetrics(frameFont).horizontalAdvance(title) + 3 * 32;
        QVERIFY2(box->width() >= needed, qPrintable(QStringLiteral("%1 < %2").arg(box->width()).arg(needed)));
        // The upper bound is the host's width of 700, so a short title does not make the box wide.
        QVERIFY2(box->width() <= 700, qPrintable(QString::number(box->width())));
        box->close();
    }

    // A worktree recorded after the session was added moves it into its
    // project's group at once; no band above the first group.
    void worktreeSessionJoinsItsGroupAtOnce_data() { appearances_data(); }
    void worktreeSessionJoinsItsGroupAtOnce()
    {
        QFETCH(bool, dark);
        appearance(dark);
        auto state = makeState();
        const QString repo = makeRepo(QStringLiteral("webapp"));
        // The first session places the repo's group in the sidebar.
        state->createSession(AgentKind::claude, std::nullopt, repo);
        QMainWindow window;
        auto* view = new MainView(state.get(), quietPanes(), {}, 180, &window);
        window.setCentralWidget(view);
        window.resize(900, 420);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        SidebarView* sidebar = view->sidebar();

        const QString checkout = TestSupport::makeTempDir(QStringLiteral("wt")) + QStringLiteral("/webapp-2");
        QDir().mkpath(checkout);
        auto wt = state->createSession(AgentKind::claude, QStringLiteral("webapp"), checkout);
        // The checkout session is in a folder of its own, so until its worktree is set it forms a
        // second group.
        QCOMPARE(sidebar->groupViews().size(), 2); // listed on its own until the worktree is known
        // Recording the worktree points it back at repo, so it moves into that group straight
        // away, with no waiting.
        wt->setWorktree(WorktreeInfo{QStringLiteral("corvanta/webapp-2"), checkout, true, repo});
        QCOMPARE(sidebar->groupViews().size(), 1);
        QCOMPARE(sidebar->groupViews()[0]->dir(), repo);
        // The row must be visible and reparented into the group view, not left in a hidden old
        // group.
        QVERIFY(sidebar->rowFor(wt->id())->isVisibleTo(sidebar));
        QCOMPARE(sidebar->rowFor(wt->id())->parentWidget(), sidebar->groupViews()[0]);

        // Layouts are settled before geometry is read: there is no space above the first group,
        // and that group starts at y = 0.
        TestSupport::settleLayouts();
        QCOMPARE(sidebar->topSpace(), 0);
        QCOMPARE(sidebar->groupViews()[0]->mapTo(sidebar, QPoint(0, 0)).y(), 0);
        save(&window, QStringLiteral("sidebar-worktree-group"), dark);
    }

    // At the narrowest sidebar "New Claude" is whole; the hint goes first.
    void footerAtMinimumWidth_data() { appearances_data(); }
    void footerAtMinimumWidth()
    {
        QFETCH(bool, dark);
        appearance(dark);
        auto state = makeState();
        SidebarView sidebar(state.get(), {});
        // Both the widget size and the sidebar's own width are set to the minimum, since the
        // footer lays out by the latter.
        sidebar.resize(SidebarView::minimumWidth, 300);
        sidebar.setSidebarWidth(SidebarView::minimumWidth);
        sidebar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
        QToolButton* button = sidebar.newClaudeButton();
        QVERIFY2(button->width() >= button->sizeHint().width(),
                 qPrintable(QStringLiteral("%1 < %2 in %3").arg(button->width()).arg(button->sizeHint().width()).arg(sidebar.width())));
        // The first QLabel found in the sidebar is taken as the hint.
        auto* hint = sidebar.findChild<QLabel*>();
        QVERIFY(hint);
        // At the minimum width the hint may be hidden; if it is shown, it must lie right of the
        // button and be whole.
        if (hint->isVisible()) {
            QVERIFY(hint->geometry().left() >= button->geometry().right());
            QVERIFY(hint->width() >= hint->sizeHint().width());
        }
        QVERIFY(button->geometry().right() < sidebar.width());
        save(&sidebar, QStringLiteral("sidebar-footer-minimum"), dark);

        // Wide enough, both are shown whole.
        sidebar.setSidebarWidth(SidebarView::defaultWidth);
        // QTRY waits because the wider layout takes effect through events.
        QTRY_VERIFY(hint->isVisible());
        QTRY_VERIFY(hint->geometry().left() >= button->geometry().right());
        QVERIFY(hint->width() >= hint->sizeHint().width());
    }
};

QTEST_MAIN(TestShellFixes)
#include "tst_shellfixes.moc"
