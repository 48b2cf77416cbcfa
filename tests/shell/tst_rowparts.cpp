// The parts a session row draws itself (name, caption, change-count pill):
// the pill keeps a tooltip of its own wherever the row's layout puts it, and
// the rest of the row shows the session's hover text.

#include "ShellTestSupport.h"

#include "model/AppState.h"
#include "platform/UserDefaults.h"
#include "shell/SessionRowView.h"

#include <QEnterEvent>
#include <QHelpEvent>
#include <QToolButton>
#include <QToolTip>

using namespace ShellTestSupport;

class TestRowParts : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppState> m_state;

private slots:
    void init()
    {
        m_defaults = std::make_unique<UserDefaults>(TestSupport::makeTempDir() + QStringLiteral("/d.json"));
        m_state = makeTestState(m_defaults.get());
    }

    void cleanup() { m_state.reset(); }

    void pillTooltipFollowsThePill()
    {
        const QString repo = makeRepo(QStringLiteral("pill"));
        TestSupport::writeFile(repo + QStringLiteral("/new.txt"), "x\n");
        TestSupport::writeFile(repo + QStringLiteral("/README.md"), "changed\n");
        auto s = m_state->createSession(AgentKind::claude, std::nullopt, repo, std::nullopt, ChatStyle::terminal);
        SessionRowView row(s.data(), false, {});
        row.resize(260, 40);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        QTRY_COMPARE_WITH_TIMEOUT(row.gitPillCount(), std::optional<int>(2), 10000);
        QVERIFY(row.gitPillTooltip());
        const QString pillText = row.gitPillTooltip()->toHtmlEscaped();

        // The pill ends at the row's right margin while the close button is
        // hidden (once the row has heard of the status and laid itself out).
        const int y = 6 + 6;
        QTRY_VERIFY2(row.toolTipAt(QPoint(row.width() - 10, y)).contains(pillText),
                     qPrintable(row.toolTipAt(QPoint(row.width() - 10, y))));
        QCOMPARE(row.toolTipAt(QPoint(60, y)), row.toolTip());
        QVERIFY(!row.toolTipAt(QPoint(row.width() - 4, y)).contains(pillText));

        // Hovered, the close button takes the right end and the pill moves left of it.
        QEnterEvent enter(QPointF(100, 10), QPointF(100, 10), row.mapToGlobal(QPointF(100, 10)));
        QApplication::sendEvent(&row, &enter);
        QVERIFY(row.closeButton()->isVisible());
        QCoreApplication::sendPostedEvents(&row, QEvent::LayoutRequest);
        const int left = row.closeButton()->geometry().left();
        QVERIFY(left < row.width() - 8);
        QVERIFY(row.toolTipAt(QPoint(left - 3, y)).contains(pillText));
        QVERIFY(!row.toolTipAt(QPoint(left + 8, y)).contains(pillText));

        // A tooltip event over the pill is the pill's.
        QHelpEvent help(QEvent::ToolTip, QPoint(left - 3, y), row.mapToGlobal(QPoint(left - 3, y)));
        QVERIFY(QApplication::sendEvent(&row, &help));
        QToolTip::hideText();
    }
};

QTEST_MAIN(TestRowParts)
#include "tst_rowparts.moc"
