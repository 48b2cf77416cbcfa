// What the main window does before and after its first picture: the selected
// session's terminal starts only once the window has been painted, and the
// sidebar's rows, built before the window is shown, appear with it. The
// application's own entry runs in a child process of this test.

#include "ShellTestSupport.h"

#include "model/AppState.h"
#include "platform/UserDefaults.h"
#include "shell/Application.h"
#include "shell/MainView.h"
#include "shell/ProjectGroupView.h"
#include "shell/SessionDetailView.h"
#include "shell/SessionRowView.h"
#include "shell/SidebarView.h"
#include "widgets/SymbolIcons.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <cstring>

using namespace ShellTestSupport;

class TestFirstPaint : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppState> m_state;
    QString m_repo;
    QList<AgentSession*> m_terminalsMade;

    std::unique_ptr<AppState> makeState()
    {
        AppState::Options o;
        o.defaults = m_defaults.get();
        o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("b"));
        return std::make_unique<AppState>(o);
    }

    // Terminal panes that only record which session they were made for.
    SessionPanes recordingPanes()
    {
        SessionPanes panes = SessionPanes::defaults();
        // The browser panel starts a web engine; its own tests cover it.
        panes.browserPanel = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
        panes.terminal = [this](AgentSession* session, QWidget* parent) {
            m_terminalsMade << session;
            auto* w = new QWidget(parent);
            w->setObjectName(QStringLiteral("terminal"));
            return w;
        };
        return panes;
    }

    AgentSessionPtr newSession(const QString& dir)
    {
        return m_state->createSession(AgentKind::claude, std::nullopt, dir, std::nullopt, ChatStyle::terminal);
    }

private slots:
    void init()
    {
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/d.json"));
        m_state = makeState();
        m_repo = makeRepo(QStringLiteral("proj"));
        m_terminalsMade.clear();
    }

    void cleanup() { m_state.reset(); }

    // The symbols a sidebar draws before its first picture are the ones drawn
    // ahead for it: built and painted after them, whatever states its sessions
    // are in, it draws none itself. First of the tests in this process, so
    // that none of them is in the cache already.
    void sidebarsFirstSymbolsAreDrawnAhead()
    {
        const QList<std::pair<AgentStatus, bool>> states{{AgentStatus::idle, false}, {AgentStatus::errored, false},
                                                          {AgentStatus::idle, true},   {AgentStatus::exited, false},
                                                          {AgentStatus::busy, false},  {AgentStatus::idle, false}};
        QList<AgentSession*> sessions;
        QList<AgentSessionPtr> keep;
        for (qsizetype i = 0; i < states.size(); ++i) {
            auto session = newSession(i % 2 ? m_repo : makeRepo(QStringLiteral("other")));
            session->setTerminalStatus(states[i].first);
            session->setNeedsAttention(states[i].second);
            sessions << session.get();
            keep << session;
        }
        QWidget window;
        window.resize(240, 700);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        (void)window.winId();

        const QList<SymbolIcons::Request> symbols = SidebarView::firstSymbols(sessions, window.devicePixelRatioF());
        const int before = SymbolIcons::drawingCount();
        std::unique_ptr<QThread> worker(QThread::create([symbols] { SymbolIcons::drawAhead(symbols); }));
        worker->start();
        QVERIFY(worker->wait(10000));
        QCOMPARE(SymbolIcons::drawingCount() - before, symbols.size()); // each drawn, none twice

        const int drawn = SymbolIcons::drawingCount();
        layout->addWidget(new SidebarView(m_state.get(), {}, &window));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        (void)window.grab();
        QCOMPARE(SymbolIcons::drawingCount(), drawn);
    }

    // The real entry with two restored sessions: the fonts are in before the
    // window is built, the window is painted, and only then the selected
    // session's terminal starts; the application then quits cleanly.
    void entryRestoresAndPaintsBeforeTheTerminal()
    {
        installFakeClaude();
        {
            UserDefaults defaults(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                                  + QStringLiteral("/corvanta/corvanta.json"));
            AppState::Options o;
            o.defaults = &defaults;
            AppState state(o);
            state.createSession(AgentKind::claude, std::nullopt, m_repo, std::nullopt, ChatStyle::terminal);
            auto selected =
                state.createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("second")),
                                    std::nullopt, ChatStyle::terminal);
            state.setSelectedSessionID(selected->id());
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entry")});
        QVERIFY(child.waitForFinished(60000));
        const QString err = QString::fromUtf8(child.readAllStandardError());
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, qPrintable(err));
        const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        auto at = [&](const QString& prefix) {
            for (int i = 0; i < lines.size(); ++i)
                if (lines[i].startsWith(prefix))
                    return i;
            return -1;
        };
        const QStringList order{"entry: application object", "entry: fonts", "entry: palette",
                                "create: application state", "entry: fonts ready", "entry: session bus ready",
                                "window: main window",
                                "window: first paint", "terminal made"};
        int last = -1;
        for (const QString& step : order) {
            const int i = at(step);
            QVERIFY2(i > last, qPrintable(step + QStringLiteral(" out of order in:\n") + lines.join(u'\n')));
            last = i;
        }
        QCOMPARE(lines.filter(QStringLiteral("terminal made")).size(), 1);
    }

    // Nothing heavy before the first picture: the terminal of the session on
    // screen starts right after it, and no other session's terminal at all.
    void terminalStartsAfterTheFirstPaint()
    {
        auto first = newSession(m_repo);
        auto second = newSession(m_repo);
        m_state->setSelectedSessionID(first->id());

        QWidget window;
        window.resize(1000, 600);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new MainView(m_state.get(), recordingPanes(), {}, 180, &window);
        layout->addWidget(view);
        QVERIFY(view->detail());
        QVERIFY(view->detail()->isTerminalDeferred());
        // The selection moves before anything was painted: still nothing made.
        m_state->setSelectedSessionID(second->id());
        QCoreApplication::processEvents();
        QVERIFY(m_terminalsMade.isEmpty());

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(m_terminalsMade.size(), 1);
        QCOMPARE(m_terminalsMade.first(), second.data());
        QVERIFY(!view->detail()->isTerminalDeferred());
        auto* terminal = view->detail()->findChild<QWidget*>(QStringLiteral("terminal"));
        QVERIFY(terminal);
        QTRY_VERIFY(terminal->isVisible());

        // Once the window is on screen, a newly shown session's terminal starts at once.
        m_state->setSelectedSessionID(first->id());
        QCOMPARE(m_terminalsMade.size(), 2);
        QCOMPARE(m_terminalsMade.last(), first.data());
        QVERIFY(view->detail()->findChild<QWidget*>(QStringLiteral("terminal")));
    }

    // A pane rebuilt while the terminal waits (a side panel opened before the
    // first picture) still gets exactly one terminal, in the pane on screen.
    void panelChangeBeforeTheFirstPaint()
    {
        auto session = newSession(m_repo);
        m_state->setSelectedSessionID(session->id());
        MainView view(m_state.get(), recordingPanes(), {});
        view.resize(1400, 700);
        session->setShowBrowserPanel(true);
        QCOMPARE(view.detail()->paneParts().size(), 2);
        QVERIFY(m_terminalsMade.isEmpty());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE(m_terminalsMade.size(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(m_terminalsMade.size(), 1);
        auto* terminal = view.detail()->findChild<QWidget*>(QStringLiteral("terminal"));
        QVERIFY(terminal);
        QVERIFY(view.detail()->paneParts().first()->isAncestorOf(terminal));
    }

    // Rows and groups built before the sidebar is shown appear with it; rows
    // added later to a sidebar on screen appear too; the end zone, hidden while
    // there were no groups, comes back with the first group even before the
    // sidebar is shown.
    void rowsAppearWithTheSidebar()
    {
        SidebarView sidebar(m_state.get(), {});
        sidebar.resize(200, 600);
        QVERIFY(!sidebar.endZone()->isVisibleTo(&sidebar));
        auto s1 = newSession(m_repo);
        auto s2 = newSession(makeRepo(QStringLiteral("other")));
        QVERIFY(sidebar.endZone()->isVisibleTo(&sidebar));

        sidebar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
        QVERIFY(sidebar.endZone()->isVisible());
        for (const auto& s : {s1, s2}) {
            QVERIFY(sidebar.rowFor(s->id()));
            QVERIFY(sidebar.rowFor(s->id())->isVisible());
        }

        auto s3 = newSession(m_repo);
        QVERIFY(sidebar.rowFor(s3->id()));
        QTRY_VERIFY(sidebar.rowFor(s3->id())->isVisible());
        QCOMPARE(sidebar.groupViews().size(), 2);
        for (auto* group : sidebar.groupViews())
            QVERIFY(group->isVisible());
    }
};

namespace {

void printStep(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (context.category && std::strcmp(context.category, "corvanta.startup") == 0) {
        std::fprintf(stdout, "%s\n", qPrintable(message));
        std::fflush(stdout);
    }
}

// The child of entryRestoresAndPaintsBeforeTheTerminal: the application's
// entry, printing its start-up steps and when the terminal is made, quitting
// once the terminal is there.
int runEntry(int argc, char** argv)
{
    qInstallMessageHandler(printStep);
    QLoggingCategory::setFilterRules(QStringLiteral("corvanta.startup.debug=true"));
    CorvantaApp::Options options;
    options.tailscaleCandidates = {QStringLiteral("/nonexistent/tailscale")};
    const SessionPanes::Maker terminal = options.panes.terminal;
    options.panes.terminal = [terminal](AgentSession* session, QWidget* parent) {
        std::fprintf(stdout, "terminal made\n");
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return terminal(session, parent);
    };
    return corvantaMain(argc, argv, options);
}

} // namespace

int main(int argc, char** argv) { return mainWithEntry<TestFirstPaint>(argc, argv, runEntry); }

#include "tst_firstpaint.moc"
