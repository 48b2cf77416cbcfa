// The rich message text builder: Markdown subset, inline code, links, chips
// and stacks, in both appearances.

#include "common/TestSupport.h"

#include "composer/AttachmentFormat.h"
#include "composer/InlineImageAttachment.h"
#include "composer/PromptText.h"
#include "composer/RichMessageText.h"
#include "model/AppearanceManager.h"
#include "model/Geist.h"
#include "platform/UserDefaults.h"

#include <QFontDatabase>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

namespace {

// One displayed character with the format it is drawn in; a block break appears as '\n' carrying
// the following block's char format.
struct Ch {
    QChar c;
    QTextCharFormat f;
};

// Flattens the document so tests can index characters by their position in textOf's string: '\n'
// is added before every block but the first, and each fragment's format is copied to every
// character of that fragment.
QList<Ch> charsOf(const QTextDocument& doc)
{
    QList<Ch> out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b != doc.begin()) out.append({u'\n', b.charFormat()});
        for (auto it = b.begin(); !it.atEnd(); ++it)
            for (QChar c : it.fragment().text()) out.append({c, it.fragment().charFormat()});
    }
    return out;
}

QString textOf(const QList<Ch>& chars)
{
    QString s;
    for (const Ch& c : chars) s += c.c;
    return s;
}

// Inline code is recognised by the pill property alone; kernOf reads 0 when no letter spacing is
// set, so unset and zero compare equal.
bool isCode(const Ch& c) { return c.f.hasProperty(InlineCodePillProperty); }
qreal kernOf(const Ch& c) { return c.f.hasProperty(QTextFormat::FontLetterSpacing) ? c.f.fontLetterSpacing() : 0; }

} // namespace

class TestRichText : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    QFont m_font;
    QString m_dir;

    // Markdown is on unless a test passes false; the ink #222222 is the same for every test.
    std::unique_ptr<QTextDocument> build(const QString& text, bool markdown = true)
    {
        return makeAttributedDraft(text, m_font, QColor(0x22, 0x22, 0x22), markdown);
    }

private slots:
    void initTestCase()
    {
        // The shared appearance is registered before any build and cleared in cleanupTestCase, so
        // the static pointer never outlives m_appearance.
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/defaults.ini"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        AppearanceManager::setShared(m_appearance.get());
        m_appearance->setMode(AppearanceMode::light);
        m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // 11 × 72 / 96 = 8.25 points; markdownLines checks that headings and emphasis keep this
        // size.
        m_font.setPointSizeF(11 * 72.0 / 96.0);
        m_dir = TestSupport::makeTempDir(QStringLiteral("rich"));
        // Two one-byte files whose paths chipsAndStacks writes into the draft.
        for (const char* n : {"a.png", "b.png"}) QVERIFY(TestSupport::writeFile(m_dir + u'/' + QLatin1String(n), "x"));
    }
    void cleanupTestCase() { AppearanceManager::setShared(nullptr); }
    // codeColours switches to dark, so each test starts again in light.
    void init() { m_appearance->setMode(AppearanceMode::light); }

    // A QTextDocument always holds one final paragraph separator, so an empty draft counts 1
    // character.
    void emptyText() { QCOMPARE(build(QString())->characterCount(), 1); }

    // With markdown off, emphasis marks, backticks and a bare URL stay literal and unformatted,
    // yet the block still gets the fixed 21-pixel line height.
    void plainKeepsMarks()
    {
        const auto doc = build(QStringLiteral("*a* `b` https://example.com/x"), false);
        const auto chars = charsOf(*doc);
        QCOMPARE(textOf(chars), QStringLiteral("*a* `b` https://example.com/x"));
        for (const Ch& c : chars) {
            QVERIFY(!c.f.isAnchor() && !isCode(c));
            QCOMPARE(c.f.font().bold(), false);
        }
        QCOMPARE(doc->begin().blockFormat().lineHeightType(), int(QTextBlockFormat::FixedHeight));
        QCOMPARE(doc->begin().blockFormat().lineHeight(), 21.0);
    }

    // Each row gives the source line, the text that should remain, and bold and italic masks with
    // one mark per remaining character. Headings need one to six marks, a space or tab after them
    // and no indent, and trailing blanks are dropped; a Markdown link keeps only its label and is
    // not an anchor; list markers and HTML stay as typed.
    void markdownLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("bold");    // one mark per character: b bold, . not
        QTest::addColumn<QString>("italic");
        QTest::newRow("heading") << QStringLiteral("## Word  ") << QStringLiteral("Word") << QStringLiteral("bbbb") << QStringLiteral("....");
        QTest::newRow("heading tab") << QStringLiteral("#\tA b\t") << QStringLiteral("A b") << QStringLiteral("bbb") << QStringLiteral("...");
        QTest::newRow("seven marks") << QStringLiteral("####### x") << QStringLiteral("####### x") << QStringLiteral(".........") << QStringLiteral(".........");
        QTest::newRow("no space") << QStringLiteral("#x") << QStringLiteral("#x") << QStringLiteral("..") << QStringLiteral("..");
        QTest::newRow("space before") << QStringLiteral(" # x") << QStringLiteral(" # x") << QStringLiteral("....") << QStringLiteral("....");
        QTest::newRow("italic") << QStringLiteral("*a*") << QStringLiteral("a") << QStringLiteral(".") << QStringLiteral("i");
        QTest::newRow("bold") << QStringLiteral("**a**") << QStringLiteral("a") << QStringLiteral("b") << QStringLiteral(".");
        QTest::newRow("both") << QStringLiteral("***a***") << QStringLiteral("a") << QStringLiteral("b") << QStringLiteral("i");
        QTest::newRow("underscores") << QStringLiteral("_a_ __b__ snake_case_name") << QStringLiteral("a b snake_case_name")
                                     << QStringLiteral("..b................") << QStringLiteral("i..................");
        QTest::newRow("markdown link shows label") << QStringLiteral("[see **this**](https://x.io/a)") << QStringLiteral("see this")
                                                   << QStringLiteral("....bbbb") << QStringLiteral("........");
        QTest::newRow("strikethrough is text") << QStringLiteral("~~gone~~") << QStringLiteral("gone") << QStringLiteral("....") << QStringLiteral("....");
        QTest::newRow("escapes") << QStringLiteral("\\*not\\* \\`x\\`") << QStringLiteral("*not* `x`") << QStringLiteral(".........") << QStringLiteral(".........");
        QTest::newRow("html stays") << QStringLiteral("<b>x</b> <img src=x>") << QStringLiteral("<b>x</b> <img src=x>")
                                    << QString(20, u'.') << QString(20, u'.');
        QTest::newRow("list marker stays") << QStringLiteral("- *a*") << QStringLiteral("- a") << QStringLiteral("...") << QStringLiteral("..i");
    }
    void markdownLines()
    {
        QFETCH(QString, line);
        QFETCH(QString, shown);
        QFETCH(QString, bold);
        QFETCH(QString, italic);
        const auto doc = build(line);
        const auto chars = charsOf(*doc);
        QCOMPARE(textOf(chars), shown);
        QString b, i;
        for (const Ch& c : chars) {
            b += c.f.font().bold() ? u'b' : u'.';
            i += c.f.font().italic() ? u'i' : u'.';
            QVERIFY(!c.f.isAnchor());
            // Headings do not grow: every character keeps the body point size.
            QCOMPARE(c.f.font().pointSizeF(), m_font.pointSizeF());
        }
        QCOMPARE(b, bold);
        QCOMPARE(i, italic);
    }

    void threeLinesFromTwoLineFeeds()
    {
        // Two line feeds give an empty middle block, and each of the three blocks keeps the
        // 21-pixel height.
        const auto doc = build(QStringLiteral("a\n\nb"));
        QCOMPARE(doc->blockCount(), 3);
        QCOMPARE(plainTextWithFigmaURLs(*doc), QStringLiteral("a\n\nb"));
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) QCOMPARE(b.blockFormat().lineHeight(), 21.0);
    }

    void inlineCode()
    {
        // Positions: 0 x, 1 space, 2 a, 3 no-break space, 4 b, 5 space, 6 y; the backticks are
        // gone and the inner space becomes no-break, which keeps the code on one line.
        const auto doc = build(QStringLiteral("x `a b` y"));
        const auto chars = charsOf(*doc);
        QCOMPARE(textOf(chars), QStringLiteral("x a\u00a0b y"));
        for (int k : {2, 3, 4}) {
            QVERIFY(isCode(chars[k]));
            // In light mode the pill property holds black, and the code uses the fixed font at
            // 10.5 × 72 / 96 = 7.875 points, smaller than the 8.25-point body.
            QCOMPARE(chars[k].f.property(InlineCodePillProperty).value<QColor>(), QColor(Qt::black));
            QCOMPARE(chars[k].f.font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
            QCOMPARE(chars[k].f.font().pointSizeF(), 10.5 * 72 / 96);
        }
        QList<qreal> kerns;
        for (const Ch& c : chars) kerns << kernOf(c);
        // Letter spacing of 2.5 sits on the character before the code (index 1) and on the last
        // code character (index 4), leaving room on both sides of the pill; the inner code
        // characters and the text after it get none.
        QCOMPARE(kerns, (QList<qreal>{0, 2.5, 0, 0, 2.5, 0, 0}));
        QVERIFY(!isCode(chars[1]) && !isCode(chars[5]));

        // When code opens the text there is no character before it, so only the last code
        // character, b at index 1, carries the spacing.
        const auto atStart = charsOf(*build(QStringLiteral("`ab` c")));
        QCOMPARE(kernOf(atStart[0]), 0.0);
        QCOMPARE(kernOf(atStart[1]), 2.5);
    }

    void codeInHeadingTurnsBold()
    {
        // Once '# ' is removed, index 4 is the r of run(); code inside a heading keeps the fixed
        // font but turns bold, and takes the colour of its own code class.
        const auto chars = charsOf(*build(QStringLiteral("# Use `run()` now")));
        QCOMPARE(textOf(chars), QStringLiteral("Use run() now"));
        QVERIFY(isCode(chars[4]));
        QVERIFY(chars[4].f.font().bold());
        QCOMPARE(chars[4].f.font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
        QCOMPARE(chars[4].f.foreground().color(), inlineCodeTextColor(QStringLiteral("run()")));
    }

    // Expected inline-code foreground per class, in light and dark: numbers (signed, decimal or a
    // dash range); quoted text, a lone # or # with hex letters; calls; capitalised names, accented
    // ones included; and blank code. Everything else falls to the other colour, including lone
    // punctuation, # followed by a letter beyond f, and an unclosed call.
    void codeColours_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QColor>("light");
        QTest::addColumn<QColor>("dark");
        const QColor numL = QColor::fromRgbF(0.04f, 0.52f, 0.34f), numD = QColor::fromRgbF(0.71f, 0.81f, 0.66f);
        const QColor otherL = QColor::fromRgbF(0, 0.06f, 0.5f), otherD = QColor::fromRgbF(0.61f, 0.86f, 1);
        const QColor qL = QColor::fromRgbF(0.64f, 0.08f, 0.08f), qD = QColor::fromRgbF(0.81f, 0.57f, 0.47f);
        const QColor callL = QColor::fromRgbF(0.47f, 0.37f, 0.15f), callD = QColor::fromRgbF(0.86f, 0.86f, 0.67f);
        const QColor typeL = QColor::fromRgbF(0.15f, 0.5f, 0.6f), typeD = QColor::fromRgbF(0.31f, 0.79f, 0.69f);
        const QColor emptyL = QColor::fromRgbF(0.18f, 0.18f, 0.18f), emptyD = QColor::fromRgbF(0.92f, 0.92f, 0.92f);
        QTest::newRow("whole number") << "42" << numL << numD;
        QTest::newRow("negative decimal") << "-3.5" << numL << numD;
        QTest::newRow("range") << "10-20" << numL << numD;
        QTest::newRow("lone dash") << "-" << otherL << otherD;
        QTest::newRow("lone dot") << "." << otherL << otherD;
        QTest::newRow("hash beyond f") << "#fg" << otherL << otherD;
        QTest::newRow("open paren only") << "foo(" << otherL << otherD;
        QTest::newRow("identifier") << "value" << otherL << otherD;
        QTest::newRow("underscore") << "_private" << otherL << otherD;
        QTest::newRow("double quoted") << "\"x\"" << qL << qD;
        QTest::newRow("single quoted") << "'x'" << qL << qD;
        QTest::newRow("lone double quote") << "\"" << qL << qD;
        QTest::newRow("hex") << "#fff" << qL << qD;
        QTest::newRow("hash alone") << "#" << qL << qD;
        QTest::newRow("call") << "run(x)" << callL << callD;
        QTest::newRow("type") << "String" << typeL << typeD;
        QTest::newRow("accented type") << "Élan" << typeL << typeD;
        QTest::newRow("spaces") << "  " << emptyL << emptyD;
    }
    void codeColours()
    {
        QFETCH(QString, code);
        QFETCH(QColor, light);
        QFETCH(QColor, dark);
        // The same code gives a different colour once the shared appearance flips to dark.
        QCOMPARE(inlineCodeTextColor(code), light);
        m_appearance->setMode(AppearanceMode::dark);
        QCOMPARE(inlineCodeTextColor(code), dark);
        // Through the builder, with the spaces turned no-break.
        const auto chars = charsOf(*build(QStringLiteral("`") + code + QStringLiteral("`")));
        QVERIFY(!chars.isEmpty());
        QCOMPARE(chars.first().f.foreground().color(), dark);
    }

    void links()
    {
        // A bare URL becomes an anchor that stops before the trailing full stop, while a URL
        // inside backticks stays plain code.
        const auto chars = charsOf(*build(QStringLiteral("see https://example.com/a. and `https://example.com/b`")));
        const QString text = textOf(chars);
        const qsizetype a = text.indexOf(QStringLiteral("https://example.com/a"));
        for (qsizetype k = a; k < a + 21; ++k) {
            QVERIFY(chars[k].f.isAnchor());
            QCOMPARE(chars[k].f.anchorHref(), QStringLiteral("https://example.com/a"));
            QCOMPARE(chars[k].f.underlineStyle(), QTextCharFormat::SingleUnderline);
            QCOMPARE(chars[k].f.foreground().color(), QColor::fromRgbF(0.1f, 0.35f, 0.85f));
        }
        QVERIFY(!chars[a + 21].f.isAnchor());  // the full stop
        const qsizetype b = text.indexOf(QStringLiteral("https://example.com/b"));
        for (qsizetype k = b; k < b + 21; ++k) QVERIFY(!chars[k].f.isAnchor());
    }

    void chipsAndStacks()
    {
        const QString a = m_dir + QStringLiteral("/a.png"), b = m_dir + QStringLiteral("/b.png");
        // 'before ' is 7 characters, so the figma link collapses into the object character at
        // index 7; the two paths separated by a line feed become one stack character at the end,
        // and the line feed is consumed.
        const QString text = QStringLiteral("before https://figma.com/file/X after ") + a + QStringLiteral("\n") + b;
        const auto doc = build(text);
        const auto chars = charsOf(*doc);
        QCOMPARE(textOf(chars), QStringLiteral("before \ufffc after \ufffc"));
        QCOMPARE(AttachmentFormat::kindOf(chars[7].f), AttachmentFormat::Kind::figma);
        QCOMPARE(AttachmentFormat::kindOf(chars.last().f), AttachmentFormat::Kind::image);
        QCOMPARE(AttachmentFormat::urls(chars.last().f), (QStringList{a, b}));
        // The chip sits on the baseline, while plain text is raised by a positive baseline offset.
        QVERIFY(!chars[7].f.hasProperty(QTextFormat::TextBaselineOffset) || chars[7].f.baselineOffset() == 0);
        QVERIFY(chars[0].f.baselineOffset() > 0);
        // plainTextWithFigmaURLs writes the link back and lists the stacked paths separated by one
        // space.
        QCOMPARE(plainTextWithFigmaURLs(*doc), QStringLiteral("before https://figma.com/file/X after ") + a + u' ' + b);

        // Fresh tilt on every build.
        const auto again = charsOf(*build(text));
        QVERIFY(AttachmentFormat::rotations(again.last().f) != AttachmentFormat::rotations(chars.last().f));
        QCOMPARE(AttachmentFormat::rotations(again.last().f).size(), 2);
    }

    void plainStillMakesAttachments()
    {
        // Attachments are made even with markdown off; 'x ' puts the chip at index 2.
        const auto chars = charsOf(*build(QStringLiteral("x https://github.com/a/b y"), false));
        QCOMPARE(textOf(chars), QStringLiteral("x \ufffc y"));
        QCOMPARE(AttachmentFormat::url(chars[2].f), QStringLiteral("https://github.com/a/b"));
    }
};

QTEST_MAIN(TestRichText)
#include "tst_richtext.moc"
