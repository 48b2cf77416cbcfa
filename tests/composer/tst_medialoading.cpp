// Loading media pictures of every kind, and the shared image cache.

#include "common/TestSupport.h"

#include "composer/DropImageCache.h"
#include "composer/MediaPicture.h"
#include "composer/RichMessageText.h"

#include <QAtomicInt>
#include <QFontDatabase>
#include <QTextDocument>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <sys/inotify.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

// Builds one sample file per picture and video kind, plus broken and special files, once in
// initTestCase in a temporary directory. Every test then reads these files by name through path().
class TestMediaLoading : public QObject {
    Q_OBJECT
    QString m_dir;

    QString path(const QString& name) const { return m_dir + u'/' + name; }

    // Runs a program in the test directory and reports success only on exit code 0. On failure it
    // logs the last 600 bytes of the program's stderr, so the setup step that failed is visible.
    bool run(const QString& program, const QStringList& args)
    {
        QByteArray out, err;
        const int rc = TestSupport::runProgram(program, args, m_dir, &out, &err);
        if (rc != 0) qWarning() << program << args << err.right(600);
        return rc == 0;
    }

    // Prepends flags that keep ffmpeg silent except for errors and let it overwrite an existing
    // output (-y) instead of asking.
    bool ffmpeg(const QStringList& args)
    {
        return run(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                                         QStringLiteral("error"), QStringLiteral("-y")} + args);
    }

    // A one-page PDF drawn by hand: ImageMagick's PDF writer is off by policy on Debian.
    static QByteArray tinyPdf()
    {
        // The content stream sets the fill colour to red and fills a 200×100 rectangle, the whole
        // MediaBox.
        const QByteArray content = "1 0 0 rg 0 0 200 100 re f\n";
        // Objects are numbered 1 to 4 by position, and the references inside them ("2 0 R", "3 0
        // R", "4 0 R") depend on that order; /Length is the byte count of the stream content.
        QList<QByteArray> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
            "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream",
        };
        QByteArray pdf = "%PDF-1.4\n";
        QList<int> offsets;
        for (int i = 0; i < objects.size(); ++i) {
            // Each object's byte offset is recorded before it is written, for the cross-reference
            // table; the first offset is 9, the length of "%PDF-1.4\n".
            offsets << int(pdf.size());
            pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        // Where the xref table starts; startxref in the trailer points here.
        const int xref = int(pdf.size());
        // One subsection starting at object 0 with 4 + 1 = 5 entries; entry 0 is the head of the
        // free list.
        pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
        // Each entry is a 10-digit offset, generation 00000 and "n" for in use, so offset 9
        // becomes "0000000009 00000 n " followed by a newline, 20 bytes per entry.
        for (int o : offsets) pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
        // /Size repeats the entry count and /Root names object 1, the catalog.
        pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
               QByteArray::number(xref) + "\n%%EOF\n";
        return pdf;
    }

private slots:
    void initTestCase()
    {
        m_dir = TestSupport::makeTempDir(QStringLiteral("media"));
        // A 64×48 red PNG; the other picture kinds are converted from it according to their
        // extension.
        QVERIFY(run(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("64x48"), QStringLiteral("xc:red"), QStringLiteral("src.png")}));
        for (const char* ext : {"jpg", "gif", "tiff", "bmp", "webp", "ico"})
            QVERIFY(run(QStringLiteral("convert"), {QStringLiteral("src.png"), QStringLiteral("x.") + QLatin1String(ext)}));
        // HEIC is made by heif-enc, and the same bytes are copied as .heif so that both extensions
        // are tried.
        QVERIFY(run(QStringLiteral("heif-enc"), {QStringLiteral("-o"), QStringLiteral("x.heic"), QStringLiteral("src.png")}));
        QVERIFY(QFile::copy(path(QStringLiteral("x.heic")), path(QStringLiteral("x.heif"))));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("x.svg")),
                                       "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'>"
                                       "<rect width='40' height='20' fill='red'/></svg>"));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("x.pdf")), tinyPdf()));
        // A 4000×3000 photo for bigPhotoIsReduced.
        QVERIFY(run(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("4000x3000"), QStringLiteral("xc:blue"), QStringLiteral("big.jpg")}));

        // A 320×160 blue clip, half a second at 25 frames per second, written in five containers
        // below.
        const QStringList blue = {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("color=c=blue:s=320x160:r=25:d=0.5")};
        QVERIFY(ffmpeg(blue + QStringList{QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("v.mp4")}));
        QVERIFY(ffmpeg(blue + QStringList{QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("v.mov")}));
        QVERIFY(ffmpeg(blue + QStringList{QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("v.mkv")}));
        QVERIFY(ffmpeg(blue + QStringList{QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("v.avi")}));
        QVERIFY(ffmpeg(blue + QStringList{QStringLiteral("-c:v"), QStringLiteral("libvpx"), QStringLiteral("v.webm")}));
        // Left half red, right half blue; the rotation is set by a remux, as
        // this ffmpeg only writes the display matrix then.
        QVERIFY(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("color=c=blue:s=320x160:r=25:d=0.5"),
                        QStringLiteral("-vf"), QStringLiteral("drawbox=x=0:y=0:w=160:h=160:color=red:t=fill"),
                        QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("halves.mp4")}));
        // The stream is copied, not encoded again, so rotated.mp4 holds the same 320×160 frames
        // plus rotate=90.
        QVERIFY(ffmpeg({QStringLiteral("-i"), QStringLiteral("halves.mp4"), QStringLiteral("-c"), QStringLiteral("copy"),
                        QStringLiteral("-metadata:s:v:0"), QStringLiteral("rotate=90"), QStringLiteral("rotated.mp4")}));
        // ffmpeg's own upright frame, to compare the turn's direction with.
        QVERIFY(ffmpeg({QStringLiteral("-i"), QStringLiteral("rotated.mp4"), QStringLiteral("-frames:v"), QStringLiteral("1"),
                        QStringLiteral("upright.png")}));
        // Five red frames (0.05 s at 100 fps) and then half a second of green, at high quality
        // (-q:v 2) so the colours stay clear; a frame taken at 0.1 s lands in the green part.
        QVERIFY(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("color=c=0xFF0000:s=64x64:r=100:d=0.05"),
                        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("color=c=0x00FF00:s=64x64:r=100:d=0.5"),
                        QStringLiteral("-filter_complex"), QStringLiteral("[0][1]concat=n=2:v=1"), QStringLiteral("-c:v"),
                        QStringLiteral("mpeg4"), QStringLiteral("-q:v"), QStringLiteral("2"), QStringLiteral("redgreen.mp4")}));
        QByteArray whole = TestSupport::readFile(path(QStringLiteral("v.mp4")));
        // The first 200 bytes of a valid MP4, which cannot be decoded as a whole.
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("truncated.mp4")), whole.left(200)));
        // The first 40 bytes of the PNG: the start of a real PNG with its body cut off.
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("truncated.png")), TestSupport::readFile(path(QStringLiteral("src.png"))).left(40)));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("photo.cr2")), "not a raw file"));
        // A named pipe with a picture's name: opening it for reading blocks until some writer
        // opens it.
        QVERIFY(::mkfifo(QFile::encodeName(path(QStringLiteral("x.png"))).constData(), 0600) == 0);
        // A directory with a picture's name.
        QVERIFY(QDir().mkpath(path(QStringLiteral("dir.png"))));
    }

    void everyFormat_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* n : {"src.png", "x.jpg", "x.gif", "x.tiff", "x.bmp", "x.webp", "x.ico", "x.svg", "x.heic",
                              "x.heif", "x.pdf", "v.mp4", "v.mov", "v.mkv", "v.avi", "v.webm"})
            QTest::newRow(n) << QString::fromLatin1(n);
    }
    // Every fixture must load into a premultiplied ARGB32 picture. Video frames (the names
    // starting with "v") are scaled to fit 128×128, so the 320×160 clips give 128×64.
    void everyFormat()
    {
        QFETCH(QString, name);
        const auto picture = loadMediaPicture(path(name));
        QVERIFY2(picture && !picture->isNull(), qPrintable(name));
        QCOMPARE(picture->format(), QImage::Format_ARGB32_Premultiplied);
        if (name.startsWith(u'v')) {
            QVERIFY(picture->width() <= 128 && picture->height() <= 128);
            QCOMPARE(picture->size(), QSize(128, 64));
        }
    }

    void videoFrameAtATenthOfASecond()
    {
        // The centre pixel must be green: the first 0.05 s of the clip is red, so a frame taken
        // from the start would fail.
        const auto frame = inlineVideoThumbnail(path(QStringLiteral("redgreen.mp4")));
        QVERIFY(frame);
        const QColor c = frame->pixelColor(frame->width() / 2, frame->height() / 2);
        QVERIFY2(c.green() > 200 && c.red() < 60, qPrintable(c.name()));
    }

    void videoFollowsRotation()
    {
        // rotated.mp4 stores 320×160 frames with rotate=90, so an upright thumbnail is portrait:
        // 160×320 scaled into 128×128 gives 64×128.
        const auto frame = inlineVideoThumbnail(path(QStringLiteral("rotated.mp4")));
        QVERIFY(frame);
        QCOMPARE(frame->size(), QSize(64, 128));
        const QImage upright(path(QStringLiteral("upright.png")));
        QCOMPARE(upright.size(), QSize(160, 320));
        const auto isRed = [](QColor c) { return c.red() > 200 && c.blue() < 60; };
        // The top and bottom of ffmpeg's upright frame differ in colour, so the comparisons below
        // can tell a quarter turn one way from the other.
        QVERIFY(isRed(upright.pixelColor(80, 20)) != isRed(upright.pixelColor(80, 300)));
        // These points sit at the same relative places. (32, 8) in 64×128 matches (80, 20) in
        // 160×320: half the width, about 6% down. (32, 120) matches (80, 300), about 94% down.
        QCOMPARE(isRed(frame->pixelColor(32, 8)), isRed(upright.pixelColor(80, 20)));
        QCOMPARE(isRed(frame->pixelColor(32, 120)), isRed(upright.pixelColor(80, 300)));
    }

    void placeholderCasesAreQuick_data()
    {
        QTest::addColumn<QString>("name");
        // Each of these names must give no picture without waiting: truncated data, a named pipe,
        // a directory, a file that is not what its extension says, and a missing file.
        for (const char* n : {"truncated.mp4", "truncated.png", "x.png", "dir.png", "photo.cr2", "missing.png"})
            QTest::newRow(n) << QString::fromLatin1(n);
    }
    void placeholderCasesAreQuick()
    {
        QFETCH(QString, name);
        // Nothing waits (a named pipe with no writer would, for good): the
        // load runs aside, and a load that has not ended after a minute is
        // let go by a writer and fails the case.
        std::optional<QImage> picture;
        // Atomic so that the waiting thread sees the flag set by the loader thread.
        std::atomic<bool> ended{false};
        std::thread loader([&] {
            picture = loadMediaPicture(path(name));
            ended = true;
        });
        // qWaitFor keeps processing events while it polls, for up to EventWaits::minimumMs.
        const bool endedAlone = QTest::qWaitFor([&] { return ended.load(); }, EventWaits::minimumMs);
        if (!endedAlone) {
            // Opening the pipe for writing without blocking releases a reader stuck in open; if
            // this open fails, for instance with no reader or for a missing file, nothing is done.
            const int fd = ::open(QFile::encodeName(path(name)).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        // Joined before any check can return, because the thread holds references to picture and
        // ended on this stack.
        loader.join();
        QVERIFY2(endedAlone, "the load waited");
        // A placeholder case must yield no picture at all, not an empty one.
        QVERIFY(!picture);
    }

    void bigPhotoIsReduced()
    {
        const auto picture = loadMediaPicture(path(QStringLiteral("big.jpg")));
        QVERIFY(picture);
        // The 4000×3000 photo is scaled so its shorter side is 256, giving a width of 4000 × 256 /
        // 3000 = 341.33, kept as 341.
        QCOMPARE(std::min(picture->width(), picture->height()), 256);
        QCOMPARE(picture->size(), QSize(341, 256));
    }

    void warmTwiceLoadsOnce()
    {
        QAtomicInt loads;
        // Each load is counted and held for 20 ms, so the second warm call arrives while the first
        // call's loads are still running and must not start them again.
        DropImageCache cache([&](const QString& p) {
            loads.fetchAndAddRelaxed(1);
            QThread::msleep(20);
            return loadMediaPicture(p);
        });
        QSignalSpy warmed(&cache, &DropImageCache::warmed);
        const QStringList files = {path(QStringLiteral("src.png")), path(QStringLiteral("x.jpg"))};
        cache.warm(files);
        cache.warm(files);
        cache.waitForWarmJobs();
        // Two files and two warm calls must give exactly two loads.
        QCOMPARE(loads.loadRelaxed(), 2);
        QVERIFY(cache.cached(files[0]) && cache.cached(files[1]));
        QVERIFY(!cache.isInFlight(files[0]));
        cache.warm(files);  // all cached: no job
        cache.waitForWarmJobs();
        QCOMPARE(loads.loadRelaxed(), 2);
        // QTRY_COMPARE runs the event loop so that a queued signal can arrive. Across the three
        // warm calls the test requires a single warmed signal, carrying both files in their order.
        QTRY_COMPARE(warmed.size(), 1);
        QCOMPARE(warmed.first().first().toStringList(), files);
    }

    // A file that gives no picture is opened once for as long as it stays
    // the same, however often the text naming it is built again (a message
    // streams: one build per chunk). Opens are counted by the kernel.
    void failedFileIsOpenedOnce_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("corrupt mp4") << "corrupt.mp4";
        // No corrupt PDF here: the PDF library leaks on one (seen by the
        // sanitizer build), though the memo is the same for every kind.
        QTest::newRow("truncated png") << "cut.png";
    }
    void failedFileIsOpenedOnce()
    {
        QFETCH(QString, name);
        const QString file = path(name);
        // A PNG cut to 40 bytes or an MP4 cut to 300 bytes; neither gives a picture.
        const QByteArray head = name.endsWith(u"png") ? TestSupport::readFile(path(QStringLiteral("src.png"))).left(40)
                                                      : TestSupport::readFile(path(QStringLiteral("v.mp4"))).left(300);
        QVERIFY(TestSupport::writeFile(file, head));
        // Non-blocking, so a read with no event pending returns at once instead of waiting.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        // IN_OPEN reports every open of the file by any process, including this test's own writes.
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(file).constData(), IN_OPEN) >= 0);
        // seen is static, so it keeps counting across calls and across data rows; callers only use
        // differences between two readings. Each event record takes sizeof(inotify_event) plus its
        // name length.
        const auto opens = [watch] {
            static int seen = 0;
            alignas(inotify_event) char buf[4096];
            for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
                for (char* at = buf; at < buf + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                    ++seen;
            return seen;
        };
        const int before = opens();
        const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        const QString text = QStringLiteral("Here it is: ") + file + QStringLiteral(" and more");
        // Building the draft finds the path in the text and tries to load it, which opens the file
        // at least once.
        auto document = makeAttributedDraft(text, font, Qt::black, true);
        const int first = opens() - before;
        QVERIFY(first >= 1);
        // Fifty more builds of a text that differs only in trailing dots, as with a streaming
        // message, plus a warm of the shared cache, must add no opens.
        for (int i = 0; i < 50; ++i) document = makeAttributedDraft(text + QString(i, u'.'), font, Qt::black, true);
        DropImageCache::shared().warm({file});
        DropImageCache::shared().waitForWarmJobs();
        QCOMPARE(opens() - before, first);
        // A change of the file is a new file: it is tried again.
        QVERIFY(TestSupport::writeFile(file, head + "more"));
        const int written = opens();
        document = makeAttributedDraft(text, font, Qt::black, true);
        QVERIFY(opens() > written);
        ::close(watch);
    }

    void preloadKeepsOrderAndLength()
    {
        int loads = 0;
        DropImageCache cache([&](const QString& p) {
            ++loads;
            return loadMediaPicture(p);
        });
        // An empty list gives an empty result.
        QVERIFY(cache.preloadImages({}).isEmpty());
        // x.gif is loaded here and kept in the cache: loads is now 1.
        cache.preloadImages({path(QStringLiteral("x.gif"))});
        const QStringList files = {path(QStringLiteral("missing.png")), path(QStringLiteral("x.gif")), path(QStringLiteral("x.bmp"))};
        // The result has one pair per requested path, in request order, and a missing file's
        // picture is empty.
        const auto pairs = cache.preloadImages(files);
        QCOMPARE(pairs.size(), 3);
        for (int i = 0; i < 3; ++i) QCOMPARE(pairs[i].first, files[i]);
        QVERIFY(!pairs[0].second);
        QVERIFY(pairs[1].second && pairs[2].second);
        QCOMPARE(loads, 3);  // x.gif came from the cache
        cache.preloadImages({path(QStringLiteral("missing.png"))});
        QCOMPARE(loads, 4);  // nothing is cached for a failure
    }
};

// QTEST_MAIN supplies main(); the moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(TestMediaLoading)
#include "tst_medialoading.moc"
