/*
 * Checks each layout token of LayoutDebugSettings as a Qt property: its default, type, writability
 * and its `<token>Changed` signal, which fires, along with tokensChanged, only when the value
 * really changes. It also checks that exactly 49 tokens are declared and that the text and
 * attachment attribute sets are snapshots of the current line height and baseline offset. It
 * checks that Qt's block and character formats made from them lay paragraphs out 21 pixels apart,
 * and that the shared instance can be swapped. main runs the cases under an offscreen platform
 * unless one is already set.
 */
#include "model/LayoutDebugSettings.h"

#include <QGuiApplication>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

class TestLayoutTokens : public QObject {
    Q_OBJECT
private slots:
    void defaults_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QVariant>("value");
        // The literal's type sets the expected property type, since defaults() compares meta
        // types. 22.0 is a double, 0 is an int and false is a bool, so writing 22 for a
        // real-valued token would fail.
        const QList<std::pair<const char*, QVariant>> table = {
            {"imageStackTileSize", 22.0}, {"imageStackFramePadding", 16.0}, {"imageStackHorizontalStep", 6.0},
            {"imageStackRotationRange", 11.0}, {"imageAttachmentDrawScale", 2.0},
            {"imageAttachmentHorizontalPadding", 4.5}, {"imageAttachmentVerticalShift", 0.25},
            {"imageAttachmentHorizontalShift", 0.0}, {"imageAttachmentCellHeight", 21.0},
            {"imageAttachmentCellBaselineY", -2.5}, {"figmaLogoHeight", 11.0}, {"figmaLogoOffsetY", 0.0},
            {"figmaHStackSpacing", 5.0}, {"figmaPaddingHorizontal", 7.0}, {"figmaPaddingVertical", 3.0},
            {"figmaTopPaddingOverhang", 4.0}, {"figmaCornerRadius", 6.0}, {"figmaTextSize", 11.0},
            {"figmaAttachmentDrawScale", 1.6}, {"figmaAttachmentHorizontalPadding", 10.5},
            {"figmaAttachmentHorizontalShift", 0.0}, {"figmaAttachmentVerticalShift", -1.0},
            {"figmaAttachmentCellHeight", 21.0}, {"figmaAttachmentCellBaselineY", -2.5}, {"textLineHeight", 21.0},
            {"textBaselineOffset", 2.5}, {"sendButtonVerticalOffset", -6.25}, {"sendButtonHorizontalOffset", -2.25},
            {"inlineCodeHorizontalInset", 3.5}, {"inlineCodeVerticalExtra", 2.0}, {"inlineCodeCornerRadius", 4.0},
            {"inlineCodeKern", 2.5}, {"inlineCodeFontSizeDelta", -0.5}, {"inlineCodeFillWhite", 0.93},
            {"inlineCodeFillAlpha", 0.96}, {"inlineCodeBorderWhite", 0.75}, {"inlineCodeBorderAlpha", 0.55},
            {"inlineCodeBorderWidth", 0.5}, {"pillHoverShadowBlur", 7.0}, {"pillHoverShadowOffsetY", -2.5},
            {"pillHoverShadowAlpha", 0.12}, {"chipHoverShadowBlur", 9.0}, {"chipHoverShadowOffsetY", -3.0},
            {"chipHoverShadowAlpha", 0.1}, {"chipHoverCasterInsetH", 0.0}, {"chipHoverCasterInsetV", 1.0},
            {"chipHoverCasterCornerRadius", 5.0}, {"showBoundingBoxes", false}, {"redrawTick", 0},
        };
        // Each row is named after its token, so a failure shows which property broke.
        for (const auto& [name, value] : table) QTest::newRow(name) << QString::fromLatin1(name) << value;
    }

    void defaults()
    {
        QFETCH(QString, token);
        QFETCH(QVariant, value);
        LayoutDebugSettings s;
        const QMetaObject* mo = s.metaObject();
        // An unknown name gives index -1 and an invalid QMetaProperty. QVERIFY2 then reports the
        // token instead of reading through it.
        const QMetaProperty p = mo->property(mo->indexOfProperty(token.toLatin1()));
        QVERIFY2(p.isValid(), qPrintable(token));
        QVERIFY(p.isWritable());
        QVERIFY(p.hasNotifySignal());
        // A notify signal that does not follow the `<token>Changed` naming fails here, even if the
        // property works otherwise.
        QCOMPARE(p.notifySignal().name(), token.toLatin1() + "Changed");
        QCOMPARE(p.metaType(), value.metaType());
        QCOMPARE(p.read(&s), value);
    }

    void everyTokenIsListed()
    {
        LayoutDebugSettings s;
        // Subtracting propertyOffset leaves only the properties LayoutDebugSettings declares
        // itself, without QObject's objectName. The default table has 49 rows, so a token added
        // without a row in defaults_data makes this count disagree.
        QCOMPARE(s.metaObject()->propertyCount() - s.metaObject()->propertyOffset(), 49);
    }

    void assigningNotifiesOnlyOnChange_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QVariant>("newValue");
        // The QVariant's type must match the property's. 24.0 is a double, and QVariant(1) is an
        // int for redrawTick.
        QTest::newRow("real") << "textLineHeight" << QVariant(24.0);
        QTest::newRow("negative real") << "sendButtonVerticalOffset" << QVariant(-7.0);
        QTest::newRow("bool") << "showBoundingBoxes" << QVariant(true);
        QTest::newRow("integer") << "redrawTick" << QVariant(1);
    }

    void assigningNotifiesOnlyOnChange()
    {
        QFETCH(QString, token);
        QFETCH(QVariant, newValue);
        LayoutDebugSettings s;
        const QMetaProperty p = s.metaObject()->property(s.metaObject()->indexOfProperty(token.toLatin1()));
        QSignalSpy own(&s, p.notifySignal());
        QSignalSpy any(&s, &LayoutDebugSettings::tokensChanged);

        const QVariant old = p.read(&s);
        // Writing back the value already held must emit neither the token's own signal nor
        // tokensChanged.
        QVERIFY(p.write(&s, old));
        QCOMPARE(own.count(), 0);
        QCOMPARE(any.count(), 0);

        QVERIFY(p.write(&s, newValue));
        QCOMPARE(p.read(&s), newValue);
        QCOMPARE(own.count(), 1);
        QCOMPARE(any.count(), 1);
        // A second write of the same new value must not fire the token's signal again, so its
        // count stays at 1.
        QVERIFY(p.write(&s, newValue));
        QCOMPARE(own.count(), 1);
    }

    void attributeSets()
    {
        LayoutDebugSettings s;
        const QFont font(QStringLiteral("DejaVu Sans"), 13);
        const QColor color(0x22, 0x22, 0x22);

        const TextAttributes text = s.textAttributes(font, color);
        QCOMPARE(text.font, font);
        QCOMPARE(text.foregroundColor, color);
        QCOMPARE(text.paragraphStyle.minimumLineHeight, 21.0);
        QCOMPARE(text.paragraphStyle.maximumLineHeight, 21.0);
        QCOMPARE(text.baselineOffset, std::optional<qreal>(2.5));

        const TextAttributes attachment = s.attachmentAttributes(font, color);
        QCOMPARE(attachment.paragraphStyle, text.paragraphStyle);
        // An attachment shares the text's paragraph style but carries no baseline offset. Its char
        // format must not even set the property, because an explicit zero would still override
        // inherited formatting.
        QVERIFY(!attachment.baselineOffset);
        QVERIFY(!attachment.charFormat().hasProperty(QTextFormat::TextBaselineOffset));

        // Sets already built keep their values; new ones take the change.
        s.setTextLineHeight(24);
        s.setTextBaselineOffset(3);
        // The set built before the change still holds 21, so callers keep what they built until
        // they ask again.
        QCOMPARE(text.paragraphStyle.maximumLineHeight, 21.0);
        const TextAttributes later = s.textAttributes(font, color);
        QCOMPARE(later.paragraphStyle.minimumLineHeight, 24.0);
        QCOMPARE(later.paragraphStyle.maximumLineHeight, 24.0);
        QCOMPARE(later.baselineOffset, std::optional<qreal>(3.0));
        QCOMPARE(s.attachmentAttributes(font, color).paragraphStyle.maximumLineHeight, 24.0);
    }

    void qtFormsLayOutAtTheFixedLineHeight()
    {
        LayoutDebugSettings s;
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        const TextAttributes a = s.textAttributes(font, Qt::red);

        const QTextBlockFormat block = a.blockFormat();
        // Both minimum and maximum line height become a fixed 21-pixel line in Qt's block format.
        QCOMPARE(block.lineHeightType(), int(QTextBlockFormat::FixedHeight));
        QCOMPARE(block.lineHeight(), 21.0);
        const QTextCharFormat chars = a.charFormat();
        QCOMPARE(chars.foreground().color(), QColor(Qt::red));
        // Qt takes the offset as a share of the font's height, upward.
        const qreal height = QFontMetricsF(font).height();
        QVERIFY(height > 0);
        // The format stores the offset as a percentage of the font height, so this converts it
        // back to pixels. For example, with a 15-pixel height the stored value is about 16.67, and
        // 16.67 × 15 / 100 gives 2.5.
        QCOMPARE(chars.baselineOffset() * height / 100.0, 2.5);

        // Paragraphs laid out in a document sit 21 pixels apart.
        QTextDocument doc;
        doc.setDocumentMargin(0);
        QTextCursor cursor(&doc);
        cursor.setBlockFormat(block);
        // Each newline starts a new block that takes the cursor's block format, which gives three
        // paragraphs.
        cursor.insertText(QStringLiteral("one\ntwo\nthree"), chars);
        QCOMPARE(doc.blockCount(), 3);
        auto* layout = doc.documentLayout();
        const qreal y1 = layout->blockBoundingRect(doc.findBlockByNumber(1)).top();
        const qreal y2 = layout->blockBoundingRect(doc.findBlockByNumber(2)).top();
        // The gap between the tops of consecutive blocks is the fixed line height, whatever the
        // font's natural height.
        QCOMPARE(y2 - y1, 21.0);
    }

    void sharedInstanceIsReplaceable()
    {
        LayoutDebugSettings mine;
        LayoutDebugSettings::setShared(&mine);
        QCOMPARE(&LayoutDebugSettings::shared(), &mine);
        // The instance is unregistered before `mine` goes out of scope. Afterwards shared() gives
        // a different instance that still holds the defaults.
        LayoutDebugSettings::setShared(nullptr);
        QVERIFY(&LayoutDebugSettings::shared() != &mine);
        QCOMPARE(LayoutDebugSettings::shared().textLineHeight(), 21.0);
    }
};

int main(int argc, char** argv)
{
    // Font metrics need a GUI application; no display is needed for them.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestLayoutTokens t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_layouttokens.moc"
