/*
 * Tests the vault helpers: turning an uploaded file name into one fit to store, moving an upload
 * into the vault's raw folder under a free name, listing that folder as inbox items, formatting
 * and appending feedback lines, recognising HEIC data from its first bytes, and converting HEIC
 * photos to JPEG. The HEIC tests make real photos with the heif-enc program through makeHeic and
 * fail when it cannot produce one. The last test runs four conversions on a thread pool while
 * MainThreadLateness measures how late the main thread's ticks run, showing the work stays off
 * that thread.
 */
#include "assistant/IvraVault.h"
#include "common/MainThreadLateness.h"
#include "common/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <utime.h>

namespace {

// Sets both access and modification time to the given seconds since the epoch, so listing order
// and times are fixed; the utime result is not checked.
void setMtime(const QString& path, qint64 seconds)
{
    struct utimbuf t{seconds, seconds};
    ::utime(QFile::encodeName(path).constData(), &t);
}

// A HEIC photo made by heif-enc from a generated picture.
QString makeHeic(const QString& dir, const QString& name, QSize size, QColor color)
{
    // A solid picture with a white ellipse drawn from (10, 10) at half its size; the PNG only
    // feeds heif-enc.
    QImage img(size, QImage::Format_RGB32);
    img.fill(color);
    QPainter p(&img);
    p.setPen(Qt::white);
    p.drawEllipse(QRect(QPoint(10, 10), size / 2));
    p.end();
    const QString png = dir + u'/' + name + QStringLiteral(".png");
    img.save(png);
    const QString heic = dir + u'/' + name;
    // A nonzero exit from heif-enc gives an empty path and leaves the PNG in place; only on
    // success is it removed.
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
        // Only the last path component is kept; spaces, backslashes and control characters become
        // underscores, and surrounding white space is trimmed. A name of only dots, underscores or
        // slashes becomes "attachment", a leading dot is kept, and the result is cut to 128
        // characters and to at most 200 UTF-8 bytes.
        QTest::newRow("folders dropped") << "../../etc/passwd" << "passwd";
        QTest::newRow("space") << "my photo.jpg" << "my_photo.jpg";
        QTest::newRow("backslash") << "a\\b" << "a_b";
        QTest::newRow("empty") << "" << "attachment";
        QTest::newRow("three dots") << "..." << "attachment";
        QTest::newRow("dot underscore") << "._" << "attachment";
        QTest::newRow("slash") << "/" << "attachment";
        QTest::newRow("hidden kept") << ".notes" << ".notes";
        // The literal is split after \x7f so that c is not read as part of the hex escape; tab and
        // DEL each become one underscore.
        QTest::newRow("trimmed, controls") << "  a\tb\x7f" "c.txt \n" << "a_b_c.txt";
        QTest::newRow("trailing slash") << "dir/name/" << "name";
        QTest::newRow("300 characters") << QString(300, u'x') << QString(128, u'x');
        // Each of these emoji takes 4 UTF-8 bytes, so the 200-byte limit allows 50, far below 128.
        QTest::newRow("128 emoji within 200 bytes") << QString("😀").repeated(128) << QString("😀").repeated(50);
    }
    void captureFilename()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        const QString safe = ivraCaptureFilename(given);
        QCOMPARE(safe, expected);
        // Every row must fit in 200 UTF-8 bytes, whichever limit applied.
        QVERIFY(safe.toUtf8().size() <= 200);
    }

    void moveAvoidsExistingNames_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("expected");
        // A taken name gets -1, -2 and so on before its extension, or at the end when it has none:
        // report.pdf and report-1.pdf being taken gives report-2.pdf.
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
        // In the last row nothing below the temporary folder exists yet, so the move must create
        // deep/vault/raw itself.
        const QString vault = TestSupport::makeTempDir("vault") + "/deep/vault";
        for (const QString& e : existing) TestSupport::writeFile(vault + "/raw/" + e, e.toUtf8());
        const QString upload = TestSupport::makeTempDir("up") + "/assembled";
        TestSupport::writeFile(upload, "new bytes");
        const auto moved = ivraMoveToVaultRaw(upload, original, vault);
        QCOMPARE(moved, std::optional<QString>(vault + "/raw/" + expected));
        QCOMPARE(TestSupport::readFile(*moved), QByteArray("new bytes"));
        // The upload is gone afterwards, and files already in raw keep their contents.
        QVERIFY(!QFile::exists(upload));
        for (const QString& e : existing) QCOMPARE(TestSupport::readFile(vault + "/raw/" + e), e.toUtf8());
    }

    void moveOfMissingFileFails()
    {
        const QString vault = TestSupport::makeTempDir("vault");
        // A missing source gives nullopt and leaves nothing in raw.
        QCOMPARE(ivraMoveToVaultRaw(vault + "/nothing", "a.txt", vault), std::nullopt);
        QVERIFY(!QFile::exists(vault + "/raw/a.txt"));
    }

    void inboxListing()
    {
        const QString raw = TestSupport::makeTempDir("vault") + "/raw";
        // A raw folder that does not exist lists as empty.
        QCOMPARE(WikiInboxReader::list(raw), QList<InboxItem>{});
        TestSupport::writeFile(raw + "/old.pdf", "12345");
        TestSupport::writeFile(raw + "/new.jpg", "12");
        TestSupport::writeFile(raw + "/.hidden", "x");
        TestSupport::writeFile(raw + "/_sensitive/secret.md", "x");
        QVERIFY(QFile::link(raw + "/gone", raw + "/broken"));
        setMtime(raw + "/old.pdf", 1700000000);
        setMtime(raw + "/new.jpg", 1700000100);
        // A hidden file, a file inside _sensitive and a symlink to a missing target are left out;
        // the rest come newest first by modification time, with the file name in the first two
        // fields, then size in bytes and time in seconds.
        const QList<InboxItem> expected{InboxItem{"new.jpg", "new.jpg", 2, 1700000100.0},
                                        InboxItem{"old.pdf", "old.pdf", 5, 1700000000.0}};
        QCOMPARE(WikiInboxReader::list(raw), expected);
    }

    void feedbackLine_data()
    {
        QTest::addColumn<QString>("emoji");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("expected");
        // The line reads "- [timestamp] emoji — "question"" with an em dash. The heart is accepted
        // only with its variation selector U+FE0F and 🙂 is refused; the question has runs of white
        // space, line breaks included, collapsed to one space, is trimmed, has double quotes
        // turned into single ones, and is cut at 200 characters.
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
        // An empty expected string stands for nullopt, and these two checks together make that
        // exact.
        QCOMPARE(line.has_value(), !expected.isEmpty());
    }

    void feedbackFile()
    {
        const QString vault = TestSupport::makeTempDir("vault");
        // The first accepted reaction creates _system/feedback.md with its heading and intro; a
        // refused emoji returns false and adds nothing, and later reactions append one line each
        // in order.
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
        // The check reads 12 bytes: four leading bytes, then ftyp, then a brand where HEIC in
        // capitals and mif1 match but avif does not; fewer than 12 bytes, another box name or
        // non-ASCII brand bytes give false.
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
        // IMG_1.HEIC yields IMG_1-converted.jpg beside it, a real JPEG at the same 320×240, while
        // the HEIC stays byte for byte unchanged.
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
        // The second argument is a function given source and target paths that reports success;
        // false from it gives nullopt.
        QCOMPARE(ivraConvertHEICToJPEG(heic, [](const QString&, const QString&) { return false; }), std::nullopt);
        // Claims success but wrote nothing.
        QCOMPARE(ivraConvertHEICToJPEG(heic, [](const QString&, const QString&) { return true; }), std::nullopt);
        // 12 header bytes plus 7 bytes of garbage, 19 in all, so detection passes but decoding
        // cannot.
        TestSupport::writeFile(dir + "/broken.heic", QByteArray("\x00\x00\x00\x18" "ftypheic" "garbage", 19));
        QCOMPARE(ivraConvertHEICToJPEG(dir + "/broken.heic"), std::nullopt);
        TestSupport::writeFile(dir + "/plain.jpg", "not heic at all");
        bool called = false;
        // return called = true sets the flag and returns true in one expression; a non-HEIC file
        // must give nullopt without calling the function.
        QCOMPARE(ivraConvertHEICToJPEG(dir + "/plain.jpg", [&](const QString&, const QString&) { return called = true; }),
                 std::nullopt);
        QVERIFY(!called);
        QCOMPARE(ivraConvertHEICToJPEG(dir + "/missing.heic"), std::nullopt);
        // None of the failures removes the source photo.
        QVERIFY(QFile::exists(heic));
    }

    // Conversions run on workers; the main thread keeps its pace.
    void conversionsOffTheMainThread()
    {
        const QString dir = TestSupport::makeTempDir("photos");
        const QList<QColor> colors{Qt::red, Qt::blue, Qt::darkYellow, Qt::magenta};
        QStringList photos;
        for (int i = 0; i < 4; ++i) {
            // Widths 1600, 1616, 1632 and 1648 let each output be matched to its photo by size.
            photos << makeHeic(dir, QStringLiteral("p%1.heic").arg(i), QSize(1600 + 16 * i, 1200), colors[i]);
            QVERIFY(!photos.last().isEmpty());
        }
        QThreadPool pool;
        // Four threads let all four conversions run at once while the main thread only spins the
        // event loop inside QTRY.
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
        // More than five ticks shows the measurement ran long enough; its p99 lateness, printed on
        // failure, must stay under 50 ms.
        QVERIFY(lateness.ticks() > 5);
        const qint64 p99 = lateness.p99();
        QVERIFY2(p99 < 50, qPrintable(QStringLiteral("p99 %1 ms").arg(p99)));
    }
};

QTEST_GUILESS_MAIN(TestIvraVault)
#include "tst_ivravault.moc"
