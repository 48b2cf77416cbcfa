/*
 * Exercises MonitoredTerminalView: which output counts as activity rather than the echo of typing,
 * how an application-wide monitor records key presses and committed input-method text and routes
 * wheel events, how wheel steps become SGR mouse reports or arrow keys, how consecutive path
 * hand-offs are kept apart, and how the grid and scroll bars react to being shown or moved. Tests
 * replace the view's uptime clock to control time. A RawInputRecorder started on the view captures
 * what reaches the running program, and a marker byte sent last lets a test wait until everything
 * before it has arrived.
 */
#include "agents/MonitoredTerminalView.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "common/RawInputRecorder.h"
#include "common/TestSupport.h"

namespace {

using Recorder = RawInputRecorder;

// Nanoseconds per millisecond: the uptime clock and input times are in nanoseconds, so 20 * ms is
// 20 000 000.
constexpr quint64 ms = 1'000'000;

} // namespace

class TestMonitoredTerminal : public QObject {
    Q_OBJECT
private slots:
    void echoRule_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<qint64>("sinceKeyNs"); // -1: no key press yet
        QTest::addColumn<bool>("activity");
        // The rows pin the rule. Output is echo only when it arrives less than 150 ms after a key
        // press and is under 128 bytes. So 127 bytes at 10 ms is echo, and 128 bytes is activity.
        // One byte at 149 999 999 ns is echo, while at exactly 150 000 000 ns it is activity.
        QTest::newRow("echo of one key") << 1 << qint64(20 * ms) << false;
        QTest::newRow("same echo, late") << 1 << qint64(200 * ms) << true;
        QTest::newRow("128 bytes soon after") << 128 << qint64(10 * ms) << true;
        QTest::newRow("127 bytes soon after") << 127 << qint64(10 * ms) << false;
        QTest::newRow("last nanosecond of the window") << 1 << qint64(149'999'999) << false;
        QTest::newRow("window over") << 1 << qint64(150'000'000) << true;
        // With setLastInputTime never called there is no key press to measure from, so any output
        // is activity.
        QTest::newRow("no key press yet") << 1 << qint64(-1) << true;
    }
    void echoRule()
    {
        QFETCH(int, size);
        QFETCH(qint64, sinceKeyNs);
        QFETCH(bool, activity);
        MonitoredTerminalView view;
        const quint64 now = 5'000'000'000ull;
        // The clock stands still at 5 s, and the key press is placed sinceKeyNs before it.
        view.setUptimeClock([now] { return now; });
        if (sinceKeyNs >= 0) view.setLastInputTime(now - quint64(sinceKeyNs));
        int calls = 0;
        view.onActivity = [&] { ++calls; };
        QList<QByteArray> tapped;
        view.outputTap().subscribe([&](QByteArrayView c) { tapped << c.toByteArray(); });
        const QByteArray chunk(size, 'x');
        view.processOutput(chunk);
        QCOMPARE(calls, activity ? 1 : 0);
        // Echo or not, the chunk is drawn and handed on.
        QCOMPARE(tapped, QList<QByteArray>{chunk});
        // Looks for up to four drawn x's, so a one-byte chunk needs only "x" on screen.
        QVERIFY(view.screenText().contains(QStringLiteral("xxxx").left(std::min(size, 4))));
    }

    // A key press in any window of the application counts as typing, while
    // the monitor is installed.
    void keyMonitorSeesOtherWindows()
    {
        MonitoredTerminalView view;
        // Captured by reference, so changing now later changes what the view's clock reports.
        quint64 now = 42 * ms;
        view.setUptimeClock([&] { return now; });
        QLineEdit other;
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));

        QTest::keyClick(&other, Qt::Key_A);
        // Before startMonitoring, keys in other windows are not seen, and lastInputTime keeps its
        // initial 0.
        QCOMPARE(view.lastInputTime(), quint64(0));

        view.startMonitoring();
        QTest::keyClick(&other, Qt::Key_B);
        QCOMPARE(view.lastInputTime(), 42 * ms);

        view.stopMonitoring();
        now = 99 * ms;
        QTest::keyClick(&other, Qt::Key_C);
        // Once stopped, a key at 99 ms leaves the recorded time at 42 ms.
        QCOMPARE(view.lastInputTime(), 42 * ms);
    }

    // Text committed by an input method (accents, Chinese, Japanese …) is
    // typing like a key press; text still being composed is not.
    void inputMethodTextCountsAsTyping_data()
    {
        QTest::addColumn<QString>("preedit");
        QTest::addColumn<QString>("commit");
        QTest::addColumn<bool>("typed");
        QTest::newRow("committed") << QString() << QStringLiteral("日本") << true;
        QTest::newRow("committed while composing more") << QStringLiteral("k") << QStringLiteral("é") << true;
        QTest::newRow("only composing") << QStringLiteral("に") << QString() << false;
    }
    void inputMethodTextCountsAsTyping()
    {
        QFETCH(QString, preedit);
        QFETCH(QString, commit);
        QFETCH(bool, typed);
        MonitoredTerminalView view;
        view.setUptimeClock([] { return 42 * ms; });
        view.startMonitoring();
        QLineEdit other;
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        // Preedit is text still being composed and the commit string is text handed over; only a
        // non-empty commit records the time.
        QInputMethodEvent event(preedit, {});
        event.setCommitString(commit);
        QApplication::sendEvent(&other, &event);
        QCOMPARE(view.lastInputTime(), typed ? 42 * ms : quint64(0));
    }

    void wheelReports_data()
    {
        QTest::addColumn<QString>("modes");      // what the program switched on
        QTest::addColumn<QList<qreal>>("deltas");
        QTest::addColumn<bool>("precise");
        QTest::addColumn<QByteArray>("expected"); // reports at the cell (3, 2), SGR
        QTest::addColumn<qreal>("remainder");
        QTest::addColumn<bool>("handled");        // of the last event
        // SGR wheel reports: button 64 is up and 65 is down. The zero-based cell (3, 2) is written
        // one-based, as column 4 and row 3.
        const QByteArray up = "\x1b[<64;4;3M", down = "\x1b[<65;4;3M";
        const QString full = QStringLiteral("\x1b[?1049h\x1b[?1000h\x1b[?1006h");
        // Mouse reporting without the alternate screen leaves the wheel to scroll-back: nothing is
        // sent and the event is not handled.
        QTest::newRow("normal screen scrolls back") << QStringLiteral("\x1b[?1000h\x1b[?1006h") << QList<qreal>{1} << false << QByteArray() << qreal(0) << false;
        QTest::newRow("alternate screen, no mouse") << QStringLiteral("\x1b[?1049h") << QList<qreal>{1} << false << QByteArray() << qreal(0) << false;
        QTest::newRow("one notch up") << full << QList<qreal>{1} << false << up << qreal(0) << true;
        QTest::newRow("one notch down") << full << QList<qreal>{-1} << false << down << qreal(0) << true;
        // Precise deltas accumulate. The three add up to 4.5, a single report is sent, and 0.5
        // stays in the accumulator.
        QTest::newRow("trackpad accumulates") << full << QList<qreal>{1.5, 1.5, 1.5} << true << up << qreal(0.5) << true;
        // A precise 1.5 sends nothing, yet the event still counts as handled.
        QTest::newRow("trackpad below a step") << full << QList<qreal>{1.5} << true << QByteArray() << qreal(1.5) << true;
        // A coarse delta of 20 is capped: at most eight reports are sent for one event.
        QTest::newRow("large delta capped") << full << QList<qreal>{20} << false << up.repeated(8) << qreal(0) << true;
        QTest::newRow("zero delta swallowed") << full << QList<qreal>{0} << false << QByteArray() << qreal(0) << true;
    }
    void wheelReports()
    {
        QFETCH(QString, modes);
        QFETCH(QList<qreal>, deltas);
        QFETCH(bool, precise);
        QFETCH(QByteArray, expected);
        QFETCH(qreal, remainder);
        QFETCH(bool, handled);
        MonitoredTerminalView view;
        // An 800x480 widget with an 80x24 grid gives cells of 10x20 pixels, so the point (35, 50)
        // is the middle of cell (3, 2).
        view.resize(800, 480);
        Recorder rec;
        QVERIFY(rec.start(view));
        view.resizeTerminal(80, 24);
        view.feed(modes.toUtf8());
        // Cell (3, 2): a point inside the fourth column of the third row.
        const QPointF point((3 + 0.5) * 800.0 / 80, (2 + 0.5) * 480.0 / 24);
        bool last = false;
        // Only the last call's result is compared; the accumulator carries over between calls on
        // the same view.
        for (qreal d : deltas) last = view.handleScrollAt(point, d, precise);
        QCOMPARE(last, handled);
        QCOMPARE(view.scrollAccumulator(), remainder);
        // A marker after the reports shows that everything before it arrived.
        view.send("#");
        QTRY_VERIFY(rec.bytes().endsWith('#'));
        QCOMPARE(rec.bytes().chopped(1), expected);
        view.terminateProcess();
    }

    // Paths handed over one after another reach the program apart: one space
    // before a hand-off that follows another with nothing typed between. The
    // terminal's own answers and mouse reports are not typing.
    void handOffsInARow_data()
    {
        QTest::addColumn<QString>("between");
        QTest::addColumn<bool>("bracketed");
        QTest::addColumn<QByteArray>("expected"); // the terminal's own bytes left out
        const QByteArray a = "/p/render-1.png", b = "/p/render-2.png";
        const QByteArray pa = "\x1b[200~" + a + "\x1b[201~", pb = "\x1b[200~" + b + "\x1b[201~";
        // A space goes before the second path only when nothing typed or pasted came after the
        // first.
        QTest::newRow("nothing between") << "" << false << a + ' ' + b;
        QTest::newRow("nothing between, bracketed") << "" << true << pa + ' ' + pb;
        QTest::newRow("typed between") << "typed" << false << a + "x" + b;
        // The paste is bracketed as well, so it sits wrapped between the two paths and no space is
        // added.
        QTest::newRow("pasted between") << "pasted" << true << pa + "\x1b[200~y\x1b[201~" + pb;
        QTest::newRow("a terminal answer between") << "answer" << false << a + ' ' + b;
        QTest::newRow("a mouse report between") << "mouse" << false << a + ' ' + b;
    }
    void handOffsInARow()
    {
        QFETCH(QString, between);
        QFETCH(bool, bracketed);
        QFETCH(QByteArray, expected);
        MonitoredTerminalView view;
        view.resize(800, 480);
        Recorder rec;
        QVERIFY(rec.start(view));
        // Bracketed paste on: each hand-off reaches the program wrapped in the paste markers.
        if (bracketed) view.feed("\x1b[?2004h");
        view.handOffPath(QStringLiteral("/p/render-1.png"));
        if (between == u"typed") QTest::keyClick(&view, Qt::Key_X);
        if (between == u"pasted") view.pasteText(QStringLiteral("y"));
        if (between == u"answer") view.feed("\x1b[5n"); // a status request: the terminal answers
        if (between == u"mouse") {
            view.feed("\x1b[?1000h\x1b[?1006h");
            // A wheel-up report at cell 0,0 sent by the view itself; like the status answer, it
            // must not count as typing.
            view.sendMouseReport(64, 0, 0);
        }
        view.handOffPath(QStringLiteral("/p/render-2.png"));
        QByteArray got = rec.waitForMarker(view);
        // Removes every CSI sequence ending in a letter, such as answers, mode replies and mouse
        // reports. The paste markers end in ~, so they survive and stay in expected.
        static const QRegularExpression own(QStringLiteral("\x1b\\[[<0-9;?]*[A-Za-z]"));
        got = QString::fromLatin1(got).remove(own).toLatin1();
        QCOMPARE(got, expected);
        view.terminateProcess();
    }

    // Real wheel events through the application: only those over the view
    // itself are handled; without mouse reporting they become arrow keys.
    void wheelMonitorChecksWhereThePointerIs()
    {
        QWidget window;
        window.resize(840, 520);
        auto* view = new MonitoredTerminalView(&window);
        // The view sits 20 px inside its window, so (5, 5) in window coordinates lies in the
        // margin outside it.
        view->setGeometry(20, 20, 800, 480);
        QWidget otherWindow;
        otherWindow.resize(100, 100);
        window.show();
        otherWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(QTest::qWaitForWindowExposed(&otherWindow));
        Recorder rec;
        QVERIFY(rec.start(*view));
        view->feed("\x1b[?1049h\x1b[?1000h\x1b[?1006h");
        // As its owner sets it: wheel reports come from the monitor only.
        view->setMouseReportingAllowed(false);
        view->startMonitoring();

        auto wheel = [&](QWidget* receiver, QPoint local, int angle) {
            QWheelEvent e(local, receiver->mapToGlobal(local), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
            QApplication::sendEvent(receiver, &e);
        };
        wheel(&window, QPoint(5, 5), 120);        // the margin around the view
        wheel(&otherWindow, QPoint(50, 50), 120); // another window
        wheel(view, QPoint(0, 0), -120);          // top-left cell
        view->send("#");
        QTRY_VERIFY(rec.bytes().endsWith('#'));
        // Only the event over the view produced a report: wheel down at the top-left cell, 1;1.
        QCOMPARE(rec.bytes(), QByteArray("\x1b[<65;1;1M#"));

        view->stopMonitoring();
        // With the monitor stopped and mouse reporting not allowed on the view itself, the wheel
        // sends nothing.
        wheel(view, QPoint(0, 0), -120);
        view->send("!");
        QTRY_VERIFY(rec.bytes().endsWith('!'));
        QCOMPARE(rec.bytes(), QByteArray("\x1b[<65;1;1M#!"));

        // Without mouse reporting the monitor passes the wheel on and the
        // view sends arrow keys in the cursor-key mode in force.
        view->startMonitoring();
        // Mouse reporting off and application cursor keys on: one notch down becomes three ESC O B
        // sequences.
        view->feed("\x1b[?1000l\x1b[?1h");
        wheel(view, QPoint(0, 0), -120);
        view->send("%");
        QTRY_VERIFY(rec.bytes().endsWith('%'));
        QCOMPARE(rec.bytes(), QByteArray("\x1b[<65;1;1M#!\x1bOB\x1bOB\x1bOB%"));
        view->stopMonitoring();
        view->terminateProcess();
    }

    void scrollBarsHidden()
    {
        QWidget parent, other;
        auto* view = new MonitoredTerminalView(&parent);
        auto* bar = new QScrollBar(view);
        // A scroll bar added as the view's child gets hidden; shown again, it is hidden once more
        // when the view moves to another parent.
        QTRY_VERIFY(bar->isHidden());
        bar->show();
        view->setParent(&other);
        QVERIFY(bar->isHidden());
    }

    // Reaching a window computes the grid from the widget's size again.
    void sizeReappliedWhenShown()
    {
        QWidget window;
        window.resize(600, 400);
        auto* view = new MonitoredTerminalView(&window);
        view->setGeometry(0, 0, 600, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int cols = view->columns();
        const int rowCount = view->rows();
        QVERIFY(cols > 10 && rowCount > 5);
        // An explicit 20-column grid holds while the view stays shown; hiding and showing it again
        // restores the size measured from the widget.
        view->resizeTerminal(20, 5);
        QCOMPARE(view->columns(), 20);
        view->hide();
        view->show();
        QCOMPARE(view->columns(), cols);
        QCOMPARE(view->rows(), rowCount);
    }
};

QTEST_MAIN(TestMonitoredTerminal)
#include "tst_monitoredterminal.moc"
