// A sample message built in both appearances and written to artifacts/ to be
// looked at: headings, emphasis, inline code of every colour class, links,
// chips and stacks of one and of three files (one a video).

#include "common/TestSupport.h"

#include "composer/DropImageCache.h"
#include "composer/RichMessageText.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFontDatabase>
#include <QPainter>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

// Builds one sample draft per appearance, checks that every rendered line keeps the same baseline
// pitch, then paints it at twice the pixel density and saves a PNG under the build tree.
class TestRichScreenshot : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    QString m_dir;

private slots:
    void initTestCase()
    {
        // The appearance manager reads its settings from a fresh ini file in a temporary folder
        // and is made the shared instance before any draft is built; cleanupTestCase clears it
        // before m_appearance is destroyed.
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/defaults.ini"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        AppearanceManager::setShared(m_appearance.get());
        m_dir = TestSupport::makeTempDir(QStringLiteral("shots"));
        // The media the message refers to are generated here, so the test needs the convert and
        // ffmpeg programs on the path; any non-zero exit fails the whole case.
        QVERIFY(TestSupport::runProgram(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("120x90"),
                                        QStringLiteral("gradient:#f80-#08f"), m_dir + QStringLiteral("/sunset.png")}) == 0);
        QVERIFY(TestSupport::runProgram(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("90x90"),
                                        QStringLiteral("plasma:green-yellow"), QStringLiteral("-seed"), QStringLiteral("3"),
                                        m_dir + QStringLiteral("/leaves.jpg")}) == 0);
        // Half a second of test pattern at 25 frames per second, so the three-file stack includes
        // a video.
        QVERIFY(TestSupport::runProgram(QStringLiteral("ffmpeg"), {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                                        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                        QStringLiteral("testsrc=s=160x120:r=25:d=0.5"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                                        m_dir + QStringLiteral("/clip.mp4")}) == 0);
        QDir().mkpath(QStringLiteral(CORVANTA_BINARY_DIR "/artifacts"));
    }
    void cleanupTestCase() { AppearanceManager::setShared(nullptr); }

    void screenshot_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void screenshot()
    {
        QFETCH(bool, dark);
        // Set before building so the draft is made under this row's appearance.
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        // %1 becomes a single path; %2 to %4 are three paths in a row, with sunset.png reused as
        // the third, giving the stack of three.
        const QString message = QStringLiteral(
            "## Summary of the change\n"
            "I moved the *parser* into its own module and made the **cache** ***thread-safe***.\n"
            "Code: `42`, `-0.5`, `\"quoted\"`, `run(x)`, `String`, `#ff8800`, `value`, `  `.\n"
            "Docs: https://doc.qt.io/qt-6/qtextdocument.html and www.example.com, mail ops@example.com.\n"
            "Design https://www.figma.com/file/AbC123/Composer and PR https://github.com/corvanta/app/pull/7 done.\n"
            "One picture %1 and three files %2 %3 %4 here.\n"
            "### A heading with `inline()` code\n"
            "Plain <b>x</b> <img src=x> stays as typed.")
                                    .arg(m_dir + QStringLiteral("/sunset.png"), m_dir + QStringLiteral("/leaves.jpg"),
                                         m_dir + QStringLiteral("/clip.mp4"), m_dir + QStringLiteral("/sunset.png"));
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // 11 × 72 / 96 = 8.25 points, the same body size tst_richtext uses.
        font.setPointSizeF(11 * 72.0 / 96.0);
        const QColor ink = dark ? m_appearance->darkText : m_appearance->lightText;
        const auto doc = makeAttributedDraft(message, font, ink, true);
        doc->setDocumentMargin(16);
        doc->setTextWidth(760);

        // Every line is 21 pixels.
        qreal previous = -1;
        // Walks every block and every wrapped line inside it, taking absolute baselines (block
        // position + line top + ascent), so headings, code and attachment lines are all held to
        // the same 21-pixel pitch; previous stays -1 until the first line is seen.
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            const QTextLayout* l = b.layout();
            for (int i = 0; i < l->lineCount(); ++i) {
                const qreal baseline = l->position().y() + l->lineAt(i).y() + l->lineAt(i).ascent();
                if (previous >= 0) QCOMPARE(baseline - previous, 21.0);
                previous = baseline;
            }
        }

        // 760 logical pixels wide to match setTextWidth; the height is rounded up so the last line
        // is not cut.
        const QSize size(760, int(std::ceil(doc->size().height())));
        const qreal scale = 2;
        // The buffer is 1520 pixels wide; with a device pixel ratio of 2 the painter still works
        // in the 760-unit layout coordinates.
        QImage img(size * scale, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(scale);
        // A new QImage has undefined contents, so the appearance's background is filled before the
        // text is drawn over it.
        img.fill(dark ? m_appearance->darkBg : m_appearance->lightBg);
        QPainter p(&img);
        doc->drawContents(&p);
        p.end();
        // Yields rich-text-dark.png or rich-text-light.png in the folder initTestCase created.
        const QString file = QStringLiteral(CORVANTA_BINARY_DIR "/artifacts/rich-text-%1.png").arg(dark ? u"dark" : u"light");
        QVERIFY(img.save(file));
    }
};

QTEST_MAIN(TestRichScreenshot)
#include "tst_richscreenshot.moc"
