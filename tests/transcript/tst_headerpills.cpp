// The chat header's pills: the label and percentage rules as tables, and the
// pickers' menus as the user meets them.

#include "TranscriptViewFixture.h"

#include "transcript/PickerPill.h"
#include "transcript/PillRules.h"
#include "transcript/UsagePill.h"

#include <QMenu>
#include <QTest>

#include <limits>

namespace {
// Grey is expected for the percentage below 50% under the dark appearance that initTestCase
// selects. The usage rows compare it by rgba, so it must match exactly.
const QColor secondaryDark(0x9E, 0x9E, 0x9E);
// Amber is expected from 50% to 79%, and red from 80%. Both are built from float components and
// compared by rgba, so the pill must produce these same rounded channels.
const QColor amber = QColor::fromRgbF(0.9f, 0.65f, 0.2f);
const QColor red = QColor::fromRgbF(0.9f, 0.35f, 0.32f);

// Three entries, the last two sharing the id "plan", so a lookup by id is seen to take the first
// match. Only the second entry carries a description.
QList<SessionModeInfo> modes()
{
    return {{"default", "Default", std::nullopt, {}}, {"plan", "Plan", QStringLiteral("Plan first"), {}},
            {"plan", "Second plan", std::nullopt, {}}};
}
} // namespace

// QTest::addColumn and QFETCH need the column type registered with the meta-type system, so
// std::optional<QString> is declared before the data functions use it.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestHeaderPills : public QObject {
    Q_OBJECT
    AppearanceFixture m_fixture;

private slots:
    void initTestCase()
    {
        // The dark mode chosen here holds for every test in the class. That is why the grey
        // expected below 50% is the dark secondary colour.
        m_fixture.install();
        m_fixture.appearance->setMode(AppearanceMode::dark);
    }
    void cleanupTestCase() { m_fixture.remove(); }

    void currentName_data()
    {
        QTest::addColumn<std::optional<QString>>("current");
        QTest::addColumn<QString>("label");
        // No current id gives a single placeholder character rather than an empty label. Compare
        // the "empty id" row, where an empty id is shown as the empty string it is.
        QTest::newRow("absent") << std::optional<QString>() << QString(QChar(0x2014));
        QTest::newRow("known") << std::optional<QString>("default") << "Default";
        QTest::newRow("first of two with one id") << std::optional<QString>("plan") << "Plan";
        QTest::newRow("unknown shows the id") << std::optional<QString>("yolo") << "yolo";
        // Matching is exact. "Default" as an id differs from "default", so it is shown as its own
        // id, and "def" finds no entry by prefix.
        QTest::newRow("case matters") << std::optional<QString>("Default") << "Default";
        QTest::newRow("whole text only") << std::optional<QString>("def") << "def";
        QTest::newRow("empty id") << std::optional<QString>("") << "";
    }
    void currentName()
    {
        QFETCH(std::optional<QString>, current);
        QFETCH(QString, label);
        QCOMPARE(PillRules::currentName(modes(), current), label);
        // The same entries as model infos, so both overloads of currentName are held to one table.
        QList<ModelInfoEntry> models;
        for (const SessionModeInfo& m : modes())
            models.append({m.id, m.name, m.description, {}});
        QCOMPARE(PillRules::currentName(models, current), label);
    }

    void usage_data()
    {
        QTest::addColumn<qint64>("used");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("tokens");
        // 99999 / 200000 is 49.9995%, truncated to 49. The token text rounds 99.999k to one
        // decimal, giving 100.0k.
        QTest::newRow("49 truncated") << qint64(99999) << qint64(200000) << "49%" << secondaryDark << "100.0k / 200.0k";
        QTest::newRow("50 amber") << qint64(100000) << qint64(200000) << "50%" << amber << "100.0k / 200.0k";
        QTest::newRow("79 amber") << qint64(159999) << qint64(200000) << "79%" << amber << "160.0k / 200.0k";
        QTest::newRow("80 red") << qint64(160000) << qint64(200000) << "80%" << red << "160.0k / 200.0k";
        // 57000 / 100000 as a double is slightly less than 0.57. Times 100 it is just under 57, so
        // truncation gives 56, where 57000 * 100 / 100000 in integers would give 57.
        QTest::newRow("quotient first") << qint64(57000) << qint64(100000) << "56%" << amber << "57.0k / 100.0k";
        // The percentage is capped at 100 while the token text keeps the real 300.0k.
        QTest::newRow("over the size") << qint64(300000) << qint64(200000) << "100%" << red << "300.0k / 200.0k";
        // A size of zero or below gives 0% and no division.
        QTest::newRow("size 0") << qint64(5) << qint64(0) << "0%" << secondaryDark << "5 / 0";
        QTest::newRow("negative size") << qint64(5) << qint64(-3) << "0%" << secondaryDark << "5 / -3";
        // Negative usage is not clamped: -500 of 1000 gives -50% in grey. Counts under 1000 are
        // printed whole.
        QTest::newRow("negative used") << qint64(-500) << qint64(1000) << "-50%" << secondaryDark << "-500 / 1.0k";
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        // Large counts stay in millions: 9223372036854775807 / 1,000,000 is 9223372036854.775807,
        // shown as 9223372036854.8M.
        QTest::newRow("max of 1") << max << qint64(1) << "100%" << red << "9223372036854.8M / 1";
        // At the lower limit the token count is printed whole, like any count under 1000, and the
        // percentage text is pinned to the value shown.
        QTest::newRow("min of 1") << min << qint64(1) << QStringLiteral("-1000000000000000%") << secondaryDark
                                  << QStringLiteral("-9223372036854775808 / 1");
        QTest::newRow("max of max") << max << max << "100%" << red << "9223372036854.8M / 9223372036854.8M";
    }
    void usage()
    {
        QFETCH(qint64, used);
        QFETCH(qint64, size);
        QFETCH(QString, percent);
        QFETCH(QColor, color);
        QFETCH(QString, tokens);
        UsagePill pill;
        // The usage carries no cost, so costText must come back empty.
        pill.setUsage({used, size, std::nullopt, {}});
        QCOMPARE(pill.percentText(), percent);
        QCOMPARE(pill.percentColor().rgba(), color.rgba());
        QCOMPARE(pill.tokenText(), tokens);
        // The tooltip carries the raw counts, unabbreviated, whatever the pill itself shows.
        QCOMPARE(pill.toolTip(), QStringLiteral("Context window: %1 / %2 tokens").arg(used).arg(size));
        QVERIFY(pill.costText().isEmpty());
        QVERIFY(pill.sizeHint().width() > 0);
        pill.resize(pill.sizeHint());
        pill.grab(); // paints without tripping anything
    }

    // Even when usage exceeds the size, the tooltip gives both raw numbers rather than a capped
    // value.
    void tooltipGivesBothNumbers()
    {
        UsagePill pill;
        pill.setUsage({300000, 200000, std::nullopt, {}});
        QCOMPARE(pill.toolTip(), QStringLiteral("Context window: 300000 / 200000 tokens"));
    }

    void cost_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("currency");
        QTest::addColumn<QString>("text");
        // This small dollar amount gets a sign and four decimals. The euro row is prefixed with
        // its code and shown with two decimals.
        QTest::newRow("small dollars") << 0.005 << "USD" << "$0.0050";
        QTest::newRow("euros") << 1.234 << "EUR" << "EUR 1.23";
    }
    void cost()
    {
        QFETCH(double, amount);
        QFETCH(QString, currency);
        QFETCH(QString, text);
        UsagePill pill;
        pill.setUsage({1000, 2000, std::nullopt, {}});
        // Width without a cost, kept as the baseline for the comparison below.
        const int without = pill.sizeHint().width();
        pill.setUsage({1000, 2000, UsageCost{amount, currency}, {}});
        QCOMPARE(pill.costText(), text);
        // The dot and the cost take room only when there is a cost.
        QVERIFY(pill.sizeHint().width() > without + QFontMetrics(pill.font()).horizontalAdvance(text) / 2);
    }

    void pickerMenu_data()
    {
        QTest::addColumn<std::optional<QString>>("current");
        QTest::addColumn<int>("checked"); // index of the checked entry, -1 for none
        QTest::newRow("current marked") << std::optional<QString>("default") << 0;
        QTest::newRow("absent marks none") << std::optional<QString>() << -1;
        QTest::newRow("unknown marks none") << std::optional<QString>("yolo") << -1;
    }
    void pickerMenu()
    {
        QFETCH(std::optional<QString>, current);
        QFETCH(int, checked);
        QList<SessionModeInfo> list = modes();
        // Drop the duplicate "plan" entry and add one whose id, name and description hold markup,
        // to see how each is shown.
        list.removeLast();
        list.append({"<b>x</b>", "<i>Bold</i>", QStringLiteral("<img src='file:///etc/passwd'>"), {}});
        ModePickerPill pill;
        QStringList chosen;
        pill.onSelect = [&](const QString& id) { chosen << id; };
        pill.setModes(list, current);
        QCOMPARE(pill.toolTip(), QStringLiteral("Shift+Tab to cycle modes"));
        QCOMPARE(pill.popupMode(), QToolButton::InstantPopup);
        QVERIFY(pill.entryMenu()->toolTipsVisible());
        const QList<QAction*> actions = pill.entryMenu()->actions();
        QCOMPARE(actions.size(), 3);
        // Every entry is checkable, and only the one whose id equals current is checked. An absent
        // or unknown current leaves all unchecked.
        for (int i = 0; i < actions.size(); ++i) {
            QVERIFY(actions[i]->isCheckable());
            QCOMPARE(actions[i]->isChecked(), i == checked);
        }
        // Names as written; tooltips are the description, else the name, escaped.
        QCOMPARE(actions[2]->text(), QStringLiteral("<i>Bold</i>"));
        QVERIFY(actions[0]->toolTip().contains(QStringLiteral("Default")));
        QVERIFY(actions[1]->toolTip().contains(QStringLiteral("Plan first")));
        // The markup in the description reaches the tooltip escaped, so it shows as text rather
        // than being rendered.
        QVERIFY(actions[2]->toolTip().contains(QStringLiteral("&lt;img")));
        QVERIFY(!actions[2]->toolTip().contains(QStringLiteral("<img")));
        // Any entry, the current one too, is reported with its id.
        actions[0]->trigger();
        actions[2]->trigger();
        QCOMPARE(chosen, (QStringList{"default", "<b>x</b>"}));
    }

    // After every choice and every change the runtime announces, one mark:
    // on the entry the runtime reports current.
    void pickerCheckMarks_data()
    {
        QTest::addColumn<std::optional<QString>>("current");
        QTest::addColumn<int>("choose");
        // Each row picks an entry, says whether the runtime answers with setModels naming it, and
        // gives the entry expected to be checked afterwards.
        QTest::addColumn<bool>("runtimeTakesIt"); // the runtime sets the chosen id at once
        QTest::addColumn<int>("checked");         // the one checked entry after the choice, -1 for none
        QTest::newRow("current chosen again") << std::optional<QString>("sonnet") << 0 << true << 0;
        QTest::newRow("current chosen, ignored") << std::optional<QString>("sonnet") << 0 << false << 0;
        QTest::newRow("other chosen, taken") << std::optional<QString>("sonnet") << 1 << true << 1;
        // Qt toggles a checkable action when it is triggered. Here the runtime does not follow, so
        // the pill must put the mark back on "sonnet" at index 0.
        QTest::newRow("other chosen before the session exists") << std::optional<QString>("sonnet") << 1 << false << 0;
        QTest::newRow("no current, chosen, ignored") << std::optional<QString>() << 2 << false << -1;
        QTest::newRow("no current, chosen, taken") << std::optional<QString>() << 2 << true << 2;
    }
    void pickerCheckMarks()
    {
        QFETCH(std::optional<QString>, current);
        QFETCH(int, choose);
        QFETCH(bool, runtimeTakesIt);
        QFETCH(int, checked);
        const QList<ModelInfoEntry> models{{"sonnet", "Sonnet", std::nullopt, {}},
                                           {"opus", "Opus", std::nullopt, {}},
                                           {"haiku", "Haiku", std::nullopt, {}}};
        ModelPickerPill pill;
        pill.setModels(models, current);
        // Kept to show below that the actions survive setModels with the same entries, and to
        // trigger entries after later updates.
        const QList<QAction*> before = pill.entryMenu()->actions();
        // As the pane does it: the runtime's change comes back inside the menu's signal.
        pill.onSelect = [&](const QString& id) {
            // setModels runs inside the triggered action's own signal, re-entrantly, while that
            // action is still emitting.
            if (runtimeTakesIt) pill.setModels(models, id);
        };
        // Collects the indices of all checked actions, so a second mark anywhere would fail the
        // comparison.
        const auto marks = [&] {
            QList<int> on;
            const QList<QAction*> actions = pill.entryMenu()->actions();
            for (int i = 0; i < actions.size(); ++i)
                if (actions[i]->isChecked()) on << i;
            return on;
        };
        before[choose]->trigger();
        QCOMPARE(marks(), checked < 0 ? QList<int>() : QList<int>{checked});
        // The same entries keep their actions, so the chosen one outlives its signal.
        QCOMPARE(pill.entryMenu()->actions(), before);
        // A change the runtime announces later moves the mark.
        pill.setModels(models, QStringLiteral("haiku"));
        QCOMPARE(marks(), QList<int>{2});
        // Choosing the current entry never takes its mark away.
        before[2]->trigger();
        QCOMPARE(marks(), QList<int>{2});
        // With no current id, every mark is cleared.
        pill.setModels(models, std::nullopt);
        QCOMPARE(marks(), QList<int>());
        // New entries make new actions, marked by the same rule.
        pill.setModels(models.mid(1), QStringLiteral("opus"));
        QCOMPARE(pill.entryMenu()->actions().size(), 2);
        QCOMPARE(marks(), QList<int>{0});
    }

    void modelPickerStaysOnOneLine()
    {
        ModelPickerPill pill;
        // 120 characters, far wider than the header would show in full.
        const QString longName(120, u'm');
        pill.setModels({{"m", longName, std::nullopt, {}}}, QStringLiteral("m"));
        QCOMPARE(pill.label(), longName);
        // A minimum width under a quarter of the preferred one lets the pill shrink in a narrow
        // header instead of widening it. Equal heights show the name is not wrapped onto a second
        // line.
        QVERIFY(pill.minimumSizeHint().width() < pill.sizeHint().width() / 4);
        QCOMPARE(pill.minimumSizeHint().height(), pill.sizeHint().height());
        // The full name is still given in the entry's tooltip.
        QVERIFY(pill.entryMenu()->actions().first()->toolTip().contains(longName));
    }
};

// QTEST_MAIN creates the application object the widgets need and runs each private slot, feeding
// every test its rows from the matching _data function.
QTEST_MAIN(TestHeaderPills)
#include "tst_headerpills.moc"
