// The screen and input primitives: the combo and key tables, what each
// action asks of the desktop (a recording stand-in), and the real thing on
// X servers of the suite's own, watched by a recorder window.
#include "assistant/control/ControlTestSupport.h"
#include "assistant/control/MacControl.h"
#include "platform/X11ScreenInput.h"
#include "tst_maccontrol_x11.h"

#include <QImage>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace ControlTestSupport;
using namespace ControlActions;

Q_DECLARE_METATYPE(ControlAction)

namespace {

const QString denied = QStringLiteral("permission denied: grant Screen Recording + Accessibility to corvanta");
constexpr quint32 cmd = MacControl::maskCommand;
constexpr quint32 shift = MacControl::maskShift;
constexpr quint32 opt = MacControl::maskAlternate;
constexpr quint32 ctrl = MacControl::maskControl;

QString outcome(const std::expected<void, ControlError>& r)
{
    return r ? QStringLiteral("ok") : controlErrorMessage(r.error());
}

// Every kind of action once, for the cases that treat them all alike.
QList<std::pair<const char*, ControlAction>> everyAction()
{
    return {{"screenshot", Screenshot{}},      {"move", Move{1, 2}},
            {"click", Click{3, 4, true}},      {"double click", DoubleClick{5, 6}},
            {"drag", Drag{1, 2, 3, 4}},        {"type", Type{QStringLiteral("hi")}},
            {"key", Key{QStringLiteral("cmd+c")}}, {"invalid key combo", Key{QStringLiteral("hyper+c")}},
            {"scroll", Scroll{1, 2, 3, 40}}};
}

} // namespace

class TestMacControl : public QObject {
    Q_OBJECT

    Xvfb m_x;
    Recorder m_recorder;
    QSize m_screen{1280, 800};

    bool live() const { return !m_x.display().isEmpty(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_x.start(m_screen));
        QVERIFY(m_recorder.start(m_x.display()));
    }

    // The combination grammar: modifiers before the last "+", the key after it.
    void keyCombos_data()
    {
        QTest::addColumn<QString>("combo");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("code"); // -1: no code
        QTest::newRow("cmd+shift+4") << "cmd+shift+4" << true << (cmd | shift) << "4" << 21;
        QTest::newRow("Cmd+C") << "Cmd+C" << true << cmd << "C" << 8;
        QTest::newRow("return") << "return" << true << 0u << "return" << 36;
        QTest::newRow("⌘+space") << "\u2318+space" << true << cmd << "space" << 49;
        QTest::newRow("cmd+tab") << "cmd+tab" << true << cmd << "tab" << 48;
        QTest::newRow("cmd+t") << "cmd+t" << true << cmd << "t" << 17;
        QTest::newRow("f12 has no code") << "f12" << true << 0u << "f12" << -1;
        QTest::newRow("! has no code") << "!" << true << 0u << "!" << -1;
        QTest::newRow("every modifier") << "CTRL+Option+Shift+command+x" << true << (ctrl | opt | shift | cmd) << "x" << 7;
        QTest::newRow("symbols") << "\u2325+\u21e7+\u2303+z" << true << (opt | shift | ctrl) << "z" << 6;
        QTest::newRow("alt and opt") << "alt+opt+a" << true << opt << "a" << 0;
        QTest::newRow("repeated") << "cmd+cmd+c" << true << cmd << "c" << 8;
        QTest::newRow("key kept as written") << "ctrl+Delete" << true << ctrl << "Delete" << 51;
        QTest::newRow("mixed case") << "CoMmAnD+q" << true << cmd << "q" << 12;
        QTest::newRow("long s is no s") << "\u017fhift+a" << false << 0u << "" << -1;
        QTest::newRow("cmd+") << "cmd+" << false << 0u << "" << -1;
        QTest::newRow("lone +") << "+" << false << 0u << "" << -1;
        QTest::newRow("cmd++c") << "cmd++c" << false << 0u << "" << -1;
        QTest::newRow("cmd +c") << "cmd +c" << false << 0u << "" << -1;
        QTest::newRow("hyper+c") << "hyper+c" << false << 0u << "" << -1;
        QTest::newRow("empty") << "" << false << 0u << "" << -1;
    }
    void keyCombos()
    {
        QFETCH(QString, combo);
        QFETCH(bool, parses);
        QFETCH(quint32, flags);
        QFETCH(QString, key);
        QFETCH(int, code);
        const auto parsed = MacControl::parseKeyCombo(combo);
        QCOMPARE(parsed.has_value(), parses);
        if (!parsed) return;
        QCOMPARE(parsed->flags, flags);
        QCOMPARE(parsed->key, key);
        const auto c = MacControl::keyCode(parsed->key);
        QCOMPARE(c ? int(*c) : -1, code);
    }

    // Named keys, then only the first character: a-z and 0-9.
    void keyCodes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        const std::pair<const char*, int> named[] = {{"return", 36}, {"enter", 36}, {"ENTER", 36}, {"tab", 48},
                                                     {"space", 49},  {"delete", 51}, {"escape", 53}, {"esc", 53},
                                                     {"left", 123},  {"right", 124}, {"down", 125},  {"up", 126}};
        for (const auto& [n, c] : named) QTest::newRow(n) << QString::fromLatin1(n) << c;
        const char* letters = "asdfhgzxcvbqweryt";
        const int letterCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17};
        for (int i = 0; letters[i]; ++i)
            QTest::newRow(qPrintable(QStringLiteral("letter %1").arg(letters[i]))) << QString(QChar(letters[i])) << letterCodes[i];
        const std::pair<const char*, int> more[] = {{"o", 31}, {"u", 32}, {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38},
                                                    {"k", 40}, {"n", 45}, {"m", 46}, {"1", 18}, {"2", 19}, {"3", 20},
                                                    {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25},
                                                    {"0", 29}, {"M", 46}};
        for (const auto& [n, c] : more) QTest::newRow(n) << QString::fromLatin1(n) << c;
        // Longer than one character and not a named key: no key at all,
        // rather than the key of its first character.
        for (const char* n : {"f5", "F12", "home", "end", "pageup", "returned", "cmd", "ab", "1a", "leftt", "Esc "})
            QTest::newRow(n) << QString::fromLatin1(n) << -1;
        QTest::newRow("a long name") << QString(QStringLiteral("Escape").repeated(1000)) << -1;
        QTest::newRow("!") << "!" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("é") << "\u00e9" << -1;
        QTest::newRow("a with a combining accent") << "a\u0301" << -1;
        QTest::newRow("emoji") << "\U0001F600" << -1;
    }
    void keyCodes()
    {
        QFETCH(QString, name);
        QFETCH(int, code);
        const auto c = MacControl::keyCode(name);
        QCOMPARE(c ? int(*c) : -1, code);
        QCOMPARE(MacControl::screenKey(name).has_value(), c.has_value());
    }

    void actionKinds()
    {
        const QStringList names{"screenshot", "move", "click", "double_click", "drag", "type", "key", "scroll"};
        for (int i = 0; i < names.size(); ++i) QCOMPARE(MacControl::actionKind(names[i]), ControlActionKind(i));
        for (const char* other : {"Click", "double-click", "zoom", "", "screenshot "})
            QVERIFY(!MacControl::actionKind(QString::fromLatin1(other)));
    }

    // What each action asks of the desktop: points clamped onto the screen,
    // wheel clicks from pixels, one key per scalar, modifiers as keys held.
    void perform_data()
    {
        QTest::addColumn<ControlAction>("action");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("events");
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("move") << ControlAction(Move{10.9, 20.2}) << "ok" << QStringList{"move 10 20"};
        QTest::newRow("move off both ends") << ControlAction(Move{inf, -inf}) << "ok" << QStringList{"move 1280 0"};
        QTest::newRow("move NaN") << ControlAction(Move{nan, 5}) << "ok" << QStringList{"move 0 5"};
        QTest::newRow("click left of the screen") << ControlAction(Click{-50, 20, false}) << "ok"
                                                  << QStringList{"click left 0 20 1"};
        QTest::newRow("right click past the corner") << ControlAction(Click{1380, 805, true}) << "ok"
                                                     << QStringList{"click right 1280 800 1"};
        QTest::newRow("edge stays") << ControlAction(Click{1280, 800, false}) << "ok" << QStringList{"click left 1280 800 1"};
        QTest::newRow("double click") << ControlAction(DoubleClick{5, 6}) << "ok" << QStringList{"click left 5 6 2"};
        QTest::newRow("drag clamped") << ControlAction(Drag{-1, -1, 2000, 900}) << "ok" << QStringList{"drag 0 0 1280 800"};
        QTest::newRow("scroll 12.7 up, 3.2 right") << ControlAction(Scroll{10, 10, -3.2, 12.7}) << "ok"
                                                   << QStringList{"scroll 10 10 1 -1"};
        QTest::newRow("scroll 40 and 41") << ControlAction(Scroll{0, 0, 41, 40}) << "ok" << QStringList{"scroll 0 0 1 2"};
        QTest::newRow("scroll under a pixel") << ControlAction(Scroll{0, 0, -0.9, 0.9}) << "ok"
                                              << QStringList{"scroll 0 0 0 0"};
        QTest::newRow("scroll huge") << ControlAction(Scroll{0, 0, -1e300, 1e300}) << "ok"
                                     << QStringList{"scroll 0 0 100 -100"};
        QTest::newRow("scroll infinite and NaN") << ControlAction(Scroll{0, 0, nan, -inf}) << "ok"
                                                 << QStringList{"scroll 0 0 -100 0"};
        QTest::newRow("type héllo") << ControlAction(Type{QStringLiteral("h\u00e9llo")}) << "ok"
                                    << QStringList{"type 68 e9 6c 6c 6f"};
        QTest::newRow("type an emoji") << ControlAction(Type{QStringLiteral("\U0001F600")}) << "ok"
                                       << QStringList{"type 1f600"};
        QTest::newRow("type a combining mark") << ControlAction(Type{QStringLiteral("e\u0301")}) << "ok"
                                               << QStringList{"type 65 301"};
        QTest::newRow("key cmd+c") << ControlAction(Key{"cmd+c"}) << "ok" << QStringList{"key ctrl+c"};
        QTest::newRow("key Cmd+Shift+Left") << ControlAction(Key{"Cmd+Shift+Left"}) << "ok"
                                            << QStringList{"key ctrl+shift+Left"};
        QTest::newRow("key cmd+ctrl+a") << ControlAction(Key{"cmd+ctrl+a"}) << "ok" << QStringList{"key ctrl+a"};
        QTest::newRow("key option+tab") << ControlAction(Key{"option+tab"}) << "ok" << QStringList{"key alt+Tab"};
        QTest::newRow("key delete") << ControlAction(Key{"delete"}) << "ok" << QStringList{"key BackSpace"};
        QTest::newRow("key F5") << ControlAction(Key{"F5"}) << "invalid key combo" << QStringList{};
        QTest::newRow("key home") << ControlAction(Key{"home"}) << "invalid key combo" << QStringList{};
        QTest::newRow("key ctrl+end") << ControlAction(Key{"ctrl+end"}) << "invalid key combo" << QStringList{};
        QTest::newRow("key cmd+C") << ControlAction(Key{"cmd+C"}) << "ok" << QStringList{"key ctrl+c"};
        QTest::newRow("key !") << ControlAction(Key{"!"}) << "invalid key combo" << QStringList{};
        QTest::newRow("key hyper+c") << ControlAction(Key{"hyper+c"}) << "invalid key combo" << QStringList{};
        QTest::newRow("screenshot") << ControlAction(Screenshot{}) << "ok" << QStringList{"capture"};
    }
    void perform()
    {
        QFETCH(ControlAction, action);
        QFETCH(QString, result);
        QFETCH(QStringList, events);
        auto desktop = std::make_shared<FakeScreenInput>();
        const MacControl control(ControlPermissions::granted, desktop);
        QCOMPARE(outcome(control.perform(action)), result);
        QCOMPARE(desktop->events, events);
    }

    // Without the grants nothing reaches the desktop, an invalid combo included.
    void deniedPostsNothing()
    {
        auto desktop = std::make_shared<FakeScreenInput>();
        const MacControl control(ControlPermissions::denied, desktop);
        for (const auto& [name, action] : everyAction()) QCOMPARE(outcome(control.perform(action)), denied);
        QCOMPARE(control.screenshot().error(), ControlError::permissionDenied);
        QCOMPARE(desktop->events, QStringList{});
    }

    // A desktop that refuses an event or the picture: permission denied.
    void refusalIsPermissionDenied()
    {
        auto desktop = std::make_shared<FakeScreenInput>();
        desktop->refuse = true;
        const MacControl control(ControlPermissions::granted, desktop);
        for (const auto& [name, action] : everyAction()) {
            const QString expected = QByteArray(name) == "invalid key combo" ? QStringLiteral("invalid key combo") : denied;
            QCOMPARE(outcome(control.perform(action)), expected);
        }
        QCOMPARE(control.screenshot().error(), ControlError::permissionDenied);
        desktop->refuse = false;
        desktop->size = QSize();
        QCOMPARE(outcome(control.perform(Click{1, 1, false})), denied);
    }

    void screenshotIsThePicture()
    {
        auto desktop = std::make_shared<FakeScreenInput>();
        const MacControl control(ControlPermissions::granted, desktop);
        const auto png = control.screenshot();
        QVERIFY(png);
        QVERIFY(png->startsWith("\x89PNG\r\n\x1a\n"));
        const QImage back = QImage::fromData(*png, "PNG");
        QCOMPARE(back.size(), desktop->picture.size());
        QCOMPARE(back.pixel(3, 2), desktop->picture.pixel(3, 2));
    }

    void scalarKeysyms_data()
    {
        QTest::addColumn<uint>("scalar");
        QTest::addColumn<qulonglong>("keysym");
        QTest::newRow("letter") << uint('a') << qulonglong(0x61);
        QTest::newRow("space") << uint(' ') << qulonglong(0x20);
        QTest::newRow("é (Latin-1)") << 0xe9u << qulonglong(0xe9);
        QTest::newRow("Ā") << 0x100u << qulonglong(0x1000100);
        QTest::newRow("emoji") << 0x1f600u << qulonglong(0x101f600);
        QTest::newRow("line feed") << uint('\n') << qulonglong(0xff0d);
        QTest::newRow("carriage return") << uint('\r') << qulonglong(0xff0d);
        QTest::newRow("tab") << uint('\t') << qulonglong(0xff09);
        QTest::newRow("backspace") << 8u << qulonglong(0xff08);
        QTest::newRow("delete") << 0x7fu << qulonglong(0xff08);
        QTest::newRow("escape") << 0x1bu << qulonglong(0xff1b);
        QTest::newRow("other control") << 1u << qulonglong(0);
        QTest::newRow("C1 control") << 0x85u << qulonglong(0);
        QTest::newRow("lone surrogate") << 0xd800u << qulonglong(0);
        QTest::newRow("beyond Unicode") << 0x110000u << qulonglong(0);
    }
    void scalarKeysyms()
    {
        QFETCH(uint, scalar);
        QFETCH(qulonglong, keysym);
        QCOMPARE(qulonglong(X11ScreenInput::keysymForScalar(char32_t(scalar))), keysym);
    }

    // MARK: on a real X server

    void liveScreenshot()
    {
        const MacControl control(ControlPermissions::granted, std::make_shared<X11ScreenInput>(m_x.display()));
        const auto png = control.screenshot();
        QVERIFY(png);
        const QImage image = QImage::fromData(*png, "PNG");
        QCOMPARE(image.size(), m_screen);
        QCOMPARE(QColor(image.pixel(640, 100)), QColor(0x12, 0x9a, 0xd6));
    }

    // Off-screen points are clamped; the X server holds the pointer on the last pixel.
    void livePointerClamped()
    {
        const MacControl control(ControlPermissions::granted, std::make_shared<X11ScreenInput>(m_x.display()));
        QCOMPARE(outcome(control.perform(Click{-50, 20, false})), QStringLiteral("ok"));
        QCOMPARE(XProbe::pointer(m_x.display()), std::optional<QPoint>(QPoint(0, 20)));
        QCOMPARE(outcome(control.perform(Move{m_screen.width() + 100.0, m_screen.height() + 5.0})), QStringLiteral("ok"));
        QCOMPARE(XProbe::pointer(m_x.display()), std::optional<QPoint>(QPoint(m_screen.width() - 1, m_screen.height() - 1)));
    }

    void liveMouse()
    {
        const MacControl control(ControlPermissions::granted, std::make_shared<X11ScreenInput>(m_x.display()));
        const auto at = [](const char* kind, const char* button, int x, int y) {
            return [=](const QJsonObject& e) {
                return e.value("e").toString() == QLatin1String(kind) && e.value("b").toString() == QLatin1String(button)
                    && e.value("x").toInt() == x && e.value("y").toInt() == y;
            };
        };
        QVERIFY(m_recorder.sync());
        m_recorder.clear();
        QCOMPARE(outcome(control.perform(Click{300, 200, false})), QStringLiteral("ok"));
        QVERIFY(m_recorder.waitFor(at("release", "left", 300, 200)));
        QCOMPARE(outcome(control.perform(Click{500, 250, true})), QStringLiteral("ok"));
        QVERIFY(m_recorder.waitFor(at("release", "right", 500, 250)));
        QCOMPARE(outcome(control.perform(DoubleClick{700, 300})), QStringLiteral("ok"));
        QVERIFY(m_recorder.waitFor(at("double", "left", 700, 300)));
        QCOMPARE(outcome(control.perform(Drag{200, 400, 600, 450})), QStringLiteral("ok"));
        QVERIFY(m_recorder.waitFor(at("release", "left", 600, 450)));
        QCOMPARE(outcome(control.perform(Scroll{900, 350, 0, 12.7})), QStringLiteral("ok")); // one click up
        QVERIFY(m_recorder.waitFor([](const QJsonObject& e) { return e.value("e").toString() == QLatin1String("wheel"); }));
        QVERIFY(m_recorder.sync());

        QStringList seen;
        for (const QJsonObject& e : m_recorder.events()) {
            const QString kind = e.value("e").toString();
            if (kind == QLatin1String("mark")) continue;
            QString line = kind + u' ' + e.value("b").toString() + u' ' + QString::number(e.value("x").toInt()) + u' '
                + QString::number(e.value("y").toInt());
            if (kind == QLatin1String("wheel"))
                line = QStringLiteral("wheel %1 %2 at %3 %4")
                           .arg(e.value("dx").toInt())
                           .arg(e.value("dy").toInt())
                           .arg(e.value("x").toInt())
                           .arg(e.value("y").toInt());
            seen << line;
        }
        QCOMPARE(seen, (QStringList{"press left 300 200", "release left 300 200", "press right 500 250",
                                    "release right 500 250", "press left 700 300", "release left 700 300",
                                    "double left 700 300", "release left 700 300", "press left 200 400",
                                    "move other 600 450", "release left 600 450", "wheel 0 120 at 900 350"}));
        QCOMPARE(XProbe::keysDown(m_x.display()), QList<int>{});
    }

    // Text the keyboard lacks (accents, capitals, shifted signs, an emoji)
    // arrives exactly, and no key stays down; the extra bindings are reused
    // and given back when the connection goes.
    void liveTyping()
    {
        auto desktop = std::make_unique<X11ScreenInput>(m_x.display());
        const MacControl control(ControlPermissions::granted,
                                 std::shared_ptr<ScreenInput>(desktop.get(), [](ScreenInput*) {}));
        const auto text = [this](const QString& t) {
            return m_recorder.waitFor([t](const QJsonObject& e) {
                return e.value("e").toString() == QLatin1String("text") && e.value("text").toString() == t;
            });
        };
        QCOMPARE(outcome(control.perform(Key{"ctrl+a"})), QStringLiteral("ok"));
        QCOMPARE(outcome(control.perform(Key{"delete"})), QStringLiteral("ok"));
        QCOMPARE(outcome(control.perform(Type{QStringLiteral("h\u00e9llo")})), QStringLiteral("ok"));
        QVERIFY(text(QStringLiteral("h\u00e9llo")));
        QCOMPARE(outcome(control.perform(Type{QStringLiteral("\U0001F600")})), QStringLiteral("ok"));
        QVERIFY(text(QStringLiteral("h\u00e9llo\U0001F600")));
        const int bound = desktop->boundKeyCodes();
        QCOMPARE(bound, 2);
        QCOMPARE(outcome(control.perform(Type{QStringLiteral(" Hi! \u00e9\u00e9 ~")})), QStringLiteral("ok"));
        QVERIFY(text(QStringLiteral("h\u00e9llo\U0001F600 Hi! \u00e9\u00e9 ~")));
        QCOMPARE(desktop->boundKeyCodes(), bound + 3); // H, !, ~; é is bound already
        QCOMPARE(XProbe::keysDown(m_x.display()), QList<int>{});

        // Command holds Control: select all, then type over the selection.
        m_recorder.clear();
        QCOMPARE(outcome(control.perform(Key{"cmd+a"})), QStringLiteral("ok"));
        QVERIFY(m_recorder.waitFor([](const QJsonObject& e) {
            return e.value("e").toString() == QLatin1String("selection")
                && e.value("text").toString() == QStringLiteral("h\u00e9llo\U0001F600 Hi! \u00e9\u00e9 ~");
        }));
        QCOMPARE(outcome(control.perform(Type{QStringLiteral("x")})), QStringLiteral("ok"));
        QVERIFY(text(QStringLiteral("x")));
        QCOMPARE(XProbe::keysDown(m_x.display()), QList<int>{});

        QVERIFY(XProbe::mapHasKeysym(m_x.display(), 0xe9));
        QVERIFY(XProbe::mapHasKeysym(m_x.display(), 0x101f600));
        desktop.reset();
        QVERIFY(!XProbe::mapHasKeysym(m_x.display(), 0xe9));
        QVERIFY(!XProbe::mapHasKeysym(m_x.display(), 0x101f600));
        QVERIFY(XProbe::mapHasKeysym(m_x.display(), 0x61)); // the keyboard's own keys stay
    }

    // Without XTEST, or in a Wayland session, the grants are missing: every
    // action and the screenshot fail and the recorder sees nothing.
    void liveDenied_data()
    {
        QTest::addColumn<bool>("xtest");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::newRow("no XTEST") << false << "" << "";
        QTest::newRow("XDG_SESSION_TYPE wayland") << true << "XDG_SESSION_TYPE" << "wayland";
        QTest::newRow("WAYLAND_DISPLAY set") << true << "WAYLAND_DISPLAY" << "wayland-0";
    }
    void liveDenied()
    {
        QFETCH(bool, xtest);
        QFETCH(QString, variable);
        QFETCH(QString, value);
        Xvfb other;
        Recorder otherRecorder;
        QByteArray display = m_x.display();
        Recorder* recorder = &m_recorder;
        if (!xtest) {
            QVERIFY(other.start(QSize(640, 480), {QStringLiteral("-extension"), QStringLiteral("XTEST")}));
            QVERIFY(otherRecorder.start(other.display()));
            display = other.display();
            recorder = &otherRecorder;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("XDG_SESSION_TYPE"));
        if (!variable.isEmpty()) env.insert(variable, value);

        const ScreenInputAccess access = X11ScreenInput::checkAccess(display, env);
        QCOMPARE(access, (ScreenInputAccess{!xtest, false, xtest}));
        const MacControl control = MacControl::live(display, env);
        QCOMPARE(control.permissions, ControlPermissions::denied);
        QVERIFY(recorder->sync());
        recorder->clear();
        for (const auto& [name, action] : everyAction()) QCOMPARE(outcome(control.perform(action)), denied);
        QCOMPARE(control.screenshot().error(), ControlError::permissionDenied);
        QVERIFY(recorder->sync());
        QCOMPARE(recorder->kinds(), QStringList{"mark"});

        if (!xtest) {
            // Granted or not, input through a display without XTEST is refused.
            const MacControl forced(ControlPermissions::granted, std::make_shared<X11ScreenInput>(display));
            QCOMPARE(outcome(forced.perform(Click{10, 10, false})), denied);
            QCOMPARE(outcome(forced.perform(Type{QStringLiteral("a")})), denied);
            QVERIFY(forced.screenshot().has_value());
        }
    }

    // The grants as the desktop gives them here: both.
    void liveGranted()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("XDG_SESSION_TYPE"));
        QCOMPARE(X11ScreenInput::checkAccess(m_x.display(), env), (ScreenInputAccess{true, true, false}));
        QCOMPARE(MacControl::live(m_x.display(), env).permissions, ControlPermissions::granted);
        QCOMPARE(X11ScreenInput::checkAccess(":999999", env), (ScreenInputAccess{}));
    }
};

QTEST_GUILESS_MAIN(TestMacControl)
#include "tst_maccontrol.moc"
