// One application per user and configuration, with real processes of the
// application: a second launch hands over and leaves every stored file alone;
// after the first is killed, a new launch replaces its stale socket.

#include "common/TestSupport.h"

#include "platform/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

namespace {

// A snapshot of one file's bytes, modification time and existence. The defaulted == compares all
// three, so any write, touch, creation or removal between two snapshots makes them unequal.
struct FileState {
    QByteArray bytes;
    QDateTime modified;
    bool exists = false;
    bool operator==(const FileState&) const = default;
};

// For a missing file, exists is false and the QFileInfo time is invalid, so a file that appears
// later still compares unequal.
FileState stateOf(const QString& path)
{
    const QFileInfo info(path);
    return {TestSupport::readFile(path), info.fileTime(QFileDevice::FileModificationTime), info.exists()};
}

} // namespace

// Starts the built application as child processes and judges the single-instance behaviour by
// searching their merged log output.
class TestSingleInstance : public QObject {
    Q_OBJECT

    QString m_program = TestSupport::binaryDir() + QStringLiteral("/src/corvanta");

    // Every child runs offscreen with the startup and instance debug categories on, because each
    // check is a search of the log text.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("corvanta.startup.debug=true;corvanta.instance.debug=true"));
        // Not the desktop's bus, and none started on demand either.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/session-bus"));
        return env;
    }

    // Stderr is merged into stdout so one readAll collects every line. start() does not wait; the
    // caller does.
    std::unique_ptr<QProcess> launch() const
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment());
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(m_program, {});
        return p;
    }

    // Waits for a line of the application's log.
    static bool waitForLog(QProcess& p, QByteArray& seen, const QByteArray& text, int ms = EventWaits::minimumMs)
    {
        QElapsedTimer t;
        t.start();
        // Stops once the text is seen, the limit passes or the process has exited. An exited
        // process ends the wait early instead of using up the full ms.
        while (!seen.contains(text) && t.elapsed() < ms && p.state() != QProcess::NotRunning) {
            p.waitForReadyRead(200);
            seen += p.readAll();
        }
        // One last read picks up output that arrived after the loop's final check, including
        // everything from a process that has just ended.
        seen += p.readAll();
        return seen.contains(text);
    }

    // Uses the same settings path the application uses and asks only for the socket path. No
    // claim() is made here.
    static QString socketPath()
    {
        return SingleInstance(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                              + QStringLiteral("/corvanta/corvanta.json"))
            .socketPath();
    }

private slots:
    // Fails at once with the path if the binary is missing, instead of every launch timing out.
    void initTestCase() { QVERIFY2(QFileInfo(m_program).isExecutable(), qPrintable(m_program)); }

    void secondLaunchHandsOverAndAStaleSocketIsReplaced()
    {
        const QString hookPort = QDir::homePath() + QStringLiteral("/.corvanta/hook-port");
        const QString settings = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/corvanta/corvanta.json");

        auto first = launch();
        QByteArray firstLog;
        QVERIFY2(waitForLog(*first, firstLog, "primary, listening"), firstLog.constData());
        // Settled: the attention receiver has published its port.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(hookPort), 30000);
        QVERIFY2(waitForLog(*first, firstLog, "window: first paint"), firstLog.constData());
        const QString runtime = SingleInstance::runtimeFolder();
        // Masking with 0x7777 keeps every QFileDevice permission bit. The folder must grant read,
        // write and execute to its owner and to nobody else.
        QCOMPARE(int(QFileInfo(runtime).permissions() & 0x7777),
                 int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
                     | QFileDevice::WriteUser | QFileDevice::ExeUser));
        // Waits 300 ms before the snapshots, so a write made just after the first paint is not
        // counted against the second launch.
        QTest::qWait(300);
        const FileState portBefore = stateOf(hookPort);
        const FileState settingsBefore = stateOf(settings);

        QElapsedTimer clock;
        clock.start();
        auto second = launch();
        // The second launch must end on its own within the wait. A normal exit with code 0 is
        // checked below.
        QVERIFY(second->waitForFinished(EventWaits::minimumMs));
        const qint64 took = clock.elapsed();
        const QByteArray secondLog = second->readAll();
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QVERIFY2(secondLog.contains("handed over"), secondLog.constData());
        QVERIFY2(!secondLog.contains("create:"), secondLog.constData()); // nothing of the application was built
        qInfo("second launch ended after %lld ms", took);
        // The handover is only complete once the first instance logs that it raised its window.
        QVERIFY2(waitForLog(*first, firstLog, "second launch: main window raised"), firstLog.constData());
        QCOMPARE(stateOf(hookPort), portBefore);
        QCOMPARE(stateOf(settings), settingsBefore);

        // Killed: the lock goes with the process, the socket file stays behind.
        ::kill(pid_t(first->processId()), SIGKILL);
        QVERIFY(first->waitForFinished(EventWaits::minimumMs));
        // The socket file left by the killed process must exist, so the third launch meets a
        // leftover socket.
        QVERIFY(QFileInfo::exists(socketPath()));

        auto third = launch();
        QByteArray thirdLog;
        // The third launch still becomes primary despite the leftover file.
        QVERIFY2(waitForLog(*third, thirdLog, "primary, listening"), thirdLog.constData());
        QVERIFY2(waitForLog(*third, thirdLog, "window: first paint"), thirdLog.constData());
        // A fourth launch checks that the new primary accepts handovers in the same way.
        auto fourth = launch();
        QVERIFY(fourth->waitForFinished(EventWaits::minimumMs));
        const QByteArray fourthLog = fourth->readAll();
        QVERIFY2(fourth->exitStatus() == QProcess::NormalExit && fourth->exitCode() == 0, fourthLog.constData());
        QVERIFY2(waitForLog(*third, thirdLog, "second launch: main window raised"), thirdLog.constData());

        // On Unix, terminate() sends SIGTERM. Exit code 0 and the removed socket show the process
        // went through its normal shutdown.
        third->terminate();
        QVERIFY(third->waitForFinished(EventWaits::minimumMs));
        QCOMPARE(third->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(socketPath())); // a clean quit leaves no socket
    }

    // A folder that is not private, or a link in its place, is not used.
    void runtimeFolderMustBePrivate()
    {
        const QString runtime = SingleInstance::runtimeFolder();
        // The folder is replaced by a symbolic link to a temp dir. claim() must then refuse it,
        // return standalone and write nothing into the link's target.
        QDir(runtime).removeRecursively();
        const QString elsewhere = TestSupport::makeTempDir(QStringLiteral("elsewhere"));
        QVERIFY(QFile::link(elsewhere, runtime));
        SingleInstance instance(QStringLiteral("key"));
        QCOMPARE(instance.claim(QByteArray()), SingleInstance::Role::standalone);
        QVERIFY(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        // Removing the link lets the next claim create a real folder.
        QFile::remove(runtime);

        SingleInstance primary(QStringLiteral("key"));
        QCOMPARE(primary.claim(QByteArray()), SingleInstance::Role::primary);
        // Widens the folder to others after the primary has claimed it.
        QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                   | QFileDevice::ReadOther | QFileDevice::ExeOther));
        SingleInstance other(QStringLiteral("other key"));
        // The claim for a second key meets the widened folder. The check below shows that others'
        // read and execute bits are gone afterwards.
        QCOMPARE(other.claim(QByteArray()), SingleInstance::Role::primary); // another configuration: its own
        QCOMPARE(int(QFileInfo(runtime).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther)), 0);
    }
};

// QTEST_GUILESS_MAIN gives a QCoreApplication: this test drives processes and opens no windows
// itself.
QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
