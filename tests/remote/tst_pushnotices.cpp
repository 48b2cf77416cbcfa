// Push notices and live activities: the registries of phone secrets (also
// with a store that fails, and in the real keyring), the live-activity
// content, when reconciliation sends, observation of real sessions, the
// requests as a loopback endpoint receives them, and the forgetting of every
// registration when the pairing code is replaced.

#include "common/FakeTailscale.h"
#include "common/HttpCapture.h"
#include "../fakes/session-bus/PrivateSessionBus.h"
#include "../model/AppStateFixture.h"

#include "model/AgentSession.h"
#include "model/KeychainTokenStore.h"
#include "model/RemotePairing.h"
#include "model/SecretStores.h"
#include "platform/Keyring.h"
#include "platform/UserDefaults.h"
#include "remote/LiveActivityController.h"
#include "remote/LiveActivityRegistry.h"
#include "remote/PushRegistry.h"
#include "remote/PushSender.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSessionBridge.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// A store in memory, shared so that a second registry (a restart) reads what
// the first wrote; reads and writes can be made to fail.
struct MemoryState {
    std::optional<QString> value;
    bool failRead = false;
    bool failWrite = false;
    int writes = 0;
    std::atomic<bool> held{false}; // a keyring that does not answer yet
};

class MemoryStore : public TokenStore {
public:
    explicit MemoryStore(std::shared_ptr<MemoryState> state) : m(std::move(state)) {}
    ReadResult read() const override
    {
        if (m->failRead) return std::unexpected(TokenStoreError{QStringLiteral("locked")});
        return m->value;
    }
    WriteResult write(const QString& v) override
    {
        if (m->failWrite) return std::unexpected(TokenStoreError{QStringLiteral("locked")});
        while (m->held) QThread::msleep(5);
        ++m->writes;
        m->value = v;
        return {};
    }
    WriteResult remove() override
    {
        m->value.reset();
        return {};
    }
    std::shared_ptr<MemoryState> m;
};

std::unique_ptr<PushRegistry> pushRegistry(const std::shared_ptr<MemoryState>& state)
{
    return std::make_unique<PushRegistry>(std::make_unique<MemoryStore>(state));
}

using Session = LiveActivityState::Session;

QJsonObject contentJson(const QString& aggregate, const QString& headline, const QString& detail, int count)
{
    return QJsonObject{{"aggregate", aggregate}, {"headline", headline}, {"detail", detail}, {"count", count}};
}

// What a secret-tool lookup finds in the keyring; none when nothing is there.
std::optional<QString> keyringItem(const QString& service, const QString& account)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/secret-tool"),
            {QStringLiteral("lookup"), QStringLiteral("server"), service, QStringLiteral("user"), account});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

Q_DECLARE_METATYPE(StatusIcon)

class TestPushNotices : public QObject {
    Q_OBJECT

    std::unique_ptr<AppStateFixture> m_fx;

    AppState& makeState()
    {
        m_fx = std::make_unique<AppStateFixture>();
        m_fx->chatStyle = ChatStyle::terminal;
        return m_fx->make();
    }

    AgentSessionPtr addSession(AppState& state, const QString& name, AgentStatus status)
    {
        auto s = state.createSession(AgentKind::claude, name, m_fx->folder(QStringLiteral("in-") + name));
        s->setTerminalStatus(status);
        return s;
    }

    // The pushes a controller asked for, in order, also handed to a sender.
    struct Pushes {
        QList<std::tuple<QString, QString, LiveActivityContent>> calls;
    };

    std::unique_ptr<LiveActivityController> controller(AppState& state, const QStringList* tokens,
                                                       const QStringList* secrets, Pushes* pushes,
                                                       PushSender* sender = nullptr)
    {
        return std::make_unique<LiveActivityController>(
            LiveActivityController::sessionsOf(&state), [tokens] { return *tokens; },
            [secrets] { return *secrets; },
            [pushes, sender](const QString& secret, const QString& token, const LiveActivityContent& content) {
                pushes->calls << std::tuple(secret, token, content);
                if (sender) sender->pushLiveActivity(secret, token, content);
            });
    }

private slots:
    void cleanup()
    {
        if (m_fx && m_fx->state) {
            const auto all = m_fx->state->sessions();
            for (const auto& s : all) m_fx->state->removeSession(s.data());
        }
        m_fx.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void registryAdditions()
    {
        auto state = std::make_shared<MemoryState>();
        auto registry = pushRegistry(state);
        QVERIFY(registry->secrets().isEmpty());
        registry->add(QStringLiteral("s1"));
        registry->add(QStringLiteral("s1"));
        registry->add(QString());
        QVERIFY(registry->flush());
        QCOMPARE(registry->secrets(), QStringList{"s1"});
        QCOMPARE(state->writes, 1);
        registry->add(QStringLiteral("s \"2\" ✓"));
        QVERIFY(registry->flush());
        QCOMPARE(state->value, std::optional<QString>(QStringLiteral("[\"s1\",\"s \\\"2\\\" ✓\"]")));

        // A restart reads the same list.
        registry = pushRegistry(state);
        QCOMPARE(registry->secrets(), (QStringList{"s1", "s \"2\" ✓"}));

        // The 17th distinct entry drops the oldest.
        for (int i = 3; i <= 18; ++i) registry->add(QStringLiteral("s%1").arg(i));
        QStringList newest;
        for (int i = 3; i <= 18; ++i) newest << QStringLiteral("s%1").arg(i);
        QCOMPARE(registry->secrets(), newest);
        QVERIFY(registry->flush());
        QCOMPARE(pushRegistry(state)->secrets(), newest);
        // An entry dropped from the list counts as new again.
        registry->add(QStringLiteral("s1"));
        QCOMPARE(registry->secrets().last(), QStringLiteral("s1"));
        QCOMPARE(registry->secrets().first(), QStringLiteral("s4"));
        QCOMPARE(registry->secrets().size(), 16);
    }

    // Hundreds of distinct registrations while the store holds its first
    // write: every add returns meanwhile, the writes are coalesced, and the
    // newest list is what is stored.
    void aBurstOfRegistrationsDoesNotWaitForTheStore()
    {
        auto state = std::make_shared<MemoryState>();
        state->held = true;
        // Let go after four minutes at most: an add that waits for the store
        // then fails the test instead of hanging it.
        std::thread letGo([state] {
            for (int i = 0; i < 2400 && state->held; ++i) QThread::msleep(100);
            state->held = false;
        });
        auto registry = pushRegistry(state);
        for (int i = 1; i <= 590; ++i) registry->add(QStringLiteral("secret-%1").arg(i));
        // No add waited for the store: it has not finished a write yet.
        const bool stillHeld = state->held;
        const int writesDuringBurst = state->writes;
        state->held = false;
        letGo.join();
        QVERIFY(stillHeld);
        QCOMPARE(writesDuringBurst, 0);
        QVERIFY(registry->flush(QDeadlineTimer(120000)));
        // Coalesced: one write in flight at a time, the newest list next.
        const qint64 bound = 3;
        QVERIFY2(state->writes <= bound, qPrintable(QStringLiteral("%1 writes, at most %2").arg(state->writes).arg(bound)));
        QStringList newest;
        for (int i = 575; i <= 590; ++i) newest << QStringLiteral("secret-%1").arg(i);
        QCOMPARE(registry->secrets(), newest);
        QCOMPARE(StoredSecretList::decode(*state->value), newest);
    }

    void storedText_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("read");
        QTest::newRow("not JSON") << "secret" << QStringList();
        QTest::newRow("an object") << "{\"a\":\"b\"}" << QStringList();
        QTest::newRow("numbers") << "[1,2]" << QStringList();
        QTest::newRow("one entry not a string") << "[\"a\",null]" << QStringList();
        QTest::newRow("nested") << "[[\"a\"]]" << QStringList();
        QTest::newRow("empty array") << "[]" << QStringList();
        QTest::newRow("repeats and empties dropped") << "[\"a\",\"\",\"b\",\"a\"]" << QStringList{"a", "b"};
        QString many = "[";
        QStringList last16;
        for (int i = 0; i < 20; ++i) {
            many += QStringLiteral("\"t%1\",").arg(i);
            if (i >= 4) last16 << QStringLiteral("t%1").arg(i);
        }
        many.back() = u']';
        QTest::newRow("more than 16: the newest") << many << last16;
    }

    // What is stored is read as a list; an unusable text reads as empty, and
    // the next addition leaves a list of one.
    void storedText()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, read);
        auto state = std::make_shared<MemoryState>();
        state->value = stored;
        LiveActivityRegistry registry(std::make_unique<MemoryStore>(state));
        QCOMPARE(registry.tokens(), read);
        QCOMPARE(state->writes, 0);
        if (read.isEmpty()) {
            registry.add(QStringLiteral("fresh"));
            QVERIFY(registry.flush());
            QCOMPARE(state->value, std::optional<QString>(QStringLiteral("[\"fresh\"]")));
        }
    }

    // A store that cannot be read when the registry is made (a locked
    // keyring) is never overwritten by what little is held in memory.
    // Once the keyring opens, the list is read again without waiting for
    // the next registration; what arrived meanwhile is written after it.
    void readAgainOnceReadable()
    {
        auto state = std::make_shared<MemoryState>();
        state->value = QStringLiteral("[\"a\",\"b\"]");
        state->failRead = true;
        auto registry = pushRegistry(state);
        registry->add(QStringLiteral("c"));
        registry->readAgain();
        QVERIFY(registry->flush());
        QCOMPARE(registry->secrets(), QStringList{"c"});
        QCOMPARE(state->writes, 0);
        state->failRead = false;
        registry->readAgain();
        QCOMPARE(registry->secrets(), (QStringList{"a", "b", "c"}));
        QVERIFY(registry->flush());
        QCOMPARE(state->value, std::optional<QString>(QStringLiteral("[\"a\",\"b\",\"c\"]")));
        QCOMPARE(state->writes, 1);
        // Known already: nothing more is read or written.
        state->failRead = true;
        registry->readAgain();
        QVERIFY(registry->flush());
        QCOMPARE(registry->secrets(), (QStringList{"a", "b", "c"}));
        QCOMPARE(state->writes, 1);
    }

    void anUnreadableStoreIsNotErased()
    {
        auto state = std::make_shared<MemoryState>();
        state->value = QStringLiteral("[\"a\",\"b\"]");
        state->failRead = true;
        auto registry = pushRegistry(state);
        QVERIFY(registry->secrets().isEmpty());
        // Still unreadable: the new secret is used in this run only.
        registry->add(QStringLiteral("c"));
        QVERIFY(registry->flush());
        QCOMPARE(registry->secrets(), QStringList{"c"});
        QCOMPARE(state->writes, 0);
        QCOMPARE(state->value, std::optional<QString>(QStringLiteral("[\"a\",\"b\"]")));
        registry->add(QStringLiteral("c"));
        QVERIFY(registry->flush());
        QCOMPARE(state->writes, 0);
        // Readable again: the stored entries come first, then the new ones.
        state->failRead = false;
        registry->add(QStringLiteral("d"));
        QVERIFY(registry->flush());
        QCOMPARE(registry->secrets(), (QStringList{"a", "b", "c", "d"}));
        QCOMPARE(state->value, std::optional<QString>(QStringLiteral("[\"a\",\"b\",\"c\",\"d\"]")));
        QCOMPARE(state->writes, 1);

        // A value held but not stored (the store read, then failed it) is
        // written with the next addition, even a repeated one.
        state->failWrite = true;
        registry->add(QStringLiteral("e"));
        QVERIFY(registry->flush());
        QCOMPARE(state->value, std::optional<QString>(QStringLiteral("[\"a\",\"b\",\"c\",\"d\"]")));
        state->failWrite = false;
        registry->add(QStringLiteral("e"));
        QVERIFY(registry->flush());
        QCOMPARE(state->value, std::optional<QString>(QStringLiteral("[\"a\",\"b\",\"c\",\"d\",\"e\"]")));

        // Emptying is written even over an unreadable store.
        auto locked = std::make_shared<MemoryState>();
        locked->value = QStringLiteral("[\"old\"]");
        locked->failRead = true;
        auto cleared = pushRegistry(locked);
        cleared->clear();
        QVERIFY(cleared->flush());
        QCOMPARE(locked->value, std::optional<QString>(QStringLiteral("[]")));
        cleared->add(QStringLiteral("new"));
        QVERIFY(cleared->flush());
        QCOMPARE(locked->value, std::optional<QString>(QStringLiteral("[\"new\"]")));
    }

    void content_data()
    {
        QTest::addColumn<QList<Session>>("sessions");
        QTest::addColumn<bool>("shouldRun");
        QTest::addColumn<QJsonObject>("content");
        const auto s = [](const char* title, StatusIcon icon) { return Session{QString::fromUtf8(title), icon}; };
        QTest::newRow("one working, two idle")
            << QList<Session>{s("idle a", StatusIcon::idle), s("build", StatusIcon::working), s("idle b", StatusIcon::idle)}
            << true << contentJson("working", "Working", "build", 3);
        QTest::newRow("two working, one idle")
            << QList<Session>{s("a", StatusIcon::working), s("b", StatusIcon::working), s("c", StatusIcon::idle)} << true
            << contentJson("working", "Working", "3 sessions", 3);
        QTest::newRow("one needs attention")
            << QList<Session>{s("review", StatusIcon::needsAttention)} << true
            << contentJson("needsAttention", "Needs attention", "review", 1);
        QTest::newRow("working and errored")
            << QList<Session>{s("a", StatusIcon::working), s("b", StatusIcon::errored)} << true
            << contentJson("errored", "A session errored", "2 sessions", 2);
        QTest::newRow("attention over working")
            << QList<Session>{s("a", StatusIcon::working), s("b", StatusIcon::needsAttention), s("c", StatusIcon::exited)}
            << true << contentJson("needsAttention", "Needs attention", "3 sessions", 3);
        QTest::newRow("empty") << QList<Session>{} << false << contentJson("idle", "Idle", "0 sessions", 0);
        QTest::newRow("one idle: its title") << QList<Session>{s("quiet", StatusIcon::idle)} << false
                                             << contentJson("idle", "Idle", "quiet", 1);
        QTest::newRow("idle among exited")
            << QList<Session>{s("a", StatusIcon::exited), s("b", StatusIcon::idle)} << false
            << contentJson("idle", "Idle", "2 sessions", 2);
        QTest::newRow("all exited") << QList<Session>{s("a", StatusIcon::exited), s("b", StatusIcon::exited)} << false
                                    << contentJson("exited", "Sessions exited", "2 sessions", 2);
    }

    void content()
    {
        QFETCH(QList<Session>, sessions);
        QFETCH(bool, shouldRun);
        QFETCH(QJsonObject, content);
        QCOMPARE(LiveActivityState::shouldRun(sessions), shouldRun);
        QCOMPARE(LiveActivityState::content(sessions).toJson(), content);
    }

    // When content goes out, against a loopback endpoint: nothing without a
    // secret, nothing unchanged, once per token with the first secret, and
    // again after the sessions went quiet.
    void reconciliation()
    {
        HttpCapture endpoint;
        QVERIFY(endpoint.listen());
        PushSender sender(endpoint.base());
        AppState& state = makeState();
        QStringList tokens{"tok-1", "tok-2"};
        QStringList secrets;
        Pushes pushes;
        auto live = controller(state, &tokens, &secrets, &pushes, &sender);

        auto a = addSession(state, "alpha", AgentStatus::busy);
        auto b = addSession(state, "beta", AgentStatus::idle);
        live->reconcile();
        // No secret: the content is recorded, nothing is sent.
        const LiveActivityContent working{"working", "Working", "alpha", 2};
        QVERIFY(live->lastContent() == working);
        QCOMPARE(pushes.calls.size(), 0);
        secrets = QStringList{"sec-1", "sec-2"};
        live->reconcile();
        QCOMPARE(pushes.calls.size(), 0);

        b->setNeedsAttention(true);
        live->reconcile();
        const LiveActivityContent attention{"needsAttention", "Needs attention", "2 sessions", 2};
        QCOMPARE(pushes.calls.size(), 2);
        QVERIFY(pushes.calls[0] == std::tuple(QStringLiteral("sec-1"), QStringLiteral("tok-1"), attention));
        QVERIFY(pushes.calls[1] == std::tuple(QStringLiteral("sec-1"), QStringLiteral("tok-2"), attention));
        live->reconcile();
        QCOMPARE(pushes.calls.size(), 2);

        QTRY_COMPARE(endpoint.count(), 2);
        const auto requests = endpoint.requests();
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(requests[i].method, QByteArray("POST"));
            QCOMPARE(requests[i].path, QByteArray("/corvantaLiveActivity"));
            QCOMPARE(requests[i].headers.value("content-type"), QByteArray("application/json"));
            QVERIFY(!requests[i].body.contains('\n'));
            QCOMPARE(requests[i].json(),
                     (QJsonObject{{"pushSecret", "sec-1"},
                                  {"token", tokens[i]},
                                  {"contentState", contentJson("needsAttention", "Needs attention", "2 sessions", 2)}}));
        }

        // Quiet: nothing is sent and the record is dropped; the same content
        // coming back is sent again.
        b->setNeedsAttention(false);
        a->setTerminalStatus(AgentStatus::idle);
        live->reconcile();
        QVERIFY(!live->lastContent());
        a->setTerminalStatus(AgentStatus::exited);
        live->reconcile();
        QCOMPARE(pushes.calls.size(), 2);
        a->setTerminalStatus(AgentStatus::busy);
        live->reconcile();
        QCOMPARE(pushes.calls.size(), 4);
        QVERIFY(std::get<2>(pushes.calls[3]) == working);
        live->reconcile();
        QTRY_COMPARE(endpoint.count(), 4);
        QTest::qWait(200);
        QCOMPARE(endpoint.count(), 4);
        QCOMPARE(endpoint.requests()[3].json().value("contentState").toObject(), working.toJson());
    }

    // Changes of the sessions reach the endpoint through observation alone.
    void observation()
    {
        AppState& state = makeState();
        QStringList tokens{"tok-1", "tok-2"};
        QStringList secrets{"sec-1"};
        Pushes pushes;
        auto live = controller(state, &tokens, &secrets, &pushes);
        auto a = addSession(state, "alpha", AgentStatus::busy);
        auto b = addSession(state, "beta", AgentStatus::idle);
        live->startObserving(LiveActivityController::trackingOf(&state));
        QCOMPARE(pushes.calls.size(), 2);

        // The only active session renamed: one update per token.
        a->setCustomName(QStringLiteral("renamed"));
        QTRY_COMPARE(pushes.calls.size(), 4);
        QCOMPARE(std::get<2>(pushes.calls[3]).detail, QStringLiteral("renamed"));

        // Two active sessions: a rename leaves "2 sessions" as it was.
        b->setTerminalStatus(AgentStatus::busy);
        QTRY_COMPARE(pushes.calls.size(), 6);
        QCOMPARE(std::get<2>(pushes.calls[5]).detail, QStringLiteral("2 sessions"));
        b->setCustomName(QStringLiteral("beta two"));
        QTest::qWait(50);
        QCOMPARE(pushes.calls.size(), 6);

        // A status change that moves the content.
        b->setTerminalStatus(AgentStatus::errored);
        QTRY_COMPARE(pushes.calls.size(), 8);
        QCOMPARE(std::get<2>(pushes.calls[7]).aggregate, QStringLiteral("errored"));

        // A session added later is observed too.
        auto c = addSession(state, "gamma", AgentStatus::idle);
        QTRY_COMPARE(pushes.calls.size(), 10);
        QCOMPARE(std::get<2>(pushes.calls[9]).count, 3);
        c->setNeedsAttention(true);
        b->setTerminalStatus(AgentStatus::busy);
        QTRY_COMPARE(pushes.calls.size(), 12);
        QCOMPARE(std::get<2>(pushes.calls[11]).aggregate, QStringLiteral("needsAttention"));

        // A thousand changes within one turn of the event loop: one update.
        for (int i = 0; i < 1000; ++i) {
            a->setCustomName(QStringLiteral("burst %1").arg(i));
            c->setNeedsAttention(i % 2 == 0);
        }
        QCOMPARE(pushes.calls.size(), 12);
        QTRY_COMPARE(pushes.calls.size(), 14);
        QTest::qWait(50);
        QCOMPARE(pushes.calls.size(), 14);
        QCOMPARE(std::get<2>(pushes.calls[13]).aggregate, QStringLiteral("working"));
    }

    // One notice per secret, in order, with the session id in upper case.
    void notices()
    {
        HttpCapture endpoint;
        QVERIFY(endpoint.listen());
        PushSender sender(endpoint.base());
        const QUuid id = QUuid::createUuid();
        sender.notify({}, id, QStringLiteral("t"), QStringLiteral("b"));
        QVERIFY(!sender.networkAccessManager());
        sender.notify({QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}, id,
                      QStringLiteral("Claude needs you ✓"), QStringLiteral("\"quoted\"\nline"));
        QTRY_COMPARE(endpoint.count(), 3);
        const auto requests = endpoint.requests();
        const QStringList secrets{"first", "second", "third"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(requests[i].method, QByteArray("POST"));
            QCOMPARE(requests[i].path, QByteArray("/corvantaNotify"));
            QCOMPARE(requests[i].headers.value("content-type"), QByteArray("application/json"));
            QCOMPARE(requests[i].json(), (QJsonObject{{"pushSecret", secrets[i]},
                                                      {"title", "Claude needs you ✓"},
                                                      {"body", "\"quoted\"\nline"},
                                                      {"sessionId", id.toString(QUuid::WithoutBraces).toUpper()}}));
        }
        // A base with a path of its own keeps it.
        const auto request = PushClient::makeNotifyRequest(QUrl(QStringLiteral("https://push.example/api/")),
                                                           QStringLiteral("s"), {}, {}, id);
        QCOMPARE(request.request.url(), QUrl(QStringLiteral("https://push.example/api/corvantaNotify")));
        QCOMPARE(request.request.transferTimeout(), 60000);
    }

    // Without an endpoint nothing goes out, and nothing fails either.
    void noEndpoint()
    {
        PushSender sender{QUrl()};
        QVERIFY(!sender.hasEndpoint());
        QVERIFY(!PushSender().hasEndpoint() || PushSender().base().scheme() == u"https");
        AppState& state = makeState();
        QStringList tokens{"tok"};
        QStringList secrets{"sec"};
        Pushes pushes;
        auto live = controller(state, &tokens, &secrets, &pushes, &sender);
        addSession(state, "alpha", AgentStatus::busy);
        live->reconcile();
        QCOMPARE(pushes.calls.size(), 1);
        sender.notify(secrets, QUuid::createUuid(), QStringLiteral("t"), QStringLiteral("b"));
        QVERIFY(!sender.networkAccessManager());
    }

    // A new pairing code revokes every phone's registrations, but only once
    // the code is stored; phones that pair again register anew.
    void newCodeForgetsRegistrations()
    {
        AppState& state = makeState();
        FakeTailscale tailscale;
        auto pairingState = std::make_shared<MemoryState>();
        RemoteController::Options o;
        o.tailscale = TailscaleServe::Options::onlyAt({tailscale.path()});
        o.defaults = m_fx->defaults.get();
        o.makePairing = [pairingState] {
            return std::make_unique<RemotePairing>(std::make_shared<MemoryStore>(pairingState), nullptr, QString());
        };
        o.machineInfoPath = QString();
        RemoteController remote(&state, o);
        RemoteSessions& phones = remote.bridge();
        phones.registerPush(QStringLiteral("sec-1"));
        phones.registerPush(QStringLiteral("sec-2"));
        phones.registerLiveActivity(QStringLiteral("tok-1"));
        QCOMPARE(remote.bridge().pushRegistry().secrets(), (QStringList{"sec-1", "sec-2"}));
        QVERIFY(remote.bridge().pushRegistry().flush());
        const auto stored = [](const SecretStores::Location& at) { return SecretStores::make(at)->read(); };
        QCOMPARE(stored(SecretStores::pushSecrets()),
                 TokenStore::ReadResult(std::optional<QString>(QStringLiteral("[\"sec-1\",\"sec-2\"]"))));

        pairingState->failWrite = true;
        remote.rotatePairingCode();
        QCOMPARE(remote.bridge().pushRegistry().secrets().size(), 2);
        QCOMPARE(remote.bridge().liveActivityRegistry().tokens(), QStringList{"tok-1"});

        pairingState->failWrite = false;
        remote.rotatePairingCode();
        QVERIFY(remote.bridge().pushRegistry().secrets().isEmpty());
        QVERIFY(remote.bridge().liveActivityRegistry().tokens().isEmpty());
        QVERIFY(remote.bridge().pushRegistry().flush());
        QVERIFY(remote.bridge().liveActivityRegistry().flush());
        QCOMPARE(stored(SecretStores::pushSecrets()), TokenStore::ReadResult(std::optional<QString>("[]")));
        QCOMPARE(stored(SecretStores::liveActivityTokens()), TokenStore::ReadResult(std::optional<QString>("[]")));

        phones.registerPush(QStringLiteral("sec-1"));
        phones.registerLiveActivity(QStringLiteral("tok-1"));
        QCOMPARE(remote.bridge().pushRegistry().secrets(), QStringList{"sec-1"});
        QCOMPARE(remote.bridge().liveActivityRegistry().tokens(), QStringList{"tok-1"});
        QVERIFY(remote.bridge().liveActivityRegistry().flush());
        QCOMPARE(stored(SecretStores::liveActivityTokens()),
                 TokenStore::ReadResult(std::optional<QString>(QStringLiteral("[\"tok-1\"]"))));
    }

    // With a Secret Service both lists are keyring items, and nothing of them
    // is in the settings file.
    void listsLandInTheKeyring()
    {
#ifndef CORVANTA_HAVE_KEYCHAIN
        QSKIP("built without the keyring library");
#endif
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        if (!PrivateSessionBus::startKeyring()) QSKIP("gnome-keyring is not installed");
        if (!QFile::exists(QStringLiteral("/usr/bin/secret-tool"))) QSKIP("secret-tool is not installed");
        QVERIFY(SecretStores::useKeychain());
        // A freshly started daemon may refuse its first write.
        KeychainTokenStore warmUp(QStringLiteral("corvanta.test"), QStringLiteral("warm-up"));
        QTRY_VERIFY(warmUp.write(QStringLiteral("x")).has_value());
        QVERIFY(warmUp.remove());
        // Lists an earlier case left in the settings file move in, as at a
        // launch: a read no longer moves them.
        SecretMoves::shared().request();
        QTRY_VERIFY_WITH_TIMEOUT(!SecretMoves::shared().isMoving(), 60000);

        auto push = PushRegistry::makeDefault();
        auto live = LiveActivityRegistry::makeDefault();
        push->add(QStringLiteral("sec-1"));
        push->add(QStringLiteral("sec-2"));
        live->add(QStringLiteral("tok-1"));
        QVERIFY(push->flush());
        QVERIFY(live->flush());
        QCOMPARE(keyringItem("com.corvanta.app.push", "pushSecrets"), std::optional<QString>("[\"sec-1\",\"sec-2\"]"));
        QCOMPARE(keyringItem("com.corvanta.app.liveactivity", "activityTokens"), std::optional<QString>("[\"tok-1\"]"));
        QVERIFY(UserDefaults::standard().sync());
        const QByteArray file = TestSupport::readFile(UserDefaults::defaultFilePath());
        QVERIFY(!file.contains("sec-1"));
        QVERIFY(!file.contains("tok-1"));
        QVERIFY(!UserDefaults::standard().object(QStringLiteral("pushSecrets")).isValid());
        QVERIFY(!UserDefaults::standard().object(QStringLiteral("liveActivityTokens")).isValid());
        // Kept across a restart.
        QCOMPARE(PushRegistry::makeDefault()->secrets(), (QStringList{"sec-1", "sec-2"}));
        QCOMPARE(LiveActivityRegistry::makeDefault()->tokens(), QStringList{"tok-1"});
        QVERIFY(PrivateSessionBus::killKeyring());
    }
};

CORVANTA_DBUS_TEST_GUILESS_MAIN(TestPushNotices)
#include "tst_pushnotices.moc"
