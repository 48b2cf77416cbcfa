/*
 * Drives the localhost preview panel against a real web engine: finding a dev server through an
 * injected detect function, the empty state, typed addresses, reload, the error bar, back and
 * forward, and the screenshot hand-off that pastes a file path into the session's terminal.
 * Sessions live in m_sessions so they outlive the panels that point at them, and cleanup removes
 * every terminal bridge, runs deferred deletes, then drops the sessions and the paste log after
 * each test. Pixel checks compare screen grabs with what Qt draws, so a widget hidden under the
 * native page view fails. main prepares the web engine before QApplication exists.
 */
#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "browser/LocalhostPanelView.h"
#include "browser/WebEngineSetup.h"
#include "browser/WebView.h"
#include "browser/WebViewController.h"
#include "model/AgentSession.h"
#include "model/AppearanceManager.h"
#include "model/PreviewCapture.h"
#include "model/RuntimeHooks.h"
#include "widgets/IconButton.h"
#include "widgets/ShellTheme.h"
#include "widgets/SpinningIcon.h"

#include "browser/PreviewFixture.h"
#include "browser/PageProgress.h"
#include "browser/PreviewServers.h"
#include "common/ProgressWait.h"
#include "common/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A detection the test answers when it likes, counting its calls.
struct HeldDetection {
    // Each counter sits in a shared_ptr, so the lambda from function() holds the same atomics as
    // the test, which can change them while a call is blocked.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // While false, every call waits in its poll loop; setting it true lets pending and later calls
    // return.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    // Port the calls report once released; zero or less reports no server, so 0 gives nullopt and
    // 5173 gives 5173.
    std::shared_ptr<std::atomic<int>> port = std::make_shared<std::atomic<int>>(0);

    // Each callable returned shares this object's counters, so copies made by the panel are still
    // seen here.
    LocalhostPanelModel::DetectFunction function() const
    {
        return [c = calls, r = released, p = port]() -> std::optional<int> {
            // Counted on entry, before the wait, so the test sees a call has started while it is
            // still held (reloadWithoutAnAddressDetects waits for 2 with both blocked).
            ++*c;
            // Polls the flag every 5 ms; the flag is read again on each pass.
            while (!*r)
                std::this_thread::sleep_for(5ms);
            // The port is read only after release, so setting the port and then the flag, in that
            // order, makes held calls report it.
            return *p > 0 ? std::optional<int>(*p) : std::nullopt;
        };
    }
};

// Written as the agent command by initTestCase; tty.setraw leaves bytes unprocessed, the first
// write sets the paste mode from FAKE_PASTE_MODE, "ready" is what readyTerminal waits for, and the
// unbuffered append log gets each byte as soon as it is read.
const char* pasteRecorder = R"(#!/usr/bin/env python3
# Stands for the agent: turns bracketed paste on or off, then writes every
# byte it reads to a file.
import os, sys, tty
tty.setraw(0)
on = os.environ.get('FAKE_PASTE_MODE') == 'on'
os.write(1, b'\x1b[?2004h' if on else b'\x1b[?2004l')
os.write(1, b'ready\r\n')
with open(os.environ['FAKE_PASTE_LOG'], 'ab', buffering=0) as log:
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        log.write(data)
)";

// Times of the first Show and the first Hide after it of a widget.
struct ToastClock : QObject {
    // The clock starts at construction, so both times are milliseconds from when the object was
    // made.
    explicit ToastClock(QWidget* w)
    {
        clock.start();
        w->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override
    {
        // Only the first Show is kept; later ones leave shownAt unchanged.
        if (e->type() == QEvent::Show && shownAt < 0) shownAt = clock.elapsed();
        // A Hide counts only after a Show was seen; a show at 120 ms and a hide at 2130 ms give
        // 2010 ms on screen.
        if (e->type() == QEvent::Hide && shownAt >= 0 && hiddenAt < 0) hiddenAt = clock.elapsed();
        // Returns false so the label still gets every event; the filter only watches.
        return false;
    }
    QElapsedTimer clock;
    // -1 means not seen yet; elapsed() starts at 0, so any recorded time is 0 or more.
    qint64 shownAt = -1;
    qint64 hiddenAt = -1;
};

} // namespace

class TestLocalhostPanel : public QObject {
    Q_OBJECT
private:
    // Owns every session a test makes; panels and bridges hold pointers into it, so cleanup clears
    // it only after bridges are removed and deferred deletes have run.
    std::vector<std::unique_ptr<AgentSession>> m_sessions;
    // One path for the whole run; cleanup deletes the file so each test starts with no pasted
    // bytes.
    QString m_pasteLog;

    // A stored address becomes the session's localhost URL, which the panel loads; nullopt leaves
    // none.
    AgentSession* newSession(std::optional<QString> stored = std::nullopt)
    {
        AgentSession::Init init;
        init.workingDirectory = QDir::homePath();
        init.style = ChatStyle::terminal;
        m_sessions.push_back(std::make_unique<AgentSession>(init));
        m_sessions.back()->setLocalhostURL(stored);
        return m_sessions.back().get();
    }

    // Returns null when the window is never exposed, which every caller checks; 900x640 is the
    // default size, and width tests resize afterwards.
    static std::unique_ptr<LocalhostPanelView> shownPanel(AgentSession* session,
                                                          LocalhostPanelModel::DetectFunction detect)
    {
        auto panel = std::make_unique<LocalhostPanelView>(session, nullptr, std::move(detect));
        panel->resize(900, 640);
        panel->show();
        if (!QTest::qWaitForWindowExposed(panel.get()))
            return nullptr;
        return panel;
    }

    // Whether the screen (the X server's picture, the web engine's native
    // window included) shows the widget as the panel draws it: a widget
    // laid over the page would be drawn but never seen.
    static bool seenOnScreen(LocalhostPanelView& panel, QWidget* widget, QString* why)
    {
        // The widget's area in panel coordinates, so the same area can be taken from the panel's
        // own drawing and, through global coordinates, from the screen.
        const QRect onPanel(widget->mapTo(&panel, QPoint(0, 0)), widget->size());
        // Both images are converted to RGB32 so their pixels compare in one format.
        const QImage drawn = panel.grab(onPanel).toImage().convertToFormat(QImage::Format_RGB32);
        const QPoint global = panel.mapToGlobal(onPanel.topLeft());
        // Window 0 grabs the whole screen at that place, native page window included, so anything
        // covering the widget shows here but not in the drawn image.
        const QImage shown = panel.screen()
                                 ->grabWindow(0, global.x(), global.y(), onPanel.width(), onPanel.height())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        // A null drawing, or sizes that differ, can't be compared pixel by pixel, so it counts as
        // not seen.
        if (drawn.size() != shown.size() || drawn.isNull()) {
            *why = QStringLiteral("sizes differ");
            return false;
        }
        qint64 same = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor a = drawn.pixelColor(x, y), b = shown.pixelColor(x, y);
                // A pixel matches when its summed channel differences stay under 24; (10,10,10)
                // against (18,18,16) gives 8+8+6 = 22, a match.
                if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 24)
                    ++same;
            }
        // qint64, so the product with 100 below can't overflow.
        const qint64 all = qint64(drawn.width()) * drawn.height();
        *why = QStringLiteral("%1 of %2 pixels as drawn").arg(same).arg(all);
        // At least 97% must match, in integer arithmetic: a 200x30 widget has 6000 pixels and
        // needs 5820.
        return same * 100 >= all * 97;
    }

    // Saves the panel's screen area as a PNG for inspection after a run; it asserts nothing.
    static void keepScreenshot(LocalhostPanelView& panel, const QString& name)
    {
        const QString dir = QStringLiteral(CORVANTA_BINARY_DIR "/artifacts");
        // Made first so the save has a folder to write into.
        QDir().mkpath(dir);
        const QPoint global = panel.mapToGlobal(QPoint(0, 0));
        panel.screen()->grabWindow(0, global.x(), global.y(), panel.width(), panel.height()).save(dir + u'/' + name);
    }

    // The session's terminal, running the paste-logging shell until it says
    // "ready"; null when it never does.
    TerminalBridge* readyTerminal(AgentSession* session, const QString& pasteMode = QString())
    {
        // Keeps the process environment and adds only the settings the fake agent reads.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
        // Left unset, the script turns bracketed paste off, since it only checks for "on".
        if (!pasteMode.isEmpty()) env.insert(QStringLiteral("FAKE_PASTE_MODE"), pasteMode);
        env.insert(QStringLiteral("FAKE_PASTE_LOG"), m_pasteLog);
        // Must be set before ensureBridge, since a bridge made afterwards takes its environment
        // from these defaults; each call sets the log path again.
        TerminalBridge::defaultOptions().baseEnvironment = env;
        // Makes the session's terminal, or returns the one it already has.
        TerminalBridge* bridge = TerminalSessionView::ensureBridge(session);
        // Waits up to 20 s for the script's "ready"; before that its paste mode may not be set.
        if (!QTest::qWaitFor([&] { return bridge->terminalView()->screenText().contains(QStringLiteral("ready")); }, 20000))
            return nullptr;
        return bridge;
    }

    // The ink of a picture: the pixels nearer the text colour than the
    // picture's background (its most common colour), their box and count.
    struct Ink {
        // Starts as a null rect; uniting it with the first ink pixel's 1x1 rect gives that rect,
        // and later pixels grow it.
        QRect box;
        qint64 count = 0;
    };
    // Counts each colour with alpha forced opaque; an empty image returns 0, and among equal
    // counts the hash order picks one.
    static QRgb commonColor(const QImage& image)
    {
        QHash<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xFF000000];
        QRgb best = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most) std::tie(best, most) = std::pair(it.key(), it.value());
        return best;
    }
    static Ink inkOf(const QImage& picture, const QColor& text)
    {
        // RGB32 so pixelColor reads plain opaque colours.
        const QImage image = picture.convertToFormat(QImage::Format_RGB32);
        const QColor background = QColor::fromRgb(commonColor(image));
        const auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        // A pixel is ink when more than half as far from the background as the text colour is:
        // white on black text gives full = 765, so (120,120,120), at 405, counts and
        // (200,200,200), at 165, does not.
        const int full = distance(background, text);
        Ink ink;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (2 * distance(image.pixelColor(x, y), background) > full) {
                    ink.box |= QRect(x, y, 1, 1);
                    ++ink.count;
                }
        return ink;
    }

    // Whether the screen shows the label's whole text: inside the label it
    // holds the same ink as the text drawn by a label of the same font and
    // width, given all the room it needs. A cut text is narrower; a clipped
    // line lacks what lies below its baseline, where underscores sit.
    static bool showsWholeText(QLabel* label, const QString& name, QString* why)
    {
        // Only the contents rect is compared, so margins and frame don't count as text.
        const QRect contents = label->contentsRect();
        const QPoint global = label->mapToGlobal(contents.topLeft());
        // Taken from the screen, so anything covering or clipping the label shows in the
        // comparison.
        const QImage shown =
            label->screen()->grabWindow(0, global.x(), global.y(), contents.width(), contents.height()).toImage();
        // A separate label with the same font, format and wrapping draws the text as it looks with
        // room to spare.
        QLabel reference;
        reference.setFont(label->font());
        reference.setTextFormat(label->textFormat());
        reference.setWordWrap(label->wordWrap());
        reference.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        reference.setText(label->text());
        // The label's own text colour, used both to draw the reference and to tell ink from
        // background in each image.
        const QColor text = label->palette().color(QPalette::WindowText);
        QPalette palette = reference.palette();
        palette.setColor(QPalette::WindowText, text);
        // The reference's background is the grab's most common colour, so both images share a
        // contrast and the half-distance test picks comparable pixels.
        palette.setColor(QPalette::Window, QColor::fromRgb(commonColor(shown.convertToFormat(QImage::Format_RGB32))));
        reference.setPalette(palette);
        reference.setAutoFillBackground(true);
        // A wrapped text breaks where it does in the label; a single line gets room to spare.
        const int width = label->wordWrap() ? contents.width() : reference.sizeHint().width() + 20;
        // 20 px of extra height so nothing below the baseline is clipped in the reference.
        reference.resize(width, reference.heightForWidth(width) + 20);
        const QImage expected = reference.grab().toImage();
        const QString dir = QStringLiteral(CORVANTA_BINARY_DIR "/artifacts");
        QDir().mkpath(dir);
        // The reference picture is saved beside the screenshots under the case's name.
        expected.save(dir + QStringLiteral("/%1-expected.png").arg(name));
        const Ink want = inkOf(expected, text);
        const Ink got = inkOf(shown, text);
        *why = QStringLiteral("\"%1\": ink %2x%3 (%4 pixels) on screen, %5x%6 (%7) drawn whole")
                   .arg(label->text())
                   .arg(got.box.width())
                   .arg(got.box.height())
                   .arg(got.count)
                   .arg(want.box.width())
                   .arg(want.box.height())
                   .arg(want.count);
        // Box width and height must agree within 1 px and the count within 5%: a reference of 2000
        // pixels accepts 1900 to 2100; want.count > 0 stops an empty reference matching an empty
        // grab.
        return want.count > 0 && std::abs(got.box.width() - want.box.width()) <= 1
            && std::abs(got.box.height() - want.box.height()) <= 1 && std::abs(got.count - want.count) * 20 <= want.count;
    }

    // Answers at once with no server, so a session without an address reaches the empty state.
    static LocalhostPanelModel::DetectFunction noServer()
    {
        return [] { return std::optional<int>(); };
    }

    // Called once after a load with QVERIFY and also inside QTRY_VERIFY, where it is retried until
    // it holds.
    static bool loaded(LocalhostPanelView& panel)
    {
        // As long as the page moves (a load, a frame), however slowly.
        PageProgress pages;
        return EventWaits::waitWhileProgressing(
            [&] { return panel.model()->loadState() == WebViewLoadState::loaded(); }, pages);
    }

private slots:
    // Runs once before all tests: the paste-recording script goes into the home directory's
    // .local/bin before any terminal starts.
    void initTestCase()
    {
        QVERIFY(QDir().mkpath(QDir::homePath() + QStringLiteral("/.local/bin")));
        QVERIFY(TestSupport::writeFile(QDir::homePath() + QStringLiteral("/.local/bin/claude"), pasteRecorder, true));
        // A fresh temporary folder holds the log; the file itself appears when the script first
        // opens it.
        m_pasteLog = TestSupport::makeTempDir(QStringLiteral("paste")) + QStringLiteral("/bytes");
        // The terminal hooks are installed once, before any test makes a panel or bridge.
        TerminalSessionView::installHooks();
    }

    void cleanup()
    {
        // keys() is a copy, so removing bridges while looping doesn't change the list being
        // walked.
        for (const QUuid& id : TerminalSessionView::bridges().keys())
            TerminalSessionView::removeBridge(id);
        // Runs the deletions those removals posted, so the objects are gone before the sessions
        // they were made for are destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_sessions.clear();
        // A test that expects an empty read, such as captureInTheEmptyStateSendsNothing, then sees
        // no bytes from earlier tests.
        QFile::remove(m_pasteLog);
    }

    // Until the detection ends the page area shows, empty; the empty state
    // comes only when nothing was found.
    void emptyStateOnlyAfterNothingFound()
    {
        // The held detection keeps the panel between states: page area shown, no address, no empty
        // state.
        HeldDetection detection;
        auto panel = shownPanel(newSession(), detection.function());
        QVERIFY(panel);
        QVERIFY(panel->webView());
        QVERIFY(panel->webView()->isVisible());
        QVERIFY(!panel->emptyState()->isVisible());
        // Nothing is loaded while detection runs.
        QCOMPARE(panel->webView()->url(), QUrl());
        *detection.released = true;
        // With the port still 0 the released call reports no server; the empty state shows and the
        // web view is gone.
        QTRY_VERIFY(panel->emptyState()->isVisible());
        QVERIFY(!panel->webView());
        const auto labels = panel->emptyState()->findChildren<QLabel*>();
        // Exactly a title and a hint, the title as plain text so it is never read as markup.
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[0]->text(), QStringLiteral("No dev server detected"));
        QCOMPARE(labels[1]->text(), QStringLiteral("Enter a URL above, or start your dev server and press \u27F3."));
        QCOMPARE(labels[0]->textFormat(), Qt::PlainText);
    }

    void typingAPortInTheEmptyState()
    {
        // With no server found, the address field is the way to show a page.
        auto panel = shownPanel(newSession(), noServer());
        QVERIFY(panel);
        QTRY_VERIFY(panel->emptyState()->isVisible());
        panel->addressField()->setFocus();
        QTest::keyClicks(panel->addressField(), QStringLiteral("5173"));
        QTest::keyClick(panel->addressField(), Qt::Key_Return);
        // A bare port becomes a localhost address in the field; nothing needs to listen there,
        // since only the view's URL and the stored address are checked.
        QCOMPARE(panel->addressField()->text(), QStringLiteral("http://localhost:5173"));
        QVERIFY(panel->webView());
        QVERIFY(panel->webView()->isVisible());
        QTRY_VERIFY(panel->webView()->url().matches(QUrl(QStringLiteral("http://localhost:5173")), QUrl::StripTrailingSlash));
        // The typed address is stored in the session.
        QCOMPARE(panel->model()->session()->localhostURL(), std::optional<QString>(QStringLiteral("http://localhost:5173")));
    }

    void reloadInTheEmptyStateDetectsAgain()
    {
        PreviewFixtureServer server;
        QVERIFY(server.listen());
        // The panel is declared after these, so it is destroyed first while its detection still
        // captures them by reference.
        std::atomic<int> calls = 0;
        std::atomic<int> answer = 0;
        auto panel = shownPanel(newSession(), [&]() -> std::optional<int> {
            ++calls;
            return answer > 0 ? std::optional<int>(answer) : std::nullopt;
        });
        QVERIFY(panel);
        QTRY_VERIFY(panel->emptyState()->isVisible());
        // The panel's first detection ran once and found nothing.
        QCOMPARE(calls.load(), 1);
        // Set before the click, so the second detection finds the fixture server.
        answer = server.port();
        QTest::mouseClick(panel->reloadButton(), Qt::LeftButton);
        QTRY_COMPARE(calls.load(), 2);
        QTRY_VERIFY(panel->webView());
        QCOMPARE(panel->addressField()->text(), QStringLiteral("http://localhost:%1").arg(server.port()));
        QVERIFY(loaded(*panel));
        // The found address loads exactly once.
        QCOMPARE(server.loads(), 1);
    }

    // Before any address there is no page to reload: the control looks for a
    // server again. Once a page shows, it reloads that page.
    void reloadWithoutAnAddressDetects()
    {
        PreviewFixtureServer server;
        QVERIFY(server.listen());
        HeldDetection detection;
        auto panel = shownPanel(newSession(), detection.function());
        QVERIFY(panel);
        // The first detection is running and held; the page area stays visible.
        QTRY_COMPARE(detection.calls->load(), 1);
        QVERIFY(panel->webView());
        QVERIFY(!panel->emptyState()->isVisible());
        // With no address there is nothing to reload, so the click starts a second detection.
        QTest::mouseClick(panel->reloadButton(), Qt::LeftButton);
        // Both calls are now blocked; setting the port and then releasing makes both report the
        // server.
        QTRY_COMPARE(detection.calls->load(), 2);
        *detection.port = server.port();
        *detection.released = true;
        QTRY_VERIFY(loaded(*panel));
        QCOMPARE(panel->addressField()->text(), QStringLiteral("http://localhost:%1").arg(server.port()));
        QTRY_VERIFY(server.loads() >= 1);
        QTest::qWait(500); // both detections' answers applied
        QTRY_VERIFY(loaded(*panel));
        // With a page shown, the reload fetches it again: one more load, and the detection count
        // stays at 2.
        const int loads = server.loads();
        QTest::mouseClick(panel->reloadButton(), Qt::LeftButton);
        QTRY_COMPARE(server.loads(), loads + 1);
        QCOMPARE(detection.calls->load(), 2);
    }

    void errorBarRetryAndNextNavigation()
    {
        // A port nothing listens on, so the stored address fails; the test later starts a server
        // on that same port.
        const int port = PreviewServers::freePort();
        QVERIFY(port);
        auto panel = shownPanel(newSession(QStringLiteral("http://127.0.0.1:%1/").arg(port)), noServer());
        QVERIFY(panel);
        // A refused connection may take some time to be reported as failed, hence the 30 s limit.
        QTRY_VERIFY_WITH_TIMEOUT(panel->model()->loadState().isFailed(), 30000);
        QVERIFY(panel->errorBar()->isVisible());
        const QString text = panel->errorLabel()->text();
        // "Couldn't load: " has 15 characters, so a size over 15 means a message follows the
        // prefix.
        QVERIFY2(text.startsWith(QStringLiteral("Couldn't load: ")) && text.size() > 15, qPrintable(text));
        QCOMPARE(panel->errorLabel()->textFormat(), Qt::PlainText);
        // Room for two lines, not for three.
        const auto linesHeight = [&](const QString& lines) {
            return panel->errorLabel()->fontMetrics().boundingRect(QRect(0, 0, 1000, 1000), Qt::TextWordWrap, lines).height();
        };
        // The maximum height is exactly two lines of the label's font, and three lines need more,
        // so a long message is cut at two.
        QCOMPARE(panel->errorLabel()->maximumHeight(), linesHeight(QStringLiteral("x\nx")));
        QVERIFY(linesHeight(QStringLiteral("x\nx\nx")) > panel->errorLabel()->maximumHeight());
        // The bar lies below the page, not over it, and the screen shows it.
        QVERIFY(panel->errorBar()->geometry().top() > panel->webView()->geometry().bottom());
        // The bar's bottom edge is its parent's bottom edge.
        QCOMPARE(panel->errorBar()->geometry().bottom(), panel->errorBar()->parentWidget()->rect().bottom());
        // In each appearance the screen must show the bar as drawn; seenOnScreen is retried while
        // the new colours paint.
        for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
            AppearanceManager::shared().setMode(mode);
            QString why;
            QTRY_VERIFY2(seenOnScreen(*panel, panel->errorBar(), &why), qPrintable(why));
            keepScreenshot(*panel, QStringLiteral("preview-error-bar-%1.png").arg(rawValue(mode)));
        }
        // Back to light so later tests start in the same appearance.
        AppearanceManager::shared().setMode(AppearanceMode::light);
        // A first load that failed leaves no history.
        QVERIFY(!panel->model()->canGoBack() && !panel->model()->canGoForward());

        PreviewFixtureServer server;
        // Listens on the port the stored address names, so retry reaches it.
        QVERIFY(server.listen(quint16(port)));
        // Retry loads the same address again: the bar hides and the server sees one load.
        QTest::mouseClick(panel->retryButton(), Qt::LeftButton);
        QTRY_VERIFY(!panel->errorBar()->isVisible());
        QVERIFY(loaded(*panel));
        QCOMPARE(server.loads(), 1);
    }

    // The error text shows whole in either appearance, wrapped on two lines
    // when the panel is narrow.
    void theErrorBarDrawsItsWholeText_data()
    {
        // At 320 px the error text wraps onto two lines; at 480 and 900 it stays on one.
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wraps");
        QTest::newRow("narrowest") << 320 << true;
        QTest::newRow("half a window") << 480 << false;
        QTest::newRow("wide") << 900 << false;
    }

    void theErrorBarDrawsItsWholeText()
    {
        QFETCH(int, width);
        QFETCH(bool, wraps);
        const int port = PreviewServers::freePort();
        QVERIFY(port);
        auto panel = shownPanel(newSession(QStringLiteral("http://127.0.0.1:%1/").arg(port)), noServer());
        QVERIFY(panel);
        // Resized after showing; the wait below holds until the width has taken.
        panel->resize(width, 640);
        QTRY_VERIFY_WITH_TIMEOUT(panel->model()->loadState().isFailed(), 30000);
        QLabel* label = panel->errorLabel();
        QTRY_VERIFY(label->isVisible() && panel->width() == width);
        const int lineHeight = label->fontMetrics().height();
        // Wrapping is judged by the height the label needs at its width: with 16 px lines, 32 px
        // or more means two lines.
        QCOMPARE(label->heightForWidth(label->width()) >= 2 * lineHeight, wraps);
        for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
            AppearanceManager::shared().setMode(mode);
            const QString name = QStringLiteral("preview-error-text-%1-%2").arg(rawValue(mode)).arg(width);
            QString why;
            // The screenshot is saved before the verdict, so a failing case still leaves its
            // picture.
            const bool whole = QTest::qWaitFor([&] { return showsWholeText(label, name, &why); }, 5000);
            keepScreenshot(*panel, name + QStringLiteral(".png"));
            QVERIFY2(whole, qPrintable(why));
            // The label is as high as its text needs at its current width.
            QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                     qPrintable(QStringLiteral("%1 px high of the %2 it needs").arg(label->height()).arg(label->heightForWidth(label->width()))));
        }
        AppearanceManager::shared().setMode(AppearanceMode::light);
    }

    void backAndForwardFollowTheHistory()
    {
        PreviewFixtureServer server;
        QVERIFY(server.listen());
        auto panel = shownPanel(newSession(server.url()), noServer());
        QVERIFY(panel);
        QVERIFY(loaded(*panel));
        QVERIFY(!panel->backButton()->isEnabled());
        panel->addressField()->setFocus();
        // Ctrl+A selects the stored address so the typed one replaces it.
        QTest::keyClick(panel->addressField(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(panel->addressField(), server.url(QStringLiteral("/second")));
        QTest::keyClick(panel->addressField(), Qt::Key_Return);
        // The second page is fetched once; back then becomes enabled and forward stays off.
        QTRY_COMPARE(server.loads(QStringLiteral("/second")), 1);
        QTRY_VERIFY(panel->backButton()->isEnabled());
        QVERIFY(!panel->forwardButton()->isEnabled());
        // Going back enables forward, returns to the first page and disables back; forward then
        // reverses both.
        QTest::mouseClick(panel->backButton(), Qt::LeftButton);
        QTRY_VERIFY(panel->forwardButton()->isEnabled());
        QTRY_COMPARE(panel->webView()->url(), QUrl(server.url()));
        QVERIFY(!panel->backButton()->isEnabled());
        QTest::mouseClick(panel->forwardButton(), Qt::LeftButton);
        QTRY_VERIFY(panel->backButton()->isEnabled());
        QTRY_COMPARE(panel->webView()->url(), QUrl(server.url(QStringLiteral("/second"))));
    }

    void captureButtonFollowsTheTerminalTable()
    {
        AgentSession* session = newSession();
        auto panel = shownPanel(session, noServer());
        QVERIFY(panel);
        // No terminal bridge exists yet, so the button starts disabled.
        QVERIFY(!panel->captureButton()->isEnabled());
        QCOMPARE(panel->captureButton()->text(), QStringLiteral("Claude"));
        QCOMPARE(panel->captureButton()->toolTip(),
                 QStringLiteral("Screenshot the page and drop its path into the terminal"));
        panel->sendToClaude(); // no terminal: nothing at all
        QVERIFY(!panel->isCapturing());
        QVERIFY(!panel->toast());
        // The button's enabled state follows the bridge table at once, with no wait.
        TerminalSessionView::ensureBridge(session);
        QVERIFY(panel->captureButton()->isEnabled());
        TerminalSessionView::removeBridge(session->id());
        QVERIFY(!panel->captureButton()->isEnabled());
    }

    // The capture button's label stands out from the bar in either
    // appearance, enabled or not.
    void captureButtonLabelIsReadable()
    {
        AgentSession* session = newSession();
        auto panel = shownPanel(session, noServer());
        QVERIFY(panel);
        for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
            AppearanceManager::shared().setMode(mode);
            // The disabled case removes the bridge and the enabled case adds it, so each pass sees
            // the state it checks.
            for (const bool enabled : {false, true}) {
                if (enabled) TerminalSessionView::ensureBridge(session);
                else TerminalSessionView::removeBridge(session->id());
                QToolButton* button = panel->captureButton();
                QCOMPARE(button->isEnabled(), enabled);
                const QString name = QStringLiteral("preview-capture-button-%1-%2")
                                         .arg(rawValue(mode), enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"));
                // From the screen, once the bar is painted in the new
                // appearance. The label lies right of the icon, which is
                // drawn in the text colour anyway.
                const int bar = qGray(ShellTheme::background().rgb());
                // Filled in by the retried grab below; the values left by the last try decide the
                // checks.
                int contrast = 0;
                bool painted = false;
                QImage picture;
                (void)QTest::qWaitFor(
                    [&] {
                        const QPoint at = button->mapToGlobal(QPoint(0, 0));
                        picture = button->screen()->grabWindow(0, at.x(), at.y(), button->width(), button->height()).toImage();
                        // The top-right pixel must be within 8 grey levels of the theme's bar,
                        // showing the bar is painted in the new appearance.
                        painted = std::abs(qGray(picture.pixel(picture.width() - 1, 0)) - bar) <= 8;
                        contrast = 0;
                        // Only the right half, where the label lies, is scanned; the largest grey
                        // difference from the bar must reach 80, so a bar at 240 with text at 60
                        // passes with 180.
                        for (int y = 0; y < picture.height(); ++y)
                            for (int x = picture.width() / 2; x < picture.width(); ++x)
                                contrast = std::max(contrast, std::abs(qGray(picture.pixel(x, y)) - bar));
                        return painted && contrast >= 80;
                    },
                    5000);
                // The last grab is saved whatever the outcome.
                QDir().mkpath(QStringLiteral(CORVANTA_BINARY_DIR "/artifacts"));
                picture.save(QStringLiteral(CORVANTA_BINARY_DIR "/artifacts/") + name + QStringLiteral(".png"));
                QVERIFY2(painted, qPrintable(name + QStringLiteral(": the bar is not in the appearance's colour")));
                QVERIFY2(contrast >= 80, qPrintable(QStringLiteral("%1: label contrast %2").arg(name).arg(contrast)));
            }
        }
        AppearanceManager::shared().setMode(AppearanceMode::light);
        // Removed so the next test starts without this session's terminal.
        TerminalSessionView::removeBridge(session->id());
    }

    void handOff_data()
    {
        // Whether the fake agent turns bracketed paste on, which decides how the pasted path is
        // wrapped.
        QTest::addColumn<bool>("bracketed");
        QTest::newRow("paste mode off") << false;
        QTest::newRow("paste mode on") << true;
    }

    void handOff()
    {
        QFETCH(bool, bracketed);
        PreviewFixtureServer server;
        QVERIFY(server.listen());
        AgentSession* session = newSession(server.url());
        TerminalBridge* bridge = readyTerminal(session, bracketed ? QStringLiteral("on") : QStringLiteral("off"));
        QVERIFY(bridge);
        // The script's mode has reached the terminal view before the panel exists.
        QCOMPARE(bridge->terminalView()->bracketedPasteMode(), bracketed);

        auto panel = shownPanel(session, noServer());
        QVERIFY(panel);
        QVERIFY(loaded(*panel));
        // The capture reads the view's last frame, which a busy machine
        // draws some time after the load.
        QTRY_VERIFY([&] {
            const QImage frame = panel->webView()->snapshot();
            // The middle of the row two pixels above the bottom must already have the fixture
            // page's colour.
            return !frame.isNull() && frame.pixel(frame.width() / 2, frame.height() - 2) == PreviewFixtureServer::pageColor;
        }());
        QVERIFY(panel->captureButton()->isEnabled());
        // When the toast shows and goes, from the label's own events: polling
        // for it on a loaded machine came up to a fifth of a second late.
        ToastClock toastClock(panel->toastLabel());
        QTest::mouseClick(panel->captureButton(), Qt::LeftButton);
        // Until the toast is up: a spinner, and no second press.
        QVERIFY(panel->isCapturing());
        QVERIFY(!panel->captureButton()->isEnabled());
        QVERIFY(panel->captureSpinner()->isVisible());
        // The toast appears once the capture is done; capturing has then ended and the button is
        // enabled again.
        QTRY_VERIFY(panel->toast());
        QCOMPARE(*panel->toast(), QStringLiteral("Sent screenshot to Claude"));
        QVERIFY(!panel->isCapturing());
        QVERIFY(panel->captureButton()->isEnabled());
        QVERIFY(panel->toastLabel()->isVisible());
        QString why;
        // The toast must be visible on screen, not hidden under the native page view.
        QTRY_VERIFY2(seenOnScreen(*panel, panel->toastLabel(), &why), qPrintable(why));
        keepScreenshot(*panel, QStringLiteral("preview-toast.png"));

        // The session's capture folder holds exactly one file after the first capture, and its
        // absolute path is what gets pasted.
        const QString folder = PreviewCapture::sessionDir(session->id());
        const QStringList files = QDir(folder).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString path = folder + u'/' + files.first();
        QVERIFY(QFileInfo(path).isAbsolute());
        // The path is sent as is, wrapped in the paste start and end sequences only in bracketed
        // mode.
        const QByteArray expected = bracketed ? "\x1b[200~" + path.toUtf8() + "\x1b[201~" : path.toUtf8();
        QTRY_COMPARE(TestSupport::readFile(m_pasteLog), expected);
        QImage picture(path);
        QVERIFY(!picture.isNull());
        // The saved picture has the page colour at the same spot checked in the view's frame.
        QCOMPARE(picture.pixel(picture.width() / 2, picture.height() - 2), PreviewFixtureServer::pageColor);

        QTRY_VERIFY_WITH_TIMEOUT(!panel->toast(), 10000);
        QVERIFY(toastClock.shownAt >= 0 && toastClock.hiddenAt >= 0);
        const qint64 shownFor = toastClock.hiddenAt - toastClock.shownAt;
        // The toast stayed at least 1800 ms, measured from the label's own show and hide events.
        QVERIFY2(shownFor >= 1800, qPrintable(QString::number(shownFor)));
        QVERIFY(!panel->toastLabel()->isVisible());
        QTest::qWait(100);
        QCOMPARE(TestSupport::readFile(m_pasteLog), expected); // nothing more, no line break

        // A second hand-off right after the first: one space keeps the two
        // paths apart. Something typed in between is left as it is.
        const auto handOffAgain = [&]() -> QString {
            // Files are listed sorted by name before and after the click; the last name is taken
            // as the new capture, and any other change in count, or a timeout, gives an empty
            // string.
            const QStringList before = QDir(folder).entryList(QDir::Files, QDir::Name);
            QTest::mouseClick(panel->captureButton(), Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return panel->toast() && !panel->isCapturing(); }, 10000)) return {};
            const QStringList after = QDir(folder).entryList(QDir::Files, QDir::Name);
            return after.size() == before.size() + 1 ? folder + u'/' + after.last() : QString();
        };
        const auto pasted = [&](const QString& p) {
            return bracketed ? "\x1b[200~" + p.toUtf8() + "\x1b[201~" : p.toUtf8();
        };
        const QString second = handOffAgain();
        QVERIFY(!second.isEmpty());
        // One space separates the second path from the first, since the panel's paste was the last
        // input.
        QByteArray all = expected + ' ' + pasted(second);
        QTRY_COMPARE(TestSupport::readFile(m_pasteLog), all);
        // A key typed into the terminal between captures reaches the log as the byte x.
        QTest::keyClick(bridge->terminalView(), Qt::Key_X);
        const QString third = handOffAgain();
        QVERIFY(!third.isEmpty());
        // After typed input no space is added: the log reads first, space, second, x, third.
        all += 'x' + pasted(third);
        QTRY_COMPARE(TestSupport::readFile(m_pasteLog), all);
    }

    // The toast shows its whole text in either appearance, however narrow
    // the panel.
    void theToastDrawsItsWholeText_data()
    {
        // Narrow, half and wide panels, each checked in both appearances.
        QTest::addColumn<int>("width");
        QTest::newRow("narrowest") << 320;
        QTest::newRow("half a window") << 480;
        QTest::newRow("wide") << 900;
    }

    void theToastDrawsItsWholeText()
    {
        QFETCH(int, width);
        PreviewFixtureServer server;
        QVERIFY(server.listen());
        AgentSession* session = newSession(server.url());
        TerminalBridge* bridge = readyTerminal(session);
        QVERIFY(bridge);
        auto panel = shownPanel(session, noServer());
        QVERIFY(panel);
        panel->resize(width, 640);
        QVERIFY(loaded(*panel));
        QTRY_COMPARE(panel->width(), width);
        QLabel* toast = panel->toastLabel();
        for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
            AppearanceManager::shared().setMode(mode);
            const QString name = QStringLiteral("preview-toast-%1-%2").arg(rawValue(mode)).arg(width);
            // The toast lasts 2 s: on a busy machine the check may need another.
            QString why = QStringLiteral("no toast");
            bool whole = false;
            // Up to three captures per appearance; each toast gets 1.5 s to pass, and the loop
            // waits for it to clear before clicking again.
            for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
                QTest::mouseClick(panel->captureButton(), Qt::LeftButton);
                QVERIFY(QTest::qWaitFor([&] { return panel->toast() && !panel->isCapturing(); }, 10000));
                QCOMPARE(*panel->toast(), QStringLiteral("Sent screenshot to Claude"));
                whole = QTest::qWaitFor(
                    [&] {
                        if (!toast->isVisible()) return false;
                        const bool drawn = showsWholeText(toast, name, &why);
                        // The toast must also be as wide as its size hint; otherwise the widths
                        // are added to the reason and the check fails.
                        if (toast->sizeHint().width() <= toast->width()) return drawn;
                        why += QStringLiteral("; %1 px wide of the %2 it needs").arg(toast->width()).arg(toast->sizeHint().width());
                        return false;
                    },
                    1500);
                keepScreenshot(*panel, name + QStringLiteral(".png"));
                QTRY_VERIFY_WITH_TIMEOUT(!panel->toast(), 10000);
            }
            QVERIFY2(whole, qPrintable(why));
        }
        AppearanceManager::shared().setMode(AppearanceMode::light);
    }

    void captureInTheEmptyStateSendsNothing()
    {
        AgentSession* session = newSession();
        TerminalBridge* bridge = readyTerminal(session);
        QVERIFY(bridge);
        auto panel = shownPanel(session, noServer());
        QVERIFY(panel);
        QTRY_VERIFY(panel->emptyState()->isVisible());
        // A bridge exists, so the button is enabled even with no page to capture.
        QVERIFY(panel->captureButton()->isEnabled());
        QTest::mouseClick(panel->captureButton(), Qt::LeftButton);
        QTRY_VERIFY(panel->toast());
        // With no page the capture fails and says so in the toast.
        QCOMPARE(*panel->toast(), QStringLiteral("Couldn't capture the page"));
        QVERIFY(!panel->isCapturing());
        // The toast shows in the panel's bar, whatever the content.
        QVERIFY(panel->emptyState()->isVisible());
        QLabel* toast = panel->toastLabel();
        QVERIFY(toast->isVisible());
        QCOMPARE(toast->text(), QStringLiteral("Couldn't capture the page"));
        // The toast lies fully inside the panel while the empty state shows.
        const QRect onPanel(toast->mapTo(panel.get(), QPoint(0, 0)), toast->size());
        QVERIFY(!onPanel.isEmpty());
        QVERIFY(panel->rect().contains(onPanel));
        // A failed capture creates no capture folder.
        QVERIFY(!QFileInfo::exists(PreviewCapture::sessionDir(session->id())));
        QTest::qWait(200);
        // 200 ms later nothing has reached the terminal.
        QCOMPARE(TestSupport::readFile(m_pasteLog), QByteArray());
    }

    // A server that takes the connection and never answers: the load fails
    // after the time-out instead of spinning for ever.
    void silentServerTimesOut()
    {
        // Accepts connections but never writes, so a load waits until the view's time-out.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        // Sockets go into this list, which also proves a connection arrived.
        QList<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, &silent, [&] {
            while (QTcpSocket* s = silent.nextPendingConnection()) held << s;
        });
        WebViewController controller;
        WebView view(&controller);
        // 500 ms, so the failure comes quickly.
        view.setLoadTimeoutMs(500);
        QList<WebViewLoadState> states;
        connect(&view, &WebView::loadStateReported, &view, [&](const WebViewLoadState& s) { states << s; });
        view.setAddress(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort())));
        QTRY_VERIFY_WITH_TIMEOUT(!states.isEmpty() && states.last().isFailed(), 15000);
        // The reported error text is the exact time-out message.
        QCOMPARE(states.last().error, QStringLiteral("The request timed out."));
        QVERIFY(!held.isEmpty());
        // After 300 ms more, stopping the load has reported no later state than the failure.
        QTest::qWait(300);
        QVERIFY(states.last().isFailed()); // the stop is not reported as anything else
    }

    // A view made before its window is on screen, and one whose window is
    // resized later: the page fills it, and its picture is the view's size.
    void snapshotFollowsTheViewSize()
    {
        WebViewController controller;
        WebView view(&controller);
        view.resize(640, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QList<WebViewLoadState> states;
        connect(&view, &WebView::loadStateReported, &view, [&](const WebViewLoadState& s) { states << s; });
        // The %23 is a URL-encoded '#', so the page background is #123456.
        view.setAddress(QUrl(QStringLiteral("data:text/html,<body style='background:%23123456'>page</body>")));
        QTRY_VERIFY_WITH_TIMEOUT(!states.isEmpty() && states.last() == WebViewLoadState::loaded(), 15000);
        // The snapshot is the view's size, 640x400.
        QTRY_VERIFY(controller.snapshot() && controller.snapshot()->size() == QSize(640, 400));
        // A pixel near the bottom right has the page colour, so the page fills the view.
        QTRY_COMPARE(controller.snapshot()->pixelColor(600, 380), QColor(0x12, 0x34, 0x56));
        view.resize(500, 300);
        // After a resize the snapshot follows the new size.
        QTRY_VERIFY(controller.snapshot() && controller.snapshot()->size() == QSize(500, 300));
        view.hide();
        // A hidden view gives no snapshot.
        QVERIFY(!controller.snapshot());
    }

    void snapshotWithoutAViewIsNone()
    {
        WebViewController controller;
        // A controller with no view gives no snapshot.
        QVERIFY(!controller.snapshot());
        {
            WebView view(&controller);
            // Constructing a view registers it with the controller; leaving the scope destroys it
            // and the controller forgets it.
            QCOMPARE(controller.webView(), &view);
        }
        QVERIFY(!controller.webView());
        QVERIFY(!controller.snapshot());
    }
};

// A custom main in place of QTEST_MAIN, so the process is set up for the web engine before
// QApplication is made.
int main(int argc, char** argv)
{
    // As the application starts: no sandbox setting of its own (the suite
    // runs as root on CI).
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    // Runs before QApplication exists, as the application itself does.
    WebEngineSetup::prepareProcess();
    QApplication app(argc, argv);
    TestLocalhostPanel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localhostpanel_webengine.moc"
