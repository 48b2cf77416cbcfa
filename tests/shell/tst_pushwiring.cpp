// The application's push notices and live-activity updates: an attention
// event pushes one notice per registered phone secret and updates the live
// activity, with remote access off as well; a build without an endpoint
// sends nothing and carries on.

#include "ShellAppOptions.h"
#include "common/HttpCapture.h"

#include "agents/AttentionEvent.h"
#include "model/AppState.h"
#include "model/RemotePairing.h"
#include "remote/LiveActivityController.h"
#include "remote/PushSender.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSessionBridge.h"

#include <QNetworkAccessManager>
#include <QTest>

namespace {

// A token store that keeps its value only in this object: read returns what was written last, and
// write and remove always report success with an empty result.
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

} // namespace

class TestPushWiring : public QObject {
    Q_OBJECT
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;

    static CorvantaApp::Options options()
    {
        CorvantaApp::Options o = ShellAppOptions::quiet();
        auto store = std::make_shared<MemoryStore>();
        // Every pairing made from these options shares one store, so a token written by one
        // pairing is read back by the next.
        o.remote.makePairing = [store] { return std::make_unique<RemotePairing>(store, nullptr, QString()); };
        o.remote.machineInfoPath = QString();
        return o;
    }

    // A session that needs attention, with two phone secrets and one
    // live-activity token registered, once the start-up tasks ran.
    static AgentSessionPtr attentionWithPhones(CorvantaApp& app)
    {
        // Two push secrets and one live-activity token are registered before the session exists.
        RemoteSessions& phones = app.remote()->bridge();
        phones.registerPush(QStringLiteral("sec-1"));
        phones.registerPush(QStringLiteral("sec-2"));
        phones.registerLiveActivity(QStringLiteral("tok-1"));
        auto s = app.appState()->createSession(AgentKind::claude, QStringLiteral("api"), TestSupport::makeTempDir("a"));
        app.showMainWindow();
        // An empty pointer tells the caller that a wait timed out, so its QVERIFY(s) fails.
        if (!QTest::qWaitForWindowExposed(app.window())) return {};
        // The event is handled only once pushNotify is set, so the push path is in place when the
        // event arrives.
        if (!QTest::qWaitFor([&] { return bool(app.attention()->pushNotify); }, EventWaits::minimumMs)) return {};
        app.attention()->handle(AttentionEvent{s->id(), QStringLiteral("Claude needs your permission")});
        return s;
    }

private slots:
    void initTestCase() { ShellAppOptions::installFakeAgentTools(); }
    void init() { ShellAppOptions::freshStart(m_defaults, m_appearance); }
    // Clears the shared appearance and defaults that freshStart installed for the test.
    void cleanup()
    {
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    void noticesAndUpdatesReachTheEndpoint()
    {
        HttpCapture endpoint;
        QVERIFY(endpoint.listen());
        CorvantaApp::Options o = options();
        o.pushBase = endpoint.base();
        CorvantaApp app(o);
        // Remote access is off, yet notices are still expected to arrive.
        QVERIFY(!app.remote()->isEnabled());
        const auto s = attentionWithPhones(app);
        QVERIFY(s);
        // Two notices, one per secret, but only one live-activity update, which carries the first
        // secret, sec-1, together with tok-1.
        QTRY_COMPARE(endpoint.requestsTo("/corvantaNotify").size(), 2);
        QTRY_COMPARE(endpoint.requestsTo("/corvantaLiveActivity").size(), 1);
        const auto notices = endpoint.requestsTo("/corvantaNotify");
        const QStringList secrets{"sec-1", "sec-2"};
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(notices[i].headers.value("content-type"), QByteArray("application/json"));
            // The session id is sent in upper case and without braces.
            QCOMPARE(notices[i].json(), (QJsonObject{{"pushSecret", secrets[i]},
                                                     {"title", "api"},
                                                     {"body", "Claude needs your permission"},
                                                     {"sessionId", s->id().toString(QUuid::WithoutBraces).toUpper()}}));
        }
        QCOMPARE(endpoint.requestsTo("/corvantaLiveActivity")[0].json(),
                 (QJsonObject{{"pushSecret", "sec-1"},
                              {"token", "tok-1"},
                              {"contentState", QJsonObject{{"aggregate", "needsAttention"},
                                                           {"headline", "Needs attention"},
                                                           {"detail", "api"},
                                                           {"count", 1}}}}));
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }

    void withoutAnEndpointNothingIsSent()
    {
        // Only a build whose default push base is invalid can show that nothing is sent.
        if (PushClient::defaultBase().isValid()) QSKIP("this build names a push endpoint");
        CorvantaApp app(options());
        const auto s = attentionWithPhones(app);
        QVERIFY(s);
        QVERIFY(s->needsAttention());
        // The live activity goes on deciding; nothing leaves the computer.
        QTRY_VERIFY(app.liveActivity()->lastContent()
                    && app.liveActivity()->lastContent()->aggregate == QStringLiteral("needsAttention"));
        // Without an endpoint, the sender also has no network access manager.
        QVERIFY(!app.pushSender()->hasEndpoint());
        QVERIFY(!app.pushSender()->networkAccessManager());
        QVERIFY(ShellAppOptions::waitForVersionRun(app));
    }
};

QTEST_MAIN(TestPushWiring)
#include "tst_pushwiring.moc"
