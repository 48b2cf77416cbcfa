// The application with remote access on: the phone server starts while the
// application object is made, attention reaches every paired phone as one
// frame (and none once remote access is off), and the reclaim view tells
// the phone that drove the session.

#include "ShellAppOptions.h"
#include "common/FakeTailscale.h"
#include "../remote/PhoneClients.h"

#include "agents/AttentionEvent.h"
#include "model/AppState.h"
#include "model/RemotePairing.h"
#include "remote/ConnectionSession.h"
#include "remote/RemoteController.h"
#include "shell/MainView.h"
#include "shell/SessionDetailView.h"
#include "transcript/ReclaimView.h"

#include <QAbstractButton>
#include <QTcpServer>
#include <QTest>

namespace {

// Keeps the pairing token in memory: read returns what the last write left, and nothing at first
// or after remove, so each test's pairing starts with no stored token.
class MemoryStore : public TokenStore {
public:
    std::optional<QString> value;
    ReadResult read() const override { return value; }
    WriteResult write(const QString& v) override
    {
        value = v;
        return {};
    }
    WriteResult remove() override
    {
        value.reset();
        return {};
    }
};

// Listening on port 0 lets the system pick a free local port; the probe closes when it goes out of
// scope, leaving the port for the application's server.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// Session ids appear in phone frames as upper-case UUIDs without braces, so expected frames are
// built with this.
QByteArray upper(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toUtf8(); }

} // namespace

class TestRemoteSwitch : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    std::unique_ptr<FakeTailscale> m_fake;
    quint16 m_port = 0;

    // The lambda shares one MemoryStore, so every RemotePairing it makes sees the same token;
    // Tailscale comes from the fake and the host name is fixed.
    CorvantaApp::Options options()
    {
        CorvantaApp::Options o = ShellAppOptions::quiet();
        o.tailscaleCandidates = {m_fake->path()};
        o.remote.port = m_port;
        auto store = std::make_shared<MemoryStore>();
        o.remote.makePairing = [store] { return std::make_unique<RemotePairing>(store, nullptr, QString()); };
        o.remote.machineInfoPath = QString();
        o.remote.hostName = [] { return QStringLiteral("devbox"); };
        return o;
    }

    // A phone counts as paired only if it receives exactly two messages after sending the code as
    // a pair frame.
    static bool pair(PhoneClients& phones, const QString& c, quint16 port, const QString& code)
    {
        phones.open(c, port);
        if (!phones.opened(c)) return false;
        phones.send(c, "{\"t\":\"pair\",\"token\":\"" + code.toUtf8() + "\"}");
        // "paired", then the session list.
        return phones.waitMessages(c, 2).size() == 2;
    }

private slots:
    void initTestCase() { ShellAppOptions::installFakeAgentTools(); }
    void init()
    {
        ShellAppOptions::freshStart(m_defaults, m_appearance);
        m_fake = std::make_unique<FakeTailscale>();
        // A new port for each case, chosen before the application listens on it.
        m_port = freePort();
    }
    void cleanup()
    {
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    void serverStartsWithTheApplication()
    {
        // Remote access is switched on before the application object exists, since the server is
        // made while that object is built.
        UserDefaults::standard().set(QStringLiteral("remoteEnabled"), true);
        CorvantaApp app(options());
        // Made with the application object, before any window.
        QVERIFY(app.remote()->server());
        QVERIFY(!app.window());
        QTRY_VERIFY(app.remote()->server()->isListening());
        QTRY_COMPARE_WITH_TIMEOUT(app.remote()->tailscaleState(), TailscaleServe::State::serving("https://mac.tail1234.ts.net"), 30000);
    }

    void attentionReachesPairedPhones()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        UserDefaults::standard().set(QStringLiteral("remoteEnabled"), true);
        CorvantaApp app(options());
        auto s = app.appState()->createSession(AgentKind::claude, QStringLiteral("api"), TestSupport::makeTempDir("a"));
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        QTRY_VERIFY(app.attention()->broadcast); // installed by the start-up tasks
        QTRY_VERIFY(app.remote()->server()->isListening());
        PhoneClients phones;
        // After pairing, each phone holds "paired" and the session list, so the attention frame is
        // the third message, at index 2.
        QVERIFY(pair(phones, "a", m_port, *app.remote()->pairingCode()));
        QVERIFY(pair(phones, "b", m_port, *app.remote()->pairingCode()));
        phones.open("unpaired", m_port);
        QVERIFY(phones.opened("unpaired"));

        app.attention()->handle(AttentionEvent{s->id(), QStringLiteral("Claude needs your permission")});
        const QByteArray frame = "{\"t\":\"attention\",\"id\":\"" + upper(s->id())
                                 + "\",\"title\":\"api\",\"body\":\"Claude needs your permission\"}";
        QCOMPARE(phones.waitMessages("a", 3).value(2), frame);
        QCOMPARE(phones.waitMessages("b", 3).value(2), frame);
        // The pause shows that no second copy arrives: each paired phone stays at three messages
        // and the unpaired phone gets none.
        QTest::qWait(200);
        QCOMPARE(phones.messages("a").size(), 3);
        QCOMPARE(phones.messages("b").size(), 3);
        QVERIFY(phones.messages("unpaired").isEmpty());

        // Switching remote access off closes phone a's socket, and a later attention event leaves
        // its count at 3.
        app.remote()->setEnabled(false);
        QVERIFY(phones.waitClosed("a"));
        app.attention()->handle(AttentionEvent{s->id(), QStringLiteral("again")});
        QTest::qWait(100);
        QCOMPARE(phones.messages("a").size(), 3);
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void reclaimViewTellsThePhone()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        UserDefaults::standard().set(QStringLiteral("remoteEnabled"), true);
        CorvantaApp::Options o = options();
        o.panes.terminal = [](AgentSession*, QWidget* parent) { return new QWidget(parent); };
        CorvantaApp app(o);
        auto s = app.appState()->createSession(AgentKind::claude, std::nullopt, TestSupport::makeTempDir("r"),
                                               std::nullopt, ChatStyle::terminal);
        app.appState()->setSelectedSessionID(s->id());
        app.showMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        QTRY_VERIFY(app.remote()->server()->isListening());
        PhoneClients phones;
        QVERIFY(pair(phones, "a", m_port, *app.remote()->pairingCode()));
        // With one phone paired there is one connection session; its id as driver is how the
        // reclaim reaches that phone.
        const auto sessions = app.remote()->server()->connectionSessions();
        QCOMPARE(sessions.size(), 1);
        s->setViewDriver(ViewDriver::remote(sessions[0]->connectionID()));
        ReclaimView* view = nullptr;
        QTRY_VERIFY((view = app.mainView()->detail()->findChild<ReclaimView*>()) && view->isVisible());
        view->reclaimButton()->click();
        QTRY_VERIFY(s->viewDriver().isMac());
        // After "paired" and the session list, the third message tells the phone the view is no
        // longer its own.
        QCOMPARE(phones.waitMessages("a", 3).value(2),
                 "{\"t\":\"viewOwner\",\"id\":\"" + upper(s->id()) + "\",\"mine\":false}");
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }
};

QTEST_MAIN(TestRemoteSwitch)
#include "tst_remoteswitch.moc"
