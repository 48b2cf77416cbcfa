#include "platform/UrgentInput.h"
#include "platform/terminal/PtyProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTest>

#include <algorithm>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// waiting() may answer from its last poll for a short while: asks until the
// answer is the one expected or a generous deadline passes.
bool becomes(bool expected)
{
    QDeadlineTimer deadline(EventWaits::minimumMs);
    while (!deadline.hasExpired()) {
        if (UrgentInput::waiting() == expected) return true;
        QThread::usleep(200);
    }
    return false;
}

} // namespace

class TestUrgentInput : public QObject {
    Q_OBJECT
private slots:
    // Input on any watched socket is seen without reading it; it stops counting
    // once read or unwatched, and an unwatched socket never counts.
    void seesInputOnWatchedSocketsOnly()
    {
        int a[2];
        int b[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        QVERIFY(!UrgentInput::waiting());

        UrgentInput::watch(a[0]);
        UrgentInput::watch(a[0]); // twice is once
        QVERIFY(becomes(false));
        QCOMPARE(::write(b[1], "x", 1), 1); // b is not watched
        QVERIFY(becomes(false));

        QCOMPARE(::write(a[1], "y", 1), 1);
        QVERIFY(becomes(true));
        QVERIFY(UrgentInput::waiting()); // nothing read: still waiting
        char c = 0;
        QCOMPARE(::read(a[0], &c, 1), 1);
        QVERIFY(becomes(false));

        QCOMPARE(::write(a[1], "z", 1), 1);
        QVERIFY(becomes(true));
        UrgentInput::unwatch(a[0]);
        QVERIFY(!UrgentInput::waiting()); // at once, not after the next poll

        // A peer that hangs up is input too.
        UrgentInput::watch(b[0]);
        QCOMPARE(::read(b[0], &c, 1), 1);
        QVERIFY(becomes(false));
        ::close(b[1]);
        QVERIFY(becomes(true));
        UrgentInput::unwatch(b[0]);

        for (int fd : {a[0], a[1], b[0]}) ::close(fd);
    }

    // A socket closed while watched stops counting; a new socket given the
    // same number and watched counts for its own input.
    void aClosedDescriptorsNumberCanBeWatchedAgain()
    {
        int a[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        UrgentInput::watch(a[0]);
        QCOMPARE(::write(a[1], "x", 1), 1);
        QVERIFY(becomes(true));
        const int number = a[0];
        ::close(a[0]);
        ::close(a[1]);
        QVERIFY(becomes(false));
        int b[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        if (b[0] != number) std::swap(b[0], b[1]);
        QCOMPARE(b[0], number); // the lowest free numbers come back
        UrgentInput::watch(b[0]);
        QVERIFY(becomes(false));
        QCOMPARE(::write(b[1], "y", 1), 1);
        QVERIFY(becomes(true));
        UrgentInput::unwatch(b[0]);
        QVERIFY(!UrgentInput::waiting());
        ::close(b[0]);
        ::close(b[1]);
    }

    // A flooding pty's read slices give way to a watched socket with input:
    // the event loop reaches the socket after every chunk, not every slice.
    void ptySlicesGiveWayToWatchedInput()
    {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        QCOMPARE(::write(pair[1], "r", 1), 1); // never read: input waits throughout
        UrgentInput::watch(pair[0]);
        QSocketNotifier notifier(pair[0], QSocketNotifier::Read);
        int chunks = 0;
        int atLastTurn = 0;
        int mostPerTurn = 0; // chunks delivered between two turns that reached the socket
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            mostPerTurn = std::max(mostPerTurn, chunks - atLastTurn);
            atLastTurn = chunks;
        });
        PtyProcess pty;
        pty.setOutputHandler([&](const QByteArray&) {
            ++chunks;
            // A slow consumer: a whole slice takes four chunks.
            QElapsedTimer busy;
            busy.start();
            while (busy.nsecsElapsed() < PtyProcess::sliceNs / 4) {}
        });
        QVERIFY(pty.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("yes flood | head -c 20000000")},
                          {}, QDir::tempPath(), 80, 24));
        QTRY_VERIFY_WITH_TIMEOUT(chunks >= 60, 30000);
        UrgentInput::unwatch(pair[0]);
        notifier.setEnabled(false);
        pty.terminate();
        ::close(pair[0]);
        ::close(pair[1]);
        // One chunk passes the slice's minimum, then the slice ends.
        QVERIFY2(mostPerTurn <= 2, qPrintable(QString::number(mostPerTurn)));
    }
};

QTEST_GUILESS_MAIN(TestUrgentInput)
#include "tst_urgentinput.moc"
