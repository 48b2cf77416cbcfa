#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "platform/ShellEnvironment.h"

#include <QDir>
#include <QTest>

#include "common/TestSupport.h"

class TestChildProcess : public QObject {
    Q_OBJECT
private slots:
    void enrichedPath_data()
    {
        QTest::addColumn<QStringList>("base");       // KEY=VALUE entries
        QTest::addColumn<QStringList>("nvmEntries"); // folders to create ("f:" prefix makes a file)
        QTest::addColumn<QString>("expected");       // with @HOME@ for the home folder
        const QString fixed = QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
        QTest::newRow("no PATH") << QStringList{QStringLiteral("HOME=@HOME@")} << QStringList{}
                                 << fixed + QStringLiteral(":@HOME@/.local/bin");
        QTest::newRow("no HOME") << QStringList{QStringLiteral("PATH=/x")} << QStringList{} << QStringLiteral("/x:") + fixed;
        QTest::newRow("empty PATH") << QStringList{QStringLiteral("PATH=")} << QStringList{} << QStringLiteral(":") + fixed;
        QTest::newRow("usr/bin twice") << QStringList{QStringLiteral("PATH=/usr/bin")} << QStringList{}
                                       << QStringLiteral("/usr/bin:") + fixed;
        QTest::newRow("version order") << QStringList{QStringLiteral("HOME=@HOME@"), QStringLiteral("PATH=/p")}
                                       << QStringList{QStringLiteral("v9.11.2"), QStringLiteral("v20.11.0"), QStringLiteral("f:zz-stray")}
                                       << QStringLiteral("/p:") + fixed + QStringLiteral(":@HOME@/.local/bin:@HOME@/.nvm/versions/node/v20.11.0/bin");
        QTest::newRow("plain numbers") << QStringList{QStringLiteral("HOME=@HOME@"), QStringLiteral("PATH=/p")}
                                       << QStringList{QStringLiteral("18.20.4"), QStringLiteral("20.11.0")}
                                       << QStringLiteral("/p:") + fixed + QStringLiteral(":@HOME@/.local/bin:@HOME@/.nvm/versions/node/20.11.0/bin");
        QTest::newRow("empty nvm folder") << QStringList{QStringLiteral("HOME=@HOME@"), QStringLiteral("PATH=/p")}
                                          << QStringList{QStringLiteral("-")}
                                          << QStringLiteral("/p:") + fixed + QStringLiteral(":@HOME@/.local/bin");
    }
    void enrichedPath()
    {
        QFETCH(QStringList, base);
        QFETCH(QStringList, nvmEntries);
        QFETCH(QString, expected);
        const QString home = TestSupport::makeTempDir(QStringLiteral("home"));
        const QString nvm = home + QStringLiteral("/.nvm/versions/node");
        for (const auto& e : nvmEntries) {
            if (e == u"-") QDir().mkpath(nvm);
            else if (e.startsWith(u"f:")) TestSupport::writeFile(nvm + u'/' + e.mid(2), "x");
            else QDir().mkpath(nvm + u'/' + e + QStringLiteral("/bin"));
        }
        QProcessEnvironment env;
        for (auto kv : base) {
            kv.replace(QStringLiteral("@HOME@"), home);
            const auto i = kv.indexOf(u'=');
            env.insert(kv.left(i), kv.mid(i + 1));
        }
        expected.replace(QStringLiteral("@HOME@"), home);
        QCOMPARE(ShellEnvironment::enriched(env).value(QStringLiteral("PATH")), expected);
    }

    void nvmOrder()
    {
        QCOMPARE(ShellEnvironment::sortedNvmNames({QStringLiteral("v20.11.0"), QStringLiteral("junk"), QStringLiteral("v9.11.2"),
                                                   QStringLiteral("alpha"), QStringLiteral("v20.9.1")}),
                 QStringList({QStringLiteral("alpha"), QStringLiteral("junk"), QStringLiteral("v9.11.2"),
                              QStringLiteral("v20.9.1"), QStringLiteral("v20.11.0")}));
    }

    void bigOutputsOnBothPipes()
    {
        // 8 MB on standard error before 8 MB on standard output must not stall.
        const auto r = CommandRunner::runToolBlocking(
            {QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("head -c 8388608 /dev/zero | tr '\\0' e >&2; head -c 8388608 /dev/zero | tr '\\0' o")});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.stderr_.size(), 8388608);
        QCOMPARE(r.stdout_.size(), 8388608);
        QVERIFY(r.stdout_.startsWith(u'o') && r.stderr_.endsWith(u'e'));
    }

    void missingToolAndUnstartable()
    {
        const auto missing = CommandRunner::runToolBlocking({QStringLiteral("corvanta-no-such-tool")});
        QCOMPARE(missing.code, 127);
        QVERIFY(missing.stderr_.contains(QStringLiteral("corvanta-no-such-tool")));
        const auto unstartable = CommandRunner::runBlocking(QStringLiteral("/nonexistent/program"), {});
        QCOMPARE(unstartable.code, -1);
        QVERIFY(!unstartable.stderr_.isEmpty());
    }

    void stdinIsNullAndOutputIsRepaired()
    {
        const auto r = CommandRunner::runToolBlocking({QStringLiteral("sh"), QStringLiteral("-c"),
                                                       QStringLiteral("cat; printf 'a\\377b'")});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.stdout_, QStringLiteral("a\uFFFDb"));
    }

    // A sequence cut off at the end is as invalid as any other byte: each of
    // its bytes becomes U+FFFD.
    void decodingRepairsTruncatedEnds_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("lead byte") << QByteArray("abc\xe1") << QStringLiteral("abc\uFFFD");
        QTest::newRow("two of three") << QByteArray("abc\xe2\x82") << QStringLiteral("abc\uFFFD\uFFFD");
        QTest::newRow("three of four") << QByteArray("x\xf0\x9f\x98") << QStringLiteral("x\uFFFD\uFFFD\uFFFD");
        QTest::newRow("whole") << QByteArray("abc\xe2\x82\xac") << QStringLiteral("abc\u20AC");
        QTest::newRow("invalid inside") << QByteArray("a\xff" "b") << QStringLiteral("a\uFFFDb");
    }
    void decodingRepairsTruncatedEnds()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(CommandRunner::decodeRepairing(bytes), text);
        // A name cut mid-character never reads as the shorter name.
        QVERIFY(CommandRunner::decodeRepairing(bytes) != CommandRunner::decodeRepairing(bytes.chopped(1)));
    }

    void asyncRunComesBack()
    {
        auto f = CommandRunner::run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo hi; exit 3")});
        f.waitForFinished();
        QCOMPARE(f.result(), (CommandResult{3, QStringLiteral("hi\n"), QString()}));
    }

    void paths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("last");
        QTest::newRow("trailing slash") << QStringLiteral("/w/app/") << QStringLiteral("app");
        QTest::newRow("plain") << QStringLiteral("/w/app") << QStringLiteral("app");
        QTest::newRow("root") << QStringLiteral("/") << QStringLiteral("/");
    }
    void paths()
    {
        QFETCH(QString, path);
        QFETCH(QString, last);
        QCOMPARE(Paths::lastPathComponent(path), last);
    }

    void canonicalResolvesLinksAndMissingTails()
    {
        const QString dir = TestSupport::makeTempDir();
        QDir().mkpath(dir + QStringLiteral("/real/sub"));
        QFile::link(dir + QStringLiteral("/real"), dir + QStringLiteral("/link"));
        const QString real = QFileInfo(dir + QStringLiteral("/real")).canonicalFilePath();
        QCOMPARE(Paths::canonical(dir + QStringLiteral("/link/sub/")), real + QStringLiteral("/sub"));
        QCOMPARE(Paths::canonical(dir + QStringLiteral("/link/./gone/x")), real + QStringLiteral("/gone/x"));
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_childprocess.moc"
