// The control settings pane: the summary and rows for each state of the two
// checks, "Re-check", and the real checks against X servers of the suite's
// own (with XTEST, without it, and a Wayland session).
#include "assistant/ControlSettingsView.h"
#include "assistant/ControlTestSupport.h"
#include "platform/X11ScreenInput.h"
#include "widgets/ShellTheme.h"
#include "widgets/StatusIndicator.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace ControlTestSupport;

namespace {

// Reference colours for icon(): the idle status content with the second argument false, then true.
// Comparing against these lets the expectations say "green" and "orange" instead of colour values.
QColor green() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, false)); }
QColor orange() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, true)); }

// "symbol colour" of an icon label.
QString icon(QWidget* w)
{
    // A null widget, or one that is not a QLabel, gives "missing". The comparison then fails with
    // a readable value instead of dereferencing nothing.
    auto* label = qobject_cast<QLabel*>(w);
    if (!label) return QStringLiteral("missing");
    // Reads the label's dynamic "symbolColor" property. A colour other than the three named ones
    // falls back to QColor::name(), e.g. "#ff0000", so an unexpected colour shows up in the
    // failure message.
    const QColor c = label->property("symbolColor").value<QColor>();
    QString colour = c == green() ? QStringLiteral("green")
        : c == orange()           ? QStringLiteral("orange")
        : c == ShellTheme::textSecondary() ? QStringLiteral("secondary")
                                           : c.name();
    // The result is the symbol name, a space and the colour name, e.g. "circle secondary".
    return label->property("symbol").toString() + u' ' + colour;
}

// Describes the named row box as "<icon> | <button text>", adding " (enabled)" only when the
// button is enabled. The expectations in states() carry no suffix, so they also assert that both
// row buttons are disabled there.
QString row(ControlSettingsView& view, const char* name)
{
    auto* box = view.findChild<QWidget*>(QLatin1String(name));
    if (!box) return QStringLiteral("missing");
    auto* button = box->findChild<QPushButton*>(QStringLiteral("button"));
    return icon(box->findChild<QLabel*>(QStringLiteral("icon"))) + QStringLiteral(" | ") + button->text()
        + (button->isEnabled() ? QStringLiteral(" (enabled)") : QString());
}

// Screenshots go to an "artifacts" folder beside the test binary. mkpath also succeeds when the
// folder already exists, so repeated runs overwrite the same files.
QString artifactsDir()
{
    const QString dir = TestSupport::binaryDir() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// Widget tests for ControlSettingsView. Each one drives the view through an injected check
// function, so no real permission state is needed except in realChecks().
class TestControlSettings : public QObject {
    Q_OBJECT

private slots:
    // The application's own palette, so the screenshots show the pane as it looks there.
    void initTestCase() { ShellTheme::installApplicationPalette(); }

    // Each row states what the check function reports and the texts and icons expected. In the
    // Wayland row both checks report false, and the summary names the session kind instead of the
    // missing permissions.
    void states_data()
    {
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("input");
        QTest::addColumn<bool>("wayland");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("summaryIcon");
        QTest::addColumn<QString>("screenRow");
        QTest::addColumn<QString>("accessibilityRow");
        // Shorthands for the three icon states: granted row, ungranted row and the warning summary
        // icon.
        const QString check = QStringLiteral("checkmark.circle.fill green | Open Settings\u2026");
        const QString circle = QStringLiteral("circle secondary | Grant\u2026");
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
        // The constructor gets the opposite of what the checks will report. The later comparisons
        // therefore only pass if showing the view replaced the constructor's values with a fresh
        // read.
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
        // Turns the data tag into a file name, e.g. "screen only" becomes
        // "control-settings-screen-only.png", so each row keeps its own screenshot.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
        QVERIFY(view.grab().save(artifactsDir() + QStringLiteral("/control-settings-") + tag + QStringLiteral(".png")));
    }

    void texts()
    {
        // The view is never shown here, so the function given to setChecks is never called. Every
        // text checked below comes from construction alone.
        ControlSettingsView view(true, false);
        view.setChecks([] { return ScreenInputAccess{true, false, false}; });
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("caption"))->text(),
                 QStringLiteral("\u201c" "Control my computer\u201d lets Ivra take screenshots and click/type on your "
                                "behalf. It needs both permissions below. Grant them once, then relaunch corvanta."));
        QStringList titles, explanations;
        for (const char* name : {"screenRecordingRow", "accessibilityRow"}) {
            auto* box = view.findChild<QWidget*>(QLatin1String(name));
            titles << box->findChild<QLabel*>(QStringLiteral("title"))->text();
            explanations << box->findChild<QLabel*>(QStringLiteral("explanation"))->text();
        }
        QCOMPARE(titles, (QStringList{"Screen Recording", "Accessibility"}));
        QCOMPARE(explanations, (QStringList{"So Ivra can see what's on screen.", "So Ivra can click, type, and scroll."}));
        QCOMPARE(view.findChild<QPushButton*>(QStringLiteral("recheck"))->text(), QStringLiteral("Re-check"));
        // Only lower bounds are asserted, so a larger layout still passes.
        QVERIFY(view.minimumWidth() >= 480 && view.minimumHeight() >= 320);
        // Before it appears, the pane shows what its maker read.
        QCOMPARE(view.summary(), QStringLiteral("Needs Accessibility"));
    }

    // "Re-check" reads the checks again; nothing else does.
    void recheck()
    {
        // Counts calls of the check function. The function returns `now` by reference, so changing
        // `now` later changes what the next read returns.
        int reads = 0;
        ScreenInputAccess now{false, false, false};
        ControlSettingsView view(false, false);
        view.setChecks([&] {
            ++reads;
            return now;
        });
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Showing the view reads exactly once.
        QCOMPARE(reads, 1);
        now = {true, true, false};
        // The permissions have changed and the event loop has had time to run. Because the summary
        // still shows the first read, nothing but the button triggers a new read.
        QTest::qWait(50);
        QCOMPARE(view.summary(), QStringLiteral("Needs Accessibility + Screen Recording"));
        auto* button = view.findChild<QPushButton*>(QStringLiteral("recheck"));
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        // One click gives exactly one more read, and the rows follow the new result.
        QCOMPARE(reads, 2);
        QCOMPARE(view.summary(), QStringLiteral("Both granted"));
        QCOMPARE(row(view, "accessibilityRow"), QStringLiteral("checkmark.circle.fill green | Open Settings\u2026"));
    }

    // The real checks against X servers of their own.
    void realChecks_data()
    {
        // Each row is a real X server started by the suite. The XTEST flag controls whether the
        // server offers that extension, and the Wayland flag sets only the session type the check
        // sees.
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
        // The X server option "-extension XTEST" disables the extension. An empty list leaves the
        // server's defaults.
        QVERIFY(x.start(QSize(640, 480), xtest ? QStringList() : QStringList{"-extension", "XTEST"}));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both variables are pinned, so the session kind seen by checkAccess comes from the row
        // alone and not from the machine running the tests.
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), wayland ? QStringLiteral("wayland") : QStringLiteral("x11"));
        const QByteArray display = x.display();
        ControlSettingsView view(false, false);
        // The display and environment are captured by value, so the function stays valid after
        // this scope's copies change.
        view.setChecks([display, env] { return X11ScreenInput::checkAccess(display, env); });
        // Re-checks directly, without showing the view, so the result is the single read made
        // here.
        view.recheckPermissions();
        QCOMPARE(view.summary(), summary);
        QCOMPARE(view.screenGranted(), !wayland);
        // A Wayland session fails both checks. A server without XTEST fails only the accessibility
        // check.
        QCOMPARE(view.accessibilityGranted(), xtest && !wayland);
    }
};

// QTEST_MAIN builds a full application object because the tests create widgets and take
// screenshots.
QTEST_MAIN(TestControlSettings)
#include "tst_controlsettings.moc"
