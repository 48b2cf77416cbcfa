#include "platform/SignalQuit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>

// The test runs itself as the application: "--idle" runs an event loop,
// "--spin" never returns to it.
static int runAsApplication(int argc, char** argv, bool spin)
{
    QCoreApplication app(argc, argv);
    SignalQuit::install(app, std::chrono::seconds(5));
    std::puts("ready");
    std::fflush(stdout);
    if (!spin) return app.exec();
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
}

class TestSignalQuit : public QObject {
    Q_OBJECT
private slots:
    void signalEndsTheProcessInTime_data()
    {
        QTest::addColumn<int>("signo");
        QTest::addColumn<bool>("spin");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("SIGTERM, answering") << int(SIGTERM) << false << 0;
        QTest::newRow("SIGINT, answering") << int(SIGINT) << false << 0;
        QTest::newRow("SIGTERM, main thread spinning") << int(SIGTERM) << true << 128 + SIGTERM;
        QTest::newRow("SIGINT, main thread spinning") << int(SIGINT) << true << 128 + SIGINT;
        // The terminal it was started from closed: the same ordered quit.
        QTest::newRow("SIGHUP, answering") << int(SIGHUP) << false << 0;
        QTest::newRow("SIGHUP, main thread spinning") << int(SIGHUP) << true << 128 + SIGHUP;
    }
    void signalEndsTheProcessInTime()
    {
        QFETCH(int, signo);
        QFETCH(bool, spin);
        QFETCH(int, exitCode);
        QProcess app;
        app.start(QCoreApplication::applicationFilePath(), {spin ? QStringLiteral("--spin") : QStringLiteral("--idle")});
        QVERIFY(app.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += app.readAllStandardOutput()).contains("ready") || app.state() != QProcess::Running, 30000);
        QCOMPARE(app.state(), QProcess::Running);
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(app.processId()), signo);
        // The watchdog gives the quit 5 s; only an application the signal
        // did not end at all is still running a minute later.
        const bool ended = app.waitForFinished(EventWaits::minimumMs);
        const qint64 took = clock.elapsed();
        if (!ended) app.kill();
        QVERIFY2(ended, "the application outlived the signal");
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        // The exit code tells the paths apart: an answering application quits
        // through its event loop, a spinning one is ended by the watchdog,
        // and not before the quit had its time.
        QCOMPARE(app.exitCode(), exitCode);
        if (spin) QVERIFY2(took >= 5000, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
    }

    // Started under nohup, a hang-up stays ignored; SIGTERM still quits.
    void hangUpIgnoredUnderNohup()
    {
        QProcess app;
        app.setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
        app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--idle")});
        QVERIFY(app.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += app.readAllStandardOutput()).contains("ready") || app.state() != QProcess::Running, 30000);
        QCOMPARE(app.state(), QProcess::Running);
        ::kill(pid_t(app.processId()), SIGHUP);
        QVERIFY(!app.waitForFinished(2000));
        ::kill(pid_t(app.processId()), SIGTERM);
        const bool ended = app.waitForFinished(EventWaits::minimumMs);
        if (!ended) app.kill();
        QVERIFY(ended);
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && (qstrcmp(argv[1], "--spin") == 0 || qstrcmp(argv[1], "--idle") == 0))
        return runAsApplication(argc, argv, qstrcmp(argv[1], "--spin") == 0);
    QCoreApplication app(argc, argv);
    TestSignalQuit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signalquit.moc"
