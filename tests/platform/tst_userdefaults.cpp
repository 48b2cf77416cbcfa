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
