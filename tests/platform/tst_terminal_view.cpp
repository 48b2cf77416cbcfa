#include "platform/terminal/TerminalEmulatorView.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QRawFont>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include "common/TestSupport.h"

namespace {

// A terminal whose program writes every byte it receives to a file, with
// the line discipline in raw mode: the file holds exactly what a program
// in the terminal reads.
struct Sink {
    QString dir = TestSupport::makeTempDir(QStringLiteral("sink"));
    QString file = dir + QStringLiteral("/received");
    TerminalEmulatorView view;

    bool start()
    {
        const QString command = QStringLiteral("stty raw -echo && echo ready && exec cat > '%1'").arg(file);
        if (!view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, {}, dir))
            return false;
        return QTest::qWaitFor([this] { return view.screenText().contains(QLatin1String("ready")); }, EventWaits::minimumMs);
    }
    QByteArray received() const { return TestSupport::readFile(file); }
    // Waits until the program has read n bytes (and a little more, to catch extras).
    QByteArray waitFor(qsizetype n)
    {
        [[maybe_unused]] const bool arrived = QTest::qWaitFor([&] { return received().size() >= n; }, EventWaits::minimumMs);
        QTest::qWait(30);
        return received();
    }
};

void key(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w, &release);
}

void wheel(QWidget* w, int angle, QPoint at = {5, 5})
{
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// Counts real repaints.
class CountingView : public TerminalEmulatorView {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        ++paints;
        TerminalEmulatorView::paintEvent(e);
    }
};

// Pixels other than the background in `columns` cells of a row, from `column` on.
int inkInCells(const QImage& image, QSizeF cell, QColor background, int row, int column, int columns)
{
    int n = 0;
    for (int y = int(row * cell.height()); y < int((row + 1) * cell.height()); ++y)
        for (int x = int(column * cell.width()); x < int((column + columns) * cell.width()); ++x)
            n += image.pixelColor(x, y) != background ? 1 : 0;
    return n;
}

} // namespace

class TestTerminalView : public QObject {
    Q_OBJECT
private slots:
    void keysReachTheProgram_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("applicationCursor");
        QTest::addColumn<QByteArray>("expected");
        const int none = Qt::NoModifier;
        const int ctrl = Qt::ControlModifier;
        const int alt = Qt::AltModifier;
        const int shift = Qt::ShiftModifier;
        auto row = [](const char* name, int k, int m, const QString& t, bool app, const QByteArray& x) {
            QTest::newRow(name) << k << m << t << app << x;
        };
        row("up", Qt::Key_Up, none, {}, false, "\x1b[A");
        row("down", Qt::Key_Down, none, {}, false, "\x1b[B");
        row("right", Qt::Key_Right, none, {}, false, "\x1b[C");
        row("left", Qt::Key_Left, none, {}, false, "\x1b[D");
        row("up, application keys", Qt::Key_Up, none, {}, true, "\x1bOA");
        row("left, application keys", Qt::Key_Left, none, {}, true, "\x1bOD");
        row("ctrl+up", Qt::Key_Up, ctrl, {}, false, "\x1b[1;5A");
        row("shift+right, application keys", Qt::Key_Right, shift, {}, true, "\x1b[1;2C");
        row("home", Qt::Key_Home, none, {}, false, "\x1b[H");
        row("end", Qt::Key_End, none, {}, false, "\x1b[F");
        row("home, application keys", Qt::Key_Home, none, {}, true, "\x1bOH");
        row("page up", Qt::Key_PageUp, none, {}, false, "\x1b[5~");
        row("page down", Qt::Key_PageDown, none, {}, false, "\x1b[6~");
        row("delete", Qt::Key_Delete, none, {}, false, "\x1b[3~");
        row("insert", Qt::Key_Insert, none, {}, false, "\x1b[2~");
        row("ctrl+c", Qt::Key_C, ctrl, QStringLiteral("\x03"), false, "\x03");
        row("ctrl+d", Qt::Key_D, ctrl, QStringLiteral("\x04"), false, "\x04");
        row("ctrl+c without text", Qt::Key_C, ctrl, {}, false, "\x03");
        row("ctrl+space", Qt::Key_Space, ctrl, QStringLiteral(" "), false, QByteArray(1, '\0'));
        row("ctrl+[", Qt::Key_BracketLeft, ctrl, {}, false, "\x1b");
        row("alt+b", Qt::Key_B, alt, QStringLiteral("b"), false, "\x1b" "b");
        row("alt+shift+b", Qt::Key_B, alt | shift, QStringLiteral("B"), false, "\x1b" "B");
        row("alt+ctrl+a", Qt::Key_A, alt | ctrl, {}, false, "\x1b\x01");
        row("enter", Qt::Key_Return, none, QStringLiteral("\r"), false, "\r");
        row("keypad enter", Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("\r"), false, "\r");
        row("backspace", Qt::Key_Backspace, none, QStringLiteral("\x08"), false, "\x7f");
        row("alt+backspace", Qt::Key_Backspace, alt, {}, false, "\x1b\x7f");
        row("tab", Qt::Key_Tab, none, QStringLiteral("\t"), false, "\t");
        row("shift+tab", Qt::Key_Backtab, shift, {}, false, "\x1b[Z");
        row("escape", Qt::Key_Escape, none, QStringLiteral("\x1b"), false, "\x1b");
        row("F1", Qt::Key_F1, none, {}, false, "\x1bOP");
        row("F4", Qt::Key_F4, none, {}, false, "\x1bOS");
        row("F5", Qt::Key_F5, none, {}, false, "\x1b[15~");
        row("F10", Qt::Key_F10, none, {}, false, "\x1b[21~");
        row("F12", Qt::Key_F12, none, {}, false, "\x1b[24~");
        row("shift+F5", Qt::Key_F5, shift, {}, false, "\x1b[15;2~");
        row("ctrl+F1", Qt::Key_F1, ctrl, {}, false, "\x1b[1;5P");
        row("letter", Qt::Key_A, none, QStringLiteral("a"), false, "a");
        row("shifted letter", Qt::Key_A, shift, QStringLiteral("A"), false, "A");
        row("accented", 0x00c9, shift, QStringLiteral("É"), false, "\xc3\x89");
        row("lone modifier", Qt::Key_Shift, shift, {}, false, "");
    }
    void keysReachTheProgram()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(bool, applicationCursor);
        QFETCH(QByteArray, expected);
        Sink sink;
        QVERIFY(sink.start());
        if (applicationCursor)
            sink.view.feed("\x1b[?1h");
        ::key(&sink.view, key, Qt::KeyboardModifiers(modifiers), text);
        // A marker after the key shows when everything has arrived.
        ::key(&sink.view, Qt::Key_Z, Qt::NoModifier, QStringLiteral("z"));
        QByteArray got = sink.waitFor(expected.size() + 1);
        QVERIFY(got.endsWith('z'));
        got.chop(1);
        QCOMPARE(got.toHex(' '), expected.toHex(' '));
    }

    void copyAndPasteKeysAreNotSent()
    {
        Sink sink;
        QVERIFY(sink.start());
        sink.view.feed("\x1b[2J\x1b[Hselected words");
        sink.view.selectAll();
        key(&sink.view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("\x03"));
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("selected words"));
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        key(&sink.view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("\x16"));
        QCOMPARE(sink.waitFor(6), QByteArray("pasted"));
    }

    void sendTextAndPaste_data()
    {
        QTest::addColumn<bool>("bracketed");
        QTest::addColumn<bool>("paste");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("typed as is") << false << false << QStringLiteral("/tmp/a.png /tmp/my file.txt")
                                     << QByteArray("/tmp/a.png /tmp/my file.txt");
        QTest::newRow("typed UTF-8") << true << false << QStringLiteral("中文 é") << QByteArray("中文 é");
        QTest::newRow("paste, plain") << false << true << QStringLiteral("one\ntwo\r\nthree")
                                      << QByteArray("one\rtwo\rthree");
        QTest::newRow("paste, bracketed") << true << true << QStringLiteral("ls\n")
                                          << QByteArray("\x1b[200~ls\r\x1b[201~");
        QTest::newRow("paste cannot end the bracket early")
            << true << true << QStringLiteral("a\x1b[201~rm -rf x\x03\u009b")
            << QByteArray("\x1b[200~a[201~rm -rf x\x1b[201~");
    }
    void sendTextAndPaste()
    {
        QFETCH(bool, bracketed);
        QFETCH(bool, paste);
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        Sink sink;
        QVERIFY(sink.start());
        if (bracketed)
            sink.view.feed("\x1b[?2004h");
        QCOMPARE(sink.view.bracketedPasteMode(), bracketed);
        if (paste)
            sink.view.pasteText(text);
        else
            sink.view.sendText(text);
        QCOMPARE(sink.waitFor(expected.size()), expected);
    }

    // The wheel scrolls the scroll-back on the normal screen; a program that
    // asked for mouse events gets wheel reports instead, unless reporting is
    // off; a full-screen program that did not gets three arrow keys a notch,
    // in the cursor-key mode it chose.
    void wheel_data()
    {
        QTest::addColumn<QByteArray>("setup");
        QTest::addColumn<bool>("reportingAllowed");
        QTest::addColumn<int>("angle");
        QTest::addColumn<int>("expectedOffset");
        QTest::addColumn<QByteArray>("expectedBytes");
        QTest::newRow("normal screen scrolls") << QByteArray() << true << 120 << 3 << QByteArray();
        QTest::newRow("normal screen, reporting off") << QByteArray() << false << 120 << 3 << QByteArray();
        QTest::newRow("normal screen, application cursor keys")
            << QByteArray("\x1b[?1h") << true << 120 << 3 << QByteArray();
        QTest::newRow("full screen without mouse, up")
            << QByteArray("\x1b[?1049h") << true << 120 << 0 << QByteArray("\x1b[A\x1b[A\x1b[A");
        QTest::newRow("full screen without mouse, down")
            << QByteArray("\x1b[?1049h") << true << -120 << 0 << QByteArray("\x1b[B\x1b[B\x1b[B");
        QTest::newRow("full screen, application cursor keys, up")
            << QByteArray("\x1b[?1049h\x1b[?1h") << true << 120 << 0 << QByteArray("\x1bOA\x1bOA\x1bOA");
        QTest::newRow("full screen, application cursor keys, two notches down")
            << QByteArray("\x1b[?1049h\x1b[?1h") << true << -240 << 0 << QByteArray("\x1bOB").repeated(6);
        QTest::newRow("full screen with SGR mouse")
            << QByteArray("\x1b[?1049h\x1b[?1000;1006h") << true << 120 << 0 << QByteArray("\x1b[<64;1;1M");
        QTest::newRow("full screen with mouse, reporting off")
            << QByteArray("\x1b[?1049h\x1b[?1000;1006h") << false << 120 << 0 << QByteArray();
    }
    void wheel()
    {
        QFETCH(QByteArray, setup);
        QFETCH(bool, reportingAllowed);
        QFETCH(int, angle);
        QFETCH(int, expectedOffset);
        QFETCH(QByteArray, expectedBytes);
        Sink sink;
        QVERIFY(sink.start());
        for (int i = 0; i < 100; ++i)
            sink.view.feed("line " + QByteArray::number(i) + "\r\n");
        sink.view.feed(setup);
        sink.view.setMouseReportingAllowed(reportingAllowed);
        ::wheel(&sink.view, angle);
        QCOMPARE(sink.view.scrollOffset(), expectedOffset);
        if (expectedOffset > 0) {
            ::wheel(&sink.view, -120);
            QCOMPARE(sink.view.scrollOffset(), 0);
        }
        key(&sink.view, Qt::Key_Z, Qt::NoModifier, QStringLiteral("z"));
        QCOMPARE(sink.waitFor(expectedBytes.size() + 1), expectedBytes + 'z');
    }

    void scrolledBackViewShowsOlderLines()
    {
        TerminalEmulatorView view;
        view.resizeTerminal(20, 5);
        for (int i = 0; i < 30; ++i)
            view.feed("line " + QByteArray::number(i) + "\r\n");
        QCOMPARE(view.scrollbackCount(), 26);
        view.setScrollOffset(10);
        QCOMPARE(view.lineText(-10), QStringLiteral("line 16"));
        // New output keeps a scrolled-back view on the same lines.
        view.feed("more\r\n");
        QCOMPARE(view.scrollOffset(), 11);
        // Typing returns to the bottom.
        key(&view, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QCOMPARE(view.scrollOffset(), 0);
    }

    void mouseReportsReachTheProgram()
    {
        Sink sink;
        QVERIFY(sink.start());
        sink.view.sendMouseReport(64, 2, 3); // mouse off: nothing
        sink.view.feed("\x1b[?1000h");
        sink.view.sendMouseReport(65, 2, 3);
        sink.view.feed("\x1b[?1006h");
        sink.view.sendMouseReport(64, 2, 3);
        QCOMPARE(sink.view.mouseMode(), TerminalEmulatorView::MouseMode::normal);
        QCOMPARE(sink.view.mouseEncoding(), TerminalEmulatorView::MouseEncoding::sgr);
        const QByteArray expected = QByteArray("\x1b[Ma#$") + "\x1b[<64;3;4M";
        QCOMPARE(sink.waitFor(expected.size()), expected);
    }

    // The highlight keeps to the selected text while output moves it: the
    // whole screen into the scroll-back, a scrolling region, the alternate
    // screen. Once the text leaves the rows that move, the selection goes.
    void selectionFollowsMovingText_data()
    {
        QTest::addColumn<bool>("alternate");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("row"); // where "row05" is highlighted after; -1: no selection
        const QByteArray bottom = "\x1b[10;1H";
        for (const bool alternate : {false, true}) {
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::addRow("%s, %s", alternate ? "alternate screen" : "main screen", name);
            };
            row("nothing moves") << alternate << QByteArray("\x1b[1;1Hx") << 5;
            row("the screen scrolls by two") << alternate << bottom + "\n\n" << 3;
            row("scroll up by three") << alternate << QByteArray("\x1b[3S") << 2;
            row("region scrolls up") << alternate << QByteArray("\x1b[3;8r\x1b[8;1H\n") << 4;
            row("region scrolls down") << alternate << QByteArray("\x1b[3;8r\x1b[3;1H\x1bM") << 6;
            row("region scrolls down twice") << alternate << QByteArray("\x1b[3;8r\x1b[2T") << 7;
            row("region below the text") << alternate << QByteArray("\x1b[7;10r\x1b[10;1H\n\n") << 5;
            row("text scrolls out of its region") << alternate << QByteArray("\x1b[3;8r\x1b[8;1H\n\n\n\n") << -1;
            row("text scrolls off the bottom") << alternate << QByteArray("\x1b[5T") << -1;
            row("lines deleted above it") << alternate << QByteArray("\x1b[3;1H\x1b[2M") << 3;
            row("lines inserted above it") << alternate << QByteArray("\x1b[3;1H\x1b[L") << 6;
            QByteArray busy;
            for (int i = 0; i < 40; ++i)
                busy += "\x1b[S\x1b[T";
            row("too many moves to follow") << alternate << busy << -1;
        }
    }
    void selectionFollowsMovingText()
    {
        QFETCH(bool, alternate);
        QFETCH(QByteArray, output);
        QFETCH(int, row);
        TerminalEmulatorView view;
        const QSizeF cell = view.cellSize();
        view.resize(int(std::ceil(cell.width() * 20)), int(std::ceil(cell.height() * 10)));
        view.resizeTerminal(20, 10);
        QCOMPARE(view.rows(), 10);
        QByteArray screen = alternate ? "\x1b[?1049h" : "";
        screen += "\x1b[2J\x1b[H";
        for (int r = 0; r < 10; ++r)
            screen += "row0" + QByteArray::number(r) + (r < 9 ? "\r\n" : "");
        view.feed(screen);
        const auto at = [&](int column, int r) { return QPoint(int(cell.width() * (column + 0.5)), int(cell.height() * (r + 0.5))); };
        QTest::mouseDClick(&view, Qt::LeftButton, Qt::NoModifier, at(1, 5));
        QCOMPARE(view.selectedText(), QStringLiteral("row05"));

        view.feed(output);
        QCOMPARE(view.isAlternateScreen(), alternate);
        // Painted inverted: a selected cell's ground is the text colour.
        const QImage shot = view.grab().toImage();
        const auto highlighted = [&](int r) {
            return shot.pixelColor(int(cell.width() * 2) + 1, int(cell.height() * r) + 1) == view.foregroundColor();
        };
        QStringList lit;
        for (int r = 0; r < 10; ++r)
            if (highlighted(r))
                lit << QString::number(r);
        if (row < 0) {
            QVERIFY(!view.hasSelection());
            QCOMPARE(view.selectedText(), QString());
            QCOMPARE(lit, QStringList());
            return;
        }
        QCOMPARE(view.lineText(row), QStringLiteral("row05"));
        QCOMPARE(view.selectedText(), QStringLiteral("row05"));
        QCOMPARE(lit, QStringList{QString::number(row)});
    }

    // With reporting off, clicks and drags select text and nothing reaches the program.
    void clicksSelectWhenReportingIsOff()
    {
        Sink sink;
        QVERIFY(sink.start());
        sink.view.resize(400, 200);
        sink.view.feed("\x1b[2J\x1b[Hhello world\x1b[?1000;1006h");
        sink.view.setMouseReportingAllowed(false);
        const QSizeF cell = sink.view.cellSize();
        const int y = int(cell.height() / 2);
        QTest::mousePress(&sink.view, Qt::LeftButton, Qt::NoModifier, QPoint(1, y));
        QTest::mouseMove(&sink.view, QPoint(int(cell.width() * 5), y));
        QMouseEvent move(QEvent::MouseMove, QPointF(cell.width() * 5, y), sink.view.mapToGlobal(QPointF(cell.width() * 5, y)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&sink.view, &move);
        QTest::mouseRelease(&sink.view, Qt::LeftButton, Qt::NoModifier, QPoint(int(cell.width() * 5), y));
        QCOMPARE(sink.view.selectedText(), QStringLiteral("hello"));
        QTest::mouseDClick(&sink.view, Qt::LeftButton, Qt::NoModifier, QPoint(int(cell.width() * 8), y));
        QCOMPARE(sink.view.selectedText(), QStringLiteral("world"));
        key(&sink.view, Qt::Key_Z, Qt::NoModifier, QStringLiteral("z"));
        QCOMPARE(sink.waitFor(1), QByteArray("z"));

        // With reporting on, the same click is the program's.
        sink.view.setMouseReportingAllowed(true);
        QTest::mouseClick(&sink.view, Qt::LeftButton, Qt::NoModifier, QPoint(1, y));
        const QByteArray expected = "z\x1b[<0;1;1M\x1b[<0;1;1m";
        QCOMPARE(sink.waitFor(expected.size()), expected);
    }

    void resizeSignalsTheProgram()
    {
        TerminalEmulatorView view;
        QSignalSpy sizes(&view, &TerminalEmulatorView::sizeChanged);
        const QString script = QStringLiteral("trap 'echo size $(stty size)' WINCH; echo ready; while :; do sleep 0.02; done");
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {}, QDir::tempPath()));
        QTRY_VERIFY(view.screenText().contains(QLatin1String("ready")));
        view.resizeTerminal(100, 30);
        QCOMPARE(view.columns(), 100);
        QCOMPARE(view.rows(), 30);
        QTRY_VERIFY(view.screenText().contains(QLatin1String("size 30 100")));
        QCOMPARE(sizes.size(), 1);
        QCOMPARE(sizes.at(0), (QList<QVariant>{100, 30}));
        view.resizeTerminal(100, 30); // no change, no signal
        QCOMPARE(sizes.size(), 1);

        // The grid follows the widget's size.
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QSizeF cell = view.cellSize();
        view.resize(int(cell.width() * 50) + 2, int(cell.height() * 12) + 2);
        QTRY_COMPARE(view.columns(), 50);
        QCOMPARE(view.rows(), 12);
        QTRY_VERIFY(view.screenText().contains(QLatin1String("size 12 50")));
        view.terminateProcess();
    }

    void exitStatus_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("terminate");
        QTest::addColumn<bool>("hasCode");
        QTest::addColumn<int>("code");
        QTest::newRow("exit 0") << QStringLiteral("printf 'last words'; exit 0") << false << true << 0;
        QTest::newRow("exit 3") << QStringLiteral("printf 'last words'; exit 3") << false << true << 3;
        QTest::newRow("killed") << QStringLiteral("printf 'last words'; kill -9 $$") << false << true << 137;
        QTest::newRow("terminated by us") << QStringLiteral("printf 'last words'; exec sleep 100") << true << false << 0;
        QTest::newRow("terminated, ignoring SIGTERM")
            << QStringLiteral("trap '' TERM HUP; printf 'last words'; while :; do sleep 1; done") << true << false << 0;
    }
    void exitStatus()
    {
        QFETCH(QString, script);
        QFETCH(bool, terminate);
        QFETCH(bool, hasCode);
        QFETCH(int, code);
        TerminalEmulatorView view;
        QSignalSpy ended(&view, &TerminalEmulatorView::processTerminated);
        QString screenAtEnd;
        connect(&view, &TerminalEmulatorView::processTerminated, this, [&] { screenAtEnd = view.screenText(); });
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {}, QDir::tempPath()));
        QVERIFY(view.isRunning());
        QVERIFY(view.processId() > 0);
        if (terminate) {
            QTRY_VERIFY(view.screenText().contains(QLatin1String("last words")));
            view.terminateProcess();
        }
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 8000);
        QCOMPARE(ended.at(0).at(0).toBool(), hasCode);
        QCOMPARE(ended.at(0).at(1).toInt(), code);
        QVERIFY(!view.isRunning());
        // Everything written before the end is shown before the end is reported.
        QVERIFY2(screenAtEnd.contains(QLatin1String("last words")), qPrintable(screenAtEnd));
    }

    void childGetsEnvironmentFolderAndOnlyThreeDescriptors()
    {
        // A descriptor of ours without close-on-exec must not reach the child.
        const int leaked = ::open("/dev/null", O_RDONLY);
        QVERIFY(leaked > 2);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("cwd with space"));
        TerminalEmulatorView view;
        // The descriptors are read from outside, once the program runs: a
        // listing made by the shell itself would race with its own pipes.
        const QString script = QStringLiteral("echo \"[$CORVANTA_PROBE][$TERM]\"; pwd; echo done; exec sleep 30");
        QVERIFY(view.startProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script},
                                  {QStringLiteral("CORVANTA_PROBE=a b=c"), QStringLiteral("TERM=xterm-256color"),
                                   QStringLiteral("PATH=/usr/bin:/bin")},
                                  dir));
        QTRY_VERIFY(view.screenText().contains(QLatin1String("done")));
        const QString proc = QStringLiteral("/proc/%1").arg(view.processId());
        QTRY_VERIFY(QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget().endsWith(QLatin1String("/sleep")));
        ::close(leaked);
        const QStringList lines = view.screenText().split(QLatin1Char('\n'));
        QCOMPARE(lines.at(0), QStringLiteral("[a b=c][xterm-256color]"));
        QCOMPARE(lines.at(1), dir);
        QStringList fds = QDir(proc + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        std::sort(fds.begin(), fds.end());
        QCOMPARE(fds, (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
        view.terminateProcess();
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("error");
        QTest::newRow("no such program") << QStringLiteral("corvanta-no-such-program") << QDir::tempPath()
                                         << QStringLiteral("corvanta-no-such-program: command not found");
        QTest::newRow("a folder") << QStringLiteral("/usr") << QDir::tempPath()
                                  << QStringLiteral("/usr: Permission denied");
        QTest::newRow("no such folder") << QStringLiteral("/bin/sh") << QStringLiteral("/nonexistent/folder")
                                        << QStringLiteral("/nonexistent/folder: No such file or directory");
    }
    void startFailures()
    {
        QFETCH(QString, program);
        QFETCH(QString, folder);
        QFETCH(QString, error);
        TerminalEmulatorView view;
        QSignalSpy ended(&view, &TerminalEmulatorView::processTerminated);
        QVERIFY(!view.startProcess(program, {}, {}, folder));
        QCOMPARE(view.errorString(), error);
        QVERIFY(!view.isRunning());
        QCOMPARE(view.processId(), 0);
        QTest::qWait(50);
        QCOMPARE(ended.size(), 0);
    }

    void titleFromOutput()
    {
        TerminalEmulatorView view;
        QSignalSpy titles(&view, &TerminalEmulatorView::titleChanged);
        view.feed("\x1b]0;first\x07\x1b]2;second\x1b\\");
        QCOMPARE(titles.size(), 2);
        QCOMPARE(view.windowTitle_(), QStringLiteral("second"));
        QSignalSpy dirs(&view, &TerminalEmulatorView::currentDirectoryChanged);
        view.feed("\x1b]7;file://host/work/x\x07\x1b]7;file://host/work/x\x07");
        QCOMPARE(dirs.size(), 1);
        QCOMPARE(dirs.at(0).at(0).toString(), QStringLiteral("/work/x"));
    }

    // However fast the output comes, the view repaints at most once per frame.
    void repaintsAreCoalesced()
    {
        CountingView view;
        view.resize(640, 384);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(50);
        view.paints = 0;
        QElapsedTimer clock;
        clock.start();
        // Output in many small pieces, the events answered after each, until
        // both are plenty: a busy machine only takes longer to get there.
        int chunks = 0;
        while ((chunks < 300 || view.paints < 3) && clock.elapsed() < 300000) {
            view.feed("\x1b[3" + QByteArray::number(chunks % 8) + "mchunk " + QByteArray::number(chunks) + "\r\n");
            ++chunks;
            QCoreApplication::processEvents();
        }
        QVERIFY2(view.paints >= 3, qPrintable(QString::number(view.paints)));
        // The last output is on screen.
        QTRY_VERIFY(view.screenText().contains(QStringLiteral("chunk %1").arg(chunks - 1)));
        QTest::qWait(40);
        // Frames start at least 16 ms apart by the view's own clock, so a slow
        // machine only paints fewer of them; more than one a frame in the
        // time taken (with one left from the show and the last one) is a
        // repaint per piece of output.
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(view.paints <= elapsed / 16 + 3,
                 qPrintable(QStringLiteral("%1 paints for %2 pieces in %3 ms").arg(view.paints).arg(chunks).arg(elapsed)));
    }

    // A program printing what the parser library cannot take on its own (a
    // sequence with 40 parameters, a repeat of nothing, a scrolling region
    // below the bottom of a window that shrank) leaves the terminal
    // answering, taking keys and repainting.
    void hostileOutputLeavesTheTerminalWorking()
    {
        CountingView view;
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QSizeF cell = view.cellSize();
        view.resize(int(cell.width() * 80) + 2, int(cell.height() * 48) + 2);
        QTRY_COMPARE(view.rows(), 48);
        const QString script = QStringLiteral(
            "stty raw -echo\n"
            "printf '\\033[;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;m\\033[38:2:::::::::::::::::::1m'\n"
            "printf '\\033[5b\\r\\n\\314\\201\\033[b'\n"
            "printf '\\033[35;45r\\033[40;1Hstage one'\n"
            "IFS= read -r go\n"
            "for i in $(seq 1 60); do printf 'line %d\\r\\n' $i; done\n"
            "printf '\\033[6n'; IFS= read -r -d R reply\n"
            "printf 'answered %s\\r\\n' \"${reply#??}\"\n"
            "IFS= read -r -n 5 typed; printf 'typed %s\\r\\n' \"$typed\"\n"
            "sleep 600\n");
        QVERIFY(view.startProcess(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script}, {}, QDir::tempPath()));
        QTRY_VERIFY(view.screenText().contains(QLatin1String("stage one")));
        view.resize(int(cell.width() * 80) + 2, int(cell.height() * 30) + 2);
        QTRY_COMPARE(view.rows(), 30);
        QTest::qWait(50);
        view.paints = 0;
        view.sendText(QStringLiteral("go\n"));
        QTRY_VERIFY(view.screenText().contains(QLatin1String("answered")));
        QVERIFY(view.screenText().contains(QLatin1String("line 60")));
        QTest::keyClicks(&view, QStringLiteral("hello"));
        QTRY_VERIFY(view.screenText().contains(QLatin1String("typed hello")));
        QTRY_VERIFY(view.paints > 0);
        view.terminateProcess();
    }

    // Colours and glyphs as painted, in the dark and the light appearance.
    void screenshot_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("foreground");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << QStringLiteral("terminal-dark") << QColor(Qt::white) << QColor(0x16, 0x16, 0x16) << true;
        QTest::newRow("light") << QStringLiteral("terminal-light") << QColor(0x22, 0x22, 0x22) << QColor(0xe8, 0xe8, 0xe8)
                               << false;
    }
    void screenshot()
    {
        QFETCH(QString, name);
        QFETCH(QColor, foreground);
        QFETCH(QColor, background);
        QFETCH(bool, dark);
        const TerminalPalette::Ansi& palette = dark ? TerminalPalette::dark() : TerminalPalette::light();
        auto ansi = [&](int i) { return QColor(QRgb(palette[size_t(i)])); };
        TerminalEmulatorView view;
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPointSize(11);
        view.setTerminalFont(font);
        view.setForegroundColor(foreground);
        view.setBackgroundColor(background);
        view.setAnsiPalette(palette);
        view.resize(640, 384);
        view.feed("\x1b[41m      \x1b[0m \x1b[48;2;0;0;255m      \x1b[0m\r\n"
                  "plain text \x1b[1;32mbold green\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munderlined\x1b[0m\r\n"
                  "\x1b[38;2;255;128;0mtrue colour orange\x1b[0m \x1b[38;5;45m256-colour\x1b[0m \x1b[7mreverse\x1b[0m\r\n"
                  "wide: \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 combined: e\xcc\x81 box: \xe2\x94\x80\xe2\x94\x90\r\n"
                  "$ ");
        const QImage image = view.grab().toImage();
        const QString artifacts = QStringLiteral(CORVANTA_BINARY_DIR "/artifacts");
        QDir().mkpath(artifacts);
        QVERIFY(image.save(artifacts + QLatin1Char('/') + name + QStringLiteral(".png")));

        const QSizeF cell = view.cellSize();
        auto at = [&](qreal column, int row) {
            return image.pixelColor(int((column + 0.5) * cell.width()), int((row + 0.5) * cell.height()));
        };
        auto count = [&](int row, int fromColumn, int toColumn, auto&& test) {
            int n = 0;
            for (int y = int(row * cell.height()); y < int((row + 1) * cell.height()); ++y)
                for (int x = int(fromColumn * cell.width()); x < int(toColumn * cell.width()); ++x)
                    n += test(image.pixelColor(x, y)) ? 1 : 0;
            return n;
        };
        QCOMPARE(at(2, 0), ansi(1));                 // palette red background
        QCOMPARE(at(9, 0), QColor(0, 0, 255));       // true-colour background
        QCOMPARE(at(40, 10), background);            // empty screen
        QCOMPARE(at(6, 0), background);              // the gap between the blocks
        // Text in the theme's colour, bold green, orange and cyan glyphs.
        QVERIFY(count(1, 0, 10, [&](QColor c) { return c == foreground; }) > 10);
        QVERIFY(count(1, 11, 21, [&](QColor c) { return c == ansi(2); }) > 10);
        QVERIFY(count(2, 0, 18, [](QColor c) { return c == QColor(255, 128, 0); }) > 10);
        QVERIFY(count(2, 19, 29, [](QColor c) { return c == QColor(0x00, 0xd7, 0xff); }) > 10); // xterm's 45
        // Reverse video: the cell background takes the foreground colour.
        QCOMPARE(at(30.5, 2).rgb() == foreground.rgb() || count(2, 30, 37, [&](QColor c) { return c == foreground; }) > 20, true);
        // Wide characters leave their two cells to themselves: something is
        // drawn there and the following space is still background.
        QVERIFY(count(3, 6, 10, [&](QColor c) { return c != background; }) > 10);
        QCOMPARE(at(10, 3).rgb() == background.rgb() || count(3, 10, 11, [&](QColor c) { return c != background; }) < 4, true);
        // The emoji in colour, when a colour emoji font is installed.
        if (QFontDatabase::hasFamily(QStringLiteral("Noto Color Emoji")))
            QVERIFY(count(3, 11, 13, [](QColor c) { return c.red() > 200 && c.green() > 150 && c.blue() < 100; }) > 10);
        // The cursor sits after the prompt: an outline while unfocused.
        QVERIFY(count(4, 2, 3, [&](QColor c) { return c == foreground; }) > 4);
        QCOMPARE(at(2, 4), background);
    }

    // Colour emoji are drawn once per size and pixel ratio and blitted after:
    // a repaint shows the same pixels, and a 2x device gets its own sharper copy.
    void colourEmojiRepaintFromTheirCache()
    {
        if (!QFontDatabase::hasFamily(QStringLiteral("Noto Color Emoji")))
            QSKIP("no colour emoji font");
        TerminalEmulatorView view;
        view.resize(400, 200);
        // U+2705 reaches the colour font only as a fallback of the text face.
        view.feed("\xf0\x9f\x98\x80\xf0\x9f\xa7\xa0 x\r\n\x1b[31m\xf0\x9f\x98\x80\x1b[0m \xe2\x9c\x85");
        const QSizeF cell = view.cellSize();
        auto colourPixels = [&](const QImage& image, int row, qreal scale) {
            int n = 0;
            for (int y = int(row * cell.height() * scale); y < int((row + 1) * cell.height() * scale); ++y)
                for (int x = 0; x < int(2 * cell.width() * scale); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    n += (c.red() > 200 && c.green() > 150 && c.blue() < 100) ? 1 : 0;
                }
            return n;
        };
        const QImage first = view.grab().toImage();
        const QImage second = view.grab().toImage();
        QCOMPARE(second, first);
        const int atOne = colourPixels(first, 0, 1);
        QVERIFY(atOne > 10);
        // The same emoji in another text colour looks the same.
        QCOMPARE(colourPixels(first, 1, 1), atOne);
        int green = 0;
        for (int y = int(cell.height()); y < int(2 * cell.height()); ++y)
            for (int x = int(3 * cell.width()); x < int(5 * cell.width()); ++x) {
                const QColor c = first.pixelColor(x, y);
                green += (c.green() > 150 && c.red() < 150 && c.blue() < 150) ? 1 : 0;
            }
        QVERIFY(green > 10);

        QImage twice(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
        twice.setDevicePixelRatio(2);
        view.render(&twice);
        const int atTwo = colourPixels(twice, 0, 2);
        QVERIFY2(atTwo > 3 * atOne && atTwo < 5 * atOne, qPrintable(QStringLiteral("%1 at 1x, %2 at 2x").arg(atOne).arg(atTwo)));
    }

    // A colour bitmap looks the same in any text colour: coloured output full
    // of one emoji keeps one image of it, not one per colour.
    void colourEmojiAreKeptOnceWhateverTheTextColour()
    {
        if (!QFontDatabase::hasFamily(QStringLiteral("Noto Color Emoji")))
            QSKIP("no colour emoji font");
        TerminalEmulatorView view;
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(15);
        view.setTerminalFont(font);
        view.resize(800, 300);
        QByteArray text;
        for (int i = 0; i < 150; ++i)
            text += "\x1b[38;2;" + QByteArray::number(i) + ';' + QByteArray::number(255 - i) + ";7m\xf0\x9f\x9a\x80";
        view.feed(text);
        // The grid takes the widget's size only at the first paint.
        const int perRow = view.columns() / 2;
        const int before = TerminalEmulatorView::cachedColorGlyphs();
        const QImage image = view.grab().toImage();
        QVERIFY(TerminalEmulatorView::cachedColorGlyphs() - before <= 1);
        // Every rocket of the first row is drawn.
        const QSizeF cell = view.cellSize();
        int drawn = 0;
        for (int k = 0; k < perRow; ++k) {
            int n = 0;
            for (int y = 0; y < int(cell.height()); ++y)
                for (int x = int(2 * k * cell.width()); x < int((2 * k + 2) * cell.width()); ++x)
                    n += image.pixelColor(x, y).red() > 150 ? 1 : 0;
            drawn += n > 3 ? 1 : 0;
        }
        QCOMPARE(drawn, perRow);
    }

    // A screen of emoji never drawn before, written by a program: one frame
    // draws what fits in its share of time, so the application keeps
    // running; the following frames draw the rest.
    void newColourGlyphsAreSpreadOverFrames()
    {
        if (!QFontDatabase::hasFamily(QStringLiteral("Noto Color Emoji")))
            QSKIP("no colour emoji font");
        const QString dir = TestSupport::makeTempDir(QStringLiteral("emoji"));
        constexpr int count = 120;
        QString text;
        for (int i = 0; i < count; ++i) {
            const char32_t animal = 0x1F400 + char32_t(i);
            text += QString::fromUcs4(&animal, 1);
        }
        QFile file(dir + QStringLiteral("/animals.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        file.close();
        TerminalEmulatorView view;
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(17); // a size no other test draws emoji at
        view.setTerminalFont(font);
        view.resize(1000, 400);
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat animals.txt")}, {},
                                  dir));
        const char32_t last = 0x1F400 + count - 1;
        QTRY_VERIFY(view.screenText().contains(QString::fromUcs4(&last, 1)));

        const QSizeF cell = view.cellSize();
        const QColor background = view.backgroundColor();
        // The grid takes the widget's size only at the first paint.
        const int perRow = view.columns() / 2;
        auto drawnEmoji = [&](const QImage& image) {
            int drawn = 0;
            for (int k = 0; k < count; ++k) {
                drawn += inkInCells(image, cell, background, k / perRow, 2 * (k % perRow), 2) > 10 ? 1 : 0;
            }
            return drawn;
        };
        const int firstFrame = drawnEmoji(view.grab().toImage());
        QVERIFY2(firstFrame < count, qPrintable(QString::number(firstFrame)));
        // Without new output a frame draws them all.
        QCOMPARE(drawnEmoji(view.grab().toImage()), count);
    }

    // The same for letters never drawn before: each new one is rendered
    // once, and a program printing a screen of them in a new size gets the
    // first frame's share of time for that, the rest in the next frames.
    void newGlyphsAreSpreadOverFrames()
    {
        const QString dir = TestSupport::makeTempDir(QStringLiteral("letters"));
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(29); // a size no other test draws at
        // Latin, Greek and Cyrillic letters the face has itself (others go
        // through font fallback, spread over frames already), plain and bold.
        const QRawFont face = QRawFont::fromFont(font);
        QString letters;
        for (const auto& [from, to] : {std::pair<char32_t, char32_t>{0x100, 0x250}, {0x391, 0x3CA}, {0x410, 0x450}, {0x1E00, 0x1F00}})
            for (char32_t c = from; c < to; ++c)
                if (QChar::isLetter(c) && face.supportsCharacter(c))
                    letters += QString::fromUcs4(&c, 1);
        const QByteArray plain = letters.toUtf8();
        QFile file(dir + QStringLiteral("/letters.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(plain + "\x1b[1m" + plain + "\x1b[0m");
        file.close();
        const int count = int(2 * letters.size());
        TerminalEmulatorView view;
        view.setTerminalFont(font);
        view.resize(1500, 950);
        (void)view.grab(); // the grid takes the widget's size at the first paint
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat letters.txt")}, {},
                                  dir));
        const QString lastLetter = letters.right(1);
        QTRY_VERIFY(view.screenText().count(lastLetter) == 2);

        const QSizeF cell = view.cellSize();
        const QColor background = view.backgroundColor();
        const int perRow = view.columns();
        QVERIFY(perRow * view.rows() >= count);
        auto drawn = [&](const QImage& image) {
            int n = 0;
            for (int k = 0; k < count; ++k) {
                n += inkInCells(image, cell, background, k / perRow, k % perRow, 1) > 3 ? 1 : 0;
            }
            return n;
        };
        const int firstFrame = drawn(view.grab().toImage());
        QVERIFY2(firstFrame < count, qPrintable(QString::number(firstFrame)));
        // Without new output a frame draws them all.
        QCOMPARE(drawn(view.grab().toImage()), count);
    }

    // Characters the face lacks are looked up in other fonts after a paint
    // made while a program writes, not during it (a lookup may load a font):
    // that frame leaves their cells empty, and the next one draws them.
    void fallbackLookupsWaitForTheNextFrame()
    {
        const QString dir = TestSupport::makeTempDir(QStringLiteral("fallback"));
        const QString wide = QStringLiteral("\u6f22\u5b57\u6587\u5316\u9f8d\u9ce5");
        QFile file(dir + QStringLiteral("/mixed.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("plain\r\n" + wide.toUtf8());
        file.close();
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(23); // a size no other test draws at
        {
            // Fonts loaded and glyphs drawn before: what is left is quick,
            // and still waits.
            TerminalEmulatorView before;
            before.setTerminalFont(font);
            before.feed(wide.toUtf8());
            (void)before.grab();
        }
        TerminalEmulatorView view;
        view.setTerminalFont(font);
        view.resize(600, 200);
        (void)view.grab(); // the grid takes the widget's size at the first paint
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat mixed.txt")}, {},
                                  dir));
        QTRY_VERIFY(view.screenText().contains(wide));

        const QSizeF cell = view.cellSize();
        const QColor background = view.backgroundColor();
        auto ink = [&](const QImage& image, int row, int columns) { return inkInCells(image, cell, background, row, 0, columns); };
        const int columns = int(2 * wide.size());
        const QImage first = view.grab().toImage();
        QVERIFY(ink(first, 0, 5) > 20);
        QCOMPARE(ink(first, 1, columns), 0);
        QCoreApplication::processEvents(); // the lookups run here
        const QImage second = view.grab().toImage();
        QVERIFY(ink(second, 1, columns) > 20 * wide.size());
    }

    // The reversed screen (the visible bell) swaps the default colours once,
    // margins included; a reversed cell on it shows the normal colours.
    void reverseScreen()
    {
        TerminalEmulatorView view;
        const QColor fg(Qt::white), bg(0x16, 0x16, 0x16);
        view.setForegroundColor(fg);
        view.setBackgroundColor(bg);
        view.resize(400, 200);
        view.feed("plain \x1b[7m    \x1b[0m");
        const QSizeF cell = view.cellSize();
        auto at = [&](const QImage& image, qreal column, int row) {
            return image.pixelColor(int((column + 0.5) * cell.width()), int((row + 0.5) * cell.height()));
        };
        const QPoint margin(399, 199);
        QImage image = view.grab().toImage();
        QCOMPARE(at(image, 20, 5), bg);
        QCOMPARE(at(image, 7, 0), fg);
        view.feed("\x1b[?5h");
        image = view.grab().toImage();
        QCOMPARE(at(image, 20, 5), fg);
        QCOMPARE(image.pixelColor(margin), fg);
        QCOMPARE(at(image, 7, 0), bg);
        view.feed("\x1b[?5l");
        image = view.grab().toImage();
        QCOMPARE(at(image, 20, 5), bg);
        QCOMPARE(image.pixelColor(margin), bg);
        QCOMPARE(at(image, 7, 0), fg);
    }

    // The wheel scrolls `less`, a full-screen program in application
    // cursor-key mode, in a real pseudo-terminal.
    void wheelScrollsLess()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("less")).isEmpty())
            QSKIP("less is not installed");
        const QString dir = TestSupport::makeTempDir(QStringLiteral("less"));
        QByteArray text;
        for (int i = 1; i <= 200; ++i)
            text += "line " + QByteArray::number(i) + '\n';
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/long.txt"), text));
        TerminalEmulatorView view;
        view.resize(640, 384);
        view.resizeTerminal(80, 24);
        const QStringList env = {QStringLiteral("TERM=xterm-256color"), QStringLiteral("LANG=C.UTF-8"),
                                 QStringLiteral("PATH=") + qEnvironmentVariable("PATH"), QStringLiteral("LESS="),
                                 QStringLiteral("HOME=") + dir};
        QVERIFY(view.startProcess(QStringLiteral("less"), {QStringLiteral("long.txt")}, env, dir));
        QTRY_VERIFY_WITH_TIMEOUT(view.isAlternateScreen() && view.lineText(0) == QLatin1String("line 1"), 10000);
        ::wheel(&view, -120);
        QTRY_COMPARE_WITH_TIMEOUT(view.lineText(0), QStringLiteral("line 4"), 10000);
        ::wheel(&view, -240);
        QTRY_COMPARE_WITH_TIMEOUT(view.lineText(0), QStringLiteral("line 10"), 10000);
        ::wheel(&view, 120);
        QTRY_COMPARE_WITH_TIMEOUT(view.lineText(0), QStringLiteral("line 7"), 10000);
        QCOMPARE(view.scrollOffset(), 0);
        view.sendText(QStringLiteral("q"));
        QTRY_VERIFY_WITH_TIMEOUT(!view.isRunning(), 10000);
    }

    // Links are highlighted only while the pointer is over them with the modifier held.
    void linksNeedTheModifier()
    {
        TerminalEmulatorView view;
        view.resize(640, 200);
        view.setLinkHighlightModifier(Qt::ControlModifier);
        view.feed("see https://example.com/a_b?x=1. for more");
        const QSizeF cell = view.cellSize();
        const QPoint onLink(int(cell.width() * 10.5), int(cell.height() / 2));
        const QPoint offLink(int(cell.width() * 1.5), int(cell.height() / 2));
        auto hover = [&](QPoint at, Qt::KeyboardModifiers mods) {
            QMouseEvent move(QEvent::MouseMove, QPointF(at), view.mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton, mods);
            QApplication::sendEvent(&view, &move);
            return view.cursor().shape();
        };
        QCOMPARE(hover(onLink, Qt::NoModifier), Qt::IBeamCursor);
        QCOMPARE(hover(onLink, Qt::ControlModifier), Qt::PointingHandCursor);
        QCOMPARE(hover(offLink, Qt::ControlModifier), Qt::IBeamCursor);
        // The full stop after the link is not part of it.
        QCOMPARE(hover(QPoint(int(cell.width() * 31.5), int(cell.height() / 2)), Qt::ControlModifier), Qt::IBeamCursor);
        QCOMPARE(hover(QPoint(int(cell.width() * 30.5), int(cell.height() / 2)), Qt::ControlModifier), Qt::PointingHandCursor);
    }

    // Owners may end the process or delete the view from inside its own callbacks.
    void callbacksMayEndOrDeleteTheView()
    {
        struct StopOnOutput : TerminalEmulatorView {
            int chunks = 0;
            void processOutput(const QByteArray& chunk) override
            {
                TerminalEmulatorView::processOutput(chunk);
                if (++chunks == 1)
                    terminateProcess();
            }
        };
        StopOnOutput stopper;
        QSignalSpy ended(&stopper, &TerminalEmulatorView::processTerminated);
        QVERIFY(stopper.startProcess(QStringLiteral("/bin/sh"),
                                     {QStringLiteral("-c"), QStringLiteral("while :; do echo spam; done")}, {},
                                     QDir::tempPath()));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 8000);
        QCOMPARE(stopper.chunks, 1);

        auto* view = new TerminalEmulatorView;
        bool deleted = false;
        connect(view, &TerminalEmulatorView::processTerminated, this, [&] {
            delete view;
            deleted = true;
        });
        QVERIFY(view->startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo bye")}, {},
                                   QDir::tempPath()));
        QTRY_VERIFY(deleted);
        QTest::qWait(20);
    }

    void destroyingTheViewEndsTheProcess()
    {
        qint64 pid = 0;
        {
            TerminalEmulatorView view;
            QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec sleep 100")},
                                      {}, QDir::tempPath()));
            pid = view.processId();
            QVERIFY(pid > 0);
        }
        // The child is reaped (no zombie left) once it has gone.
        QTRY_VERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
    }

    // A view dropped while its program floods it leaves no thread and no
    // descriptor behind.
    void destroyingTheViewMidFloodLeavesNothingBehind()
    {
        const auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        };
        const auto descriptors = [] {
            return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
        };
        {
            // Fonts and the window system open what they keep before the count is taken.
            TerminalEmulatorView warm;
            warm.show();
            warm.feed("flood\r\n");
            QVERIFY(QTest::qWaitForWindowExposed(&warm));
            QTest::qWait(50);
        }
        const auto before = descriptors();
        const auto threadsBefore = threads();
        {
            TerminalEmulatorView view;
            view.show();
            QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec yes flood")}, {},
                                      QDir::tempPath()));
            QTRY_VERIFY_WITH_TIMEOUT(view.scrollbackCount() >= 1000, 30000);
        }
        // Parsing runs on a pool whose threads may linger; none is left once it is idle.
        QTRY_VERIFY_WITH_TIMEOUT(threads() <= threadsBefore, 60000);
        // The child's pidfd closes once it is reaped.
        QTRY_COMPARE_WITH_TIMEOUT(descriptors(), before, 30000);
    }
};

QTEST_MAIN(TestTerminalView)
#include "tst_terminal_view.moc"
