/*
 * Checks the font helper: which face name each weight maps to, what QFont a face name yields with
 * and without bundled faces, and that registering the bundled faces twice adds nothing. A build
 * switch decides whether the faces are bundled, so several expectations branch on it. A GUI
 * application on the offscreen platform is enough for the font database to work.
 */
#include "model/Geist.h"
#include "platform/FixedPitchFont.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QTest>

// Lets QFont::Weight be a column type for QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(QFont::Weight)

class TestGeist : public QObject {
    Q_OBJECT
private slots:
    void faceNamesByWeight_data()
    {
        QTest::addColumn<QFont::Weight>("weight");
        QTest::addColumn<QString>("sans");
        QTest::addColumn<QString>("mono");
        // Every weight from Bold upward shares the bold face.
        QTest::newRow("black") << QFont::Black << "Geist-Bold" << "GeistMono-Bold";
        QTest::newRow("heavy") << QFont::ExtraBold << "Geist-Bold" << "GeistMono-Bold";
        QTest::newRow("bold") << QFont::Bold << "Geist-Bold" << "GeistMono-Bold";
        QTest::newRow("semibold") << QFont::DemiBold << "Geist-SemiBold" << "GeistMono-SemiBold";
        QTest::newRow("medium") << QFont::Medium << "Geist-Medium" << "GeistMono-Medium";
        QTest::newRow("regular") << QFont::Normal << "Geist-Regular" << "GeistMono-Regular";
        // Weights lighter than Normal fall back to the regular face.
        QTest::newRow("light") << QFont::Light << "Geist-Regular" << "GeistMono-Regular";
        QTest::newRow("thin") << QFont::Thin << "Geist-Regular" << "GeistMono-Regular";
        QTest::newRow("ultra light") << QFont::ExtraLight << "Geist-Regular" << "GeistMono-Regular";
    }

    void faceNamesByWeight()
    {
        QFETCH(QFont::Weight, weight);
        QFETCH(QString, sans);
        QFETCH(QString, mono);
        QCOMPARE(Geist::sansName(weight), sans);
        QCOMPARE(Geist::monoName(weight), mono);
    }

    void fontsOfFaceNames_data()
    {
        QTest::addColumn<QString>("face");
        QTest::addColumn<QString>("bundledFamily"); // empty: never bundled
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("mono");
        QTest::newRow("sans regular") << "Geist-Regular" << "Geist" << int(QFont::Normal) << false;
        QTest::newRow("sans bold") << "Geist-Bold" << "Geist" << int(QFont::Bold) << false;
        QTest::newRow("mono semibold") << "GeistMono-SemiBold" << "Geist Mono" << int(QFont::DemiBold) << true;
        QTest::newRow("mono medium") << "GeistMono-Medium" << "Geist Mono" << int(QFont::Medium) << true;
        // A system face name that is never bundled: the font comes from the system instead.
        QTest::newRow("system mono face") << "SFMono-Regular" << "" << int(QFont::Normal) << true;
        QTest::newRow("unknown sans face") << "Nowhere-Bold" << "" << int(QFont::Bold) << false;
    }

    void fontsOfFaceNames()
    {
        QFETCH(QString, face);
        QFETCH(QString, bundledFamily);
        QFETCH(int, weight);
        QFETCH(bool, mono);
        const QFont f = Geist::font(face, 12);
        const QFontInfo info(f);
        // The weight follows the face name's suffix, bundled or not.
        QCOMPARE(f.weight(), QFont::Weight(weight));
#ifdef CORVANTA_BUNDLED_GEIST
        const bool bundled = !bundledFamily.isEmpty();
#else
        const bool bundled = false;
#endif
        // isInstalled is true only when the build bundles the faces and the name is one of them.
        QCOMPARE(Geist::isInstalled(face), bundled);
        if (bundled) {
            // The bundled face itself, matched by family and weight.
            QCOMPARE(info.family(), bundledFamily);
            QCOMPARE(info.weight(), weight);
        } else {
            // A missing mono face: a face Qt counts as fixed-pitch, whatever
            // fontconfig prefers for "monospace".
            const QFont system = mono ? FixedPitchFont::font() : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
            QCOMPARE(f.family(), system.family());
        }
        // A mono face must end up fixed-pitch whether it was bundled or taken from the system.
        if (mono) QVERIFY2(info.fixedPitch(), qPrintable(info.family()));
        // Sizes are in the layout's pixels.
        QCOMPARE(info.pixelSize(), 12);
    }

    void bundledFacesRegisterOnce()
    {
#ifdef CORVANTA_BUNDLED_GEIST
        const QStringList families = Geist::registerBundledFonts();
        QVERIFY2(families.contains(QStringLiteral("Geist")), qPrintable(families.join(u',')));
        QVERIFY(families.contains(QStringLiteral("Geist Mono")));
        const int count = QFontDatabase::families().size();
        // A second call returns the same families and leaves the database's family count
        // unchanged.
        QCOMPARE(Geist::registerBundledFonts(), families);
        QCOMPARE(QFontDatabase::families().size(), count);
        // The font licence travels with the faces.
        QFile licence(QStringLiteral(":/corvanta/fonts/Geist-OFL.txt"));
        QVERIFY(licence.open(QIODevice::ReadOnly));
        QVERIFY(licence.readAll().contains("SIL Open Font License"));
#else
        // Without bundling there is nothing to register.
        QVERIFY(Geist::registerBundledFonts().isEmpty());
#endif
    }
};

int main(int argc, char** argv)
{
    // The font database needs a GUI application, not a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestGeist t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_geist.moc"
