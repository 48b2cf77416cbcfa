// Stacks and chips: their pictures, their cells on the line and where they
// are drawn, probed in pixels.

#include "common/TestSupport.h"

#include "composer/AttachmentFormat.h"
#include "composer/FigmaChip.h"
#include "composer/InlineImageAttachment.h"
#include "composer/InlineImageStack.h"
#include "composer/RichMessageText.h"
#include "model/AppearanceManager.h"
#include "model/LayoutDebugSettings.h"
#include "platform/UserDefaults.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QPainter>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace {

// Builds an image of one colour, 40 by 40 unless a size is given, so the tests can read pixels
// back and compare them with that colour.
QImage solid(QColor c, QSize size = QSize(40, 40))
{
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(c);
    return img;
}

// Compares only red, green and blue, each within the tolerance, and ignores alpha: (255, 0, 0) is
// near (245, 8, 3) at 12 but not near (230, 0, 0).
bool near(QColor a, QColor b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Paints the document onto an opaque white canvas, so any pixel that is not white came from the
// document.
QImage render(QTextDocument& doc, QSize size)
{
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    QPainter p(&img);
    doc.drawContents(&p);
    return img;
}

// Rows [top, bottom] holding pixels close to the colour within columns [x0, x1].
std::pair<int, int> rowsOf(const QImage& img, QColor c, int x0, int x1)
{
    // Both stay -1 when no pixel matches. The tolerance of 30 is wider than near's default of 12.
    // The break stops a row at its first match. The result is a span, so rows between top and
    // bottom need not match themselves.
    int top = -1, bottom = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = x0; x <= x1; ++x)
            if (near(img.pixelColor(x, y), c, 30)) {
                if (top < 0) top = y;
                bottom = y;
                break;
            }
    return {top, bottom};
}

// Works like rowsOf, but over columns and the whole image height; it returns -1 for both ends when
// the colour is absent.
std::pair<int, int> columnsOf(const QImage& img, QColor c)
{
    int left = -1, right = -1;
    for (int x = 0; x < img.width(); ++x)
        for (int y = 0; y < img.height(); ++y)
            if (near(img.pixelColor(x, y), c, 30)) {
                if (left < 0) left = x;
                right = x;
                break;
            }
    return {left, right};
}

} // namespace

// Owns the settings and the appearance manager for the whole test case and keeps one fixed-pitch
// font that every layout check measures against.
class TestAttachments : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    // Built from *m_defaults, so it is declared after m_defaults: members are destroyed in reverse
    // order, and the manager goes first.
    std::unique_ptr<AppearanceManager> m_appearance;
    QFont m_font;

    // One (path, picture) pair per colour, with paths /f0.png, /f1.png, … and 40-by-40 solid
    // pictures.
    QList<DropImageCache::Pair> pairs(const QList<QColor>& colours)
    {
        QList<DropImageCache::Pair> out;
        for (int i = 0; i < colours.size(); ++i)
            out.append({QStringLiteral("/f%1.png").arg(i), solid(colours[i])});
        return out;
    }

private slots:
    void initTestCase()
    {
        // The settings live in a fresh temp folder, so no real user settings reach the tests.
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/defaults.ini"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        // Registered globally here; cleanupTestCase clears the registration before the unique_ptr
        // deletes the manager.
        AppearanceManager::setShared(m_appearance.get());
        m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // 11 × 72 / 96 = 8.25 points, which is 11 pixels at 96 dots per inch.
        m_font.setPointSizeF(11 * 72.0 / 96.0);
    }
    void cleanupTestCase()
    {
        AppearanceManager::setShared(nullptr);
        // A failed check in placeholdersWithoutLogos returns early, before it restores the logo
        // folder, so the folder is restored here as well.
        BundledLogo::setResourceDirForTesting(QStringLiteral(":/corvanta/logos"));
    }

    void stackSizes_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QSizeF>("size");
        // Each extra tile adds 6 to the width and nothing to the height: 38 + 6 × (n − 1) gives
        // 38, 44 and 62.
        QTest::newRow("one") << 1 << QSizeF(38, 38);
        QTest::newRow("two") << 2 << QSizeF(44, 38);
        QTest::newRow("five") << 5 << QSizeF(62, 38);
    }
    void stackSizes()
    {
        QFETCH(int, count);
        QFETCH(QSizeF, size);
        QList<QColor> colours(count, Qt::red);
        const QImage img = composeInlineImageStack(pairs(colours), makeStackRotations(count, 11));
        // Compared in device-independent units, so the sizes hold at any pixel ratio.
        QCOMPARE(img.deviceIndependentSize(), size);
        QCOMPARE(img.devicePixelRatio(), mainScreenScale(2.0));
    }

    void rotations()
    {
        QVERIFY(makeStackRotations(0, 11).isEmpty());
        // Seed 7 makes the 200 angles the same on every run. The generator is installed only
        // around the call, so later tests get the default one again.
        QRandomGenerator seeded(7);
        setStackRotationGenerator(&seeded);
        const auto r = makeStackRotations(200, 11);
        setStackRotationGenerator(nullptr);
        QCOMPARE(r.size(), 200);
        for (qreal a : r) QVERIFY(a >= -11 && a <= 11);
        // Both extremes lie beyond ±8, so the angles cover most of the ±11 range and do not crowd
        // near zero.
        QVERIFY(*std::min_element(r.begin(), r.end()) < -8 && *std::max_element(r.begin(), r.end()) > 8);
    }

    void firstTileLeftmostAndInFront()
    {
        // With zero rotations the tiles are upright, so the columns probed below are predictable.
        const QImage img = composeInlineImageStack(pairs({Qt::red, Qt::blue}), {0, 0});
        const qreal s = img.devicePixelRatio();
        // Row 19 is half the stack's height of 38. The two-tile stack is 44 wide, so at x = 11
        // only the first tile lies, at x = 24 both overlap, and at x = 32 only the second.
        const int y = int(19 * s);
        QVERIFY(near(img.pixelColor(int(11 * s), y), Qt::red));   // first tile only
        QVERIFY(near(img.pixelColor(int(24 * s), y), Qt::red));   // overlap: the first is in front
        QVERIFY(near(img.pixelColor(int(32 * s), y), Qt::blue));  // the second shows to the right
    }

    void tilt()
    {
        // One file is never tilted; missing entries leave their tiles straight.
        QCOMPARE(composeInlineImageStack(pairs({Qt::red}), {30}), composeInlineImageStack(pairs({Qt::red}), {0}));
        // There are three tiles but only one angle. Equality with {9, 0, 0} shows the missing
        // angles count as zero, and the difference from all zeros shows the first angle is
        // applied.
        const auto three = pairs({Qt::red, Qt::green, Qt::blue});
        QCOMPARE(composeInlineImageStack(three, {9}), composeInlineImageStack(three, {9, 0, 0}));
        QVERIFY(composeInlineImageStack(three, {9}) != composeInlineImageStack(three, {0, 0, 0}));
    }

    void placeholderAndVideoBadge()
    {
        // A pair with no picture gets a placeholder: an opaque light grey whose red lies between
        // 200 and 250.
        const QImage img = composeInlineImageStack({{QStringLiteral("/x.png"), std::nullopt}}, {});
        const qreal s = img.devicePixelRatio();
        const QColor grey = img.pixelColor(int(12 * s), int(12 * s));
        QVERIFY(grey.red() < 250 && grey.red() > 200 && grey.alpha() == 255);
        // The .MOV extension alone makes the same missing picture draw a video badge. darkest
        // returns the lowest red value in the 18-by-18 logical square at the centre.
        const QImage video = composeInlineImageStack({{QStringLiteral("/x.MOV"), std::nullopt}}, {});
        const auto darkest = [s](const QImage& i) {
            int least = 255;
            for (int y = int(10 * s); y < int(28 * s); ++y)
                for (int x = int(10 * s); x < int(28 * s); ++x) least = std::min(least, i.pixelColor(x, y).red());
            return least;
        };
        QVERIFY(darkest(img) > 200);
        QVERIFY(darkest(video) < 150);  // the dark badge in the middle
        QVERIFY(video != img);
    }

    void cellGeometry()
    {
        // The worked example: L = 16, one file.
        AttachmentFormat::CellValues v;
        // The content is 16 square and the total is 9 wider, the same + 9 the built cells show
        // below.
        v.contentSize = QSizeF(16, 16);
        v.totalSize = QSizeF(25, 16);
        v.drawScale = 2;
        v.cellHeightOverride = 21;
        v.cellBaselineY = -2.5;
        // The width comes from totalSize and the height from the override. cellFrame starts at
        // cellBaselineY, −2.5.
        QCOMPARE(InlineImageAttachmentCell::cellSize(v), QSizeF(25, 21));
        QCOMPARE(InlineImageAttachmentCell::cellFrame(v), QRectF(0, -2.5, 25, 21));
        // Reserving the scaled width multiplies it by drawScale: 25 × 2 = 50. The height stays 21.
        v.reserveScaledWidth = true;
        QCOMPARE(InlineImageAttachmentCell::cellSize(v), QSizeF(50, 21));
        // An override of zero counts as none, so the height falls back to totalSize's 16.
        v.cellHeightOverride = 0;
        QCOMPARE(InlineImageAttachmentCell::cellSize(v).height(), 16.0);

        QTextDocument doc;
        // L is the test font's line height; every expected size below scales with it.
        const qreal L = fontLineHeight(m_font);
        // A 38-square picture is scaled to an L square, and the cell adds 9 of width but no
        // height.
        const auto f = AttachmentFormat::CellValues::from(makeInlineImageAttachment(&doc, {QStringLiteral("/a.png")}, solid(Qt::red, {38, 38}), m_font));
        QCOMPARE(f.contentSize, QSizeF(L, L));
        QCOMPARE(f.totalSize, QSizeF(L + 9, L));
        // A picture one pixel high or less counts as one high.
        const auto flat = AttachmentFormat::CellValues::from(makeInlineImageAttachment(&doc, {QStringLiteral("/a.png")}, solid(Qt::red, {10, 1}), m_font));
        // The width keeps the picture's 10:1 shape at height L: 10 × L.
        QCOMPARE(flat.contentSize.width(), L * 10);
        // A drop's blank picture has the stack's size.
        const auto drop = AttachmentFormat::CellValues::from(makeInlineImageAttachment(&doc, {QStringLiteral("/a.png"), QStringLiteral("/b.png")}, m_font));
        // Two paths with no picture get a blank picture shaped like the two-tile stack, 44 by 38,
        // so its width is L × 44 / 38.
        QCOMPARE(drop.contentSize.width(), L * 44 / 38);
    }

    // Text and a stack on one line sit where the cell rules put them.
    void pixelPlacement()
    {
        const LayoutDebugSettings& s = LayoutDebugSettings::shared();
        QTextDocument doc;
        // A margin of 10 keeps the text and the picture inside the 200-by-80 render.
        doc.setDocumentMargin(10);
        QTextCursor c(&doc);
        const QColor ink(0x22, 0x22, 0x22);
        const TextAttributes text = s.textAttributes(m_font, ink);
        c.setBlockFormat(text.blockFormat());
        // "H" and three spaces put the only ink of the first glyph between cursor positions 0 and
        // 1 and the stack at position 4.
        c.insertText(QStringLiteral("H   "), text.charFormat());
        QTextCharFormat stack = s.attachmentAttributes(m_font, ink).charFormat();
        // The attachment format is merged over the attachment text attributes. The single zero
        // angle keeps the tile upright, so its edges fall on predictable pixels.
        stack.merge(makeInlineImageAttachment(&doc, {QStringLiteral("/a.png")}, solid(Qt::red, {38, 38}), m_font, QList<qreal>{0}));
        c.insertText(QString(QChar::ObjectReplacementCharacter), stack);
        c.insertText(QStringLiteral("\nsecond line"), text.charFormat());
        const QImage img = render(doc, QSize(200, 80));
        // The picture is saved for inspection only; the save result is not checked.
        img.save(QStringLiteral(CORVANTA_BINARY_DIR "/artifacts/attachment-placement.png"));

        const QTextLayout* layout = doc.begin().layout();
        const QTextLine line = layout->lineAt(0);
        // The baseline in document coordinates is the layout's position, plus the line's offset,
        // plus its ascent.
        const qreal baseline = layout->position().y() + line.y() + line.ascent();
        // Returns the x of cursor position i on the first line, in document coordinates.
        const auto xAt = [&](int i) { return layout->position().x() + line.cursorToX(i); };

        // Every line is 21 high: baselines 21 apart, with or without an attachment.
        const QTextLayout* layout2 = doc.begin().next().layout();
        const qreal baseline2 = layout2->position().y() + layout2->lineAt(0).y() + layout2->lineAt(0).ascent();
        QCOMPARE(baseline2 - baseline, 21.0);

        // The glyph stands 2.5 above the baseline.
        int glyphBottom = -1;
        // Scans from the top to 3 rows below the baseline and keeps the last row with a pixel
        // whose red is below 160, which the dark ink has (0x22) and the white page does not.
        for (int y = 0; y < int(baseline) + 3; ++y)
            for (int x = int(xAt(0)); x < int(xAt(1)); ++x)
                if (img.pixelColor(x, y).red() < 160) glyphBottom = y;
        // The row below the glyph's last dark row must lie within one pixel of 2.5 above the
        // baseline.
        QVERIFY2(std::abs(glyphBottom + 1 - (baseline - 2.5)) <= 1.0,
                 qPrintable(QStringLiteral("glyph bottom %1, baseline %2").arg(glyphBottom).arg(baseline)));

        // The picture: 2L square, centred on the box from 2.5 below the
        // baseline to 18.5 above it, 0.25 lower; snapped to pixels.
        const qreal L = fontLineHeight(m_font);
        // The cell starts after "H" and the three spaces, at position 4.
        const qreal cellX = xAt(4);
        // The box runs from 2.5 below the baseline to 18.5 above it, so its centre is (18.5 − 2.5)
        // / 2 = 8 above the baseline.
        const qreal boxCentreY = baseline - 8;
        const qreal boxCentreX = cellX + (L + 9) / 2;
        // The picture's edges lie L from the centre, and the top and bottom edges are moved 0.25
        // lower. With the baseline at 30 and L at 16, the centre is at 22, the top at round(6.25)
        // = 6 and the bottom edge at round(38.25) = 38.
        const auto [top, bottom] = rowsOf(img, Qt::red, 0, img.width() - 1);
        const auto [left, right] = columnsOf(img, Qt::red);
        QVERIFY2(std::abs(top - std::round(boxCentreY - L + 0.25)) <= 1 && std::abs(bottom + 1 - std::round(boxCentreY + L + 0.25)) <= 1,
                 qPrintable(QStringLiteral("rows %1..%2, centre %3, L %4").arg(top).arg(bottom).arg(boxCentreY).arg(L)));
        QVERIFY2(std::abs(left - std::round(boxCentreX - L)) <= 1 && std::abs(right + 1 - std::round(boxCentreX + L)) <= 1,
                 qPrintable(QStringLiteral("columns %1..%2, centre %3").arg(left).arg(right).arg(boxCentreX)));
        // The object advances the line by the cell width L + 9, while the picture drawn is 2L
        // wide.
        QCOMPARE(xAt(5) - cellX, L + 9);
    }

    void boundingBoxesAndHidden()
    {
        // A local settings object is made shared for this test and unregistered at the next
        // render's end, before it goes out of scope.
        LayoutDebugSettings settings;
        LayoutDebugSettings::setShared(&settings);
        QTextDocument doc;
        doc.setDocumentMargin(0);
        QTextCursor c(&doc);
        // The picture is blue so that it can be told apart from the red outline checked below.
        const QTextCharFormat f = makeInlineImageAttachment(&doc, {QStringLiteral("/a.png")}, solid(Qt::blue, {38, 38}), m_font, QList<qreal>{0});
        c.insertText(QString(QChar::ObjectReplacementCharacter), f);
        // Hiding is kept per cell and keyed by the id stored in the attachment's format.
        auto* cell = InlineImageAttachmentCell::forDocument(&doc);
        cell->setHidden(AttachmentFormat::cellId(f), true);
        settings.setShowBoundingBoxes(true);
        const QImage img = render(doc, QSize(80, 60));
        LayoutDebugSettings::setShared(nullptr);
        QCOMPARE(columnsOf(img, Qt::blue).first, -1);  // hidden: no picture
        QVERIFY(columnsOf(img, Qt::red).first >= 0);    // but its outline
        cell->setHidden(AttachmentFormat::cellId(f), false);
        // Once the cell is shown again, its picture is drawn even without the bounding-box
        // settings.
        QVERIFY(columnsOf(render(doc, QSize(80, 60)), Qt::blue).first >= 0);
    }

    void chipWidthAndScale()
    {
        m_appearance->setMode(AppearanceMode::dark);
        const QImage chip = renderFigmaChipImage(QStringLiteral("https://figma.com/f/1"));
        // The chip is rendered at four times the pixel ratio that mainScreenScale(2.0) gives.
        QCOMPARE(chip.devicePixelRatio(), 4 * mainScreenScale(2.0));
        // The checks below let the chip's logical size exceed chipSize by less than one device
        // pixel, and never fall short of it.
        const QSizeF extra = chip.deviceIndependentSize() - chipSize(ChipService::figma);
        QVERIFY(extra.width() >= 0 && extra.width() < 1 / chip.devicePixelRatio());
        QVERIFY(extra.height() >= 0 && extra.height() < 1 / chip.devicePixelRatio());
        QTextDocument doc;
        const auto v = AttachmentFormat::CellValues::from(makeFigmaAttachment(&doc, QStringLiteral("u"), chip, m_font));
        const qreal L = fontLineHeight(m_font);
        // W is the chip's width at height L, with the chip's shape kept.
        const qreal W = L * chip.deviceIndependentSize().width() / chip.deviceIndependentSize().height();
        // The padding of 21 is added, then everything is scaled by 1.6. With L = 16 and a 3:1
        // chip, W = 48 and the width is (48 + 21) × 1.6 = 110.4.
        QCOMPARE(InlineImageAttachmentCell::cellSize(v).width(), (W + 21) * 1.6);
        QCOMPARE(InlineImageAttachmentCell::cellSize(v).height(), 21.0);
        // An empty picture takes only the padding.
        const auto empty = AttachmentFormat::CellValues::from(makeGitHubAttachment(&doc, QStringLiteral("u"), QImage(), m_font));
        // A null picture has W = 0, so the width is 21 × 1.6 = 33.6.
        QCOMPARE(InlineImageAttachmentCell::cellSize(empty).width(), 21 * 1.6);
    }

    void chipColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("label");
        QTest::addColumn<QColor>("border");
        QTest::addColumn<int>("fillAlpha");
        // Each row holds the expected colours for one mode: label colour, border colour and the
        // fill's alpha.
        QTest::newRow("dark") << true << QColor(0xEE, 0xEE, 0xEE) << QColor(0x38, 0x38, 0x38) << 8;
        QTest::newRow("light") << false << QColor(0x22, 0x22, 0x22) << QColor(0xD4, 0xD4, 0xD4) << 5;
    }
    void chipColours()
    {
        QFETCH(bool, dark);
        QFETCH(QColor, label);
        QFETCH(QColor, border);
        QFETCH(int, fillAlpha);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        const QImage chip = renderGitHubChipImage(QStringLiteral("https://github.com/a"));
        // The checks read the image rendered before this switch, so it must still show the first
        // mode's colours.
        m_appearance->setMode(dark ? AppearanceMode::light : AppearanceMode::dark);  // a later switch changes nothing
        const qreal k = chip.devicePixelRatio();
        const LayoutDebugSettings& s = LayoutDebugSettings::shared();
        // The vertical midpoint between the top overhang and the chip's bottom, converted to
        // device pixels.
        const int midY = int((s.figmaTopPaddingOverhang() + chip.deviceIndependentSize().height()) / 2 * k);
        // Border: the outermost column, opaque.
        QColor b = chip.pixelColor(0, midY);
        QVERIFY2(b.alpha() > 200 && near(b, border, 20), qPrintable(b.name(QColor::HexArgb)));
        // Fill: just inside the right margin.
        const QColor fill = chip.pixelColor(chip.width() - int(3 * k), midY);
        QVERIFY2(std::abs(fill.alpha() - fillAlpha) <= 2, qPrintable(QString::number(fill.alpha())));
        // The fill is light (red above 128) in dark mode and dark in light mode.
        QCOMPARE(fill.red() > 128, dark);
        // Label: its most opaque pixels, right of the logo.
        const int textX = int((s.figmaPaddingHorizontal() + s.figmaLogoHeight() + s.figmaHStackSpacing()) * k);
        int best = 0;
        QColor ink;
        // Searches the label area for its most opaque pixel. The strict > keeps the first pixel
        // found at the highest alpha.
        for (int x = textX; x < chip.width() - int(7 * k); ++x)
            for (int y = int((s.figmaTopPaddingOverhang() + 2) * k); y < chip.height() - int(2 * k); ++y)
                if (chip.pixelColor(x, y).alpha() > best) {
                    best = chip.pixelColor(x, y).alpha();
                    ink = chip.pixelColor(x, y);
                }
        QVERIFY2(best == 255 && near(ink, label, 20), qPrintable(ink.name()));
    }

    void placeholdersWithoutLogos()
    {
        m_appearance->setMode(AppearanceMode::dark);
        // An empty resource folder keeps the logos from loading, so the chips draw placeholders.
        BundledLogo::setResourceDirForTesting(QString());
        const LayoutDebugSettings& s = LayoutDebugSettings::shared();
        const qreal h = s.figmaLogoHeight();
        // Measured while there is no logo, so this size includes the placeholder box.
        const QSizeF withBox = chipSize(ChipService::figma);
        const QImage github = renderGitHubChipImage(QStringLiteral("u"));
        const qreal k = github.devicePixelRatio();
        // The centre of the placeholder disc: half the logo height past the left padding, at the
        // chip's vertical midpoint.
        const QColor disc = github.pixelColor(int((s.figmaPaddingHorizontal() + h / 2) * k),
                                              int((s.figmaTopPaddingOverhang() + github.deviceIndependentSize().height()) / 2 * k));
        QVERIFY2(near(disc, QColor::fromRgbF(0.13f, 0.13f, 0.15f), 4), qPrintable(disc.name()));
        BundledLogo::setResourceDirForTesting(QStringLiteral(":/corvanta/logos"));
        const QSizeF withLogo = chipSize(ChipService::figma);
        // The bundled mark is square; the placeholder box two thirds as wide.
        QCOMPARE(withLogo.width() - withBox.width(), h - 2 * h / 3);
        // With the folder restored, the bundled github logo loads again.
        QVERIFY(!BundledLogo::loadResource(QStringLiteral("github")).isEmpty());
    }
};

// Creates the application and runs the private slots in order, with initTestCase first and
// cleanupTestCase last.
QTEST_MAIN(TestAttachments)
#include "tst_attachments.moc"
