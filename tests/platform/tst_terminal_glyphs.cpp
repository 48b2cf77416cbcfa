// Characters of many scripts, printed by a program and painted. The fonts are
// fixed for this suite so that the same situations exist on every machine:
// the terminal's face has the character itself, a fallback font has it, or no
// installed font covers its script at all (then Qt's fallback has no font
// behind it).

#include "platform/terminal/TerminalEmulatorView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "common/TestSupport.h"

namespace {

// DejaVu Sans Mono and DejaVu Sans (fonts-dejavu-core) and nothing else:
// Latin, Arabic, Hebrew, N'Ko and Tifinagh are covered; Syriac, Thaana and
// Devanagari are not.
const char* const dejaVuFiles[] = {"DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf", "DejaVuSans.ttf",
                                   "DejaVuSans-Bold.ttf"};
const QString dejaVuFolder = QStringLiteral("/usr/share/fonts/truetype/dejavu");

// Writes a fontconfig configuration that sees only those fonts; returns its path.
QString onlyDejaVuFonts(const QString& dir)
{
    QDir().mkpath(dir + QStringLiteral("/fonts"));
    for (const char* name : dejaVuFiles)
        QFile::link(dejaVuFolder + QLatin1Char('/') + QLatin1String(name),
                    dir + QStringLiteral("/fonts/") + QLatin1String(name));
    const QString conf = dir + QStringLiteral("/fonts.conf");
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                              "<fontconfig><dir>%1/fonts</dir><cachedir>%1/cache</cachedir></fontconfig>\n")
                   .arg(dir)
                   .toUtf8());
    return conf;
}

QString ucs4(std::initializer_list<char32_t> chars)
{
    return QString::fromUcs4(chars.begin(), qsizetype(chars.size()));
}

} // namespace

class TestTerminalGlyphs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The cases below mean something only when the scripts' coverage is as described.
        const QStringList families = QFontDatabase::families();
        QVERIFY2(families.contains(QStringLiteral("DejaVu Sans Mono")) && families.contains(QStringLiteral("DejaVu Sans")),
                 qPrintable(families.join(u", ")));
        for (const auto script : {QFontDatabase::Syriac, QFontDatabase::Thaana, QFontDatabase::Devanagari})
            QVERIFY2(QFontDatabase::families(script).isEmpty(), qPrintable(QFontDatabase::families(script).join(u", ")));
    }

    // Each sample is printed at the start of a line by a program in a real
    // terminal and painted: the application stays up and the sample's cells
    // show something. Where no font has the character (replacement set), the
    // cell shows the replacement glyph, as a U+FFFD printed in the same column does.
    void everyScriptIsPaintedOrReplaced_data()
    {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<int>("cells");
        QTest::addColumn<bool>("replacement");
        QTest::addColumn<QByteArray>("look"); // SGR parameters for the sample and its comparison
        QTest::newRow("Syriac U+0714") << ucs4({0x0714}) << 1 << true << QByteArray();
        QTest::newRow("Syriac U+0710") << ucs4({0x0710}) << 1 << true << QByteArray();
        QTest::newRow("Thaana U+0780") << ucs4({0x0780}) << 1 << true << QByteArray();
        QTest::newRow("Syriac word") << ucs4({0x0710, 0x0712, 0x0713}) << 3 << true << QByteArray();
        QTest::newRow("Devanagari") << ucs4({0x0905}) << 1 << true << QByteArray();
        QTest::newRow("bold Syriac") << ucs4({0x0714}) << 1 << true << QByteArray("1");
        QTest::newRow("italic Thaana") << ucs4({0x0780}) << 1 << true << QByteArray("3");
        QTest::newRow("bold italic Syriac") << ucs4({0x0710}) << 1 << true << QByteArray("1;3");
        // A cell of two characters takes the text path.
        QTest::newRow("Syriac with its mark") << ucs4({0x0710, 0x0730}) << 1 << false << QByteArray();
        QTest::newRow("Thaana word") << ucs4({0x078B, 0x07A8, 0x0788}) << 2 << false << QByteArray();
        QTest::newRow("Arabic U+0627") << ucs4({0x0627}) << 1 << false << QByteArray();
        QTest::newRow("Arabic word") << ucs4({0x0633, 0x0644, 0x0627, 0x0645}) << 4 << false << QByteArray();
        QTest::newRow("Hebrew U+05D0") << ucs4({0x05D0}) << 1 << false << QByteArray();
        QTest::newRow("N'Ko") << ucs4({0x07CA, 0x07CB}) << 2 << false << QByteArray();
        QTest::newRow("Tifinagh") << ucs4({0x2D30, 0x2D31}) << 2 << false << QByteArray();
        QTest::newRow("private use") << ucs4({0xE000}) << 1 << false << QByteArray();
        QTest::newRow("unassigned") << ucs4({0x0378}) << 1 << false << QByteArray();
        QTest::newRow("lone combining mark") << ucs4({0x0301}) << 1 << false << QByteArray();
    }
    void everyScriptIsPaintedOrReplaced()
    {
        QFETCH(QString, sample);
        QFETCH(int, cells);
        QFETCH(bool, replacement);
        QFETCH(QByteArray, look);
        const QByteArray on = "\x1b[" + look + 'm';
        const QByteArray text = on + sample.toUtf8() + "\x1b[0m\n" + on + "\xef\xbf\xbd\x1b[0m done\n";
        const QString dir = TestSupport::makeTempDir(QStringLiteral("glyphs"));
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/sample"), text));
        TerminalEmulatorView view;
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPointSize(11);
        view.setTerminalFont(font);
        view.resize(400, 120);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat sample")}, {},
                                  dir));
        QTRY_VERIFY(view.screenText().contains(QLatin1String("done")));
        // The first frame after new output may leave glyph work to the next;
        // the second draws everything.
        (void)view.grab();
        const QImage image = view.grab().toImage();
        QVERIFY(view.isVisible());

        const QSizeF cell = view.cellSize();
        const QRect sampleCells(0, 0, int(cells * cell.width()), int(cell.height()));
        const QRgb ground = view.backgroundColor().rgb();
        int inked = 0;
        for (int y = sampleCells.top(); y <= sampleCells.bottom(); ++y)
            for (int x = sampleCells.left(); x <= sampleCells.right(); ++x)
                inked += image.pixel(x, y) != ground ? 1 : 0;
        QVERIFY2(inked > 4, qPrintable(QStringLiteral("%1 pixels drawn").arg(inked)));
        if (replacement) {
            // Same column, next row: the same pixels when the same glyph is drawn.
            const QRect first(0, 0, int(cell.width()), int(cell.height()));
            QCOMPARE(image.copy(first), image.copy(first.translated(0, int(cell.height()))));
        }
        view.terminateProcess();
    }
};

int main(int argc, char** argv)
{
    // Before the application reads the font configuration.
    QTemporaryDir fonts;
    if (!fonts.isValid())
        return 1;
    qputenv("FONTCONFIG_FILE", QFile::encodeName(onlyDejaVuFonts(fonts.path())));
    QApplication app(argc, argv);
    TestTerminalGlyphs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_terminal_glyphs.moc"
