// The permission sheet's rules as tables, and how it ends: only the user's
// own dismissal reports one; no button is a default.

#include "TranscriptViewFixture.h"

#include "transcript/PermissionSheet.h"

#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QApplication>
#include <QTest>

namespace {
// Builds a request through the same JSON parsing the agent's messages go through, always with
// session id "s"; when the parse yields nothing, a default-constructed request is returned, so a
// bad table row still gives the test a value to compare.
acp::RequestPermissionRequest request(const QJsonObject& toolCall, const QJsonArray& options)
{
    const auto r = acp::RequestPermissionRequest::fromJson(
        QJsonObject{{"sessionId", "s"}, {"toolCall", toolCall}, {"options", options}});
    return r ? *r : acp::RequestPermissionRequest{};
}
} // namespace

// The pure rules in PermissionRules are checked straight against their tables, and the widget is
// checked to show the same results; one appearance fixture is shared by every test.
class TestPermissionSheet : public QObject {
    Q_OBJECT
    AppearanceFixture m_fixture;

private slots:
    // The fixture is installed once for the whole run; the dark mode that emphasis sets on its
    // appearance is not reset afterwards.
    void initTestCase()
    {
        m_fixture.install();
    }
    void cleanupTestCase() { m_fixture.remove(); }

    void locations_data()
    {
        // A null QJsonValue in this column means the tool call has no "locations" key at all,
        // which is a different case from an empty array.
        QTest::addColumn<QJsonValue>("locations");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("absent") << QJsonValue() << QStringList();
        QTest::newRow("empty") << QJsonValue(QJsonArray()) << QStringList();
        // Three entries give two lines: the entry with a line but no path is dropped rather than
        // shown as ":3", and a path without a line is shown bare.
        QTest::newRow("path and line, path, line only")
            << QJsonValue(QJsonArray{QJsonObject{{"path", "/tmp/a.txt"}, {"line", 42}}, QJsonObject{{"path", "/tmp/b.txt"}},
                                     QJsonObject{{"line", 3}}})
            << QStringList{"/tmp/a.txt:42", "/tmp/b.txt"};
        QTest::newRow("markup stays text") << QJsonValue(QJsonArray{QJsonObject{{"path", "<b>x</b>"}, {"line", 0}}})
                                           << QStringList{"<b>x</b>:0"};
        // The agent's numbers: a line that is no whole number in range is absent.
        QTest::newRow("line 1e300")
            << QJsonValue(QJsonArray{QJsonObject{{"path", "/tmp/a.txt"}, {"line", 1e300}}}) << QStringList{"/tmp/a.txt"};
        // 9.3e18 is above the largest signed 64-bit integer (about 9.22e18), 2.5 is not whole and
        // "12" is a string; in each case the path is shown with no line.
        QTest::newRow("line -1e300, infinity-like, fraction, text")
            << QJsonValue(QJsonArray{QJsonObject{{"path", "/a"}, {"line", -1e300}},
                                     QJsonObject{{"path", "/b"}, {"line", 9.3e18}},
                                     QJsonObject{{"path", "/c"}, {"line", 2.5}},
                                     QJsonObject{{"path", "/d"}, {"line", "12"}}})
            << QStringList{"/a", "/b", "/c", "/d"};
        // 4294967295 is 2^32 − 1, the largest unsigned 32-bit value, and it is still shown, while
        // 9.3e18 and 1e300 are not.
        QTest::newRow("largest whole line") << QJsonValue(QJsonArray{QJsonObject{{"path", "/a"}, {"line", 4294967295.0}}})
                                            << QStringList{"/a:4294967295"};
    }
    // Checks the rule and the widget in one pass: the sheet's labels must match locationLines in
    // the same order, each in plain text so a path cannot render as rich text, and the locations
    // area is hidden exactly when there are no lines.
    void locations()
    {
        QFETCH(QJsonValue, locations);
        QFETCH(QStringList, lines);
        QJsonObject call{{"toolCallId", "t"}};
        // Leaving the key out for the null row is what separates "absent" from "empty" in the
        // table.
        if (!locations.isNull()) call.insert("locations", locations);
        const auto r = request(call, {});
        QCOMPARE(PermissionRules::locationLines(r.toolCall), lines);
        // The sheet has no parent and is never shown; only the widgets it builds are inspected.
        PermissionSheet sheet(r, nullptr);
        QStringList shown;
        for (QLabel* l : sheet.locationLabels()) {
            QCOMPARE(l->textFormat(), Qt::PlainText);
            shown << l->text();
        }
        QCOMPARE(shown, lines);
        QCOMPARE(sheet.locationsArea()->isHidden(), lines.isEmpty());
    }

    void titles_data()
    {
        QTest::addColumn<QJsonValue>("title");
        QTest::addColumn<QString>("shown");
        // Only a missing title falls back to "Tool call"; an empty string counts as a given title
        // and is shown empty.
        QTest::newRow("absent") << QJsonValue() << "Tool call";
        QTest::newRow("empty stays empty") << QJsonValue("") << "";
        QTest::newRow("given") << QJsonValue("Run make") << "Run make";
    }
    void titles()
    {
        QFETCH(QJsonValue, title);
        QFETCH(QString, shown);
        QJsonObject call{{"toolCallId", "t"}};
        if (!title.isNull()) call.insert("title", title);
        QCOMPARE(PermissionRules::title(request(call, {}).toolCall), shown);
    }

    void emphasis_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("strong");
        QTest::newRow("allow_once") << "allow_once" << true;
        QTest::newRow("allow_always") << "allow_always" << true;
        QTest::newRow("reject_once") << "reject_once" << false;
        QTest::newRow("reject_always") << "reject_always" << false;
        // Matching is case-sensitive: the upper-case kind is not strong.
        QTest::newRow("upper case") << "ALLOW_ONCE" << false;
        // The table expects "always_allow" to be strong, so "allow" need not start the kind;
        // neither "reject" kind contains it.
        QTest::newRow("anywhere") << "always_allow" << true;
        QTest::newRow("empty") << "" << false;
    }
    void emphasis()
    {
        QFETCH(QString, kind);
        QFETCH(bool, strong);
        QCOMPARE(PermissionRules::isStrong(kind), strong);
        // Colors are checked in dark mode. A strong button has a near-white fill with dark name
        // text; a plain one has white at alpha 8 of 255, almost transparent, with near-white text.
        // For the strong fill only rgb() is compared, so its alpha is not checked.
        m_fixture.appearance->setMode(AppearanceMode::dark);
        PermissionOptionButton b({"o", "Name", kind, {}});
        QCOMPARE(b.isStrong(), strong);
        if (strong) {
            QCOMPARE(b.fillColor().rgb(), QColor(0xEE, 0xEE, 0xEE).rgb());
            QCOMPARE(b.nameColor(), QColor(0x16, 0x16, 0x16));
        } else {
            QCOMPARE(b.fillColor(), QColor(255, 255, 255, 8));
            QCOMPARE(b.nameColor(), QColor(0xEE, 0xEE, 0xEE));
        }
    }

    // Return, Enter and Space must not answer the sheet until the user has moved focus onto an
    // option. Only Escape counts as the user's dismissal; closeQuietly does not.
    void onlyTheUserEndsIt()
    {
        QWidget host;
        host.resize(800, 600);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QJsonArray options{QJsonObject{{"optionId", "a"}, {"name", "Allow"}, {"kind", "allow_once"}}};
        PermissionSheet sheet(request({{"toolCallId", "t"}}, options), &host);
        // Each call of onChoose appends the chosen option's id, or nullopt when it is called with
        // no option, so the list records both how often and what was chosen.
        QList<std::optional<QString>> chosen;
        sheet.onChoose = [&](const std::optional<acp::PermissionOption>& o) {
            chosen << (o ? std::optional<QString>(o->optionId) : std::nullopt);
        };
        QSignalSpy dismissed(&sheet, &PermissionSheet::dismissedByUser);
        sheet.show();
        // Focus checks need the sheet to be the active window, which the
        // window manager-less X server grants a little after exposure.
        sheet.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&sheet));
        QCOMPARE(sheet.width(), PermissionSheet::sheetWidth);
        // This also covers the cancel button checked at the end, which must therefore be some
        // other widget type.
        QVERIFY(sheet.findChildren<QPushButton*>().isEmpty()); // nothing can be a default button
        // At first no option holds focus, so the keys below go to the sheet itself.
        QVERIFY(!sheet.optionButtons()[0]->hasFocus());
        QTest::keyClick(&sheet, Qt::Key_Return);
        QTest::keyClick(&sheet, Qt::Key_Enter);
        QTest::keyClick(&sheet, Qt::Key_Space);
        QVERIFY(chosen.isEmpty());
        QCOMPARE(dismissed.count(), 0);
        // Tab reaches an option, and Space then clicks that one.
        QTest::keyClick(&sheet, Qt::Key_Tab);
        QVERIFY(sheet.optionButtons()[0]->hasFocus());
        // Space is sent to the focused option button itself.
        QTest::keyClick(sheet.optionButtons()[0], Qt::Key_Space);
        QCOMPARE(chosen, (QList<std::optional<QString>>{QStringLiteral("a")}));
        // Closed from the code: no dismissal.
        sheet.closeQuietly();
        QCOMPARE(dismissed.count(), 0);
        // The same sheet object is shown again after closeQuietly; Escape then hides it and emits
        // dismissedByUser exactly once.
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        QTest::keyClick(&sheet, Qt::Key_Escape);
        QCOMPARE(dismissed.count(), 1);
        QVERIFY(!sheet.isVisible());
        // Replaced content keeps the sheet and shows the new request.
        sheet.setRequest(request({{"toolCallId", "u"}, {"title", "Second"}}, {}));
        QCOMPARE(sheet.titleLabel()->text(), QStringLiteral("Second"));
        QVERIFY(sheet.optionButtons().isEmpty());
        QVERIFY(sheet.optionsArea()->isHidden());
        QVERIFY(!sheet.cancelButton()->isHidden());
    }

    // While the sheet is up, the window behind it stays usable (its stop
    // button ends the turn) and the application's Quit works from the sheet;
    // the sheet has no minimize button to hide the application with.
    void quitStaysReachable()
    {
        QWidget window;
        window.resize(800, 600);
        // Quit has an application-wide shortcut (Ctrl+Q). New Agent keeps QAction's default
        // window-scoped context (Ctrl+N), so from inside the sheet the test can tell the two
        // shortcut contexts apart.
        auto* bar = new QMenuBar(&window);
        QMenu* app = bar->addMenu(QStringLiteral("corvanta"));
        QAction* quit = app->addAction(QStringLiteral("Quit corvanta"));
        quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        quit->setShortcutContext(Qt::ApplicationShortcut); // as the application's menus set it
        QAction* other = bar->addMenu(QStringLiteral("File"))->addAction(QStringLiteral("New Agent"));
        other->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
        int quits = 0, others = 0;
        connect(quit, &QAction::triggered, this, [&] { ++quits; });
        connect(other, &QAction::triggered, this, [&] { ++others; });
        // The sheet's parent is a pane inside the window, not the window itself.
        auto* pane = new QWidget(&window);
        pane->setGeometry(0, 30, 800, 570);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QJsonArray options{QJsonObject{{"optionId", "a"}, {"name", "Allow"}, {"kind", "allow_once"}}};
        PermissionSheet sheet(request({{"toolCallId", "t"}}, options), pane);
        int answers = 0;
        sheet.onChoose = [&](const std::optional<acp::PermissionOption>&) { ++answers; };
        QSignalSpy dismissed(&sheet, &PermissionSheet::dismissedByUser);
        sheet.show();
        sheet.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&sheet));
        // The sheet is not modal and no widget is the application's active modal widget, so input
        // to the window behind is not blocked.
        QVERIFY(!sheet.isModal() && sheet.windowModality() == Qt::NonModal);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(!(sheet.windowFlags() & Qt::WindowMinimizeButtonHint));
        // A close button is still offered.
        QVERIFY(sheet.windowFlags() & Qt::WindowCloseButtonHint);
        // A key of the window behind belongs to that window, not the sheet.
        QTest::keyClick(&sheet, Qt::Key_N, Qt::ControlModifier);
        // Ctrl+N is scoped to the main window, so while the sheet is the active window it does not
        // fire.
        QCOMPARE(others, 0);
        QTest::keyClick(&sheet, Qt::Key_Q, Qt::ControlModifier);
        // Ctrl+Q has application scope, so it fires while the sheet is active.
        QCOMPARE(quits, 1);
        // Quitting itself answers nothing from the sheet: the runtime's teardown does.
        QCOMPARE(answers, 0);
        QCOMPARE(dismissed.count(), 0);
        // Shown again, still one Quit, not two.
        sheet.closeQuietly();
        sheet.show();
        sheet.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&sheet));
        QTest::keyClick(&sheet, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quits, 2);
    }
};

// QTEST_MAIN creates the application object the widgets need and runs each private slot in
// declaration order, calling each _data function before its test.
QTEST_MAIN(TestPermissionSheet)
#include "tst_permissionsheet.moc"
