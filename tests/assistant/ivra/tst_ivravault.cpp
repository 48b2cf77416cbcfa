#include "assistant/ivra/IvraVault.h"
#include "common/MainThreadLateness.h"
#include "common/GrowingTimeout.h"
#include "common/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <utime.h>

namespace {

void setMtime(const QString& path, qint64 seconds)
{
    struct utimbuf t{seconds, seconds};
    ::utime(QFile::encodeName(path).constData(), &t);
}

// A HEIC photo made by heif-enc from a generated picture.
QString makeHeic(const QString& dir, const QString& name, QSize size, QColor color)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(color);
    QPainter p(&img);
    p.setPen(Qt::white);
    p.drawEllipse(QRect(QPoint(10, 10), size / 2));
    p.end();
    const QString png = dir + u'/' + name + QStringLiteral(".png");
    img.save(png);
    const QString heic = dir + u'/' + name;
    if (TestSupport::runProgram(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("60"), QStringLiteral("-o"), heic, png}) != 0)
        return QString();
    QFile::remove(png);
    return heic;
}

} // namespace

class TestIvraVault : public QObject {
    Q_OBJECT

private slots:
    void captureFilename_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        QTest::newRow("folders dropped") << "../../etc/passwd" << "passwd";
        QTest::newRow("space") << "my photo.jpg" << "my_photo.jpg";
        QTest::newRow("backslash") << "a\\b" << "a_b";
        QTest::newRow("empty") << "" << "attachment";
        QTest::newRow("three dots") << "..." << "attachment";
        QTest::newRow("dot underscore") << "._" << "attachment";
        QTest::newRow("slash") << "/" << "attachment";
        QTest::newRow("hidden kept") << ".notes" << ".notes";
        QTest::newRow("trimmed, controls") << "  a\tb\x7f" "c.txt \n" << "a_b_c.txt";
        QTest::newRow("trailing slash") << "dir/name/" << "name";
        QTest::newRow("300 characters") << QString(300, u'x') << QString(128, u'x');
        QTest::newRow("128 emoji within 200 bytes") << QString("😀").repeated(128) << QString("😀").repeated(50);
        QTest::newRow("bidi override") << "invoice\u202Efdp.exe" << "invoice_fdp.exe";
        QTest::newRow("zero-width space") << "a\u200Bb.txt" << "a_b.txt";
        QTest::newRow("zero-width no-break space, soft hyphen") << "re\uFEFFport\u00AD.pdf" << "re_port_.pdf";
        QTest::newRow("joiner between emoji too") << "👨\u200D👩.jpg" << "👨_👩.jpg";
        QTest::newRow("only format characters") << "\u200B\u2066\u202E" << "attachment";
    }
    void captureFilename()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        const QString safe = ivraCaptureFilename(given);
        QCOMPARE(safe, expected);
        QVERIFY(safe.toUtf8().size() <= 200);
    }

    void moveAvoidsExistingNames_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first free number") << QStringList{"report.pdf", "report-1.pdf"} << "report.pdf" << "report-2.pdf";
        QTest::newRow("no extension") << QStringList{"README"} << "README" << "README-1";
        QTest::newRow("free name") << QStringList{"other"} << "in/../x y.txt" << "x_y.txt";
        QTest::newRow("missing inbox created") << QStringList{} << "a.md" << "a.md";
    }
    void moveAvoidsExistingNames()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, original);
        QFETCH(QString, expected);
        const QString vault = TestSupport::makeTempDir("vault") + "/deep/vault";
        for (const QString& e : existing) TestSupport::writeFile(vault + "/raw/" + e, e.toUtf8());
        const QString upload = TestSupport::makeTempDir("up") + "/assembled";
        TestSupport::writeFile(upload, "new bytes");
        const auto moved = ivraMoveToVaultRaw(upload, original, vault);
        QCOMPARE(moved, std::optional<QString>(vault + "/raw/" + expected));
        QCOMPARE(TestSupport::readFile(*moved), QByteArray("new bytes"));
        QVERIFY(!QFile::exists(upload));
        for (const QString& e : existing) QCOMPARE(TestSupport::readFile(vault + "/raw/" + e), e.toUtf8());
    }

    // A link planted where the vault's own folders or the feedback file
    // belong fails the write; nothing lands where it points.
    void plantedLinksFailTheWrites_data()
    {
        QTest::addColumn<QString>("linkAt");
        QTest::addColumn<QString>("pointsTo");
        QTest::addColumn<bool>("moveFails");
        QTest::addColumn<bool>("feedbackFails");
        QTest::newRow("raw to a folder outside") << "raw" << "dir" << true << false;
        QTest::newRow("raw dangling") << "raw" << "missing" << true << false;
        QTest::newRow("_system to a folder outside") << "_system" << "dir" << false << true;
        QTest::newRow("feedback.md to a file outside") << "_system/feedback.md" << "file" << false << true;
        QTest::newRow("feedback.md dangling") << "_system/feedback.md" << "missing" << false << true;
    }
    void plantedLinksFailTheWrites()
    {
        QFETCH(QString, linkAt);
        QFETCH(QString, pointsTo);
        QFETCH(bool, moveFails);
        QFETCH(bool, feedbackFails);
        const QString vault = TestSupport::makeTempDir("vault");
        const QString outside = TestSupport::makeTempDir("outside");
        TestSupport::writeFile(outside + "/dir/keep", "kept");
        TestSupport::writeFile(outside + "/file", "kept");
        if (linkAt.startsWith("_system/")) QDir().mkpath(vault + "/_system");
        QVERIFY(QFile::link(outside + u'/' + pointsTo, vault + u'/' + linkAt));
        const auto outsideEntries = [&] {
            QStringList all;
            QDirIterator it(outside, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                all << path + u'=' + QString::fromUtf8(TestSupport::readFile(path));
            }
            all.sort();
            return all;
        };
        const QStringList before = outsideEntries();

        const QString upload = TestSupport::makeTempDir("up") + "/assembled";
        TestSupport::writeFile(upload, "photo bytes");
        const auto moved = ivraMoveToVaultRaw(upload, "photo.jpg", vault);
        QCOMPARE(moved.has_value(), !moveFails);
        QCOMPARE(QFile::exists(upload), moveFails);
        if (moved) QCOMPARE(*moved, vault + "/raw/photo.jpg");

        QCOMPARE(appendIvraFeedback(vault, "👍", "q", "T"), !feedbackFails);
        if (!feedbackFails)
            QVERIFY(TestSupport::readFile(vault + "/_system/feedback.md").endsWith("- [T] 👍 \u2014 \"q\"\n"));
        QCOMPARE(outsideEntries(), before);
        QVERIFY(QFileInfo(vault + u'/' + linkAt).isSymLink());
    }

    // The copy across file systems (a hard link cannot cross them) also
    // never replaces a name and leaves no part file behind.
    void moveAcrossFileSystems()
    {
        const QString shm = QStringLiteral("/dev/shm");
        if (!QFileInfo(shm).isDir() || !QFileInfo(shm).isWritable()) QSKIP("no /dev/shm to copy from");
        QTemporaryDir upDir(shm + QStringLiteral("/corvanta-test-XXXXXX"));
        QVERIFY(upDir.isValid());
        const QString vault = TestSupport::makeTempDir("vault");
        struct stat a{}, b{};
        QVERIFY(::stat(QFile::encodeName(upDir.path()).constData(), &a) == 0);
        QVERIFY(::stat(QFile::encodeName(vault).constData(), &b) == 0);
        if (a.st_dev == b.st_dev) QSKIP("the temporary folders share a file system");
        TestSupport::writeFile(vault + "/raw/scan.pdf", "old");
        const QString upload = upDir.path() + "/assembled";
        TestSupport::writeFile(upload, QByteArray(200000, 's'));
        QCOMPARE(ivraMoveToVaultRaw(upload, "scan.pdf", vault), std::optional<QString>(vault + "/raw/scan-1.pdf"));
        QCOMPARE(TestSupport::readFile(vault + "/raw/scan-1.pdf"), QByteArray(200000, 's'));
        QCOMPARE(TestSupport::readFile(vault + "/raw/scan.pdf"), QByteArray("old"));
        QVERIFY(!QFile::exists(upload));
        QCOMPARE(QDir(vault + "/raw").entryList(QDir::Files | QDir::Hidden), (QStringList{"scan-1.pdf", "scan.pdf"}));
    }

    void moveOfMissingFileFails()
    {
        const QString vault = TestSupport::makeTempDir("vault");
        QCOMPARE(ivraMoveToVaultRaw(vault + "/nothing", "a.txt", vault), std::nullopt);
        QVERIFY(!QFile::exists(vault + "/raw/a.txt"));
    }

    void inboxListing()
    {
        const QString raw = TestSupport::makeTempDir("vault") + "/raw";
        QCOMPARE(WikiInboxReader::list(raw), QList<InboxItem>{});
        TestSupport::writeFile(raw + "/old.pdf", "12345");
        TestSupport::writeFile(raw + "/new.jpg", "12");
        TestSupport::writeFile(raw + "/.hidden", "x");
        TestSupport::writeFile(raw + "/_sensitive/secret.md", "x");
        QVERIFY(QFile::link(raw + "/gone", raw + "/broken"));
        setMtime(raw + "/old.pdf", 1700000000);
        setMtime(raw + "/new.jpg", 1700000100);
        const QList<InboxItem> expected{InboxItem{"new.jpg", "new.jpg", 2, 1700000100.0},
                                        InboxItem{"old.pdf", "old.pdf", 5, 1700000000.0}};
        QCOMPARE(WikiInboxReader::list(raw), expected);
    }

    // A link is listed as its target only when that lies inside the inbox:
    // one out of it (a key, the home, a vault page, a folder, the inbox
    // reached again by another path that leaves it) tells the phone nothing.
    void inboxListsNoLinkOut()
    {
        const QString vault = TestSupport::makeTempDir("vault");
        const QString raw = vault + "/raw";
        const QString secrets = TestSupport::makeTempDir("home");
        TestSupport::writeFile(secrets + "/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
        TestSupport::writeFile(vault + "/people.md", "# People\n");
        TestSupport::writeFile(raw + "/scan.pdf", "123");
        TestSupport::writeFile(raw + "/_sensitive/deep.md", "1234567");
        setMtime(raw + "/scan.pdf", 1700000000);
        setMtime(raw + "/_sensitive/deep.md", 1700000100);
        QVERIFY(QFile::link(secrets + "/.ssh/id_rsa", raw + "/key"));
        QVERIFY(QFile::link(secrets, raw + "/home"));
        QVERIFY(QFile::link("/etc/passwd", raw + "/passwd"));
        QVERIFY(QFile::link("../people.md", raw + "/page.md"));
        QVERIFY(QFile::link(raw + "/nowhere", raw + "/broken"));
        QVERIFY(QFile::link("scan.pdf", raw + "/alias.pdf"));
        QVERIFY(QFile::link("_sensitive/deep.md", raw + "/deep-alias.md"));
        QVERIFY(QFile::link(secrets + "/../" + QFileInfo(secrets).fileName() + "/.ssh/id_rsa", raw + "/roundabout"));
        const QList<InboxItem> expected{InboxItem{"deep-alias.md", "deep-alias.md", 7, 1700000100.0},
                                        InboxItem{"alias.pdf", "alias.pdf", 3, 1700000000.0},
                                        InboxItem{"scan.pdf", "scan.pdf", 3, 1700000000.0}};
        QCOMPARE(WikiInboxReader::list(raw), expected);
        // The inbox itself reached through a link lists the same.
        const QString elsewhere = TestSupport::makeTempDir("elsewhere");
        QVERIFY(QFile::link(raw, elsewhere + "/raw"));
        QCOMPARE(WikiInboxReader::list(elsewhere + "/raw"), expected);
    }

    void feedbackLine_data()
    {
        QTest::addColumn<QString>("emoji");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("expected");
        QTest::newRow("thumbs") << "👍" << "Who is Ann?" << "- [T] 👍 \u2014 \"Who is Ann?\"";
        QTest::newRow("heart with selector") << "\u2764\uFE0F" << "q" << "- [T] \u2764\uFE0F \u2014 \"q\"";
        QTest::newRow("heart without selector") << "\u2764" << "q" << "";
        QTest::newRow("other emoji") << "🙂" << "q" << "";
        QTest::newRow("cleaned") << "🎯" << "  Two\r\nlines\t\t and a \"quote\"  " << "- [T] 🎯 \u2014 \"Two lines and a 'quote'\"";
        QTest::newRow("200 characters") << "😄" << QString(250, u'q') << "- [T] 😄 \u2014 \"" + QString(200, u'q') + "\"";
    }
    void feedbackLine()
    {
        QFETCH(QString, emoji);
        QFETCH(QString, question);
        QFETCH(QString, expected);
        const auto line = ivraFeedbackLine(emoji, question, "T");
        QCOMPARE(line.value_or(QString()), expected);
        QCOMPARE(line.has_value(), !expected.isEmpty());
    }

    void feedbackFile()
    {
        const QString vault = TestSupport::makeTempDir("vault");
        QVERIFY(appendIvraFeedback(vault, "👍", "first", "2026-01-01T00:00:00Z"));
        QVERIFY(!appendIvraFeedback(vault, "\u2764", "refused", "x"));
        QVERIFY(appendIvraFeedback(vault, "👎", "second", "2026-01-02T00:00:00Z"));
        QCOMPARE(QString::fromUtf8(TestSupport::readFile(vault + "/_system/feedback.md")),
                 "# Ivra feedback\n\nUser reactions to answers (emoji + the question it was on).\n\n"
                 "- [2026-01-01T00:00:00Z] 👍 \u2014 \"first\"\n"
                 "- [2026-01-02T00:00:00Z] 👎 \u2014 \"second\"\n");
    }

    void heicDetection_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("heic");
        QTest::newRow("HEIC capitals") << QByteArray("\x00\x00\x00\x18" "ftypHEIC", 12) << true;
        QTest::newRow("mif1") << QByteArray("\x00\x00\x00\x18" "ftypmif1\x00\x00\x00\x00", 16) << true;
        QTest::newRow("avif") << QByteArray("\x00\x00\x00\x18" "ftypavif", 12) << false;
        QTest::newRow("11 bytes") << QByteArray("\x00\x00\x00\x18" "ftyphei", 11) << false;
        QTest::newRow("no ftyp") << QByteArray("\x00\x00\x00\x18" "moovheic", 12) << false;
        QTest::newRow("not ASCII") << QByteArray("\x00\x00\x00\x18" "ftyph\xc3\xa9i", 12) << false;
    }
    void heicDetection()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, heic);
        QCOMPARE(isHEIC(head), heic);
    }

    void convertsHeicBesideItself()
    {
        const QString dir = TestSupport::makeTempDir("photos");
        const QString heic = makeHeic(dir, "IMG_1.HEIC", QSize(320, 240), Qt::darkGreen);
        QVERIFY(!heic.isEmpty());
        const QByteArray original = TestSupport::readFile(heic);
        const auto jpeg = ivraConvertHEICToJPEG(heic);
        QCOMPARE(jpeg, std::optional<QString>(dir + "/IMG_1-converted.jpg"));
        QImageReader reader(*jpeg);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.size(), QSize(320, 240));
        QCOMPARE(TestSupport::readFile(heic), original);
    }

    void conversionFailures()
    {
        const QString dir = TestSupport::makeTempDir("photos");
        const QString heic = makeHeic(dir, "a.heic", QSize(64, 64), Qt::red);
        QVERIFY(!heic.isEmpty());
        QCOMPARE(ivraConvertHEICToJPEG(heic, [](const QString&, const QString&) { return false; }), std::nullopt);
        // Claims success but wrote nothing.
        QCOMPARE(ivraConvertHEICToJPEG(heic, [](const QString&, const QString&) { return true; }), std::nullopt);
        TestSupport::writeFile(dir + "/broken.heic", QByteArray("\x00\x00\x00\x18" "ftypheic" "garbage", 19));
        QCOMPARE(ivraConvertHEICToJPEG(dir + "/broken.heic"), std::nullopt);
        TestSupport::writeFile(dir + "/plain.jpg", "not heic at all");
        bool called = false;
        QCOMPARE(ivraConvertHEICToJPEG(dir + "/plain.jpg", [&](const QString&, const QString&) { return called = true; }),
                 std::nullopt);
        QVERIFY(!called);
        QCOMPARE(ivraConvertHEICToJPEG(dir + "/missing.heic"), std::nullopt);
        QVERIFY(QFile::exists(heic));
    }

    // A decoder that hangs is ended at the limit with everything it started,
    // and the conversion fails as any failed conversion does.
    void hangingConverterIsEnded()
    {
        const QString dir = TestSupport::makeTempDir("photos");
        const QString heic = dir + "/IMG_2.HEIC";
        TestSupport::writeFile(heic, QByteArray("\x00\x00\x00\x18" "ftypheic" "not really a picture", 32));
        const QString pids = dir + "/pids";
        const QString fake = TestSupport::makeTempDir("bin") + "/heif-convert";
        TestSupport::writeFile(fake,
                               "#!/bin/sh\n"
                               "sleep 300 &\n"
                               "echo $$ $! > '" + pids.toUtf8() + "'\n"
                               "wait\n",
                               true);
        // The limit is to end the decoder once it hangs: when a busy machine
        // had not yet got it that far (its process ids written), again with
        // a longer one.
        std::optional<QString> jpeg;
        qint64 took = 0;
        QList<QByteArray> started;
        const int limitMs = EventWaits::growingTimeout(700, [&](int ms) {
            QFile::remove(pids);
            QElapsedTimer clock;
            clock.start();
            jpeg = ivraConvertHEICToJPEG(heic, [&](const QString& in, const QString& out) {
                return ivraHeifConvertToJPEG(in, out, std::chrono::milliseconds(ms), fake);
            });
            took = clock.elapsed();
            started = TestSupport::readFile(pids).trimmed().split(' ');
            return started.size() == 2;
        });
        QCOMPARE(jpeg, std::nullopt);
        // Ended at the limit, not by the decoder's own end minutes later.
        QVERIFY2(took >= limitMs * 85 / 100 && took < limitMs + 120000, qPrintable(QString::number(took)));
        QCOMPARE(started.size(), 2);
        for (const QByteArray& pid : started) QTRY_VERIFY_WITH_TIMEOUT(!TestSupport::processAlive(pid.toLongLong()), 10000);
        QVERIFY(QFile::exists(heic));
    }

    // Conversions run on workers; the main thread keeps its pace.
    void conversionsOffTheMainThread()
    {
        const QString dir = TestSupport::makeTempDir("photos");
        const QList<QColor> colors{Qt::red, Qt::blue, Qt::darkYellow, Qt::magenta};
        QStringList photos;
        for (int i = 0; i < 4; ++i) {
            photos << makeHeic(dir, QStringLiteral("p%1.heic").arg(i), QSize(1600 + 16 * i, 1200), colors[i]);
            QVERIFY(!photos.last().isEmpty());
        }
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        QList<QFuture<std::optional<QString>>> results;
        MainThreadLateness lateness;
        lateness.start();
        for (const QString& p : photos) results << QtConcurrent::run(&pool, [p] { return ivraConvertHEICToJPEG(p); });
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(results.begin(), results.end(), [](const auto& f) { return f.isFinished(); }),
                                 120000);
        lateness.stop();
        for (int i = 0; i < 4; ++i) {
            const auto jpeg = results[i].result();
            QVERIFY(jpeg.has_value());
            QCOMPARE(QImageReader(*jpeg).size(), QSize(1600 + 16 * i, 1200));
        }
        // The main thread ran on meanwhile; how late its timer was depends on
        // the machine, and bench_heic_upload measures it.
        QVERIFY(lateness.ticks() > 5);
        qInfo("timer lateness p99 %lld ms over %lld ticks", lateness.p99(), qint64(lateness.ticks()));
    }
};

QTEST_GUILESS_MAIN(TestIvraVault)
#include "tst_ivravault.moc"
