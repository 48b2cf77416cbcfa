#include "platform/terminal/TerminalEmulation.h"
#include "platform/terminal/TerminalEmulatorView.h"
#include "platform/terminal/TerminalParser.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

#include "common/TestSupport.h"

// The program's output is parsed on worker threads while the main thread
// reads the pty: these check that nothing is lost or reordered on the way.
namespace {

// Lines of text with colours, wide characters, emoji and tabs.
QByteArray mixedLines(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out += "\x1b[3" + QByteArray::number(i % 8) + "mline " + QByteArray::number(i) + "\x1b[0m\t";
        if (i % 7 == 0)
            out += "漢字かな ";
        if (i % 11 == 0)
            out += "🙂 ok ";
        out += QByteArray(i % 60, char('a' + i % 26));
        out += "\r\n";
    }
    return out;
}

// Long coloured lines: slow to parse, so a fast program outruns the parser.
QByteArray longColouredLines(qsizetype bytes)
{
    QByteArray out;
    for (int i = 0; out.size() < bytes; ++i) {
        for (int j = 0; j < 40; ++j)
            out += "\x1b[38;5;" + QByteArray::number((i + j) % 256) + "mword" + QByteArray::number(j) + ' ';
        out += "\x1b[0m\r\n";
    }
    return out;
}

QByteArray sha(const QString& text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// Every line, scroll-back first.
template <typename Terminal>
QString allText(const Terminal& t, int rows)
{
    QStringList lines;
    for (int line = -t.scrollbackCount(); line < rows; ++line)
        lines.append(t.lineText(line));
    return lines.join(QLatin1Char('\n'));
}

QString expectedText(const QByteArray& bytes, int rows, int columns)
{
    TerminalEmulation direct(rows, columns, TerminalEmulatorView::scrollbackLimit);
    for (qsizetype at = 0; at < bytes.size(); at += 4093)
        direct.feed(QByteArrayView(bytes.constData() + at, std::min<qsizetype>(4093, bytes.size() - at)));
    return allText(direct, rows);
}

// Records what reaches the output handler, and the largest backlog seen.
class RecordingView : public TerminalEmulatorView {
public:
    QByteArray chunks;
    qsizetype mostUnparsed = 0;
    std::function<void()> afterChunk;

protected:
    void processOutput(const QByteArray& chunk) override
    {
        TerminalEmulatorView::processOutput(chunk);
        chunks += chunk;
        mostUnparsed = std::max(mostUnparsed, unparsedBytes());
        if (afterChunk)
            afterChunk();
    }
};

QStringList catCommand(const QString& file)
{
    return {QStringLiteral("-c"), QStringLiteral("stty -opost && exec cat '%1'").arg(file)};
}

} // namespace

class TestTerminalParsing : public QObject {
    Q_OBJECT
private slots:
    // A flood arrives whole and in order: the screen and scroll-back match a
    // direct feed of the same bytes, whether or not the view is queried while
    // it is parsed, and the backlog stays bounded however fast the program writes.
    void floodIsParsedWholeAndInOrder_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("queried");
        QTest::newRow("mixed text, queried meanwhile") << mixedLines(30000) << true;
        QTest::newRow("long coloured lines, faster than parsing") << longColouredLines(6'000'000) << false;
    }

    void floodIsParsedWholeAndInOrder()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, queried);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("flood"));
        const QString file = dir + QStringLiteral("/out");
        QVERIFY(TestSupport::writeFile(file, bytes));

        RecordingView view;
        QString textAtExit;
        int screensSeen = 0;
        connect(&view, &TerminalEmulatorView::processTerminated, this, [&] { textAtExit = allText(view, view.rows()); });
        int lastCount = 0;
        bool countWentBack = false;
        QTimer query;
        query.setInterval(1);
        connect(&query, &QTimer::timeout, this, [&] {
            // Each query sees everything read so far parsed.
            const int count = view.scrollbackCount();
            countWentBack = countWentBack || count < lastCount;
            lastCount = count;
            screensSeen += view.screenText().isEmpty() ? 0 : 1;
            QVERIFY(view.unparsedBytes() == 0);
        });
        if (queried)
            query.start();
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), catCommand(file), {}, dir));
        QTRY_VERIFY_WITH_TIMEOUT(!textAtExit.isEmpty(), 120000);
        query.stop();

        QVERIFY(view.chunks == bytes);
        QCOMPARE(sha(textAtExit), sha(expectedText(bytes, view.rows(), view.columns())));
        QVERIFY(!countWentBack);
        if (queried)
            QVERIFY(screensSeen > 0);
        // The reader stops past the cap; one read (at most 64 KiB) may overshoot it.
        QVERIFY2(view.mostUnparsed <= TerminalParser::pauseBytes + 65536,
                 qPrintable(QString::number(view.mostUnparsed)));
    }

    // Cursor-position queries between output are answered in order, each with
    // the position the output before it left.
    void repliesKeepTheirOrder()
    {
        QByteArray stream;
        QByteArray expected;
        for (int i = 0; i < 60; ++i) {
            stream += mixedLines(i * 7);
            const int row = i % 20 + 1;
            const int column = i % 70 + 1;
            stream += "\x1b[" + QByteArray::number(row) + ';' + QByteArray::number(column) + "H\x1b[6n";
            expected += "\x1b[" + QByteArray::number(row) + ';' + QByteArray::number(column) + 'R';
        }
        const QString dir = TestSupport::makeTempDir(QStringLiteral("replies"));
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/stream"), stream));
        TerminalEmulatorView view;
        const QString command = QStringLiteral("stty raw -echo && cat stream && exec cat > received");
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, {}, dir));
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::readFile(dir + QStringLiteral("/received")).size(), expected.size(),
                                  20000);
        QTest::qWait(30);
        QCOMPARE(TestSupport::readFile(dir + QStringLiteral("/received")), expected);
    }

    // The title and the bell of output parsed on a worker are signalled on
    // the main thread, in the order they were written.
    void titleAndBellInOrder()
    {
        const QString dir = TestSupport::makeTempDir(QStringLiteral("signals"));
        QByteArray stream = mixedLines(3000);
        stream += "\x1b]0;first\x07" + mixedLines(3000) + "\x07" + mixedLines(3000) + "\x1b]0;second\x07";
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/out"), stream));
        TerminalEmulatorView view;
        QStringList seen;
        connect(&view, &TerminalEmulatorView::titleChanged, this, [&](const QString& t) {
            QCOMPARE(QThread::currentThread(), qApp->thread());
            seen.append(t);
        });
        connect(&view, &TerminalEmulatorView::bell, this, [&] { seen.append(QStringLiteral("bell")); });
        QSignalSpy ended(&view, &TerminalEmulatorView::processTerminated);
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), catCommand(dir + QStringLiteral("/out")), {}, dir));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 30000);
        QCOMPARE(seen, (QStringList{QStringLiteral("first"), QStringLiteral("bell"), QStringLiteral("second")}));
        QCOMPARE(view.windowTitle_(), QStringLiteral("second"));
    }

    // A view may go away while a worker parses its output, from outside or
    // from its own output handler.
    void viewDestroyedMidFlood_data()
    {
        QTest::addColumn<bool>("fromHandler");
        QTest::newRow("between chunks") << false;
        QTest::newRow("inside the output handler") << true;
    }

    void viewDestroyedMidFlood()
    {
        QFETCH(bool, fromHandler);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("gone"));
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/out"), longColouredLines(1'000'000)));
        const QStringList command{QStringLiteral("-c"),
                                  QStringLiteral("stty -opost && while :; do cat out; done")};
        for (int round = 0; round < 4; ++round) {
            QPointer<RecordingView> view = new RecordingView;
            view->afterChunk = [&] {
                if (fromHandler && view->chunks.size() > 300'000)
                    delete view.data();
            };
            QVERIFY(view->startProcess(QStringLiteral("/bin/sh"), command, {}, dir));
            QTRY_VERIFY_WITH_TIMEOUT(!view || view->chunks.size() > 300'000, 20000);
            delete view.data();
            // Notifications still queued for it must go nowhere.
            QTest::qWait(20);
        }
    }

    // Copying while output scrolls: the selection keeps to the text it was made on,
    // also when the output that moved it is parsed but not yet shown.
    void copyFollowsScrolledText()
    {
        struct CopyingView : TerminalEmulatorView {
            QStringList copies;
            bool copying = false;
            void processOutput(const QByteArray& chunk) override
            {
                TerminalEmulatorView::processOutput(chunk);
                if (copying)
                    copies << selectedText();
            }
        } view;
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), QStringLiteral("echo MARK; read x; seq 1 3000; sleep 30")}, {},
                                  QDir::tempPath()));
        QTRY_VERIFY(view.screenText().contains(QStringLiteral("MARK")));
        view.selectAll();
        QCOMPARE(view.selectedText(), QStringLiteral("MARK"));
        view.copying = true;
        view.send("\r");
        QTRY_VERIFY_WITH_TIMEOUT(view.screenText().contains(QStringLiteral("\n3000")), 20000);
        QVERIFY(view.scrollbackCount() > 0);
        QVERIFY(!view.copies.isEmpty());
        for (const QString& copy : std::as_const(view.copies))
            QCOMPARE(copy, QStringLiteral("MARK"));
        view.terminateProcess();
    }

    // The queue itself: a chunk past the cap asks the reader to stop, once;
    // after a drain it may go on, and the events come in order.
    void backlogAndEvents()
    {
        int wakes = 0;
        TerminalParser parser(24, 80, 100, [&] { ++wakes; });
        QByteArray big = mixedLines(1) + "\x1b[6n";
        big += QByteArray(TerminalParser::pauseBytes, 'x');
        QVERIFY(parser.append(big));
        QVERIFY(!parser.append(QByteArray("more\x1b]0;t\x07")));
        // A worker may have caught up already.
        const bool early = parser.takeResume();
        parser.drain();
        QCOMPARE(parser.unparsed(), 0);
        QVERIFY(early || parser.takeResume());
        QVERIFY(!parser.takeResume());
        const auto events = parser.takeEvents();
        QStringList kinds;
        using Kind = TerminalParser::Event::Kind;
        for (const auto& e : events) {
            if (e.kind == Kind::reply)
                kinds.append(QString::fromLatin1(e.bytes));
            else if (e.kind == Kind::title)
                kinds.append(e.text);
        }
        QCOMPARE(kinds, (QStringList{QStringLiteral("\x1b[2;1R"), QStringLiteral("t")}));
        QVERIFY(parser.emulation().screenText().contains(QLatin1String("xmore")));
    }
};

QTEST_MAIN(TestTerminalParsing)
#include "tst_terminal_parsing.moc"
