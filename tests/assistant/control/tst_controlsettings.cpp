// The control settings pane: the summary and rows for each state of the two
// checks, "Re-check", the user's grants given and taken back in the pane and
// what the control server then allows, and the real checks against X servers
// of the suite's own (with XTEST, without it, and a Wayland session).
#include "assistant/control/ControlGrants.h"
#include "assistant/control/ControlSettingsView.h"
#include "assistant/control/ControlTestSupport.h"
#include "assistant/control/MacControlMCPServer.h"
#include "assistant/control/MacControlPermissions.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "platform/X11ScreenInput.h"
#include "widgets/ShellTheme.h"
#include "widgets/StatusIndicator.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTcpSocket>
#include <QUrl>
#include <QtTest>

using namespace ControlTestSupport;

namespace {

QColor green() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, false)); }
QColor orange() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, true)); }

// "symbol colour" of an icon label.
QString icon(QWidget* w)
{
    auto* label = qobject_cast<QLabel*>(w);
    if (!label) return QStringLiteral("missing");
    const QColor c = label->property("symbolColor").value<QColor>();
    QString colour = c == green() ? QStringLiteral("green")
        : c == orange()           ? QStringLiteral("orange")
        : c == ShellTheme::textSecondary() ? QStringLiteral("secondary")
                                           : c.name();
    return label->property("symbol").toString() + u' ' + colour;
}

QString row(ControlSettingsView& view, const char* name)
{
    auto* box = view.findChild<QWidget*>(QLatin1String(name));
    if (!box) return QStringLiteral("missing");
    auto* button = box->findChild<QPushButton*>(QStringLiteral("button"));
    return icon(box->findChild<QLabel*>(QStringLiteral("icon"))) + QStringLiteral(" | ") + button->text()
        + (button->isEnabled() ? QStringLiteral(" (enabled)") : QString());
}

QPushButton* rowButton(ControlSettingsView& view, const char* name)
{
    auto* box = view.findChild<QWidget*>(QLatin1String(name));
    return box ? box->findChild<QPushButton*>(QStringLiteral("button")) : nullptr;
}

// One tool call to the control server over HTTP, as the agent makes it; the
// tool result, or an empty object when no answer came.
QJsonObject callTool(const QString& url, const char* tool, const QByteArray& args = "{}")
{
    const QUrl u(url);
    const QByteArray body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\""
        + QByteArray(tool) + "\",\"arguments\":" + args + "}}";
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(u.port()));
    if (!socket.waitForConnected(60000)) return {};
    socket.write("POST " + u.path().toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    // The server runs on this thread: the loop must turn while it answers.
    QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        60000);
    answer += socket.readAll();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (end < 0) return {};
    return QJsonDocument::fromJson(answer.mid(end + 4)).object().value("result").toObject();
}

QString resultText(const QJsonObject& result)
{
    const QJsonObject first = result.value("content").toArray().at(0).toObject();
    return first.value("type").toString() == QLatin1String("image") ? QStringLiteral("image")
                                                                     : first.value("text").toString();
}

const QString kDenied = QStringLiteral("permission denied: grant Screen Recording + Accessibility to corvanta");

QString artifactsDir()
{
    const QString dir = TestSupport::binaryDir() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

class TestControlSettings : public QObject {
    Q_OBJECT

private slots:
    // The application's own palette, so the screenshots show the pane as it looks there.
    void initTestCase() { ShellTheme::installApplicationPalette(); }
    // Every test starts as a new user does: nothing granted.
    void init()
    {
        MacControlPermissions::setScreenRecordingGranted(false);
        MacControlPermissions::setAccessibilityGranted(false);
    }

    void states_data()
    {
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("input");
        QTest::addColumn<bool>("wayland");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("summaryIcon");
        QTest::addColumn<QString>("screenRow");
        QTest::addColumn<QString>("accessibilityRow");
        const QString check = QStringLiteral("checkmark.circle.fill green | Revoke (enabled)");
        const QString circle = QStringLiteral("circle secondary | Grant (enabled)");
        const QString warn = QStringLiteral("exclamationmark.triangle.fill orange");
        QTest::newRow("both") << true << true << false << "Both granted" << "checkmark.circle.fill green" << check << check;
        QTest::newRow("screen only") << true << false << false << "Needs Accessibility" << warn << check << circle;
        QTest::newRow("input only") << false << true << false << "Needs Screen Recording" << warn << circle << check;
        QTest::newRow("neither") << false << false << false << "Needs Accessibility + Screen Recording" << warn << circle
                                 << circle;
        QTest::newRow("Wayland") << false << false << true << "Control my computer needs an X11 session." << warn
                                 << circle << circle;
    }
    void states()
    {
        QFETCH(bool, screen);
        QFETCH(bool, input);
        QFETCH(bool, wayland);
        QFETCH(QString, summary);
        QFETCH(QString, summaryIcon);
        QFETCH(QString, screenRow);
        QFETCH(QString, accessibilityRow);
        MacControlPermissions::setScreenRecordingGranted(screen);
        MacControlPermissions::setAccessibilityGranted(input);
        ControlSettingsView view(!screen, !input, false);
        view.setChecks([=] { return ScreenInputAccess{screen, input, wayland}; });
        view.resize(520, 520);
        view.show(); // appearing checks again
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.screenGranted(), screen);
        QCOMPARE(view.accessibilityGranted(), input);
        QCOMPARE(view.summary(), summary);
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("summaryText"))->text(), summary);
        QCOMPARE(icon(view.findChild<QLabel*>(QStringLiteral("summaryIcon"))), summaryIcon);
        QCOMPARE(row(view, "screenRecordingRow"), screenRow);
        QCOMPARE(row(view, "accessibilityRow"), accessibilityRow);
        QVERIFY(view.findChild<QLabel*>(QStringLiteral("caption"))
                    ->text()
                    .startsWith(QStringLiteral("\u201c" "Control my computer\u201d lets Ivra")));
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
        QVERIFY(view.grab().save(artifactsDir() + QStringLiteral("/control-settings-") + tag + QStringLiteral(".png")));
    }

    void texts()
    {
        ControlSettingsView view(true, false);
        view.setChecks([] { return ScreenInputAccess{true, false, false}; });
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("caption"))->text(),
                 QStringLiteral("\u201c" "Control my computer\u201d lets Ivra, asked from your paired phone, take "
                                "screenshots and click/type on your behalf. It needs both permissions below. They are "
                                "off until you grant them here, count at once, and can be revoked at any time."));
        QStringList titles, explanations;
        for (const char* name : {"screenRecordingRow", "accessibilityRow"}) {
            auto* box = view.findChild<QWidget*>(QLatin1String(name));
            titles << box->findChild<QLabel*>(QStringLiteral("title"))->text();
            explanations << box->findChild<QLabel*>(QStringLiteral("explanation"))->text();
        }
        QCOMPARE(titles, (QStringList{"Screen Recording", "Accessibility"}));
        QCOMPARE(explanations,
                 (QStringList{"Lets Ivra take pictures of the whole screen, every open window included, and send them "
                              "to the phone.",
                              "Lets Ivra move the pointer, click, type, press keys and scroll anywhere on this "
                              "computer, as if you did."}));
        QCOMPARE(view.findChild<QPushButton*>(QStringLiteral("recheck"))->text(), QStringLiteral("Re-check"));
        QVERIFY(view.minimumWidth() >= 480 && view.minimumHeight() >= 320);
        // Before it appears, the pane shows what its maker read.
        QCOMPARE(view.summary(), QStringLiteral("Needs Accessibility"));
    }

    // "Re-check" reads the checks again; nothing else does.
    void recheck()
    {
        int reads = 0;
        ScreenInputAccess now{false, false, false};
        ControlSettingsView view(false, false);
        view.setChecks([&] {
            ++reads;
            return now;
        });
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(reads, 1);
        now = {true, true, false};
        MacControlPermissions::setScreenRecordingGranted(true);
        MacControlPermissions::setAccessibilityGranted(true);
        QTest::qWait(50);
        QCOMPARE(view.summary(), QStringLiteral("Needs Accessibility + Screen Recording"));
        auto* button = view.findChild<QPushButton*>(QStringLiteral("recheck"));
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(reads, 2);
        QCOMPARE(view.summary(), QStringLiteral("Both granted"));
        QCOMPARE(row(view, "accessibilityRow"), QStringLiteral("checkmark.circle.fill green | Revoke (enabled)"));
    }

    // Desktop control is refused until the user grants both permissions in
    // the pane, allowed from that moment (no relaunch), and refused again
    // once one is revoked; the grants are kept in the settings.
    void grantsInThePane()
    {
        auto desktop = std::make_shared<FakeScreenInput>();
        MacControlMCPServer server(MacControl(ControlPermissions::granted, desktop));
        server.setGrants(&ControlGrants::both);
        bool started = false;
        server.start(0, [&](std::expected<void, MacControlMCPServerError> r) { started = r.has_value(); });
        QVERIFY(started);
        const QString url = server.url(QUuid::createUuid());

        ControlSettingsView view(false, false);
        // A desktop that can give both: what counts is the user's word.
        view.setChecks([] { return ControlSettingsView::withGrants({true, true, false}); });
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.summary(), QStringLiteral("Needs Accessibility + Screen Recording"));
        QCOMPARE(row(view, "screenRecordingRow"), QStringLiteral("circle secondary | Grant (enabled)"));

        QCOMPARE(resultText(callTool(url, "click", R"({"x":5,"y":6})")), kDenied);
        QCOMPARE(resultText(callTool(url, "screenshot")), kDenied);

        QTest::mouseClick(rowButton(view, "screenRecordingRow"), Qt::LeftButton);
        QCOMPARE(row(view, "screenRecordingRow"), QStringLiteral("checkmark.circle.fill green | Revoke (enabled)"));
        QCOMPARE(view.summary(), QStringLiteral("Needs Accessibility"));
        QVERIFY(UserDefaults::standard().boolValue(QString::fromLatin1(ControlGrants::screenRecordingKey)));
        // One of the two is not enough, for any tool.
        QCOMPARE(resultText(callTool(url, "screenshot")), kDenied);
        QVERIFY(desktop->events.isEmpty());

        QTest::mouseClick(rowButton(view, "accessibilityRow"), Qt::LeftButton);
        QCOMPARE(view.summary(), QStringLiteral("Both granted"));
        QCOMPARE(resultText(callTool(url, "click", R"({"x":5,"y":6})")), QStringLiteral("ok"));
        QCOMPARE(resultText(callTool(url, "screenshot")), QStringLiteral("image"));
        QCOMPARE(desktop->events, (QStringList{"click left 5 6 1", "capture"}));

        QTest::mouseClick(rowButton(view, "accessibilityRow"), Qt::LeftButton);
        QCOMPARE(row(view, "accessibilityRow"), QStringLiteral("circle secondary | Grant (enabled)"));
        QVERIFY(!UserDefaults::standard().contains(QString::fromLatin1(ControlGrants::accessibilityKey)));
        QCOMPARE(resultText(callTool(url, "key", R"({"combo":"return"})")), kDenied);
        QCOMPARE(desktop->events.size(), 2);

        // Granted elsewhere (another window of the pane, the settings file):
        // "Re-check" reads it.
        ControlGrants::setAccessibility(UserDefaults::standard(), true);
        QCOMPARE(row(view, "accessibilityRow"), QStringLiteral("circle secondary | Grant (enabled)"));
        QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("recheck")), Qt::LeftButton);
        QCOMPARE(row(view, "accessibilityRow"), QStringLiteral("checkmark.circle.fill green | Revoke (enabled)"));
        QCOMPARE(resultText(callTool(url, "key", R"({"combo":"return"})")), QStringLiteral("ok"));
    }

    // How the pane looks, dark and light, with the grants off and on.
    void screenshots()
    {
        for (AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light}) {
            AppearanceManager::shared().setMode(mode);
            for (bool on : {false, true}) {
                MacControlPermissions::setScreenRecordingGranted(on);
                MacControlPermissions::setAccessibilityGranted(on);
                ControlSettingsView view(false, false);
                view.setChecks([] { return ControlSettingsView::withGrants({true, true, false}); });
                view.resize(520, 520);
                view.show();
                QVERIFY(QTest::qWaitForWindowExposed(&view));
                QTest::qWait(50);
                QCOMPARE(view.summary(), on ? QStringLiteral("Both granted") : QStringLiteral("Needs Accessibility + Screen Recording"));
                // Every text is shown whole at the pane's width.
                for (QLabel* l : view.findChildren<QLabel*>()) {
                    if (!l->isVisible() || !l->wordWrap()) continue;
                    QVERIFY2(l->height() >= l->heightForWidth(l->width()), qPrintable(l->text()));
                }
                const QImage shot = view.grab().toImage();
                // The button's label is drawn: its text colour differs from
                // the background somewhere inside it.
                QPushButton* button = rowButton(view, "screenRecordingRow");
                const QRect inside(button->mapTo(&view, QPoint(0, 0)) * shot.devicePixelRatio(),
                                   button->size() * shot.devicePixelRatio());
                QSet<QRgb> colours;
                for (int y = inside.top(); y <= inside.bottom(); y += 2)
                    for (int x = inside.left(); x <= inside.right(); x += 2) colours.insert(shot.pixel(x, y));
                QVERIFY(colours.size() > 2);
                const QString name = QStringLiteral("/control-settings-grants-%1-%2.png")
                                         .arg(on ? QStringLiteral("on") : QStringLiteral("off"),
                                              mode == AppearanceMode::dark ? QStringLiteral("dark") : QStringLiteral("light"));
                QVERIFY(shot.save(artifactsDir() + name));
            }
        }
    }

    // The real checks against X servers of their own.
    void realChecks_data()
    {
        QTest::addColumn<bool>("xtest");
        QTest::addColumn<bool>("wayland");
        QTest::addColumn<QString>("summary");
        QTest::newRow("Xvfb") << true << false << "Both granted";
        QTest::newRow("Xvfb without XTEST") << false << false << "Needs Accessibility";
        QTest::newRow("Wayland session") << true << true << "Control my computer needs an X11 session.";
    }
    void realChecks()
    {
        QFETCH(bool, xtest);
        QFETCH(bool, wayland);
        QFETCH(QString, summary);
        Xvfb x;
        QVERIFY(x.start(QSize(640, 480), xtest ? QStringList() : QStringList{"-extension", "XTEST"}));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), wayland ? QStringLiteral("wayland") : QStringLiteral("x11"));
        const QByteArray display = x.display();
        ControlSettingsView view(false, false);
        view.setChecks([display, env] { return X11ScreenInput::checkAccess(display, env); });
        view.recheckPermissions();
        QCOMPARE(view.summary(), summary);
        QCOMPARE(view.screenGranted(), !wayland);
        QCOMPARE(view.accessibilityGranted(), xtest && !wayland);
    }
};

QTEST_MAIN(TestControlSettings)
#include "tst_controlsettings.moc"
