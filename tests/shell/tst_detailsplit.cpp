// The split of a terminal session's detail area: each part is made once and
// kept while the other parts come and go.

#include "ShellTestSupport.h"

#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "shell/SessionDetailView.h"

#include <QApplication>
#include <QSplitter>
#include <QTest>

using namespace ShellTestSupport;

class TestDetailSplit : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;

private slots:
    void init() { installFreshSettings(m_defaults, m_appearance); }

    void partsLiveAsLongAsTheirFlag()
    {
        AppState::Options o;
        o.defaults = &UserDefaults::standard();
        o.backupDirectory = TestSupport::makeTempDir(QStringLiteral("backups"));
        o.home = QDir::homePath();
        AppState state(o);
        auto session = state.createSession(AgentKind::claude, std::nullopt, makeRepo(QStringLiteral("split")),
                                           std::nullopt, ChatStyle::terminal);
        QHash<QString, int> made;
        const auto maker = [&made](const QString& name) {
            return [&made, name](AgentSession*, QWidget* parent) {
                ++made[name];
                auto* w = new QWidget(parent);
                w->setObjectName(name);
                return w;
            };
        };
        SessionPanes panes;
        panes.terminal = maker(QStringLiteral("terminal"));
        panes.reclaim = [&](AgentSession* s, std::function<void()>, QWidget* parent) {
            return maker(QStringLiteral("reclaim"))(s, parent);
        };
        panes.localhostPanel = maker(QStringLiteral("localhost"));
        panes.browserPanel = maker(QStringLiteral("browser"));
        SessionDetailView detail(session.data(), panes);
        detail.resize(1400, 600);
        detail.show();
        QVERIFY(QTest::qWaitForWindowExposed(&detail));
        // The terminal sits on a backdrop of its own.
        const auto nameOf = [](QWidget* part) {
            if (!part->objectName().isEmpty())
                return part->objectName();
            auto* inner = part->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
            return inner ? inner->objectName() : QString();
        };
        const auto names = [&] {
            QStringList out;
            for (QWidget* part : detail.paneParts())
                out << nameOf(part);
            return out;
        };
        QWidget* terminal = detail.paneParts().first();
        QCOMPARE(names(), QStringList{"terminal"});
        session->setShowLocalhostPanel(true);
        QWidget* localhost = detail.paneParts().last();
        QCOMPARE(names(), (QStringList{"terminal", "localhost"}));
        for (int round = 0; round < 3; ++round) {
            session->setShowBrowserPanel(true);
            QCOMPARE(names(), (QStringList{"terminal", "localhost", "browser"}));
            session->setShowBrowserPanel(false);
            QCOMPARE(names(), (QStringList{"terminal", "localhost"}));
        }
        // The browser first, then the preview opens and closes between.
        session->setShowBrowserPanel(true);
        session->setShowLocalhostPanel(false);
        QCOMPARE(names(), (QStringList{"terminal", "browser"}));
        session->setShowLocalhostPanel(true);
        QCOMPARE(names(), (QStringList{"terminal", "localhost", "browser"}));
        QCOMPARE(detail.split()->indexOf(detail.paneParts()[1]), 1);
        QCOMPARE(made.value(QStringLiteral("terminal")), 1);
        QCOMPARE(made.value(QStringLiteral("localhost")), 2);
        QCOMPARE(made.value(QStringLiteral("browser")), 4);
        QCOMPARE(detail.paneParts().first(), terminal);
        Q_UNUSED(localhost);

        session->setShowLocalhostPanel(false);
        session->setShowBrowserPanel(false);
        QCOMPARE(detail.paneParts(), QList<QWidget*>{terminal});
        QVERIFY(!detail.split());
        QCOMPARE(detail.pane(), terminal);
        QVERIFY(terminal->isVisible());
        QCOMPARE(made.value(QStringLiteral("terminal")), 1);
        for (QWidget* part : detail.paneParts())
            QVERIFY(part->isVisible());

        // A phone taking the session replaces the terminal alone.
        session->setShowBrowserPanel(true);
        QWidget* browser = detail.paneParts().last();
        session->setViewDriver(ViewDriver::remote(QUuid::createUuid()));
        QCOMPARE(names(), (QStringList{"reclaim", "browser"}));
        QCOMPARE(detail.paneParts().last(), browser);
        QCOMPARE(made.value(QStringLiteral("browser")), 5);
    }
};

QTEST_MAIN(TestDetailSplit)
#include "tst_detailsplit.moc"
