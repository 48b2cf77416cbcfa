/*
 * Checks that FixedPitchFont::font() always yields a face Qt counts as fixed-pitch, whatever
 * fontconfig prefers for "monospace". The parent test writes a fontconfig file into a temp dir and
 * starts this same binary with --probe, with FONTCONFIG_FILE pointing at that file. The child's
 * probe() prints one compact JSON object describing the system face, the chosen face and the
 * installed families. The parent parses that object and checks the order of preference: the system
 * face when it is fixed-pitch, else DejaVu Sans Mono, else any fixed-pitch face.
 */
#include "platform/FixedPitchFont.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <cstring>

#include "common/TestSupport.h"

namespace {

// Run as a child under a private fontconfig configuration: what the system
// monospace face resolves to, and what the fallback picks.
int probe()
{
    // The FixedFont system font resolves through the "monospace" alias, so under the generated
    // configuration it should be the preferred face; QFontInfo reports the family actually
    // matched.
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFontInfo systemInfo(system);
    const QFontInfo chosen(FixedPitchFont::font());
    // Records whether any public fixed-pitch family exists at all, so the parent can tell an
    // impossible case from a failure.
    bool anyFixed = false;
    for (const QString& family : QFontDatabase::families())
        anyFixed = anyFixed || (!QFontDatabase::isPrivateFamily(family) && QFontDatabase::isFixedPitch(family));
    // Families are joined with commas and split on commas again by the parent.
    const QJsonObject out{
        {QStringLiteral("system"), systemInfo.family()},
        {QStringLiteral("systemFixed"), systemInfo.fixedPitch()},
        {QStringLiteral("chosen"), chosen.family()},
        {QStringLiteral("chosenFixed"), chosen.fixedPitch()},
        {QStringLiteral("anyFixed"), anyFixed},
        {QStringLiteral("families"), QFontDatabase::families().join(u',')},
    };
    // The JSON is the child's only stdout output, so the parent can parse everything it reads.
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// A configuration on top of the one in force that puts a face first for
// "monospace" (after everything the included one does), optionally without
// DejaVu Sans Mono.
QByteArray fontsConf(const QString& preferred, bool withoutDejaVu, const QString& cacheDir)
{
    // Includes the configuration already in force, so the rules below only add to it.
    const QByteArray base = qEnvironmentVariableIsEmpty("FONTCONFIG_FILE") ? QByteArray("/etc/fonts/fonts.conf")
                                                                            : qgetenv("FONTCONFIG_FILE");
    QByteArray conf = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
    conf += "  <include ignore_missing=\"no\">" + base + "</include>\n";
    // prepend_first with a strong binding puts the preferred face ahead of every other family in
    // any pattern that asks for monospace.
    conf += "  <match target=\"pattern\">\n    <test name=\"family\"><string>monospace</string></test>\n"
            "    <edit name=\"family\" mode=\"prepend_first\" binding=\"strong\"><string>"
        + preferred.toUtf8() + "</string></edit>\n  </match>\n";
    if (withoutDejaVu)
        conf += "  <selectfont><rejectfont><glob>*/DejaVuSansMono*</glob></rejectfont></selectfont>\n";
    // A cache dir of its own keeps caches built under this configuration apart from other runs.
    conf += "  <cachedir>" + cacheDir.toUtf8() + "</cachedir>\n</fontconfig>\n";
    return conf;
}

} // namespace

class TestFixedPitchFont : public QObject {
    Q_OBJECT
private slots:
    void fallbackIsFixedPitch()
    {
        const QFont f = FixedPitchFont::font();
        QVERIFY2(QFontInfo(f).fixedPitch(), qPrintable(QFontInfo(f).family()));
        // The fallback must also come at normal weight.
        QCOMPARE(f.weight(), QFont::Normal);
    }

    // Whatever face fontconfig prefers for "monospace", the fallback is one
    // Qt counts as fixed-pitch; the system's face where it is one, else
    // DejaVu Sans Mono, else any fixed-pitch face.
    void whateverFontconfigPrefers_data()
    {
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<bool>("withoutDejaVu");
        QTest::newRow("Noto Sans Mono") << "Noto Sans Mono" << false;
        QTest::newRow("WenQuanYi Micro Hei Mono") << "WenQuanYi Micro Hei Mono" << false;
        QTest::newRow("DejaVu Sans Mono") << "DejaVu Sans Mono" << false;
        // Without DejaVu, a non-fixed system face has to fall through to another fixed-pitch face.
        QTest::newRow("Noto Sans Mono, no DejaVu") << "Noto Sans Mono" << true;
    }

    void whateverFontconfigPrefers()
    {
        QFETCH(QString, preferred);
        QFETCH(bool, withoutDejaVu);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("fontconfig"));
        const QString conf = dir + QStringLiteral("/fonts.conf");
        QVERIFY(TestSupport::writeFile(conf, fontsConf(preferred, withoutDejaVu, dir + QStringLiteral("/cache"))));

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FONTCONFIG_FILE"), conf);
        // Offscreen, so the child needs no display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--probe")});
        // Allows up to 60 s, enough to build a fresh font cache.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        const QJsonObject r = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
        // An empty object means the child printed nothing parseable; its stderr is shown instead.
        QVERIFY2(!r.isEmpty(), child.readAllStandardError().constData());
        const QString info = QJsonDocument(r).toJson(QJsonDocument::Compact);

        const QStringList families = r.value(QStringLiteral("families")).toString().split(u',');
        // A face that is not installed cannot be preferred, so this only warns and the remaining
        // checks still run.
        const bool installed = families.contains(preferred);
        if (!installed)
            qWarning("%s is not installed: the configuration cannot prefer it", qPrintable(preferred));
        else
            QVERIFY2(r.value(QStringLiteral("system")).toString() == preferred, qPrintable(info));
        if (!r.value(QStringLiteral("anyFixed")).toBool())
            QSKIP("no fixed-pitch face installed at all");
        QVERIFY2(r.value(QStringLiteral("chosenFixed")).toBool(), qPrintable(info));
        // If the system face is fixed-pitch, it must be the one chosen; otherwise DejaVu Sans Mono
        // must be chosen when it is installed.
        if (r.value(QStringLiteral("systemFixed")).toBool())
            QCOMPARE(r.value(QStringLiteral("chosen")).toString(), r.value(QStringLiteral("system")).toString());
        else if (families.contains(QStringLiteral("DejaVu Sans Mono")))
            QCOMPARE(r.value(QStringLiteral("chosen")).toString(), QStringLiteral("DejaVu Sans Mono"));
        // Confirms that the reject rule took effect.
        QVERIFY(!withoutDejaVu || !families.contains(QStringLiteral("DejaVu Sans Mono")));
    }
};

int main(int argc, char** argv)
{
    // The font database needs a GUI application, not a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after QGuiApplication exists, since probe() needs the font database.
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return probe();
    TestFixedPitchFont t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_fixedpitchfont.moc"
