/*
 * Tests for DropTargetView, a container that wraps a MonitoredTerminalView and turns dropped files
 * into typed paths. The static helpers are checked alone: local paths are picked from URLs,
 * control characters are removed, and bracketed-paste markers are added. performDrop and the real
 * drag-and-drop events are checked against a live terminal whose input is recorded. The remaining
 * cases cover the 20-pixel layout, focus, and what happens when either the container or the
 * terminal is deleted first.
 */
#include "agents/DropTargetView.h"
#include "agents/MonitoredTerminalView.h"

#include <QApplication>
#include <QMimeData>
#include <QPointer>
#include <QTest>

#include "common/RawInputRecorder.h"
#include "common/TestSupport.h"

namespace {

using Recorder = RawInputRecorder;

QList<QUrl> fileUrls(const QStringList& paths)
{
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(p);
    return urls;
}

} // namespace

class TestDropTarget : public QObject {
    Q_OBJECT
private slots:
    void dropText_data()
    {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<bool>("bracketed");
        QTest::addColumn<QString>("expected");
        const auto two = fileUrls({QStringLiteral("/tmp/a.png"), QStringLiteral("/tmp/my file.txt")});
        QTest::newRow("two files") << two << false << "/tmp/a.png /tmp/my file.txt";
        QTest::newRow("bracketed paste") << two << true << "\x1b[200~/tmp/a.png /tmp/my file.txt\x1b[201~";
        // Newline, CR, ESC, DEL and the C1 characters U+0085 and U+009B are removed. An embedded
        // "\x1b[201~" loses its ESC and stays as plain "[201~", so it cannot end the paste early.
        QTest::newRow("control characters dropped")
            << fileUrls({QStringLiteral("/tmp/evil\n\x1b[201~\rrm -rf\x7f\u0085\u009b name")}) << true
            << "\x1b[200~/tmp/evil[201~rm -rf name\x1b[201~";
        QTest::newRow("non-ASCII kept") << fileUrls({QStringLiteral("/tmp/日本語 ü.txt")}) << false << "/tmp/日本語 ü.txt";
        // Non-file URLs are skipped, not typed.
        QTest::newRow("only local files")
            << QList<QUrl>{QUrl(QStringLiteral("https://example.com/x")), QUrl::fromLocalFile(QStringLiteral("/tmp/b"))} << false
            << "/tmp/b";
        // The percent escapes are decoded, so the path is typed as it is named on disk.
        QTest::newRow("percent-encoded name decoded")
            << QList<QUrl>{QUrl(QStringLiteral("file:///tmp/a%20b%25c"))} << false << "/tmp/a b%c";
    }
    void dropText()
    {
        QFETCH(QList<QUrl>, urls);
        QFETCH(bool, bracketed);
        QFETCH(QString, expected);
        QCOMPARE(DropTargetView::dropText(DropTargetView::droppedPaths(urls), bracketed), expected);
    }

    // A drop types into the program; the paste markers wrap it only when the
    // program asked for them, and image data alone types nothing.
    void dropTypesIntoTheProgram()
    {
        MonitoredTerminalView terminal;
        DropTargetView container(&terminal);
        container.resize(500, 300);
        // The recorder keeps everything sent to the terminal's program. Each waitForMarker call
        // returns the whole stream so far, with '#' between the parts from earlier calls.
        Recorder rec;
        QVERIFY(rec.start(terminal));

        QMimeData files;
        files.setUrls(fileUrls({QStringLiteral("/tmp/a.png"), QStringLiteral("/tmp/my file.txt")}));
        QVERIFY(container.performDrop(&files));
        QCOMPARE(rec.waitForMarker(terminal), QByteArray("/tmp/a.png /tmp/my file.txt"));

        // Fed as program output, ESC[?2004h turns on bracketed-paste mode; the drop after it is
        // wrapped in 200~/201~.
        terminal.feed("\x1b[?2004h");
        QVERIFY(container.performDrop(&files));
        QCOMPARE(rec.waitForMarker(terminal), QByteArray("/tmp/a.png /tmp/my file.txt#\x1b[200~/tmp/a.png /tmp/my file.txt\x1b[201~"));

        QMimeData image;
        image.setData(QStringLiteral("image/png"), QByteArray("\x89PNG\r\n", 6));
        // An image alone, or only a web URL, makes performDrop return false and types nothing; the
        // final '#' count of 2 confirms this.
        QVERIFY(!container.performDrop(&image));
        QMimeData web;
        web.setUrls({QUrl(QStringLiteral("https://example.com/"))});
        QVERIFY(!container.performDrop(&web));
        QCOMPARE(rec.waitForMarker(terminal).count('#'), 2);
        terminal.terminateProcess();
    }

    // The drag and drop events themselves: file URLs and images are taken
    // as a copy, plain text is not; an image alone is not a successful drop.
    void dragAndDropEvents_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("entered");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("file URLs") << "text/uri-list" << true << true;
        QTest::newRow("PNG") << "image/png" << true << false;
        QTest::newRow("TIFF") << "image/tiff" << true << false;
        QTest::newRow("plain text") << "text/plain" << false << false;
    }
    void dragAndDropEvents()
    {
        QFETCH(QString, format);
        QFETCH(bool, entered);
        QFETCH(bool, dropped);
        MonitoredTerminalView terminal;
        DropTargetView container(&terminal);
        container.resize(300, 200);
        QMimeData data;
        if (format == u"text/uri-list") data.setUrls(fileUrls({QStringLiteral("/tmp/x")}));
        else data.setData(format, "bytes");
        const QPointF middle(150, 100);
        // The drag offers both copy and move; accepted formats must pick copy.
        QDragEnterEvent enter(middle.toPoint(), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&container, &enter);
        QCOMPARE(enter.isAccepted(), entered);
        if (entered) QCOMPARE(enter.dropAction(), Qt::CopyAction);
        QDropEvent drop(middle, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&container, &drop);
        QCOMPARE(drop.isAccepted(), dropped);
    }

    void layoutAndFocus()
    {
        MonitoredTerminalView terminal;
        auto* container = new DropTargetView(&terminal);
        container->resize(400, 300);
        container->show();
        QVERIFY(QTest::qWaitForWindowExposed(container));
        // A 20-pixel margin on each side: 400x300 becomes 360x260 at (20, 20).
        QCOMPARE(terminal.geometry(), QRect(20, 20, 360, 260));
        QTRY_COMPARE(container->focusWidget(), &terminal);
        QVERIFY(container->acceptDrops());

        // The container goes; the terminal stays for the next one.
        delete container;
        // Deleting the container detaches and hides the terminal instead of deleting it, so a new
        // container can take it over.
        QVERIFY(terminal.parentWidget() == nullptr);
        QVERIFY(terminal.isHidden());
        DropTargetView again(&terminal);
        QCOMPARE(terminal.parentWidget(), &again);
    }

    // The container does not keep the terminal alive: once the terminal is deleted, terminalView()
    // is null and drops fail.
    void terminalGoneFirst()
    {
        auto* terminal = new MonitoredTerminalView;
        DropTargetView container(terminal);
        delete terminal;
        QCOMPARE(container.terminalView(), nullptr);
        QMimeData files;
        files.setUrls(fileUrls({QStringLiteral("/tmp/a")}));
        QVERIFY(!container.performDrop(&files));
    }
};

// QTEST_MAIN creates the application object that widgets and drag events need.
QTEST_MAIN(TestDropTarget)
#include "tst_droptarget.moc"
