/*
 * Tests how AppearanceManager loads, stores and announces appearance settings through
 * UserDefaults, along with hex colour parsing, the accent palette tables, enum raw text and
 * reduced-motion fallback. Each test takes a fresh UserDefaults file from freshDefaults, and
 * snapshot turns every setting into one line so table rows and a child process compare the same
 * text. Desktop state is injected through setSystemPrefersDark and setSystemReduceMotion lambdas,
 * so results never depend on the machine running the tests. main doubles as the child of
 * settingsSurviveARestart: when the print variable is set, it loads the named file, prints the
 * snapshot and exits.
 */
#include "model/AccentPalette.h"
#include "model/AppearanceManager.h"
#include "model/ColorFromHex.h"
#include "model/MotionTransitionModifier.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

#include "common/TestSupport.h"

namespace {

// One line naming every setting, so a table row states the whole outcome.
QString snapshot(const AppearanceManager& m)
{
    // Order: mode, chat style, terminal font, browser control, auto-dispatch, menu bar icon,
    // accent; table rows and the child's output follow it.
    auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringList{rawValue(m.mode()), rawValue(m.chatStyle()), rawValue(m.terminalFont()),
                       b(m.allowBrowserControl()), b(m.codexAutoDispatch()), b(m.showMenuBarIcon()),
                       rawValue(m.accent())}
        .join(u' ');
}

// Environment variable that switches main into print mode; its value is the settings file path.
const char* kPrintEnv = "CORVANTA_TEST_PRINT_APPEARANCE";

// Returns the permission bits, including the setuid, setgid and sticky bits, or -1 when stat
// fails; tests use it to check 0600.
int fileMode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

} // namespace

class TestAppearance : public QObject {
    Q_OBJECT

    QString m_path;
    // Held as a member so the store outlives the helper call; each freshDefaults call replaces and
    // destroys the previous one.
    std::unique_ptr<UserDefaults> m_defaults;

    UserDefaults& freshDefaults()
    {
        // A new temporary directory on every call keeps tests from seeing each other's stored
        // settings.
        m_path = TestSupport::makeTempDir() + QStringLiteral("/config/corvanta.json");
        m_defaults = std::make_unique<UserDefaults>(m_path);
        return *m_defaults;
    }

private slots:
    void loadingFallsBackToDefaults_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("expected");

        const auto row = [](const char* name, QVariantMap stored, const char* expected) {
            QTest::newRow(name) << stored << QString::fromLatin1(expected);
        };
        // With nothing stored, every setting takes its default.
        row("empty", {}, "dark terminal sfMono false false true indigo");
        // A stored chat style is not applied on load: "acp" still reads as terminal.
        row("chatStyle acp still loads terminal", {{"chatStyle", "acp"}}, "dark terminal sfMono false false true indigo");
        row("chatStyle other text", {{"chatStyle", "chat"}}, "dark terminal sfMono false false true indigo");
        row("mode light", {{"appearanceMode", "light"}}, "light terminal sfMono false false true indigo");
        row("mode system", {{"appearanceMode", "system"}}, "system terminal sfMono false false true indigo");
        // Stored enum text must match exactly in case and type; anything else falls back to the
        // default.
        row("mode capitalised", {{"appearanceMode", "Light"}}, "dark terminal sfMono false false true indigo");
        row("mode not a text", {{"appearanceMode", 1}}, "dark terminal sfMono false false true indigo");
        row("font geistMono", {{"terminalFont", "geistMono"}}, "dark terminal geistMono false false true indigo");
        row("font other case", {{"terminalFont", "GeistMono"}}, "dark terminal sfMono false false true indigo");
        row("accent teal", {{"accentName", "teal"}}, "dark terminal sfMono false false true teal");
        row("accent capitalised", {{"accentName", "Teal"}}, "dark terminal sfMono false false true indigo");
        // The menu bar icon is only turned off by a real Boolean false; text "no" and number 0
        // keep it on.
        row("menu bar false", {{"showMenuBarIcon", false}}, "dark terminal sfMono false false false indigo");
        row("menu bar text", {{"showMenuBarIcon", "no"}}, "dark terminal sfMono false false true indigo");
        row("menu bar number", {{"showMenuBarIcon", 0}}, "dark terminal sfMono false false true indigo");
        // The two feature switches take the store's Boolean reading.
        row("switches true", {{"allowBrowserControl", true}, {"codexAutoDispatch", true}},
            "dark terminal sfMono true true true indigo");
        // Unlike the menu bar icon, the switches convert text and numbers: "YES" and 2 read true,
        // "no" and 0 read false.
        row("switches as text", {{"allowBrowserControl", "YES"}, {"codexAutoDispatch", "no"}},
            "dark terminal sfMono true false true indigo");
        row("switches as numbers", {{"allowBrowserControl", 0}, {"codexAutoDispatch", 2}},
            "dark terminal sfMono false true true indigo");
    }

    void loadingFallsBackToDefaults()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QString, expected);
        UserDefaults& d = freshDefaults();
        // Values go through the store's set, as the app would write them.
        for (auto it = stored.begin(); it != stored.end(); ++it) d.set(it.key(), it.value());
        // The settings reach the file on a writer thread.
        QVERIFY(d.sync());
        // Kept so the file can be compared byte for byte after the manager has loaded.
        const QByteArray before = TestSupport::readFile(m_path);

        // The spy is created before the manager so writes made during construction would be
        // counted.
        QSignalSpy writes(&d, &UserDefaults::changed);
        AppearanceManager m(d);
        QCOMPARE(snapshot(m), expected);
        // Loading writes nothing back.
        QCOMPARE(writes.count(), 0);
        QVERIFY(d.sync());
        QCOMPARE(TestSupport::readFile(m_path), before);
    }

    void assigningNotifiesOnlyOnChangeButAlwaysWrites_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("storedSame");
        QTest::addColumn<QVariant>("storedNew");
        QTest::newRow("mode") << "mode" << "appearanceMode" << QVariant("dark") << QVariant("system");
        QTest::newRow("chatStyle") << "chatStyle" << "chatStyle" << QVariant("terminal") << QVariant("acp");
        QTest::newRow("terminalFont") << "terminalFont" << "terminalFont" << QVariant("sfMono") << QVariant("geistMono");
        QTest::newRow("allowBrowserControl") << "allowBrowserControl" << "allowBrowserControl" << QVariant(false) << QVariant(true);
        QTest::newRow("codexAutoDispatch") << "codexAutoDispatch" << "codexAutoDispatch" << QVariant(false) << QVariant(true);
        QTest::newRow("showMenuBarIcon") << "showMenuBarIcon" << "showMenuBarIcon" << QVariant(true) << QVariant(false);
        QTest::newRow("accent") << "accent" << "accentName" << QVariant("indigo") << QVariant("moss");
    }

    void assigningNotifiesOnlyOnChangeButAlwaysWrites()
    {
        QFETCH(QString, setting);
        QFETCH(QString, key);
        QFETCH(QVariant, storedSame);
        QFETCH(QVariant, storedNew);
        UserDefaults& d = freshDefaults();
        AppearanceManager m(d);
        // Pinning the desktop to light keeps mode changes from depending on the host.
        m.setSystemPrefersDark([] { return false; });

        // Looks up the property by its name in the row so its notify signal can be spied
        // generically.
        const QMetaProperty prop = m.metaObject()->property(m.metaObject()->indexOfProperty(setting.toLatin1()));
        QVERIFY(prop.isValid());
        QSignalSpy notified(&m, prop.notifySignal());
        QSignalSpy didChange(&m, &AppearanceManager::appearanceDidChange);

        auto assign = [&](const QVariant& stored) {
            // Setters take the typed value; go through the enums by raw text.
            if (setting == u"mode") m.setMode(*appearanceModeFromRaw(stored.toString()));
            else if (setting == u"chatStyle") m.setChatStyle(*chatStyleFromRaw(stored.toString()));
            else if (setting == u"terminalFont") m.setTerminalFont(*terminalFontFromRaw(stored.toString()));
            else if (setting == u"accent") m.setAccent(*accentPaletteFromRaw(stored.toString()));
            else QVERIFY(prop.write(&m, stored.toBool()));
        };

        // The key starts absent; assigning the default value writes it without notifying, and
        // keeps its type, so a Boolean is not stored as text.
        QVERIFY(!d.contains(key));
        assign(storedSame);
        QCOMPARE(notified.count(), 0);
        QCOMPARE(d.object(key), storedSame);
        QCOMPARE(d.object(key).typeId(), storedSame.typeId());

        // A different value notifies once; assigning it again writes but does not notify.
        assign(storedNew);
        QCOMPARE(notified.count(), 1);
        QCOMPARE(d.object(key), storedNew);
        assign(storedNew);
        QCOMPARE(notified.count(), 1);

        // Only mode posts the appearance notification, on every assignment.
        QCOMPARE(didChange.count(), setting == u"mode" ? 3 : 0);
    }

    void assigningModeRepaintsAndPostsEvenWhenUnchanged()
    {
        UserDefaults& d = freshDefaults();
        AppearanceManager m(d);
        QSignalSpy modeChanged(&m, &AppearanceManager::modeChanged);
        QSignalSpy background(&m, &AppearanceManager::firstWindowBackgroundRequested);
        QSignalSpy didChange(&m, &AppearanceManager::appearanceDidChange);
        QList<QString> order;
        connect(&m, &AppearanceManager::firstWindowBackgroundRequested, this, [&] { order << "background"; });
        connect(&m, &AppearanceManager::appearanceDidChange, this, [&] { order << "posted"; });

        // Dark is the default, so modeChanged stays silent, yet the background request and the
        // post still happen once each.
        m.setMode(AppearanceMode::dark);
        QCOMPARE(modeChanged.count(), 0);
        QCOMPARE(didChange.count(), 1);
        QCOMPARE(background.count(), 1);
        // Matches darkBg as checked in themeColours.
        QCOMPARE(background.at(0).at(0).value<QColor>(), QColor(0x16, 0x16, 0x16));
        QCOMPARE(d.string("appearanceMode"), std::optional<QString>("dark"));
        // The background request is emitted before the appearance post.
        QCOMPARE(order, (QList<QString>{"background", "posted"}));

        m.setMode(AppearanceMode::light);
        QCOMPARE(modeChanged.count(), 1);
        QCOMPARE(didChange.count(), 2);
        // Matches lightBg as checked in themeColours.
        QCOMPARE(background.at(1).at(0).value<QColor>(), QColor(0xE8, 0xE8, 0xE8));
    }

    void isDarkFollowsModeAndDesktop()
    {
        UserDefaults& d = freshDefaults();
        AppearanceManager m(d);
        bool desktopDark = true;
        // The lambda reads the local by reference, so changing desktopDark changes the next
        // isDark() read.
        m.setSystemPrefersDark([&] { return desktopDark; });
        QSignalSpy modeChanged(&m, &AppearanceManager::modeChanged);
        QSignalSpy accentColor(&m, &AppearanceManager::accentColorChanged);

        QVERIFY(m.isDark());
        // The indigo accent gives its dark value while dark and its light value once the mode is
        // light, matching the palette table.
        QCOMPARE(m.accentColor(), QColor("#8C9CF8"));
        m.setMode(AppearanceMode::light);
        QVERIFY(!m.isDark());
        QCOMPARE(m.accentColor(), QColor("#5B67C2"));
        QCOMPARE(accentColor.count(), 1);

        m.setMode(AppearanceMode::system);
        QVERIFY(m.isDark());
        // Light and then system make two mode changes.
        QCOMPARE(modeChanged.count(), 2);
        // The desktop switching scheme is seen at the next read, unannounced.
        desktopDark = false;
        QVERIFY(!m.isDark());
        QCOMPARE(modeChanged.count(), 2);

        // The isDark property is observed through mode.
        const QMetaProperty p = m.metaObject()->property(m.metaObject()->indexOfProperty("isDark"));
        // Bindings on isDark only refresh on mode changes, not when the desktop flips.
        QCOMPARE(p.notifySignal().name(), QByteArray("modeChanged"));
    }

    void settingsSurviveARestart()
    {
        // A real second process: nothing cached in this one can help it.
        UserDefaults& d = freshDefaults();
        {
            AppearanceManager m(d);
            m.setMode(AppearanceMode::light);
            m.setChatStyle(ChatStyle::acp);
            m.setTerminalFont(TerminalFont::geistMono);
            m.setAllowBrowserControl(true);
            m.setCodexAutoDispatch(true);
            m.setShowMenuBarIcon(false);
            m.setAccent(AccentPalette::teal);
        }
        // The chat style is stored as "acp" even though loading ignores it.
        QCOMPARE(d.string("chatStyle"), std::optional<QString>("acp"));
        QVERIFY(d.sync());
        // After sync the settings file has permissions 0600.
        QCOMPARE(fileMode(m_path), 0600);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kPrintEnv), m_path);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        // The child runs this same test binary in print mode.
        QVERIFY(child.waitForFinished(EventWaits::minimumMs));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(),
                 QStringLiteral("light terminal geistMono true true false teal"));
        // The child's load leaves the file permissions at 0600.
        QCOMPARE(fileMode(m_path), 0600);
    }

    void colorFromHex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("expected"); // invalid: no colour
        QTest::newRow("plain") << "8C9CF8" << QColor(0x8C, 0x9C, 0xF8);
        QTest::newRow("hash") << "#8C9CF8" << QColor(0x8C, 0x9C, 0xF8);
        QTest::newRow("lower case") << "#8c9cf8" << QColor(0x8C, 0x9C, 0xF8);
        // Surrounding spaces and tabs are trimmed, but an inner space or a trailing line feed is
        // rejected.
        QTest::newRow("spaces and tabs") << " \t#8C9CF8\t " << QColor(0x8C, 0x9C, 0xF8);
        QTest::newRow("black") << "#000000" << QColor(0, 0, 0);
        QTest::newRow("white") << "ffffff" << QColor(255, 255, 255);
        QTest::newRow("empty") << "" << QColor();
        QTest::newRow("hash only") << "#" << QColor();
        // Exactly six hex digits are accepted, with at most one leading '#'.
        QTest::newRow("three digits") << "#abc" << QColor();
        QTest::newRow("five digits") << "12345" << QColor();
        QTest::newRow("seven digits") << "#1234567" << QColor();
        QTest::newRow("two hashes") << "##123456" << QColor();
        QTest::newRow("not hex") << "12345g" << QColor();
        QTest::newRow("0x prefix") << "0x1234" << QColor();
        QTest::newRow("sign") << "+12345" << QColor();
        QTest::newRow("inner space") << "12 456" << QColor();
        QTest::newRow("trailing line feed") << "123456\n" << QColor();
        QTest::newRow("full-width digit") << QString::fromUtf8("12345\xef\xbc\x96") << QColor();
    }

    void colorFromHex()
    {
        QFETCH(QString, text);
        QFETCH(QColor, expected);
        const QColor c = ::colorFromHex(text);
        QCOMPARE(c.isValid(), expected.isValid());
        // For rejected input the clearing variant returns transparent instead of an invalid
        // colour.
        if (!expected.isValid()) {
            QCOMPARE(colorFromHexOrClear(text), QColor(Qt::transparent));
            return;
        }
        // Accepted colours use the RGB spec and are fully opaque.
        QCOMPARE(c.spec(), QColor::Rgb);
        QCOMPARE(c.rgba(), expected.rgba());
        QCOMPARE(c.alpha(), 255);
    }

    void accentPalette_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("dark");
        QTest::addColumn<QString>("light");
        QTest::newRow("butter") << "butter" << "Butter" << "#DD923B" << "#A75D00";
        QTest::newRow("coral") << "coral" << "Coral" << "#ED8079" << "#B54A46";
        QTest::newRow("rose") << "rose" << "Rose" << "#E37FB0" << "#AB4A7D";
        QTest::newRow("plum") << "plum" << "Plum" << "#B290EC" << "#7F5BB6";
        QTest::newRow("indigo") << "indigo" << "Indigo" << "#8C9CF8" << "#5B67C2";
        QTest::newRow("sky") << "sky" << "Sky" << "#37B1EC" << "#007CB7";
        QTest::newRow("teal") << "teal" << "Teal" << "#00BFB7" << "#008A84";
        QTest::newRow("moss") << "moss" << "Moss" << "#6ABB6E" << "#308639";
    }

    void accentPalette()
    {
        QFETCH(QString, raw);
        QFETCH(QString, label);
        QFETCH(QString, dark);
        QFETCH(QString, light);
        const auto a = accentPaletteFromRaw(raw);
        QVERIFY(a);
        QCOMPARE(rawValue(*a), raw);
        QCOMPARE(::label(*a), label);
        // Labels differ from raw values only by case, so this lookup must fail.
        QVERIFY(!accentPaletteFromRaw(label)); // raw values are case-sensitive
        QCOMPARE(color(*a, true).name(QColor::HexRgb).toUpper(), dark);
        QCOMPARE(color(*a, false).name(QColor::HexRgb).toUpper(), light);
        // The table: dark values first in case order, then the light ones.
        const int i = int(allAccentPalettes().indexOf(*a));
        QCOMPARE(allAccentPalettes().size(), 8);
        QCOMPARE(accentPaletteHexTable().size(), 16);
        QCOMPARE(accentPaletteHexTable().at(i), dark);
        QCOMPARE(accentPaletteHexTable().at(8 + i), light);
    }

    void themeColours()
    {
        UserDefaults& d = freshDefaults();
        AppearanceManager m(d);
        const QList<std::pair<QColor, const char*>> expected = {
            {m.lightBg, "#E8E8E8"}, {m.lightSidebarBg, "#E3E3E3"}, {m.lightCard, "#FFFFFF"},
            {m.lightBorder, "#D4D4D4"}, {m.lightText, "#222222"}, {m.lightTextSecondary, "#717171"},
            {m.lightTextTertiary, "#8E8E8E"}, {m.darkBg, "#161616"}, {m.darkSidebarBg, "#2E2E2E"},
            {m.darkCard, "#242424"}, {m.darkBorder, "#383838"}, {m.darkText, "#EEEEEE"},
            {m.darkTextSecondary, "#9E9E9E"}, {m.darkTextTertiary, "#8A8A8A"},
        };
        // Each theme colour is also fully opaque.
        for (const auto& [c, hex] : expected) {
            QCOMPARE(c.name(QColor::HexRgb).toUpper(), QString::fromLatin1(hex));
            QCOMPARE(c.alpha(), 255);
        }
    }

    void enumRawValuesAreExact()
    {
        // Every enum case round-trips through its raw text.
        for (auto mode : allAppearanceModes()) QCOMPARE(appearanceModeFromRaw(rawValue(mode)), mode);
        for (auto style : allChatStyles()) QCOMPARE(chatStyleFromRaw(rawValue(style)), style);
        for (auto font : allTerminalFonts()) QCOMPARE(terminalFontFromRaw(rawValue(font)), font);
        QCOMPARE(rawValue(AppearanceMode::system), QStringLiteral("system"));
        QCOMPARE(rawValue(ChatStyle::acp), QStringLiteral("acp"));
        QCOMPARE(rawValue(TerminalFont::sfMono), QStringLiteral("sfMono"));
        // Case changes and leading whitespace are rejected.
        QVERIFY(!appearanceModeFromRaw("Dark"));
        QVERIFY(!chatStyleFromRaw("ACP"));
        QVERIFY(!terminalFontFromRaw("sfmono"));
        QVERIFY(!terminalFontFromRaw(" sfMono"));
    }

    void reducedMotionFallsBackToAFade()
    {
        UserDefaults& d = freshDefaults();
        AppearanceManager m(d);
        bool reduce = false;
        m.setSystemReduceMotion([&] { return reduce; });
        enum class Transition { opacity, slide };
        // Slide is the wanted transition; effective() returns the opacity fallback only while
        // reduceMotion() is true.
        const auto effective = [&] {
            return MotionTransitionModifier<Transition>{Transition::slide, m.reduceMotion()}.effective(Transition::opacity);
        };
        // Read on every call, so flipping reduce changes the result without touching the manager.
        QCOMPARE(effective(), Transition::slide);
        reduce = true;
        QCOMPARE(effective(), Transition::opacity);
    }

    void sharedInstanceIsReplaceable()
    {
        UserDefaults& d = freshDefaults();
        AppearanceManager mine(d);
        // Installing an instance makes shared() return it; passing nullptr makes shared() return
        // some other instance.
        AppearanceManager::setShared(&mine);
        QCOMPARE(&AppearanceManager::shared(), &mine);
        AppearanceManager::setShared(nullptr);
        QVERIFY(&AppearanceManager::shared() != &mine);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Child run of settingsSurviveARestart: load from the named file and print.
    if (qEnvironmentVariableIsSet(kPrintEnv)) {
        UserDefaults d(qEnvironmentVariable(kPrintEnv));
        AppearanceManager m(d);
        // Prints the snapshot line and exits 0 without running any test.
        QTextStream(stdout) << snapshot(m) << '\n';
        return 0;
    }
    // Normal run: executes every private slot of TestAppearance.
    TestAppearance t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_appearance.moc"
