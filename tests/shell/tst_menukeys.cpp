// The menus' shortcuts on the real key path: X key events (xdotool) into a
// focused terminal running a program that records what it reads, and into
// a text field standing for the chat composer.

#include "ShellAppOptions.h"
#include "ShellTestSupport.h"
#include "common/RawInputRecorder.h"
#include "model/FakeChatRuntime.h"

#include "agents/ACPSession.h"
#include "agents/CodexDispatcher.h"
#include "platform/QuitTasks.h"
#include "platform/ShellEnvironment.h"
#include "transcript/PermissionSheet.h"
#include "model/AppState.h"
#include "shell/MainView.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>

using namespace ShellTestSupport;

namespace {
// The test and the child it starts both compute this folder from the home directory. The child
// leaves its marker files here (focused, focused-N, typed, quit-step), and the test reads them
// from here.
QString quitDir() { return QDir::homePath() + QStringLiteral("/quit-keys"); }
} // namespace

class TestMenuKeys : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    // Filled by the pane factories in options() and keyed by session id. A QPointer turns null
    // when a closed session's view is destroyed, which is why terminalKeys checks each entry
    // before terminating it.
    QHash<QUuid, QPointer<TerminalEmulatorView>> m_terminals;
    // One recorder per session, started the first time focusTerminal sees that session. It keeps
    // its bytes after the session closes.
    QHash<QUuid, RawInputRecorder> m_recorders;
    QHash<QUuid, QPointer<QPlainTextEdit>> m_composers;

    // xdotool sends real X key events to whichever window has the input focus, so the key takes
    // the same path as a user's. The run must end within minimumMs with exit code 0.
    static void press(const char* keys)
    {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(keys)});
        QVERIFY(xdotool.waitForFinished(EventWaits::minimumMs));
        QCOMPARE(xdotool.exitCode(), 0);
    }

    // Uses the quiet options with both pane factories replaced, so the test can reach the widget
    // behind every session.
    CorvantaApp::Options options()
    {
        CorvantaApp::Options o = ShellAppOptions::quiet();
        o.panes.terminal = [this](AgentSession* s, QWidget* parent) {
            auto* view = new TerminalEmulatorView(parent);
            m_terminals[s->id()] = view;
            return view;
        };
        // A plain text field stands in for each session's chat composer.
        o.panes.chat = [this](AgentSession* s, QWidget* parent) {
            auto* edit = new QPlainTextEdit(parent);
            m_composers[s->id()] = edit;
            return edit;
        };
        return o;
    }

    // Focuses the selected session's terminal, its recorder running.
    bool focusTerminal(CorvantaApp& app)
    {
        // Dereferences the selection, so a session must be selected before calling. Each failure
        // returns false with a warning instead of failing here, and the caller's QVERIFY reports
        // it.
        const QUuid id = *app.appState()->selectedSessionID();
        if (!QTest::qWaitFor([&] { return m_terminals.value(id) && m_terminals.value(id)->isVisible(); }, EventWaits::minimumMs)) {
            qWarning("the terminal was not shown");
            return false;
        }
        TerminalEmulatorView* view = m_terminals.value(id);
        // contains() is checked first, so a second call for the same session does not start its
        // recorder again. operator[] then creates the recorder in place.
        if (!m_recorders.contains(id) && !m_recorders[id].start(*view)) {
            qWarning("the recorder did not start: %s", qPrintable(view->screenText().simplified()));
            return false;
        }
        // Both steps are needed: X routes keys to the active window, and Qt then hands them to the
        // focused widget.
        app.window()->activateWindow();
        view->setFocus();
        if (QTest::qWaitFor([&] { return app.window()->isActiveWindow() && view->hasFocus(); }, EventWaits::minimumMs))
            return true;
        qWarning("no focus: window active %d, terminal focused %d", app.window()->isActiveWindow(), view->hasFocus());
        return false;
    }

    // A null QUuid stands for no selection, so QTRY_COMPARE can compare ids directly.
    QUuid selected(CorvantaApp& app) { return app.appState()->selectedSessionID().value_or(QUuid()); }

private slots:
    void initTestCase()
    {
        // A missing xdotool fails the suite instead of skipping it. Only a platform other than xcb
        // skips.
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QFAIL("xdotool is missing (see .ci/debian-packages.txt)");
        if (QGuiApplication::platformName() != u"xcb")
            QSKIP("needs an X server");
        ShellAppOptions::installFakeAgentTools();
    }

    void init()
    {
        ShellAppOptions::freshStart(m_defaults, m_appearance);
    }

    void terminalKeys()
    {
        const QString codexLog = QDir::homePath() + QStringLiteral("/fake-codex.log");
        CodexDispatcher dispatcher(ShellAppOptions::fakeCodex(codexLog));
        CodexDispatcher::setShared(&dispatcher);
        QDir().mkpath(QFileInfo(dispatcher.todoPath()).absolutePath());
        TestSupport::writeFile(dispatcher.todoPath(), "- [ ] first task\n");

        CorvantaApp app(options());
        QList<AgentSessionPtr> s;
        // Three terminal sessions, so the middle one has neighbours on both sides.
        for (int i = 0; i < 3; ++i)
            s << app.appState()->createSession(AgentKind::claude, std::nullopt,
                                               TestSupport::makeTempDir(QStringLiteral("k")), std::nullopt,
                                               ChatStyle::terminal);
        app.appState()->setSelectedSessionID(s[0]->id());
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        QVERIFY(focusTerminal(app));
        RawInputRecorder& rec = m_recorders[s[0]->id()];
        TerminalEmulatorView& term = *m_terminals[s[0]->id()];

        // The shell's own keys and the program's: read by the program, and
        // nothing closes or clears.
        press("ctrl+w");
        press("ctrl+l");
        press("ctrl+bracketleft");
        press("ctrl+bracketright");
        press("ctrl+c");
        // X delivers the keys in its own time; the program then has them all.
        QTRY_COMPARE(rec.bytes(), QByteArray("\x17\x0c\x1b\x1d\x03"));
        (void)term;
        // Count, order and selection are unchanged. So Ctrl+W and Ctrl+L, which are also menu
        // shortcuts (Close Agent, Clear Conversation), went to the program and not to the menus.
        QCOMPARE(app.appState()->sessions().size(), 3);
        QCOMPARE(app.appState()->sessions()[0].get(), s[0].get());
        QCOMPARE(selected(app), s[0]->id());

        // The menus' keys from the terminal.
        press("ctrl+2");
        QTRY_COMPARE(selected(app), s[1]->id());
        QVERIFY(focusTerminal(app));
        // From s[1], Ctrl+Down steps to s[2] and Ctrl+Up back to s[1]. Ctrl+Shift+] and
        // Ctrl+Shift+[ then repeat the same round trip.
        press("ctrl+Down");
        QTRY_COMPARE(selected(app), s[2]->id());
        QVERIFY(focusTerminal(app));
        press("ctrl+Up");
        QTRY_COMPARE(selected(app), s[1]->id());
        QVERIFY(focusTerminal(app));
        press("ctrl+shift+bracketright");
        QTRY_COMPARE(selected(app), s[2]->id());
        QVERIFY(focusTerminal(app));
        press("ctrl+shift+bracketleft");
        QTRY_COMPARE(selected(app), s[1]->id());
        QVERIFY(focusTerminal(app));
        // ctrl+super+d is the menu's Meta+Ctrl+D dispatch key. The one unchecked task makes the
        // fake codex run once, which may take up to 20 seconds.
        press("ctrl+super+d");
        QTRY_VERIFY_WITH_TIMEOUT(TestSupport::readFile(codexLog).count("run\n") == 1, 20000);
        QVERIFY(focusTerminal(app));
        // Ctrl+Shift+W closes the selected session, s[1], leaving two.
        press("ctrl+shift+w");
        QTRY_COMPARE(app.appState()->sessions().size(), 2);
        QVERIFY(!app.appState()->session(s[1]->id()));
        // None of the menus' keys reached the programs they were typed into.
        QCOMPARE(m_recorders[s[1]->id()].bytes(), QByteArray());
        QCOMPARE(m_recorders[s[2]->id()].bytes(), QByteArray());

        // The dispatcher lives in this function, so its run must end and the shared pointer must
        // be cleared before it is destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!dispatcher.isRunning(), 20000);
        CodexDispatcher::setShared(nullptr);
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
        // Views of closed sessions are null here and are skipped.
        for (auto& t : m_terminals)
            if (t)
                t->terminateProcess();
    }

    // Ctrl+Q from the terminal quits the whole application, and the quit
    // step runs once.
    void ctrlQQuitsFromTheTerminal()
    {
        // Markers from an earlier run are removed, so the wait below sees only this child's.
        QDir(quitDir()).removeRecursively();
        QVERIFY(QDir().mkpath(quitDir()));
        QProcess app;
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The child runs this same executable with --entry. runEntry below is the entry main hands
        // to mainWithEntry for it.
        app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entry")});
        QVERIFY(app.waitForStarted());
        // Kills and reaps the child on every way out of this test, including a failed check.
        auto stop = qScopeGuard([&] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });
        // The child writes "focused" only once its terminal shows READY and holds the focus. The
        // application may take up to 30 seconds to get there.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(quitDir() + QStringLiteral("/focused")), 30000);
        press("ctrl+w");
        press("ctrl+q");
        // A normal exit with code 0 within minimumMs shows Ctrl+Q quit the application instead of
        // being typed into the terminal.
        QVERIFY(app.waitForFinished(EventWaits::minimumMs));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        // The quit step appends one line per run, so exactly one line means it ran once.
        QCOMPARE(TestSupport::readFile(quitDir() + QStringLiteral("/quit-step")), QByteArray("quit step\n"));
        // The program read the shell's key, not the menu's.
        QCOMPARE(TestSupport::readFile(quitDir() + QStringLiteral("/typed")), QByteArray("\x17"));
    }

    // Quit and stop work from whichever of the application's windows has
    // the focus: the permission sheet of a chat turn (Ctrl+. stops the turn
    // there, Ctrl+Q quits) and a settings window.
    void keysFromOtherWindows_data()
    {
        // Names which of the child's windows gets the focus: "sheet" or "remote".
        QTest::addColumn<QString>("focus");
        QTest::newRow("permission sheet") << QStringLiteral("sheet");
        QTest::newRow("Remote Access window") << QStringLiteral("remote");
    }
    void keysFromOtherWindows()
    {
        QFETCH(QString, focus);
        QDir(quitDir()).removeRecursively();
        QVERIFY(QDir().mkpath(quitDir()));
        const QString log = quitDir() + QStringLiteral("/agent.log");
        // Builds one permission request step. "as" tags the request so the log can show which one
        // was answered; it offers a single allow_once option.
        const auto permission = [](const QString& as) {
            return QJsonObject{{"request", QJsonObject{{"method", "session/request_permission"}, {"as", as},
                                                       {"params", QJsonObject{{"toolCall", QJsonObject{{"toolCallId", as}, {"title", "Run " + as}}},
                                                                              {"options", QJsonArray{QJsonObject{{"optionId", "a"}, {"name", "Allow"}, {"kind", "allow_once"}}}}}}}}};
        };
        // Two prompts: the first asks for permission and ends with stopReason "cancelled", and the
        // second asks again.
        const QJsonObject script{{"prompts", QJsonArray{QJsonObject{{"steps", QJsonArray{permission("first")}}, {"stopReason", "cancelled"}},
                                                        QJsonObject{{"steps", QJsonArray{permission("second")}}}}}};
        QVERIFY(TestSupport::writeFile(quitDir() + QStringLiteral("/script.json"), QJsonDocument(script).toJson()));
        QProcess app;
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // CORVANTA_TEST_FOCUS sends the child into runFocusEntry. The script and log paths travel
        // in the same environment.
        env.insert(QStringLiteral("CORVANTA_TEST_FOCUS"), focus);
        env.insert(QStringLiteral("ACP_SCRIPT"), quitDir() + QStringLiteral("/script.json"));
        env.insert(QStringLiteral("ACP_LOG"), log);
        app.setProcessEnvironment(env);
        app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entry")});
        QVERIFY(app.waitForStarted());
        auto stop = qScopeGuard([&] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });
        // Reads the log afresh on every call, so the QTRY macros can poll it.
        const auto logged = [&](const QByteArray& what) { return TestSupport::readFile(log).count(what); };
        if (focus == u"sheet") {
            // Ctrl+. on the focused first sheet must produce one session/cancel and answer the
            // first request as cancelled.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(quitDir() + QStringLiteral("/focused-1")), 60000);
            press("ctrl+period");
            QTRY_VERIFY_WITH_TIMEOUT(logged("\"method\":\"session/cancel\"") == 1, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(logged("\"as\":\"first\",\"result\":{\"outcome\":{\"outcome\":\"cancelled\"}}") == 1, 20000);
            // The next turn asks again; Ctrl+Q from its sheet quits.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(quitDir() + QStringLiteral("/focused-2")), 60000);
        } else {
            // For the Remote Access window, one focus marker is enough before Ctrl+Q.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(quitDir() + QStringLiteral("/focused-1")), 60000);
        }
        press("ctrl+q");
        QVERIFY(app.waitForFinished(EventWaits::minimumMs));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }

    void composerKeys()
    {
        CorvantaApp app(options());
        FakeRuntimeHooks fake; // no agent process behind the chat sessions
        QList<AgentSessionPtr> s;
        // Two chat sessions, each with a text field standing in for its composer.
        for (int i = 0; i < 2; ++i)
            s << app.appState()->createSession(AgentKind::claude, std::nullopt,
                                               TestSupport::makeTempDir(QStringLiteral("c")), std::nullopt,
                                               ChatStyle::acp);
        app.appState()->setSelectedSessionID(s[0]->id());
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        // Follows the same pattern as focusTerminal for the text field. Returns false if the field
        // never shows or never gets the focus.
        const auto focusComposer = [&] {
            const QUuid id = selected(app);
            if (!QTest::qWaitFor([&] { return m_composers.value(id) && m_composers.value(id)->isVisible(); }, EventWaits::minimumMs))
                return false;
            app.window()->activateWindow();
            m_composers.value(id)->setFocus();
            return QTest::qWaitFor([&] { return m_composers.value(id)->hasFocus(); }, EventWaits::minimumMs);
        };
        QVERIFY(focusComposer());
        press("ctrl+Down");
        QTRY_COMPARE(selected(app), s[1]->id());
        QVERIFY(focusComposer());
        press("ctrl+Up");
        QTRY_COMPARE(selected(app), s[0]->id());
        QVERIFY(focusComposer());
        const QUuid before = selected(app);
        press("ctrl+l");
        // A fresh conversation takes the cleared session's place.
        QTRY_VERIFY(selected(app) != before);
        // The count stays two while the old id is gone, so the session was replaced, not joined by
        // a new one.
        QCOMPARE(app.appState()->sessions().size(), 2);
        QVERIFY(!app.appState()->session(before));
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }
};

namespace {

// The child: the application's own entry with one session whose terminal
// runs a recorder; it says when that terminal has the focus.
// The child for keysFromOtherWindows: a chat session on the scripted agent
// whose turns ask for permission (each sheet focused in turn, said in
// "focused-N"), or the Remote Access window focused.
int runFocusEntry(int argc, char** argv, const QString& focus)
{
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    // The fakes folder comes first on PATH, so the child finds the fake tools before any installed
    // ones. ACP_NPX_RECORD names a file inside the marker folder.
    base.insert(QStringLiteral("PATH"), TestSupport::fakesDir() + u':' + base.value(QStringLiteral("PATH")));
    base.insert(QStringLiteral("ACP_NPX_RECORD"), quitDir() + QStringLiteral("/npx.json"));
    const QProcessEnvironment env = ShellEnvironment::enriched(base);
    // Every ACP session in the child gets this environment and an empty MCP server list.
    ACPSession::defaultOptions().environment = [env] { return env; };
    ACPSession::defaultOptions().mcpServers = [] { return QList<acp::McpServerStdio>{}; };
    CorvantaApp::Options options;
    // The only tailscale candidate is a path inside the marker folder.
    options.tailscaleCandidates = {quitDir() + QStringLiteral("/tailscale")};
    // Runs after the first paint, once MainView exists. The last QMainWindow among the top-level
    // widgets is taken as the main window.
    options.onFirstPaint = [focus] {
        QMainWindow* main = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<QMainWindow*>(w))
                main = window;
        auto* view = main ? qobject_cast<MainView*>(main->centralWidget()) : nullptr;
        if (!view)
            return;
        AgentSessionPtr session;
        // For "sheet", creates a chat session in quitDir whose turns follow the script. Otherwise
        // it opens the Remote Access window by triggering every action named "remote".
        if (focus == u"sheet")
            session = view->state()->createSession(AgentKind::claude, std::nullopt, quitDir(), std::nullopt, ChatStyle::acp);
        else
            for (QAction* a : main->findChildren<QAction*>(QStringLiteral("remote")))
                a->trigger();
        auto* poll = new QTimer(main);
        // The counters sit behind shared_ptr, so every copy of the timer lambda updates the same
        // values.
        auto sent = std::make_shared<int>(0);
        auto focused = std::make_shared<int>(0);
        QObject::connect(poll, &QTimer::timeout, main, [main, session, sent, focused, focus] {
            QWidget* target = nullptr;
            if (focus == u"sheet") {
                auto* acp = qobject_cast<ACPSession*>(session->acp());
                // Nothing happens until the ACP session has a session id.
                if (!acp || !acp->sessionId())
                    return;
                // A prompt goes out only when each earlier prompt's sheet was focused, fewer than
                // two were sent, and the session is idle. Traced: 0/0 sends "go" (sent 1). The
                // sheet is focused (focused 1). After the cancel the session idles and sends again
                // (sent 2). The second sheet is focused (focused 2), and both counters then stay
                // at 2.
                if (*sent == *focused && *sent < 2 && session->status() == AgentStatus::idle) {
                    acp->send(QStringLiteral("go"));
                    ++*sent;
                }
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (qobject_cast<PermissionSheet*>(w) && w->isVisible())
                        target = w;
            } else {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w != main && w->isVisible() && !qobject_cast<QMenu*>(w) && w->windowTitle().contains(QStringLiteral("Remote")))
                        target = w;
            }
            // Stops once focused reaches max(sent, 1). In the remote case sent stays 0, so exactly
            // one focus marker is written.
            if (!target || *focused >= std::max(*sent, 1))
                return;
            target->activateWindow();
            target->raise();
            // Counts a focus only when the window really became active; otherwise the next tick
            // tries again.
            if (QApplication::activeWindow() == target) {
                ++*focused;
                TestSupport::writeFile(quitDir() + QStringLiteral("/focused-%1").arg(*focused), "yes");
            }
        });
        // Polls every 50 ms. The timer's parent is the main window, so the polling lasts as long
        // as that window does.
        poll->start(50);
    };
    return corvantaMain(argc, argv, options);
}

int runEntry(int argc, char** argv)
{
    // A non-empty CORVANTA_TEST_FOCUS selects the focus child; otherwise this function builds the
    // terminal child below.
    if (const QString focus = qEnvironmentVariable("CORVANTA_TEST_FOCUS"); !focus.isEmpty())
        return runFocusEntry(argc, argv, focus);
    CorvantaApp::Options options;
    options.tailscaleCandidates = {quitDir() + QStringLiteral("/tailscale")};
    // The quit step records that it ran.
    QuitTasks::shared().add(QuitTasks::Stage::removeRuntimeFiles, QStringLiteral("test record"), nullptr,
                            [](const QDeadlineTimer&) {
                                // Opened in append mode, so every run of the step adds a line,
                                // which lets the test count runs.
                                QFile record(quitDir() + QStringLiteral("/quit-step"));
                                if (record.open(QIODevice::Append)) record.write("quit step\n");
                            });
    options.panes.terminal = [](AgentSession*, QWidget* parent) {
        auto* view = new TerminalEmulatorView(parent);
        // stty raw -echo makes control keys such as Ctrl+W reach cat as plain bytes instead of
        // being handled by the terminal driver. READY tells the poll the program is waiting, and
        // cat then writes every byte it reads to the typed file.
        view->startProcess(QStringLiteral("/bin/sh"),
                           {QStringLiteral("-c"), QStringLiteral("stty raw -echo; printf READY; exec cat > '%1'")
                                                      .arg(quitDir() + QStringLiteral("/typed"))},
                           {}, QString());
        auto* poll = new QTimer(view);
        // Every 20 ms: once READY is on screen, activates the window and focuses the view. The
        // marker is written, and polling stops, only when both hold.
        QObject::connect(poll, &QTimer::timeout, view, [view, poll] {
            if (!view->screenText().contains(QStringLiteral("READY")))
                return;
            view->window()->activateWindow();
            view->setFocus();
            if (view->window()->isActiveWindow() && view->hasFocus()) {
                TestSupport::writeFile(quitDir() + QStringLiteral("/focused"), "yes");
                poll->stop();
            }
        });
        poll->start(20);
        return view;
    };
    // On first paint, each main view gets one terminal session in quitDir, whose pane starts the
    // recording shell above.
    options.onFirstPaint = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<QMainWindow*>(w))
                if (auto* view = qobject_cast<MainView*>(window->centralWidget()))
                    view->state()->createSession(AgentKind::claude, std::nullopt, quitDir(), std::nullopt,
                                                 ChatStyle::terminal);
    };
    return corvantaMain(argc, argv, options);
}

} // namespace

// The test's main. runEntry is the entry it uses for children started with --entry.
int main(int argc, char** argv) { return ShellTestSupport::mainWithEntry<TestMenuKeys>(argc, argv, runEntry); }

#include "tst_menukeys.moc"
