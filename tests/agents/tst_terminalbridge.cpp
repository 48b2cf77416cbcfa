#include "agents/DropTargetView.h"
#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "model/AgentSession.h"
#include "model/AppearanceManager.h"
#include "model/Geist.h"
#include "model/RuntimeHooks.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include <signal.h>

#include "common/TestSupport.h"

using TestSupport::makeTempDir;

namespace {

QString home() { return QDir::homePath(); }

// Contrast ratio of two colours as the accessibility guidelines define it.
double contrast(QColor a, QColor b)
{
    const auto luminance = [](QColor c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString artifactsDir()
{
    const QString dir = QStringLiteral(CORVANTA_BINARY_DIR) + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    return dir;
}

// Pixels of a row of cells that have exactly one colour.
int countInRow(const QImage& image, const TerminalEmulatorView& view, int row, QColor color)
{
    const QSizeF cell = view.cellSize();
    int n = 0;
    for (int y = int(row * cell.height()); y < int((row + 1) * cell.height()) && y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == color ? 1 : 0;
    return n;
}
QString fakeClaudePath() { return home() + QStringLiteral("/.local/bin/claude"); }

// Waits for text on the terminal's screen or in its newest scroll-back lines.
bool waitForScreen(TerminalBridge* b, const QString& text, int timeoutMs = 60000)
{
    return QTest::qWaitFor(
        [&] {
            const MonitoredTerminalView* view = b->terminalView();
            QString seen = view->screenText();
            for (int line = -1; line >= -std::min(5, view->scrollbackCount()); --line) seen += u'\n' + view->lineText(line);
            return seen.contains(text);
        },
        timeoutMs);
}

} // namespace

class TestTerminalBridge : public QObject {
    Q_OBJECT
private:
    QString m_log;
    std::vector<std::unique_ptr<AgentSession>> m_sessions;
    // Usage reads by session folder: a read a previous test's session left
    // in flight may land during the next test.
    QHash<QString, int> m_usageReads;

    AgentSession* newSession(bool continueConversation = false, const QString& folder = QString())
    {
        AgentSession::Init init;
        init.workingDirectory = folder.isEmpty() ? QDir(makeTempDir(QStringLiteral("webapp"))).canonicalPath() : folder;
        init.style = ChatStyle::terminal;
        init.continueConversation = continueConversation;
        m_sessions.push_back(std::make_unique<AgentSession>(init));
        return m_sessions.back().get();
    }

    QString logText() const { return QString::fromUtf8(TestSupport::readFile(m_log)); }

    // The sizes the fake program reported ("ROWS COLS"), in order.
    QStringList reportedSizes() const
    {
        QStringList out;
        for (const auto& line : logText().split(u'\n'))
            if (line.startsWith(QStringLiteral("size "))) out << line.mid(5);
        return out;
    }

    // A session whose redraw waits a second between its two sizes: the fake
    // reads its size with a child process when the signal comes, and on a
    // loaded machine the usual 80 ms was too short for it to see both.
    TerminalBridge* bridgeWithSlowRedraw()
    {
        auto& options = TerminalBridge::defaultOptions();
        const int saved = options.redrawDelayMs;
        options.redrawDelayMs = 1000;
        TerminalBridge* b = TerminalSessionView::ensureBridge(newSession());
        options.redrawDelayMs = saved;
        return b;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QDir().mkpath(home() + QStringLiteral("/.local/bin")));
        QVERIFY(QFile::copy(TestSupport::fakesDir() + QStringLiteral("/claude"), fakeClaudePath()));
        m_log = makeTempDir(QStringLiteral("log")) + QStringLiteral("/claude.log");
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
        base.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
        base.insert(QStringLiteral("FAKE_CLAUDE_LOG"), m_log);
        base.insert(QStringLiteral("CLAUDE_CODE_ENTRYPOINT"), QStringLiteral("cli"));
        auto& options = TerminalBridge::defaultOptions();
        options.baseEnvironment = base;
        options.idleIntervalMs = 500;
        const TerminalUsageReader live = TerminalUsageReader::live();
        options.usageReader.loadUsage = [this, live](const QString& folder) {
            QMetaObject::invokeMethod(this, [this, folder] { ++m_usageReads[folder]; }, Qt::QueuedConnection);
            return live.read(folder);
        };
        TerminalSessionView::installHooks();
    }

    void cleanup()
    {
        for (const auto& s : m_sessions) s->terminate();
        QTRY_VERIFY(TerminalSessionView::bridges().isEmpty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_sessions.clear();
        RuntimeHooks::shared().browserPort = nullptr;
        AppearanceManager::shared().setAllowBrowserControl(false);
        QFile::remove(m_log);
        qunsetenv("CORVANTA_LOG_TERMINAL_TITLES");
    }

    void commandLine_data()
    {
        QTest::addColumn<bool>("continueConversation");
        QTest::addColumn<bool>("browser");
        QTest::addColumn<quint16>("port");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("new session") << false << false << quint16(0) << "";
        QTest::newRow("restored session") << true << false << quint16(0) << " --continue";
        QTest::newRow("browser on, server not running") << false << true << quint16(0) << "";
        QTest::newRow("browser on and running") << true << true << quint16(8899) << " --continue --mcp-config @CONFIG@";
    }
    void commandLine()
    {
        QFETCH(bool, continueConversation);
        QFETCH(bool, browser);
        QFETCH(quint16, port);
        QFETCH(QString, suffix);
        AppearanceManager::shared().setAllowBrowserControl(browser);
        RuntimeHooks::shared().browserPort = [port] { return port; };
        AgentSession* s = newSession(continueConversation);
        TerminalBridge* b = TerminalSessionView::ensureBridge(s);
        QCOMPARE(TerminalSessionView::bridge(s->id()), b);
        QCOMPARE(s->terminalStatus(), AgentStatus::busy);
        const QString config = Paths::standardized(qEnvironmentVariable("XDG_RUNTIME_DIR")) + QStringLiteral("/corvanta-mcp/browser-")
            + s->id().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
        suffix.replace(QStringLiteral("@CONFIG@"), config);
        QCOMPARE(b->launch().commandText, QStringLiteral("exec ") + fakeClaudePath() + suffix);
        QCOMPARE(b->launch().program, QStringLiteral("/bin/sh"));
        QCOMPARE(b->launch().arguments.mid(0, 2), (QStringList{QStringLiteral("-l"), QStringLiteral("-c")}));
        if (port) QVERIFY(TestSupport::readFile(config).contains("/mcp/"));

        QVERIFY(waitForScreen(b, QStringLiteral("Welcome to fake Claude")));
        const QString log = logText();
        QString args = QStringLiteral("args:");
        if (continueConversation) args += QStringLiteral(" [--continue]");
        if (port) args += QStringLiteral(" [--mcp-config] [") + config + u']';
        QVERIFY2(log.contains(args + u'\n'), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("cwd: ") + s->workingDirectory() + u'\n'));
        QVERIFY(log.contains(QStringLiteral("TERM=xterm-256color")));
        QVERIFY(log.contains(QStringLiteral("CORVANTA_SESSION_ID=") + s->id().toString(QUuid::WithoutBraces).toUpper()));
        QVERIFY(log.contains(QStringLiteral("CLAUDE_CODE_ENTRYPOINT=unset")));
        QVERIFY(log.contains(QStringLiteral("LANG=") + TerminalLaunch::terminalLocale()));
    }

    // A claude found only on the user's search path still starts: the login
    // shell's profile sets PATH anew, so the command names it by its path.
    void claudeOnlyOnTheSearchPath()
    {
        if (QFileInfo(QStringLiteral("/usr/local/bin/claude")).isExecutable())
            QSKIP("a claude program is installed system-wide here");
        const QString tools = makeTempDir(QStringLiteral("tools")) + QStringLiteral("/opt/bin");
        QVERIFY(QDir().mkpath(tools));
        QVERIFY(QFile::copy(TestSupport::fakesDir() + QStringLiteral("/claude"), tools + QStringLiteral("/claude")));
        auto& options = TerminalBridge::defaultOptions();
        const auto saved = options.baseEnvironment;
        QVERIFY(QFile::rename(fakeClaudePath(), fakeClaudePath() + QStringLiteral(".away")));
        const auto restore = qScopeGuard([&] {
            options.baseEnvironment = saved;
            QFile::rename(fakeClaudePath() + QStringLiteral(".away"), fakeClaudePath());
        });
        QProcessEnvironment base = *saved;
        base.insert(QStringLiteral("PATH"), tools + u':' + base.value(QStringLiteral("PATH")));
        options.baseEnvironment = base;

        AgentSession* s = newSession();
        TerminalBridge* b = TerminalSessionView::ensureBridge(s);
        QCOMPARE(b->launch().commandText,
                 QStringLiteral("exec ") + TerminalLaunch::shellQuoted(tools + QStringLiteral("/claude")));
        QVERIFY2(waitForScreen(b, QStringLiteral("Welcome to fake Claude")), qPrintable(b->terminalView()->screenText()));
        QVERIFY(logText().contains(QStringLiteral("cwd: ") + s->workingDirectory() + u'\n'));
    }

    // Busy while output flows, idle once after a quiet spell with the usage
    // read again, busy again on new output, and the end of the process.
    void statusFollowsTheTerminal_data()
    {
        QTest::addColumn<QString>("exitCommand");
        QTest::addColumn<AgentStatus>("final");
        QTest::newRow("exit 0") << "exit 0" << AgentStatus::exited;
        QTest::newRow("exit 3") << "exit 3" << AgentStatus::errored;
    }
    void statusFollowsTheTerminal()
    {
        QFETCH(QString, exitCommand);
        QFETCH(AgentStatus, final);
        AgentSession* s = newSession();
        const auto reads = [&] { return m_usageReads.value(s->workingDirectory()); };
        QList<AgentStatus> seen;
        QObject scope;
        connect(s, &AgentSession::terminalStatusChanged, &scope, [&] { seen << s->terminalStatus(); });
        TerminalBridge* b = TerminalSessionView::ensureBridge(s);
        MonitoredTerminalView* view = b->terminalView();
        QVERIFY(waitForScreen(b, QStringLiteral("Welcome")));
        QTRY_COMPARE(s->terminalStatus(), AgentStatus::idle);
        QCOMPARE(seen, (QList<AgentStatus>{AgentStatus::busy, AgentStatus::idle}));
        QCOMPARE(s->terminalUsage(), std::nullopt);
        // Read once at the start and once at the switch to idle.
        QTRY_COMPARE(reads(), 2);

        s->setNeedsAttention(true);
        view->sendText(QStringLiteral("usage claude-opus-4 5 100 2000\r"));
        QVERIFY(waitForScreen(b, QStringLiteral("usage written")));
        QVERIFY(!s->needsAttention());
        // Busy again, then idle. A loaded machine may deliver the echo and the
        // answer as two bursts with a quiet spell between: one more pair.
        QTRY_VERIFY(seen.size() >= 4 && seen.back() == AgentStatus::idle);
        QTRY_VERIFY(s->terminalUsage().has_value());
        QCOMPARE(*s->terminalUsage(), (TerminalUsage{QStringLiteral("claude-opus-4"), 2105}));
        QVERIFY2(seen.size() <= 6, qPrintable(QString::number(seen.size())));
        for (qsizetype i = 0; i < seen.size(); ++i)
            QCOMPARE(seen[i], i % 2 == 0 ? AgentStatus::busy : AgentStatus::idle);
        // Read at the start and at every switch to idle.
        QTRY_COMPARE(reads(), 1 + int(seen.count(AgentStatus::idle)));

        view->sendText(exitCommand + u'\r');
        QTRY_COMPARE(s->terminalStatus(), final);
        // The bridge stays, with its last screen; later output changes nothing.
        QCOMPARE(TerminalSessionView::bridge(s->id()), b);
        s->setNeedsAttention(true);
        view->processOutput(QByteArray(300, 'z'));
        QCOMPARE(s->terminalStatus(), final);
        QVERIFY(s->needsAttention());
        QTest::qWait(600);
        QCOMPARE(s->terminalStatus(), final);
    }

    // Output inside the quiet spell postpones the switch to idle.
    void outputPostponesIdle()
    {
        auto& options = TerminalBridge::defaultOptions();
        const int saved = options.idleIntervalMs;
        options.idleIntervalMs = 1000;
        AgentSession* s = newSession();
        TerminalBridge* b = TerminalSessionView::ensureBridge(s);
        options.idleIntervalMs = saved;
        QVERIFY(waitForScreen(b, QStringLiteral("Welcome")));
        QTRY_COMPARE(s->terminalStatus(), AgentStatus::idle);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 4; ++i) {
            b->terminalView()->processOutput(QByteArray(200, 'o'));
            QTest::qWait(200);
            QCOMPARE(s->terminalStatus(), AgentStatus::busy);
        }
        QTRY_COMPARE(s->terminalStatus(), AgentStatus::idle);
        // The last output came at about 600 ms.
        QVERIFY(clock.elapsed() >= 600 + 1000 - 50);
    }

    // The echo of the user's own typing does not count, wherever the key
    // press happened; the window is timed by the view's clock.
    void typingEchoIsNotActivity()
    {
        quint64 now = 1'000'000'000'000ull;
        auto& options = TerminalBridge::defaultOptions();
        options.uptimeClock = [&now] { return now; };
        AgentSession* s = newSession();
        TerminalBridge* b = TerminalSessionView::ensureBridge(s);
        options.uptimeClock = nullptr;
        QVERIFY(waitForScreen(b, QStringLiteral("Welcome")));
        QTRY_COMPARE(s->terminalStatus(), AgentStatus::idle);
        QWidget elsewhere;
        elsewhere.show();
        QVERIFY(QTest::qWaitForWindowExposed(&elsewhere));
        QTest::keyClick(&elsewhere, Qt::Key_Shift);
        QCOMPARE(b->terminalView()->lastInputTime(), now);
        QSignalSpy changes(s, &AgentSession::terminalStatusChanged);
        b->terminalView()->sendText(QStringLiteral("q"));
        QVERIFY(waitForScreen(b, QStringLiteral("> q")));
        QTest::qWait(50);
        QCOMPARE(changes.count(), 0);
        now += 200'000'000;
        b->terminalView()->sendText(QStringLiteral("r"));
        QVERIFY(waitForScreen(b, QStringLiteral("> qr")));
        QVERIFY(changes.count() >= 1);
        QTRY_COMPARE(s->terminalStatus(), AgentStatus::idle);
    }

    void titleNamesTheSession()
    {
        qputenv("CORVANTA_LOG_TERMINAL_TITLES", "");
        AgentSession* s = newSession();
        const QString folderName = Paths::lastPathComponent(s->workingDirectory());
        TerminalBridge* b = TerminalSessionView::ensureBridge(s);
        QVERIFY(waitForScreen(b, QStringLiteral("Welcome")));
        // The banner's title is the program's own name.
        QTRY_COMPARE(s->name(), QStringLiteral("Claude Code"));
        b->terminalView()->sendText(QStringLiteral("title ✳ Add a login form\r"));
        QTRY_COMPARE(s->name(), QStringLiteral("Add a login form"));
        b->terminalView()->sendText(QStringLiteral("title2 ~/code/webapp\r"));
        b->terminalView()->sendText(QStringLiteral("title ") + folderName.toUpper() + u'\r');
        b->terminalView()->sendText(QStringLiteral("title2 fix src/main crash\r"));
        QTRY_COMPARE(s->name(), QStringLiteral("fix src/main crash"));
        const QString log = QString::fromUtf8(TestSupport::readFile(Paths::corvantaHome() + QStringLiteral("/terminal-titles.log")));
        const QStringList lines = log.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines[1].endsWith(QStringLiteral(" raw=\"✳ Add a login form\" ACCEPT → Add a login form")));
        QVERIFY(lines[2].endsWith(QStringLiteral(" raw=\"~/code/webapp\" REJECT")));
        QVERIFY(lines[3].endsWith(QStringLiteral("\" REJECT")));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000 raw=")).match(lines[0]).hasMatch());
    }

    // The program sees one row less and then the old size again; on a
    // one-row terminal nothing happens.
    void forceRedraw()
    {
        TerminalBridge* b = bridgeWithSlowRedraw();
        QVERIFY(waitForScreen(b, QStringLiteral("Welcome")));
        MonitoredTerminalView* view = b->terminalView();
        const auto sizes = [this] { return reportedSizes(); };
        // A size of our own first, whatever the grid was.
        view->resizeTerminal(80, 20);
        QTRY_COMPARE(sizes(), QStringList{QStringLiteral("20 80")});
        view->resizeTerminal(80, 24);
        QTRY_COMPARE(sizes().size(), 2);
        b->forceRedraw();
        QCOMPARE(view->columns(), 80);
        QCOMPARE(view->rows(), 23);
        QTRY_COMPARE(view->rows(), 24);
        QTRY_COMPARE(sizes(), (QStringList{QStringLiteral("20 80"), QStringLiteral("24 80"), QStringLiteral("23 80"), QStringLiteral("24 80")}));

        view->resizeTerminal(80, 1);
        QTRY_COMPARE(sizes().size(), 5);
        b->forceRedraw();
        QCOMPARE(view->rows(), 1);
        QTest::qWait(200);
        QCOMPARE(view->rows(), 1);
        QCOMPARE(sizes().size(), 5);
        QCOMPARE(sizes().last(), QStringLiteral("1 80"));
    }

    // Sizes from the window's layout (an animation, a drag) reach the program
    // once the layout settles; a phone's explicit sizes are neither delayed
    // nor merged.
    void layoutResizesSettleOnce()
    {
        TerminalBridge* b = bridgeWithSlowRedraw();
        QVERIFY(waitForScreen(b, QStringLiteral("Welcome")));
        MonitoredTerminalView* view = b->terminalView();
        const auto sizes = [this] { return reportedSizes(); };
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        window.resize(700, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto widgetRows = [view] { return std::max(1, view->height() / int(view->cellSize().height())); };
        QTRY_COMPARE_WITH_TIMEOUT(view->rows(), widgetRows(), 30000);
        const int columns = view->columns();
        // Each size the view sets is one the program is told of.
        QSignalSpy grids(view, &TerminalEmulatorView::sizeChanged);

        // A panel below grows over ten frames: the view loses height each
        // frame. Timers wait between the frames: on a busy machine a frame
        // may come later than the settle time, and that size would rightly
        // reach the program on its own.
        for (int frame = 1; frame <= 10; ++frame) {
            window.resize(700, 500 - frame * 20);
            QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
        }
        const int settledRows = widgetRows();
        const QString settled = QStringLiteral("%1 %2").arg(settledRows).arg(columns);
        QTRY_COMPARE_WITH_TIMEOUT(view->rows(), settledRows, 30000);
        QTest::qWait(3 * TerminalEmulatorView::layoutSettleMs);
        QCOMPARE(grids.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(sizes().value(sizes().size() - 1), settled, 30000);
        const int before = int(sizes().size());

        // The phone's redraw while a layout size is still settling: one row
        // less, then the size again, both seen by the program; the phone's
        // sizes win over the layout's.
        window.resize(700, 520);
        b->forceRedraw();
        QCOMPARE(view->rows(), settledRows - 1);
        const QStringList redrawn{QStringLiteral("%1 %2").arg(settledRows - 1).arg(columns), settled};
        QTRY_COMPARE_WITH_TIMEOUT(sizes().mid(before), redrawn, 30000);
        QTest::qWait(3 * TerminalEmulatorView::layoutSettleMs);
        QCOMPARE(grids.size(), 3);
        QCOMPARE(view->rows(), settledRows);
        layout->removeWidget(view);
        view->setParent(nullptr);
    }

    void removeBridgeTerminatesOnce()
    {
        AgentSession* s = newSession();
        QWidget* shown = TerminalSessionView::makeView(s);
        auto* container = qobject_cast<DropTargetView*>(shown);
        QVERIFY(container);
        TerminalBridge* b = TerminalSessionView::bridge(s->id());
        QVERIFY(b);
        QCOMPARE(container->terminalView(), b->terminalView());
        QVERIFY(waitForScreen(b, QStringLiteral("Welcome")));
        const qint64 firstPid = b->terminalView()->processId();

        // Shown again: the same running terminal.
        delete container;
        std::unique_ptr<QWidget> again(TerminalSessionView::makeView(s));
        QCOMPARE(TerminalSessionView::bridge(s->id()), b);
        QCOMPARE(static_cast<DropTargetView*>(again.get())->terminalView(), b->terminalView());

        QPointer<TerminalBridge> watch(b);
        QSignalSpy statusSpy(s, &AgentSession::terminalStatusChanged);
        TerminalSessionView::removeBridge(s->id());
        TerminalSessionView::removeBridge(s->id());
        QCOMPARE(s->terminalStatus(), AgentStatus::exited);
        QCOMPARE(statusSpy.count(), 1);
        QVERIFY(!TerminalSessionView::bridge(s->id()));
        QTRY_VERIFY(watch.isNull());
        QTRY_VERIFY(::kill(pid_t(firstPid), 0) != 0);
        QCOMPARE(static_cast<DropTargetView*>(again.get())->terminalView(), nullptr);

        std::unique_ptr<QWidget> fresh(TerminalSessionView::makeView(s));
        TerminalBridge* second = TerminalSessionView::bridge(s->id());
        QVERIFY(second);
        QVERIFY(waitForScreen(second, QStringLiteral("Welcome")));
        QVERIFY(second->terminalView()->processId() != firstPid);
    }

    void missingFolderIsAnError()
    {
        AgentSession* s = newSession(false, makeTempDir(QStringLiteral("gone")) + QStringLiteral("/missing"));
        TerminalSessionView::ensureBridge(s);
        QTRY_COMPARE(s->terminalStatus(), AgentStatus::errored);
    }

    void fontFollowsTheSetting()
    {
        AppearanceManager& appearance = AppearanceManager::shared();
        appearance.setTerminalFont(TerminalFont::geistMono);
        const QFont geist = TerminalBridge::terminalFont();
        if (Geist::isInstalled(QStringLiteral("GeistMono-Regular"))) QCOMPARE(geist.family(), QStringLiteral("Geist Mono"));
        QVERIFY(QFontInfo(geist).fixedPitch());
        appearance.setTerminalFont(TerminalFont::sfMono);
        // Not on this system: the fixed-width fallback at the same size.
        const QFont fallback = TerminalBridge::terminalFont();
        QVERIFY(QFontInfo(fallback).fixedPitch());
        QCOMPARE(fallback.pointSizeF(), geist.pointSizeF());
    }

    // Every ANSI colour is readable on its appearance's background, but the
    // one that is the background's own kind: black on dark, bright white on light.
    void paletteContrast_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("index");
        const char* names[] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
        for (const bool dark : {true, false})
            for (int i = 0; i < 16; ++i)
                QTest::addRow("%s %s%s", dark ? "dark" : "light", i > 7 ? "bright " : "", names[i % 8]) << dark << i;
    }
    void paletteContrast()
    {
        QFETCH(bool, dark);
        QFETCH(int, index);
        const QColor color = QColor(QRgb(TerminalBridge::ansiPalette(dark)[size_t(index)]));
        const double ratio = contrast(color, TerminalBridge::backgroundColor(dark));
        const QString info = QStringLiteral("%1 on %2: %3").arg(color.name(), TerminalBridge::backgroundColor(dark).name()).arg(ratio, 0, 'f', 2);
        if ((dark && index == 0) || (!dark && index == 15))
            QVERIFY2(ratio < 1.5, qPrintable(info));
        else
            QVERIFY2(ratio >= 3.0, qPrintable(info));
    }

    // Real `ls --color` output and a chart of the 16 colours in both
    // appearances, kept for looking at; each colour is painted as the palette says.
    void colourScreenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void colourScreenshots()
    {
        QFETCH(bool, dark);
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        const TerminalPalette::Ansi& palette = TerminalBridge::ansiPalette(dark);
        auto ansi = [&](int i) { return QColor(QRgb(palette[size_t(i)])); };

        // A folder with one of each kind of entry ls colours.
        const QString dir = makeTempDir(QStringLiteral("ls"));
        QVERIFY(QDir(dir).mkpath(QStringLiteral("src")));
        QVERIFY(QDir(dir).mkpath(QStringLiteral("docs")));
        QVERIFY(QDir(dir).mkpath(QStringLiteral("shared")));
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/build.sh"), "#!/bin/sh\n", true));
        for (const char* name : {"README.md", "release.tar.gz", "logo.png", "song.mp3"})
            QVERIFY(TestSupport::writeFile(dir + u'/' + QLatin1String(name), "x"));
        QVERIFY(QFile::link(QStringLiteral("src"), dir + QStringLiteral("/link")));
        QVERIFY(QFile::link(QStringLiteral("gone"), dir + QStringLiteral("/dangling")));
        QCOMPARE(TestSupport::runProgram(QStringLiteral("chmod"), {QStringLiteral("1777"), dir + QStringLiteral("/shared")}), 0);

        TerminalEmulatorView ls;
        TerminalBridge::applyColors(ls, dark);
        ls.resize(720, 200);
        const QStringList env = {QStringLiteral("TERM=xterm-256color"), QStringLiteral("LANG=C.UTF-8"),
                                 QStringLiteral("PATH=") + qEnvironmentVariable("PATH"), QStringLiteral("HOME=") + home()};
        QVERIFY(ls.startProcess(QStringLiteral("/bin/sh"),
                                {QStringLiteral("-c"), QStringLiteral("eval \"$(dircolors -b)\"; echo '$ ls --color'; ls --color=always")},
                                env, dir));
        QTRY_VERIFY_WITH_TIMEOUT(!ls.isRunning() && ls.screenText().contains(QLatin1String("song.mp3")), 10000);
        // Letters a program prints in a face for the first time appear over
        // the next frames: the picture is of the frame after.
        (void)ls.grab();
        const QImage lsImage = ls.grab().toImage();
        QVERIFY(lsImage.save(artifactsDir() + QStringLiteral("/terminal-ls") + suffix));
        // Folders blue, the script green, archive red, image magenta, link and audio cyan.
        for (const int i : {1, 2, 4, 5, 6})
            QVERIFY2(countInRow(lsImage, ls, 1, ansi(i)) + countInRow(lsImage, ls, 2, ansi(i)) > 5, qPrintable(ansi(i).name()));

        TerminalEmulatorView chart;
        TerminalBridge::applyColors(chart, dark);
        chart.resize(720, 200);
        const QByteArray names[] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
        QByteArray text;
        for (const int base : {30, 90, 40, 100}) {
            for (int i = 0; i < 8; ++i) {
                const QByteArray sgr = QByteArray::number(base + i);
                text += "\x1b[" + sgr + "m" + (base < 40 ? names[i] : " " + sgr + " ") + "\x1b[0m ";
            }
            text += "\r\n";
        }
        text += "\x1b[1mbold:\x1b[0m ";
        for (int i = 0; i < 8; ++i) text += "\x1b[1;3" + QByteArray::number(i) + "m" + names[i] + "\x1b[0m ";
        chart.feed(text);
        const QImage chartImage = chart.grab().toImage();
        QVERIFY(chartImage.save(artifactsDir() + QStringLiteral("/terminal-ansi-colours") + suffix));
        for (int i = 0; i < 8; ++i) {
            QVERIFY2(countInRow(chartImage, chart, 0, ansi(i)) > 5, qPrintable(ansi(i).name()));
            QVERIFY2(countInRow(chartImage, chart, 1, ansi(i + 8)) > 5, qPrintable(ansi(i + 8).name()));
            // Backgrounds fill whole cells in exactly the palette's colour.
            QVERIFY2(countInRow(chartImage, chart, 2, ansi(i)) > 50, qPrintable(ansi(i).name()));
            QVERIFY2(countInRow(chartImage, chart, 3, ansi(i + 8)) > 50, qPrintable(ansi(i + 8).name()));
        }
    }

    // The terminal under Xvfb in both appearances, kept for looking at.
    void screenshots()
    {
        AppearanceManager& appearance = AppearanceManager::shared();
        appearance.setMode(AppearanceMode::dark);
        AgentSession* s = newSession();
        std::unique_ptr<QWidget> shown(TerminalSessionView::makeView(s));
        shown->resize(720, 300);
        shown->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
        TerminalBridge* b = TerminalSessionView::bridge(s->id());
        QVERIFY(waitForScreen(b, QStringLiteral("日本語")));
        b->terminalView()->sendText(QStringLiteral("colours\r"));
        QVERIFY(waitForScreen(b, QStringLiteral("you said: colours")));
        const QString artifacts = QStringLiteral(CORVANTA_BINARY_DIR) + QStringLiteral("/artifacts");
        QDir().mkpath(artifacts);

        // The banner: its true-colour text, the green word and the emoji in colour.
        // Its row: a resize that reaches the fake before the banner puts its
        // "size" line first.
        const int lineHeight = int(b->terminalView()->cellSize().height());
        const QStringList rows = b->terminalView()->screenText().split(QLatin1Char('\n'));
        const qsizetype bannerRow = rows.indexOf(QRegularExpression(QStringLiteral(".*Welcome to fake Claude.*")));
        QVERIFY2(bannerRow >= 0, qPrintable(rows.join(QLatin1Char('\n'))));
        const int bannerTop = int(bannerRow) * lineHeight;
        auto countInBanner = [&](const QImage& image, auto&& test) {
            int n = 0;
            for (int y = bannerTop; y < bannerTop + lineHeight; ++y)
                for (int x = 0; x < image.width(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
            return n;
        };
        auto isOrange = [](QColor c) { return c == QColor(215, 119, 87); };
        auto isGreen = [](QColor c) { return c.green() > 120 && c.red() < 100 && c.blue() < 100; };
        auto isYellow = [](QColor c) { return c.red() > 200 && c.green() > 150 && c.blue() < 100; };
        const bool colourEmoji = QFontDatabase::hasFamily(QStringLiteral("Noto Color Emoji"));
        auto bannerDrawn = [&](const QImage& image) {
            return countInBanner(image, isOrange) > 20 && countInBanner(image, isGreen) > 10
                && (!colourEmoji || countInBanner(image, isYellow) > 10);
        };
        // A frame painted while output arrives may leave new glyphs to the next
        // one, and a slow build spends a frame's budget for new colour glyphs
        // before reaching the emoji: grabbed again until the whole banner is drawn.
        auto grabBanner = [&] {
            QImage image;
            QTest::qWaitFor(
                [&] {
                    image = b->terminalView()->grab().toImage();
                    return bannerDrawn(image);
                },
                60000);
            return image;
        };
        const QImage dark = grabBanner();
        dark.save(artifacts + QStringLiteral("/terminal-session-dark.png"));
        const QPoint corner(dark.width() - 3, dark.height() - 3);
        QCOMPARE(dark.pixelColor(corner).name(), QStringLiteral("#161616"));
        QVERIFY(countInBanner(dark, isOrange) > 20);
        QVERIFY(countInBanner(dark, isGreen) > 10);
        if (colourEmoji) QVERIFY(countInBanner(dark, isYellow) > 10);

        QCOMPARE(b->terminalView()->ansiPalette(), TerminalBridge::ansiPalette(true));
        appearance.setMode(AppearanceMode::light);
        QCOMPARE(b->terminalView()->foregroundColor().name(), QStringLiteral("#222222"));
        QCOMPARE(b->terminalView()->ansiPalette(), TerminalBridge::ansiPalette(false));
        const QImage light = grabBanner();
        light.save(artifacts + QStringLiteral("/terminal-session-light.png"));
        QCOMPARE(light.pixelColor(corner).name(), QStringLiteral("#e8e8e8"));
        QVERIFY(countInBanner(light, isOrange) > 20);
        QVERIFY(countInBanner(light, isGreen) > 10);
        if (colourEmoji) QVERIFY(countInBanner(light, isYellow) > 10);
        appearance.setMode(AppearanceMode::dark);
        QCOMPARE(b->terminalView()->foregroundColor(), QColor(Qt::white));
        QCOMPARE(b->terminalView()->ansiPalette(), TerminalBridge::ansiPalette(true));
    }
};

QTEST_MAIN(TestTerminalBridge)
#include "tst_terminalbridge.moc"
