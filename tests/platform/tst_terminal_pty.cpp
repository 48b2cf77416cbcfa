#include "platform/terminal/PtyProcess.h"

#include "platform/UrgentInput.h"

#include "common/MainThreadLateness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Stands in for a slow parser: the handler takes this long per byte.
constexpr qint64 handlerNsPerByte = 1000;

void spend(qint64 ns)
{
    QElapsedTimer t;
    t.start();
    while (t.nsecsElapsed() < ns) {
    }
}

QByteArray seqOutput(int last)
{
    QByteArray out;
    for (int i = 1; i <= last; ++i) {
        out += QByteArray::number(i);
        out += '\n';
    }
    return out;
}

qsizetype entries(const char* dir)
{
    return qsizetype(QDir(QString::fromLatin1(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

QStringList seqCommand(int last)
{
    return {QStringLiteral("-c"), QStringLiteral("stty -opost; exec seq 1 %1").arg(last)};
}

struct Reader {
    PtyProcess pty;
    QByteArray received;
    qsizetype receivedAtExit = -1;
    bool slow = true;

    explicit Reader()
    {
        pty.setOutputHandler([this](const QByteArray& chunk) {
            received += chunk;
            if (slow)
                spend(chunk.size() * handlerNsPerByte);
        });
        pty.setFinishedHandler([this](bool, int) { receivedAtExit = received.size(); });
    }
};

} // namespace

class TestTerminalPty : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The epoll set that tells the slices about waiting input lives as
        // long as the process; made here, before any test counts descriptors.
        (void)UrgentInput::watchedCount();
    }

    // A reader slower than the program gets its work in slices: a 5 ms timer
    // keeps firing, and every byte arrives in order before the exit.
    void heavyOutputDoesNotStallTheEventLoop()
    {
        const int last = 200000; // about 1.3 MB: 1.3 s of handler time
        Reader reader;
        QElapsedTimer sinceTick;
        qint64 longestGapMs = 0;
        int ticks = 0;
        QTimer tick;
        tick.setInterval(5);
        // Time the thread was ready but waited for a core is other
        // processes' time, not a stall of ours.
        qint64 waited = 0;
        connect(&tick, &QTimer::timeout, this, [&] {
            const qint64 nowWaited = MainThreadLateness::runQueueWaitMs();
            longestGapMs = std::max(longestGapMs, sinceTick.restart() - (nowWaited - waited));
            waited = nowWaited;
            ++ticks;
        });
        QVERIFY(reader.pty.start(QStringLiteral("/bin/sh"), seqCommand(last), {}, QDir::tempPath(), 80, 24));
        waited = MainThreadLateness::runQueueWaitMs();
        sinceTick.start();
        tick.start();
        QTRY_VERIFY_WITH_TIMEOUT(reader.receivedAtExit >= 0, 60000);
        tick.stop();

        const QByteArray expected = seqOutput(last);
        QCOMPARE(reader.received.size(), expected.size());
        QVERIFY(reader.received == expected);
        QCOMPARE(reader.receivedAtExit, expected.size());
        // Reading up to a byte budget per wake-up stalled for about a second
        // here; slices keep the gaps near a frame.
        QVERIFY2(longestGapMs < 300, qPrintable(QStringLiteral("longest gap %1 ms").arg(longestGapMs)));
        QVERIFY2(ticks > 20, qPrintable(QStringLiteral("%1 ticks").arg(ticks)));
    }

    // Two busy ptys share the time: neither is read to its end while the other waits.
    void busyPtysShareTheTime()
    {
        const int last = 60000; // about 350 kB each
        Reader a;
        Reader b;
        qsizetype bWhenAEnded = -1;
        qsizetype aWhenBEnded = -1;
        a.pty.setFinishedHandler([&](bool, int) { bWhenAEnded = b.received.size(); a.receivedAtExit = a.received.size(); });
        b.pty.setFinishedHandler([&](bool, int) { aWhenBEnded = a.received.size(); b.receivedAtExit = b.received.size(); });
        QVERIFY(a.pty.start(QStringLiteral("/bin/sh"), seqCommand(last), {}, QDir::tempPath(), 80, 24));
        QVERIFY(b.pty.start(QStringLiteral("/bin/sh"), seqCommand(last), {}, QDir::tempPath(), 80, 24));
        QTRY_VERIFY_WITH_TIMEOUT(a.receivedAtExit >= 0 && b.receivedAtExit >= 0, 60000);

        const QByteArray expected = seqOutput(last);
        QVERIFY(a.received == expected);
        QVERIFY(b.received == expected);
        const qsizetype otherAtFirstEnd = bWhenAEnded < expected.size() ? bWhenAEnded : aWhenBEnded;
        QVERIFY2(otherAtFirstEnd > expected.size() / 2,
                 qPrintable(QStringLiteral("the other had %1 of %2 bytes").arg(otherAtFirstEnd).arg(expected.size())));
    }

    // A paused pty delivers nothing, and its exit waits: the child blocks on
    // the full pty. After resume() every byte arrives in order, then the exit.
    void pauseHoldsOutputAndExit()
    {
        const int last = 200000;
        Reader reader;
        reader.slow = false;
        reader.pty.setOutputHandler([&](const QByteArray& chunk) {
            if (reader.received.isEmpty())
                reader.pty.pause();
            reader.received += chunk;
        });
        QVERIFY(reader.pty.start(QStringLiteral("/bin/sh"), seqCommand(last), {}, QDir::tempPath(), 80, 24));
        QTRY_VERIFY_WITH_TIMEOUT(!reader.received.isEmpty(), 10000);
        QVERIFY(reader.pty.isPaused());
        const qsizetype atPause = reader.received.size();
        QTest::qWait(300);
        QCOMPARE(reader.received.size(), atPause);
        QCOMPARE(reader.receivedAtExit, -1);
        QVERIFY(reader.pty.isRunning());

        reader.pty.resume();
        QTRY_VERIFY_WITH_TIMEOUT(reader.receivedAtExit >= 0, 60000);
        const QByteArray expected = seqOutput(last);
        QVERIFY(reader.received == expected);
        QCOMPARE(reader.receivedAtExit, expected.size());
    }

    // A flood arrives whole and in order, input written meanwhile reaches
    // the program, and the exit (with its status) comes after the last byte.
    void floodThenExitKeepsOrderAndStatus_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<int>("exitCode");
        const QString flood = QStringLiteral("stty -opost -echo; seq 1 400000; ");
        QTest::newRow("exit status") << flood + QStringLiteral("exit 3") << QByteArray() << QByteArray() << 3;
        QTest::newRow("input during the flood")
            << flood + QStringLiteral("read x; echo \"got $x\"; exit 5") << QByteArray("hello\n") << QByteArray("got hello\n") << 5;
        QTest::newRow("killed by a signal") << flood + QStringLiteral("kill -9 $$") << QByteArray() << QByteArray() << 128 + 9;
    }

    void floodThenExitKeepsOrderAndStatus()
    {
        QFETCH(QString, script);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, tail);
        QFETCH(int, exitCode);
        Reader reader;
        reader.slow = false;
        bool hasCode = false;
        int code = -1;
        reader.pty.setFinishedHandler([&](bool has, int c) {
            hasCode = has;
            code = c;
            reader.receivedAtExit = reader.received.size();
        });
        // Written once the flood runs, so the pty no longer echoes it.
        reader.pty.setOutputHandler([&](const QByteArray& chunk) {
            if (reader.received.isEmpty() && !input.isEmpty())
                reader.pty.write(input);
            reader.received += chunk;
        });
        QVERIFY(reader.pty.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {}, QDir::tempPath(), 80, 24));
        QTRY_VERIFY_WITH_TIMEOUT(reader.receivedAtExit >= 0, 60000);

        const QByteArray expected = seqOutput(400000) + tail;
        QCOMPARE(reader.received.size(), expected.size());
        QVERIFY(reader.received == expected);
        QCOMPARE(reader.receivedAtExit, expected.size());
        QVERIFY(hasCode);
        QCOMPARE(code, exitCode);
    }

    // However a flooding pty goes (dropped from outside, from its own
    // handler, while paused, after terminate()), no thread is left behind
    // and every descriptor it opened is closed.
    void droppedMidFloodLeavesNoThreadOrDescriptor_data()
    {
        QTest::addColumn<QString>("how");
        for (const char* how : {"outside", "handler", "paused", "terminated"})
            QTest::newRow(how) << QString::fromLatin1(how);
    }

    void droppedMidFloodLeavesNoThreadOrDescriptor()
    {
        QFETCH(QString, how);
        const qsizetype threadsBefore = entries("/proc/self/task");
        const qsizetype fdsBefore = entries("/proc/self/fd");
        auto pty = std::make_unique<PtyProcess>();
        qint64 received = 0;
        pty->setOutputHandler([&](const QByteArray& chunk) {
            received += chunk.size();
            if (received > 1'000'000) {
                if (how == QLatin1String("handler"))
                    pty.reset();
                else if (how == QLatin1String("paused") && !pty->isPaused())
                    pty->pause();
            }
        });
        QVERIFY(pty->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec yes flood")}, {},
                           QDir::tempPath(), 80, 24));
        QTRY_VERIFY_WITH_TIMEOUT(received > 1'000'000, 30000);
        if (how == QLatin1String("paused")) {
            QTest::qWait(200);
            QVERIFY(pty->isPaused());
        }
        if (how == QLatin1String("terminated"))
            pty->terminate();
        pty.reset();
        QCOMPARE(entries("/proc/self/task"), threadsBefore);
        // The child's pidfd closes once the orphan reaper has reaped it.
        QTRY_COMPARE_WITH_TIMEOUT(entries("/proc/self/fd"), fdsBefore, 30000);
    }

    // A handler may end the process or drop the pty from inside a slice.
    void handlerMayEndOrDeleteThePty()
    {
        auto reader = std::make_unique<Reader>();
        reader->slow = false;
        bool ended = false;
        int chunks = 0;
        reader->pty.setOutputHandler([&](const QByteArray&) {
            if (++chunks == 1)
                reader->pty.terminate();
        });
        reader->pty.setFinishedHandler([&](bool, int) { ended = true; });
        QVERIFY(reader->pty.start(QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), QStringLiteral("while :; do echo spam; done")}, {},
                                  QDir::tempPath(), 80, 24));
        QTRY_VERIFY_WITH_TIMEOUT(ended, 8000);
        QCOMPARE(chunks, 1);

        // Two busy ptys; the first chunk of either deletes both.
        auto first = std::make_unique<Reader>();
        auto second = std::make_unique<Reader>();
        bool dropped = false;
        auto dropBoth = [&](const QByteArray&) {
            if (dropped)
                QFAIL("output after the pty was deleted");
            dropped = true;
            // Deleting a pty deletes this handler too: nothing it captured is used after.
            std::unique_ptr<Reader> a = std::move(first);
            std::unique_ptr<Reader> b = std::move(second);
            a.reset();
            b.reset();
        };
        first->pty.setOutputHandler(dropBoth);
        second->pty.setOutputHandler(dropBoth);
        const QStringList spam{QStringLiteral("-c"), QStringLiteral("while :; do echo spam; done")};
        QVERIFY(first->pty.start(QStringLiteral("/bin/sh"), spam, {}, QDir::tempPath(), 80, 24));
        QVERIFY(second->pty.start(QStringLiteral("/bin/sh"), spam, {}, QDir::tempPath(), 80, 24));
        QTRY_VERIFY_WITH_TIMEOUT(dropped, 8000);
        QTest::qWait(50);
    }
};

QTEST_GUILESS_MAIN(TestTerminalPty)
#include "tst_terminal_pty.moc"
