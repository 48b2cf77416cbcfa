#include "platform/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

#include "common/TestSupport.h"

static int mode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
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

    void standardStoreLivesInConfigHome()
    {
        QVERIFY(UserDefaults::defaultFilePath().endsWith(QStringLiteral("/corvanta/corvanta.json")));
        QVERIFY(UserDefaults::defaultFilePath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
    }
};

QTEST_GUILESS_MAIN(TestUserDefaults)
#include "tst_userdefaults.moc"
