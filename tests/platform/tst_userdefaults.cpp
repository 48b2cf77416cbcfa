#include "platform/QuitTasks.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "common/TestSupport.h"

static int mode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

// Stands in for a busy disk: every write of the file takes this long.
constexpr int kSlowWriteMs = 200;

static QString payloadFor(qint64 n) { return QString(50000, u'x') + QString::number(n); }

// The child's side of the crash and quit tests: the standard store over a
// slow disk, a counter set every 10 ms with a large value that must always
// match it. Prints each counter once set(), and "w" as each write starts.
static int runWriterChild(const QString& mode)
{
    UserDefaults& d = UserDefaults::standard();
    d.setWriteHook([] {
        std::puts("w");
        std::fflush(stdout);
        QThread::msleep(kSlowWriteMs);
    });
    const qint64 last = mode == u"kill" ? 100000 : 30;
    for (qint64 i = 1; i <= last; ++i) {
        d.set(QStringLiteral("payload"), payloadFor(i));
        d.set(QStringLiteral("counter"), i);
        std::printf("%lld\n", static_cast<long long>(i));
        std::fflush(stdout);
        QThread::msleep(10);
    }
    if (mode == u"quit") {
        // The application's quit step, then an end that runs no destructor.
        QuitTasks::shared().runAll(QDeadlineTimer(10000));
        ::_exit(0);
    }
    // mode "exit": the process ends without a quit step or an explicit sync.
    std::exit(0);
}

class TestUserDefaults : public QObject {
    Q_OBJECT
private slots:
    void typesSurviveAReopen()
    {
        const QString path = TestSupport::makeTempDir() + QStringLiteral("/cfg/corvanta.json");
        {
            UserDefaults d(path);
            d.set(QStringLiteral("text"), QStringLiteral("12"));
            d.set(QStringLiteral("number"), 42);
            d.set(QStringLiteral("real"), 1.5);
            d.set(QStringLiteral("flag"), true);
            d.set(QStringLiteral("blob"), QByteArray("\x00\x01[]", 4));
            d.set(QStringLiteral("list"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
        }
        UserDefaults d(path);
        QCOMPARE(d.string(QStringLiteral("text")), std::optional<QString>(QStringLiteral("12")));
        // A text is never read back as a number or as data.
        QVERIFY(!d.integer(QStringLiteral("text")));
        QVERIFY(!d.data(QStringLiteral("text")));
        QCOMPARE(d.integer(QStringLiteral("number")), std::optional<qint64>(42));
        QVERIFY(!d.string(QStringLiteral("number")));
        QCOMPARE(d.doubleValue(QStringLiteral("real")), std::optional<double>(1.5));
        QCOMPARE(d.data(QStringLiteral("blob")), std::optional<QByteArray>(QByteArray("\x00\x01[]", 4)));
        QCOMPARE(d.stringList(QStringLiteral("list")), std::optional<QStringList>({QStringLiteral("a"), QStringLiteral("b")}));
        QVERIFY(d.boolValue(QStringLiteral("flag")));
        QVERIFY(!d.contains(QStringLiteral("absent")));
        d.remove(QStringLiteral("number"));
        QVERIFY(!UserDefaults(path).contains(QStringLiteral("number")));
    }

    void booleanReading_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("YES") << QVariant(QStringLiteral("YES")) << true;
        QTest::newRow("true") << QVariant(QStringLiteral("true")) << true;
        QTest::newRow("1 text") << QVariant(QStringLiteral("1")) << true;
        QTest::newRow("NO") << QVariant(QStringLiteral("NO")) << false;
        QTest::newRow("junk") << QVariant(QStringLiteral("maybe")) << false;
        QTest::newRow("number 2") << QVariant(2) << true;
        QTest::newRow("number 0") << QVariant(0) << false;
        QTest::newRow("real") << QVariant(0.5) << true;
    }
    void booleanReading()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, expected);
        UserDefaults d(TestSupport::makeTempDir() + QStringLiteral("/c.json"));
        d.set(QStringLiteral("k"), value);
        QCOMPARE(d.boolValue(QStringLiteral("k")), expected);
    }

    // Numbers a hand-edited file may hold: past qint64's range they read as absent.
    void integersFromTheFile_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<std::optional<qint64>>("expected");
        QTest::newRow("1e300") << QByteArray("1e300") << std::optional<qint64>();
        QTest::newRow("-1e300") << QByteArray("-1e300") << std::optional<qint64>();
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << std::optional<qint64>();
        QTest::newRow("9.3e18") << QByteArray("9.3e18") << std::optional<qint64>();
        QTest::newRow("max") << QByteArray("9223372036854775807") << std::optional<qint64>(9223372036854775807LL);
        QTest::newRow("min") << QByteArray("-9223372036854775808") << std::optional<qint64>(qint64(-9223372036854775807LL - 1));
        QTest::newRow("exact past 2^53") << QByteArray("9007199254740993") << std::optional<qint64>(9007199254740993LL);
        QTest::newRow("fraction cut") << QByteArray("2.75") << std::optional<qint64>(2);
        QTest::newRow("plain") << QByteArray("3") << std::optional<qint64>(3);
    }
    void integersFromTheFile()
    {
        QFETCH(QByteArray, number);
        QFETCH(std::optional<qint64>, expected);
        const QString path = TestSupport::makeTempDir() + QStringLiteral("/c.json");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"selectedSessionIndex\":" + number + "}");
        f.close();
        UserDefaults d(path);
        QCOMPARE(d.integer(QStringLiteral("selectedSessionIndex")), expected);
        QVERIFY(d.doubleValue(QStringLiteral("selectedSessionIndex")).has_value());
    }

    void filesArePrivate()
    {
        const QString dir = TestSupport::makeTempDir() + QStringLiteral("/corvanta");
        UserDefaults d(dir + QStringLiteral("/c.json"));
        d.set(QStringLiteral("secret"), QStringLiteral("x"));
        QCOMPARE(mode(dir + QStringLiteral("/c.json")), 0600);
        QCOMPARE(mode(dir), 0700);

        // A file placed straight in a shared folder like /tmp leaves the folder alone.
        const QString shared = TestSupport::makeTempDir() + QStringLiteral("/shared");
        QVERIFY(QDir().mkpath(shared));
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        UserDefaults s(shared + QStringLiteral("/c.json"));
        s.set(QStringLiteral("secret"), QStringLiteral("x"));
        QCOMPARE(mode(shared), 01777);
        QCOMPARE(mode(shared + QStringLiteral("/c.json")), 0600);
    }

    void unreadableFileIsKeptAsideBeforeAWrite_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("broken JSON") << QByteArray(R"({"secret": "keep", broken)");
        QTest::newRow("not an object") << QByteArray(R"(["secret"])");
    }
    void unreadableFileIsKeptAsideBeforeAWrite()
    {
        QFETCH(QByteArray, content);
        const QString dir = TestSupport::makeTempDir() + QStringLiteral("/corvanta");
        const QString path = dir + QStringLiteral("/c.json");
        QVERIFY(TestSupport::writeFile(path, content));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        {
            UserDefaults d(path);
            QVERIFY(!d.contains(QStringLiteral("secret")));
            d.set(QStringLiteral("x"), 1);
        }
        QCOMPARE(UserDefaults(path).integer(QStringLiteral("x")), std::optional<qint64>(1));
        const QStringList aside = QDir(dir).entryList({QStringLiteral("c.json.corrupt-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(TestSupport::readFile(dir + u'/' + aside.first()), content);
        QCOMPARE(mode(dir + u'/' + aside.first()), 0600);
        QCOMPARE(mode(path), 0600);
    }

    void readableFileIsLeftInPlace()
    {
        const QString dir = TestSupport::makeTempDir() + QStringLiteral("/corvanta");
        const QString path = dir + QStringLiteral("/c.json");
        QVERIFY(TestSupport::writeFile(path, R"({"kept": "yes"})"));
        UserDefaults d(path);
        QCOMPARE(d.string(QStringLiteral("kept")), std::optional<QString>(QStringLiteral("yes")));
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("c.json")});
    }

    // A slow disk is waited for by the writer thread, never by the caller;
    // writes are coalesced and the latest state is what lands.
    void aSlowDiskDoesNotStallChanges()
    {
        const QString path = TestSupport::makeTempDir() + QStringLiteral("/c.json");
        UserDefaults d(path);
        // The disk holds the first write until the test lets it go: a change
        // that waited for it would wait for the whole of the hold.
        std::atomic<int> writes{0};
        std::atomic<bool> heldToTheEnd{false};
        QSemaphore entered;
        QSemaphore gate;
        d.setWriteHook([&] {
            ++writes;
            entered.release();
            if (!heldToTheEnd && !gate.tryAcquire(1, 300000)) heldToTheEnd = true;
        });
        const auto openGate = qScopeGuard([&gate] { gate.release(1000); });
        d.set(QStringLiteral("name"), QStringLiteral("rename 1"));
        QVERIFY(entered.tryAcquire(1, 60000));
        for (int i = 2; i <= 50; ++i) d.set(QStringLiteral("name"), QStringLiteral("rename %1").arg(i));
        // Fifty changes made while a single write of the disk is held.
        QVERIFY(!heldToTheEnd);
        QCOMPARE(writes.load(), 1);
        // Read back at once from memory.
        QCOMPARE(d.string(QStringLiteral("name")), std::optional<QString>(QStringLiteral("rename 50")));
        gate.release(1000);
        QVERIFY(d.sync(QDeadlineTimer(60000)));
        QVERIFY2(writes <= 3, qPrintable(QString::number(writes)));
        QVERIFY(TestSupport::readFile(path).contains("rename 50"));
        d.setWriteHook({});
        // A second store of the same file reads what the first has not yet
        // written.
        d.set(QStringLiteral("late"), 7);
        QCOMPARE(UserDefaults(path).integer(QStringLiteral("late")), std::optional<qint64>(7));
    }

    void aFileWriteThatFailsIsReported()
    {
        const QString path = TestSupport::makeTempDir() + QStringLiteral("/c.json");
        UserDefaults d(path);
        QVERIFY(d.sync());
        // A folder where the file should be: no replace can succeed, not even root's.
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        d.set(QStringLiteral("k"), 1);
        QVERIFY(!d.sync());
        QVERIFY(QDir().rmdir(path));
        d.set(QStringLiteral("k"), 2);
        QVERIFY(d.sync());
    }

    // A child process runs the real write path over a slow disk. Killed: the
    // file is whole, holds a counter and its matching payload, and loses at
    // most what the writes under way had not yet carried. Ended by its quit
    // step or by exit(): nothing lost.
    void settingsSurviveTheEndOfTheProcess_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("SIGKILL") << QStringLiteral("kill");
        QTest::newRow("quit step") << QStringLiteral("quit");
        QTest::newRow("exit without a quit step") << QStringLiteral("exit");
    }
    void settingsSurviveTheEndOfTheProcess()
    {
        QFETCH(QString, mode);
        const QString config = TestSupport::makeTempDir(QStringLiteral("config"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        env.insert(QStringLiteral("CORVANTA_SETTINGS_CHILD"), mode);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());

        QList<std::pair<qint64, int>> printed; // counter, writes started before it was printed
        int writesStarted = 0;
        QByteArray buffer;
        const auto readLines = [&] {
            buffer += child.readAllStandardOutput();
            qsizetype nl;
            while ((nl = buffer.indexOf('\n')) >= 0) {
                const QByteArray line = buffer.left(nl);
                if (line == "w") ++writesStarted;
                else printed.append({line.toLongLong(), writesStarted});
                buffer.remove(0, nl + 1);
            }
        };
        if (mode == u"kill") {
            // Printing until several slow writes have happened, however long
            // the start takes (a sanitizer build on a busy machine).
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 300000 && child.state() == QProcess::Running && writesStarted < 8) {
                child.waitForReadyRead(100);
                readLines();
            }
            QCOMPARE(child.state(), QProcess::Running);
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(60000));
            readLines();
            // One write is in flight at a time and takes the latest state
            // when it starts. A write that started after a counter was
            // printed may still have taken an earlier state; the one after it
            // cannot, and it has ended once a further write starts. So a
            // counter followed by three starts is on the disk.
            qint64 mustHave = 0;
            for (const auto& [n, before] : printed) {
                if (writesStarted - before >= 3) mustHave = n;
            }
            QVERIFY(mustHave > 0);
            const QString path = config + QStringLiteral("/corvanta/corvanta.json");
            UserDefaults d(path);
            const auto counter = d.integer(QStringLiteral("counter"));
            QVERIFY(counter.has_value());
            QVERIFY2(*counter >= mustHave, qPrintable(QStringLiteral("%1 < %2").arg(*counter).arg(mustHave)));
            // One write holds one whole state: the payload set just before
            // the counter is there too (a newer one at most).
            const auto payload = d.string(QStringLiteral("payload"));
            QVERIFY(payload.has_value());
            QVERIFY(*payload == payloadFor(*counter) || *payload == payloadFor(*counter + 1));
            QVERIFY(QDir(config + QStringLiteral("/corvanta")).entryList({QStringLiteral("*.corrupt-*")}).isEmpty());
        } else {
            QVERIFY(child.waitForFinished(300000));
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
            readLines();
            QCOMPARE(printed.size(), 30);
            UserDefaults d(config + QStringLiteral("/corvanta/corvanta.json"));
            QCOMPARE(d.integer(QStringLiteral("counter")), std::optional<qint64>(30));
            QCOMPARE(d.string(QStringLiteral("payload")), std::optional<QString>(payloadFor(30)));
        }
    }

    void standardStoreLivesInConfigHome()
    {
        QVERIFY(UserDefaults::defaultFilePath().endsWith(QStringLiteral("/corvanta/corvanta.json")));
        QVERIFY(UserDefaults::defaultFilePath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (const QString mode = qEnvironmentVariable("CORVANTA_SETTINGS_CHILD"); !mode.isEmpty())
        return runWriterChild(mode);
    TestUserDefaults test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_userdefaults.moc"
