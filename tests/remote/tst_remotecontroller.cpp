// The remote-access switch with real `ws` phones and the fake `tailscale`:
// the stored setting, the listener and the publishing follow each flip;
// publications an earlier run left, withdrawn before the listen;
// the pairing link and the routable-host rule; replacing the pairing code
// (also with a keyring that fails, and with the real keyring); the
// computer's name in "paired"; and the view taken back from a phone.

#include "PhoneClients.h"
#include "common/FakeTailscale.h"
#include "../fakes/session-bus/PrivateSessionBus.h"
#include "../fakes/notification-server/FakeNotificationServer.h"
#include "common/OtherUser.h"
#include "../model/AppStateFixture.h"

#include "model/RemotePairing.h"
#include "platform/Keyring.h"
#include "platform/Notifications.h"
#include "platform/PortNotices.h"
#include "platform/QuitTasks.h"
#include "remote/ConnectionSession.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSessionBridge.h"
#include "remote/RemoteSettingsView.h"

#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

using State = TailscaleServe::State;

namespace {

// A pairing store in memory whose reads or writes can be made to fail.
class MemoryStore : public TokenStore {
public:
    std::optional<QString> value;
    bool failRead = false;
    bool failWrite = false;
    // A write that says it stored but keeps nothing.
    bool dropWrites = false;
    // Reads fail from the next write on.
    bool failReadsAfterWrite = false;
    ReadResult read() const override
    {
        if (failRead) return std::unexpected(TokenStoreError{QStringLiteral("locked")});
        return value;
    }
    WriteResult write(const QString& v) override
    {
        if (failWrite) return std::unexpected(TokenStoreError{QStringLiteral("locked")});
        if (failReadsAfterWrite) failRead = true;
        if (!dropWrites) value = v;
        return {};
    }
    WriteResult remove() override
    {
        value.reset();
        return {};
    }
};

const QString kServed = QStringLiteral("https://mac.tail1234.ts.net");

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

bool accepts(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    // A refusal comes at once; the wait is for a loaded machine's accept.
    return s.waitForConnected(EventWaits::minimumMs);
}

QByteArray pairFrame(const QString& token) { return "{\"t\":\"pair\",\"token\":\"" + token.toUtf8() + "\"}"; }

QByteArray upgradeStatus(quint16 port, const QByteArray& host, const QByteArray& origin)
{
    return PhoneClients::upgradeStatus(port, host, origin);
}

} // namespace

class TestRemoteController : public QObject {
    Q_OBJECT

    std::unique_ptr<AppStateFixture> m_fx;
    std::shared_ptr<MemoryStore> m_store;
    std::unique_ptr<FakeTailscale> m_fake;

    RemoteController::Options options(quint16 port)
    {
        RemoteController::Options o;
        o.port = port;
        o.tailscale = TailscaleServe::Options::onlyAt({m_fake->path()});
        o.defaults = m_fx->defaults.get();
        auto store = m_store;
        o.makePairing = [store] { return std::make_unique<RemotePairing>(store, nullptr, QString()); };
        o.machineInfoPath = QString();
        o.hostName = [] { return QStringLiteral("devbox"); };
        return o;
    }

    std::unique_ptr<RemoteController> make(quint16 port)
    {
        return std::make_unique<RemoteController>(&m_fx->make(), options(port));
    }

    // Opens a phone and pairs it with the code; false when it was refused.
    static bool pairPhone(PhoneClients& phones, const QString& c, quint16 port, const QString& code,
                          const QString& machine = QStringLiteral("devbox"))
    {
        phones.open(c, port);
        if (!phones.opened(c)) return false;
        const int before = int(phones.messages(c).size());
        phones.send(c, pairFrame(code));
        // "paired", then the session list.
        const auto msgs = phones.waitMessages(c, before + 2);
        return msgs.size() >= before + 2
               && msgs[before] == "{\"t\":\"paired\",\"machine\":\"" + machine.toUtf8() + "\"}";
    }

    // Opens a phone whose pairing is refused ("unpaired").
    static bool refusedPhone(PhoneClients& phones, const QString& c, quint16 port, const QString& code)
    {
        phones.open(c, port);
        if (!phones.opened(c)) return false;
        phones.send(c, pairFrame(code));
        return phones.waitMessages(c, 1).value(0) == "{\"t\":\"error\",\"message\":\"unpaired\"}";
    }

private slots:
    void init()
    {
        m_fx = std::make_unique<AppStateFixture>();
        m_store = std::make_shared<MemoryStore>();
        m_fake = std::make_unique<FakeTailscale>();
    }
    void cleanup()
    {
        m_fx.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void pairingPayload_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("link"); // empty: none
        const QString link = QStringLiteral("corvanta://pair?u=wss%3A%2F%2Fmac.tail1234.ts.net%2Fws&c=abc-_DEF123");
        QTest::newRow("served URL") << kServed << "abc-_DEF123" << link;
        QTest::newRow("trailing slash") << kServed + "/" << "abc-_DEF123" << link;
        QTest::newRow("slashes both ends") << "https:///mac.tail1234.ts.net//" << "abc-_DEF123" << link;
        QTest::newRow("a path stays")
            << kServed + "/sub/" << "c" << "corvanta://pair?u=wss%3A%2F%2Fmac.tail1234.ts.net%2Fsub%2Fws&c=c";
        QTest::newRow("http") << "http://127.0.0.1:8787" << "abc" << QString();
        QTest::newRow("upper-case scheme") << "HTTPS://mac.tail1234.ts.net" << "abc" << QString();
        QTest::newRow("empty code") << kServed << QString() << QString();
        QTest::newRow("no host") << "https:///" << "abc" << QString();
        QTest::newRow("code needing encoding")
            << kServed << "a b&c=d/é" << "corvanta://pair?u=wss%3A%2F%2Fmac.tail1234.ts.net%2Fws&c=a%20b%26c%3Dd%2F%C3%A9";
    }
    void pairingPayload()
    {
        QFETCH(QString, url);
        QFETCH(QString, code);
        QFETCH(QString, link);
        const auto made = RemoteController::pairingPayload(url, code);
        QCOMPARE(made.value_or(QString()), link);
        if (!made) return;
        // The phone reads back exactly what was meant.
        const QUrl parsed(*made);
        QCOMPARE(parsed.scheme(), QStringLiteral("corvanta"));
        QCOMPARE(parsed.host(), QStringLiteral("pair"));
        const QUrlQuery query(parsed);
        QCOMPARE(query.queryItemValue("c", QUrl::FullyDecoded), code);
        QVERIFY(query.queryItemValue("u", QUrl::FullyDecoded).startsWith("wss://mac.tail1234.ts.net/"));
        const QString u = made->section("u=", 1).section("&c=", 0, 0);
        QVERIFY(u.contains("%3A%2F%2F"));
        QVERIFY(!u.contains(':') && !u.contains('/'));
        QVERIFY(u.contains("mac.tail1234.ts.net"));
    }

    void reachability_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("routable");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("localhost") << "localhost" << false;
        QTest::newRow("LOCALHOST, padded") << " LOCALHOST\n" << false;
        QTest::newRow("127.0.0.1") << "127.0.0.1" << false;
        QTest::newRow("::1") << "::1" << false;
        QTest::newRow("mac.local") << "mac.local" << false;
        QTest::newRow("mac.local.") << "mac.local." << false;
        QTest::newRow("mac") << "mac" << false;
        QTest::newRow("mac.") << "mac." << false;
        QTest::newRow("tailnet name") << "mac.tail1234.ts.net" << true;
        QTest::newRow("tailnet name, dot") << "mac.tail1234.ts.net." << true;
    }
    void reachability()
    {
        QFETCH(QString, host);
        QFETCH(bool, routable);
        QCOMPARE(RemoteReachability::isRoutableHost(host), routable);
    }

    void hostFromURL()
    {
        QCOMPARE(RemoteReachability::host(kServed), std::optional<QString>("mac.tail1234.ts.net"));
        QCOMPARE(RemoteReachability::host("https://mac/"), std::optional<QString>("mac"));
        QCOMPARE(RemoteReachability::host("mac"), std::nullopt);
        QCOMPARE(RemoteReachability::host("https://"), std::nullopt);
        QCOMPARE(RemoteReachability::host("https://exa mple.com"), std::nullopt);
    }

    // First launch: off, nothing stored, nothing offered.
    void offByDefault()
    {
        // Off, the launch does not even make the pairing (whose store may be
        // the keyring): it is made the first time something needs it.
        RemoteController::Options o = options(RemoteController::defaultPort);
        int pairingsMade = 0;
        const auto make = o.makePairing;
        o.makePairing = [make, &pairingsMade] {
            ++pairingsMade;
            return make();
        };
        RemoteController remote(&m_fx->make(), o);
        QCOMPARE(pairingsMade, 0);
        QVERIFY(!remote.pairingCode());
        QCOMPARE(pairingsMade, 0);
        QVERIFY(!remote.isEnabled());
        QVERIFY(!remote.server());
        QCOMPARE(remote.tailscaleState(), State::off());
        QCOMPARE(remote.reachableURL(), QStringLiteral("http://127.0.0.1:8787"));
        QVERIFY(!remote.pairingLink());
        QVERIFY(!remote.reachabilityWarning());
        QVERIFY(!m_fx->defaults->contains("remoteEnabled"));
        QVERIFY(!m_store->value); // made when remote access first starts
        QTest::qWait(100);
        QVERIFY(m_fake->log().isEmpty());
        QCOMPARE(pairingsMade, 0);
        (void)remote.pairing();
        (void)remote.pairing();
        QCOMPARE(pairingsMade, 1);
    }

    void switchOnAndOff()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        const quint16 port = freePort();
        auto remote = make(port);
        QSignalSpy enabled(remote.get(), &RemoteController::isEnabledChanged);
        remote->setEnabled(true);
        QCOMPARE(enabled.size(), 1);
        QCOMPARE(m_fx->defaults->object("remoteEnabled"), QVariant(true));
        QVERIFY(remote->server());
        QVERIFY(m_store->value && !m_store->value->isEmpty());
        QCOMPARE(remote->pairingCode(), m_store->value);
        QTRY_VERIFY(remote->server()->isListening());
        QVERIFY(accepts(port));
        QTRY_COMPARE_WITH_TIMEOUT(remote->tailscaleState(), State::serving(kServed), 30000);
        // Published once we listen, at the address we listen on, by a serve
        // that runs on in the foreground.
        QCOMPARE(m_fake->log(), QStringList({"serve status --json",
                                             QStringLiteral("serve --yes --https=443 127.0.0.1:%1").arg(port),
                                             "serve status --json", "status --json"}));
        QCOMPARE(m_fake->published(443), QStringLiteral("127.0.0.1:%1").arg(port));
        QVERIFY(!m_fake->background(443));
        QCOMPARE(remote->reachableURL(), kServed);
        QCOMPARE(remote->pairingLink(), RemoteController::pairingPayload(kServed, *m_store->value));
        QVERIFY(!remote->reachabilityWarning());
        QVERIFY(!remote->serverError());

        PhoneClients phones;
        QVERIFY(pairPhone(phones, "a", port, *m_store->value));
        QVERIFY(pairPhone(phones, "b", port, *m_store->value));
        m_fake->clearLog();
        remote->setEnabled(false);
        QCOMPARE(m_fx->defaults->object("remoteEnabled"), QVariant(false));
        QVERIFY(!remote->server());
        QCOMPARE(remote->tailscaleState(), State::off());
        QCOMPARE(remote->reachableURL(), QStringLiteral("http://127.0.0.1:%1").arg(port));
        QVERIFY(!remote->pairingLink());
        // Told why, not dropped: 1001 "going away".
        QVERIFY(phones.waitClosed("a"));
        QVERIFY(phones.waitClosed("b"));
        QCOMPARE(phones.closeCode("a"), 1001);
        QCOMPARE(phones.closeCode("b"), 1001);
        QVERIFY(!accepts(port));
        // Withdrawn by ending that serve, no command of its own.
        QTRY_VERIFY_WITH_TIMEOUT(!m_fake->published(443), 30000);
        QTest::qWait(200);
        QVERIFY(m_fake->log().isEmpty());
        // Unchanged by switching off and on.
        const QString code = *m_store->value;
        remote->setEnabled(true);
        QCOMPARE(remote->pairingCode(), std::optional<QString>(code));
    }

    void quickFlips_data()
    {
        QTest::addColumn<bool>("lastOn");
        QTest::newRow("ending on") << true;
        QTest::newRow("ending off") << false;
    }
    // 50 flips without waiting for tailscale: the state is the last flip's,
    // whatever order the commands finished in, no listener is left when off,
    // and no publication either.
    void quickFlips()
    {
        QFETCH(bool, lastOn);
        const quint16 port = freePort();
        // The commands say nothing until the flips are done: a flip that
        // waited for its command would wait for the command's whole time-out
        // (30 s), and two of those already pass the bound below.
        m_fake->set("serve", "delay", "0.2");
        m_fake->set("serve-status", "delay", "0.4");
        m_fake->stall("serve");
        m_fake->stall("serve-status");
        // Lifted below, and on a failed check too, so no held run outlives the row.
        auto lift = qScopeGuard([this] {
            m_fake->stall("serve", false);
            m_fake->stall("serve-status", false);
        });
        auto remote = make(port);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 50; ++i) {
            remote->setEnabled(i % 2 == 0);
            QTest::qWait(i % 7); // now and then the event loop runs between flips
            QVERIFY2(t.elapsed() < EventWaits::minimumMs, qPrintable(QString::number(t.elapsed())));
        }
        remote->setEnabled(lastOn);
        QVERIFY2(t.elapsed() < EventWaits::minimumMs, qPrintable(QString::number(t.elapsed())));
        lift.dismiss();
        m_fake->stall("serve", false);
        m_fake->stall("serve-status", false);
        QCOMPARE(m_fx->defaults->object("remoteEnabled"), QVariant(lastOn));
        // A flip on checks for a left-over publication, then, once it
        // listens, serves, sees the publication listed and reads the address;
        // a flip off before or during that ends it, and a flip off runs no
        // command (its serve's end is the withdrawal). In the order of the
        // flips; setting the same value again is no flip.
        const QString status = QStringLiteral("serve status --json");
        const QString serve = QStringLiteral("serve --yes --https=443 127.0.0.1:%1").arg(port);
        const QString address = QStringLiteral("status --json");
        const int ons = 25 + (lastOn ? 1 : 0);
        // Each flip on leaves one check; a serve may be followed by its own
        // status (when it ran long enough), and the address by nothing else.
        const auto checksAtLeast = [&](const QStringList& log) {
            return int(log.count(status) - log.count(address));
        };
        const auto ended = [&] {
            const QStringList log = m_fake->log();
            if (checksAtLeast(log) < ons) return false;
            if (lastOn)
                return log.mid(log.size() - 3) == QStringList({serve, status, address})
                       && remote->tailscaleState() == State::serving(kServed);
            return true;
        };
        // One process each: slow on a loaded machine.
        QTest::qWaitFor(ended, 120000);
        const QStringList log = m_fake->log();
        QVERIFY2(ended(), qPrintable(log.join(u'|')));
        for (qsizetype i = 0; i < log.size(); ++i) {
            const QString before = i > 0 ? log[i - 1] : QString();
            if (log[i] == serve) QVERIFY2(before == status, qPrintable(log.join(u'|')));
            else if (log[i] == address) QVERIFY2(before == status && i > 1 && log[i - 2] == serve, qPrintable(log.join(u'|')));
            else QVERIFY2(log[i] == status, qPrintable(log.join(u'|')));
        }
        QTest::qWait(200);
        QCOMPARE(remote->tailscaleState(), lastOn ? State::serving(kServed) : State::off());
        QCOMPARE(bool(remote->server()), lastOn);
        if (lastOn) QTRY_VERIFY(remote->server()->isListening());
        QCOMPARE(accepts(port), lastOn);
        QVERIFY(!remote->serverError());
        // Published exactly while on; never with --bg.
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->published(443).value_or(QString()),
                                  lastOn ? QStringLiteral("127.0.0.1:%1").arg(port) : QString(), 30000);
        QVERIFY(!m_fake->background(443));
        // A start still queued when the last flip went off publishes nothing.
        if (!lastOn) {
            QTest::qWait(1000);
            QVERIFY2(!m_fake->published(443), qPrintable(m_fake->log().join(u'|')));
        }
    }

    // A launch with remote access on starts the server while the controller
    // is made.
    void launchWithRemoteOn()
    {
        m_fx->defaults->set("remoteEnabled", true);
        const quint16 port = freePort();
        auto remote = make(port);
        QVERIFY(remote->isEnabled());
        QVERIFY(remote->server());
        QVERIFY(remote->pairingCode());
        QTRY_VERIFY(remote->server()->isListening());
        QTRY_COMPARE_WITH_TIMEOUT(remote->tailscaleState(), State::serving(kServed), 30000);
    }

    void leftOverPreview_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("foreground"); // held by a running serve, not left with --bg
        QTest::addColumn<bool>("withdrawn");
        QTest::newRow("localhost") << "localhost:5173" << false << true;
        QTest::newRow("127.0.0.1") << "127.0.0.1:3000" << false << true;
        QTest::newRow("another machine") << "192.168.1.20:5173" << false << false;
        QTest::newRow("a running serve's") << "localhost:5173" << true << false;
    }
    // A preview an earlier build left published at 8443 with --bg forwards
    // the tailnet to whoever holds its port now: each start withdraws it
    // before the phone server listens. Anything else there stays.
    void leftOverPreview()
    {
        QFETCH(QString, target);
        QFETCH(bool, foreground);
        QFETCH(bool, withdrawn);
        QProcess running;
        const auto stop = qScopeGuard([&] {
            running.kill();
            running.waitForFinished(5000);
        });
        if (foreground) {
            // The fake itself, serving in the foreground as another program would.
            running.start(m_fake->path(), {"serve", "--yes", "--https=8443", target});
            QVERIFY(running.waitForReadyRead(60000));
        } else {
            m_fake->publish(8443, target);
        }
        QCOMPARE(m_fake->published(8443), target);
        m_fake->clearLog();
        // Every serve command answers late: a listen that did not wait for
        // the withdrawal would be seen while the preview is still there.
        m_fake->set("serve", "delay", "0.5");
        const quint16 port = freePort();
        auto remote = make(port);
        remote->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(remote->server()->isListening(), 30000);
        const QString off = QStringLiteral("serve --yes --https=8443 off");
        QCOMPARE(m_fake->log().contains(off), withdrawn);
        QCOMPARE(m_fake->published(8443).has_value(), !withdrawn);
        QTRY_COMPARE_WITH_TIMEOUT(remote->tailscaleState(), State::serving(kServed), 30000);
        QCOMPARE(m_fake->log().first(), QStringLiteral("serve status --json"));
        QCOMPARE(m_fake->log().count(off), withdrawn ? 1 : 0);
        QCOMPARE(m_fake->published(8443).value_or(QString()), withdrawn ? QString() : target);
        // The next start finds nothing left to withdraw.
        remote->setEnabled(false);
        remote->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(remote->server() && remote->server()->isListening(), 30000);
        QCOMPARE(m_fake->log().count(off), withdrawn ? 1 : 0);
    }

    void publishingStates_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QByteArray>("serveExit");
        QTest::addColumn<State>("state");
        QTest::newRow("not installed") << false << QByteArray("0") << State::notInstalled();
        QTest::newRow("no operator rights") << true << QByteArray("1") << State::failed("Access denied: serve config denied");
    }
    // The server listens however publishing went; the address falls back to
    // the loopback one and no QR code or warning is offered.
    void publishingStates()
    {
        QFETCH(bool, installed);
        QFETCH(QByteArray, serveExit);
        QFETCH(State, state);
        m_fake->set("serve", "exit", serveExit);
        m_fake->set("serve", "stderr", "Access denied: serve config denied\n");
        const quint16 port = freePort();
        RemoteController::Options o = options(port);
        if (!installed) o.tailscale = TailscaleServe::Options::onlyAt({m_fake->dir() + "/missing"});
        RemoteController remote(&m_fx->make(), o);
        remote.setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(remote.tailscaleState(), state, 30000);
        QTRY_VERIFY(remote.server()->isListening());
        QCOMPARE(remote.reachableURL(), QStringLiteral("http://127.0.0.1:%1").arg(port));
        QVERIFY(!remote.pairingLink());
        QVERIFY(!remote.reachabilityWarning());
    }

    void upgradeOrigins_data()
    {
        QTest::addColumn<bool>("published");
        QTest::addColumn<QByteArray>("host"); // {PORT}: the server's port
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<bool>("accepted");
        const QByteArray loopback = "127.0.0.1:{PORT}";
        const QByteArray tailnet = "mac.tail1234.ts.net";
        QTest::newRow("native phone, no Origin") << true << loopback << QByteArray() << true;
        QTest::newRow("loopback page") << false << loopback << QByteArray("http://127.0.0.1:{PORT}") << true;
        QTest::newRow("through tailscale serve") << true << tailnet << QByteArray("https://mac.tail1234.ts.net") << true;
        QTest::newRow("through serve, loopback Host") << true << loopback << QByteArray("https://mac.tail1234.ts.net")
                                                      << true;
        QTest::newRow("tailnet, not published") << false << tailnet << QByteArray("https://mac.tail1234.ts.net")
                                                << false;
        QTest::newRow("the preview's origin") << true << tailnet << QByteArray("https://mac.tail1234.ts.net:8443")
                                              << false;
        QTest::newRow("foreign site") << true << loopback << QByteArray("https://evil.example") << false;
        QTest::newRow("foreign tailnet host") << true << tailnet << QByteArray("https://other.tail1234.ts.net")
                                              << false;
        QTest::newRow("plain http on the tailnet name") << true << tailnet
                                                        << QByteArray("http://mac.tail1234.ts.net:443") << false;
        // Host names the server itself: a loopback host always, the tailnet
        // name only while it is published. A page of another name that
        // resolves to 127.0.0.1 is refused even with the Origin of that name.
        const QByteArray none;
        QTest::newRow("loopback address") << false << QByteArray("127.0.0.1:{PORT}") << none << true;
        QTest::newRow("loopback, no port") << false << QByteArray("127.0.0.1") << none << true;
        QTest::newRow("another loopback address") << false << QByteArray("127.0.0.2:{PORT}") << none << true;
        QTest::newRow("localhost") << false << QByteArray("localhost:{PORT}") << none << true;
        QTest::newRow("localhost, capitals") << false << QByteArray("LocalHost:{PORT}") << none << true;
        QTest::newRow("IPv6 loopback") << false << QByteArray("[::1]:{PORT}") << none << true;
        QTest::newRow("tailnet name, published") << true << QByteArray("mac.tail1234.ts.net") << none << true;
        QTest::newRow("tailnet name, capitals") << true << QByteArray("Mac.Tail1234.ts.net") << none << true;
        QTest::newRow("tailnet name, not published") << false << QByteArray("mac.tail1234.ts.net") << none << false;
        QTest::newRow("rebinding page") << true << QByteArray("evil.example:{PORT}")
                                        << QByteArray("http://evil.example:{PORT}") << false;
        QTest::newRow("rebinding, no Origin") << true << QByteArray("evil.example:{PORT}") << none << false;
        QTest::newRow("name starting like loopback") << true << QByteArray("127.0.0.1.evil.example") << none << false;
        QTest::newRow("name starting like localhost") << true << QByteArray("localhost.evil.example") << none << false;
        QTest::newRow("another tailnet machine") << true << QByteArray("other.tail1234.ts.net") << none << false;
        QTest::newRow("a private address") << true << QByteArray("10.0.0.1:{PORT}") << none << false;
        QTest::newRow("any address") << true << QByteArray("0.0.0.0:{PORT}") << none << false;
        QTest::newRow("missing Host") << true << QByteArray("<none>") << none << false;
        QTest::newRow("empty Host") << true << QByteArray("") << none << false;
        QTest::newRow("two Host headers") << true << QByteArray("127.0.0.1:{PORT}\r\nHost: evil.example") << none
                                          << false;
    }
    // The server accepts upgrades from the origins and at the hosts it is
    // really reached at: its loopback address and, once published, the
    // tailnet's name and https address, which a browser on the tailnet sends
    // through tailscale serve.
    void upgradeOrigins()
    {
        QFETCH(bool, published);
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, origin);
        QFETCH(bool, accepted);
        if (!published) m_fake->set("serve", "exit", "1");
        const quint16 port = freePort();
        auto remote = make(port);
        remote->setEnabled(true);
        QTRY_VERIFY(remote->server()->isListening());
        QTRY_COMPARE_WITH_TIMEOUT(remote->tailscaleState().isServing(), published, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(remote->tailscaleState() != State::off(), 30000);
        const QByteArray p = QByteArray::number(port);
        const QByteArray status = upgradeStatus(port, host.replace("{PORT}", p), origin.replace("{PORT}", p));
        QVERIFY2(status.startsWith(accepted ? "HTTP/1.1 101 " : "HTTP/1.1 403 "), status.constData());
    }

    // Published, but the name cannot be read from Tailscale: only loopback
    // hosts pass.
    void hostWithoutTailnetName()
    {
        m_fake->set("status", "stdout", "{}");
        const quint16 port = freePort();
        auto remote = make(port);
        remote->setEnabled(true);
        QTRY_VERIFY(remote->server()->isListening());
        QTRY_VERIFY_WITH_TIMEOUT(remote->tailscaleState().kind == State::Kind::failed, 30000);
        QVERIFY(remote->allowedHosts().isEmpty());
        QVERIFY(upgradeStatus(port, "mac.tail1234.ts.net", {}).startsWith("HTTP/1.1 403 "));
        QVERIFY(upgradeStatus(port, "127.0.0.1:" + QByteArray::number(port), {}).startsWith("HTTP/1.1 101 "));
    }

    void hungTailscaleIsTriedAgain_data()
    {
        QTest::addColumn<QString>("stalled"); // the fake's command that says nothing until the test says
        QTest::addColumn<bool>("afterServe"); // it stalls only once the serve has started
        QTest::addColumn<QString>("hung"); // the command named
        QTest::addColumn<int>("tries"); // runs of the stalled command that show it was tried again
        QTest::newRow("serve status at start-up") << "serve-status" << false << "tailscale serve status" << 2;
        QTest::newRow("serve") << "serve" << false << "tailscale serve" << 2;
        QTest::newRow("serve status confirming the serve")
            << "serve-status" << true << "tailscale serve status" << 3;
    }
    // A tailscale command that hangs while remote access is on: the state
    // names it and says it is tried again, and it is, as long as it hangs;
    // once the daemon answers, a phone reaches the server at the tailnet
    // name without a flip of the switch.
    void hungTailscaleIsTriedAgain()
    {
        QFETCH(QString, stalled);
        QFETCH(bool, afterServe);
        QFETCH(QString, hung);
        QFETCH(int, tries);
        const quint16 port = freePort();
        RemoteController::Options o = options(port);
        o.tailscale.timeoutMs = 5000;
        o.tailnetAddressRetryMs = 200;
        const QString serve = QStringLiteral("serve --yes --https=443 127.0.0.1:%1").arg(port);
        const QString status = QStringLiteral("serve status --json");
        m_fake->stall(afterServe ? QStringLiteral("serve") : stalled);
        RemoteController remote(&m_fx->make(), o);
        remote.setEnabled(true);
        if (afterServe) {
            // The left-over check has answered; the serve's confirmation hangs.
            QTRY_VERIFY_WITH_TIMEOUT(m_fake->log().contains(serve), 60000);
            m_fake->stall(stalled);
            m_fake->stall("serve", false);
        }
        const State tryingAgain = State::failed(hung + " did not answer in 5 s; trying again");
        QTRY_COMPARE_WITH_TIMEOUT(remote.tailscaleState(), tryingAgain, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(remote.server()->isListening(), 60000);
        const QString command = stalled == "serve" ? serve : status;
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->log().count(command) >= tries, 60000);
        QCOMPARE(remote.tailscaleState(), tryingAgain);
        const QByteArray tailnet = "mac.tail1234.ts.net";
        QVERIFY(upgradeStatus(port, tailnet, {}).startsWith("HTTP/1.1 403 "));
        // A try's serve runs while its confirmation hangs; otherwise none.
        if (!afterServe) QVERIFY(!m_fake->published(443));

        m_fake->stall(stalled, false);
        QTRY_COMPARE_WITH_TIMEOUT(remote.tailscaleState(), State::serving(kServed), 60000);
        const QByteArray answer = upgradeStatus(port, tailnet, {});
        QVERIFY2(answer.startsWith("HTTP/1.1 101 "), answer.constData());
        QCOMPARE(m_fake->published(443), QStringLiteral("127.0.0.1:%1").arg(port));
        // Published once: nothing is tried again after that.
        const QStringList log = m_fake->log();
        QTest::qWait(1000);
        QCOMPARE(m_fake->log(), log);
        QCOMPARE(remote.tailscaleState(), State::serving(kServed));
    }

    void switchOffEndsTheTries_data()
    {
        QTest::addColumn<QString>("stalled");
        QTest::newRow("serve status at start-up") << "serve-status";
        QTest::newRow("serve") << "serve";
    }
    // Switched off while a hung command is being tried again: no try starts
    // after that, and nothing is published once the daemon answers.
    void switchOffEndsTheTries()
    {
        QFETCH(QString, stalled);
        const quint16 port = freePort();
        RemoteController::Options o = options(port);
        o.tailscale.timeoutMs = 5000;
        o.tailnetAddressRetryMs = 200;
        m_fake->stall(stalled);
        RemoteController remote(&m_fx->make(), o);
        remote.setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(remote.tailscaleState().text.endsWith("; trying again"), 60000);
        const QString command = stalled == "serve" ? QStringLiteral("serve --yes --https=443 127.0.0.1:%1").arg(port)
                                                   : QStringLiteral("serve status --json");
        remote.setEnabled(false);
        const qsizetype runsAtSwitchOff = m_fake->log().count(command);
        QCOMPARE(remote.tailscaleState(), State::off());
        m_fake->stall(stalled, false);
        // Many retry intervals later: at most a try already under way when
        // the switch went off has run, and it published nothing.
        QTest::qWait(10 * o.tailnetAddressRetryMs);
        const QStringList log = m_fake->log();
        QVERIFY2(log.count(command) <= runsAtSwitchOff + 1, qPrintable(log.join(u'|')));
        QVERIFY2(!m_fake->published(443), qPrintable(log.join(u'|')));
        QCOMPARE(remote.tailscaleState(), State::off());
    }

    // The published origin goes with the publication: switched off and on
    // with tailscale failing, the tailnet page is refused again.
    void publishedOriginFollowsTheState()
    {
        const quint16 port = freePort();
        auto remote = make(port);
        remote->setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(remote->tailscaleState(), State::serving(kServed), 30000);
        const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
        QVERIFY(upgradeStatus(port, host, kServed.toUtf8()).startsWith("HTTP/1.1 101 "));
        QCOMPARE(remote->allowedOrigins(),
                 QStringList({QStringLiteral("http://127.0.0.1:%1").arg(port), kServed}));
        remote->setEnabled(false);
        m_fake->set("serve", "exit", "1");
        remote->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(remote->tailscaleState().kind == State::Kind::failed, 30000);
        QTRY_VERIFY(remote->server()->isListening());
        QCOMPARE(remote->allowedOrigins(), QStringList({QStringLiteral("http://127.0.0.1:%1").arg(port)}));
        QVERIFY(upgradeStatus(port, host, kServed.toUtf8()).startsWith("HTTP/1.1 403 "));
    }

    // Another local user holds the phone server's port before a launch with
    // remote access on. Nothing is published while we do not listen (one
    // left from an older run is withdrawn first, and the failure withdraws
    // again), the desktop is told, and once the port is ours the publication
    // names 127.0.0.1. At quit it is withdrawn and the phones hear 1001.
    void otherUserHoldsThePort()
    {
        REQUIRE_OTHER_USER(account);
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        if (!PrivateSessionBus::active()) QSKIP("no private session bus");
        FakeNotificationServer desktop;
        QVERIFY(desktop.isRegistered());
        Notifications notifications;
        QTRY_VERIFY(notifications.isServiceAvailable());
        PortNotices notices(&notifications);
        PortNotices::setShared(&notices);
        const auto restore = qScopeGuard([] { PortNotices::setShared(nullptr); });

        // The port phones are given, when this machine leaves it free.
        quint16 port = RemoteController::defaultPort;
        {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, port)) port = freePort();
        }
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        std::unique_ptr<QProcess> squatter;
        const auto stopSquatter = qScopeGuard([&] {
            if (!squatter) return;
            squatter->kill();
            squatter->waitForFinished(5000);
        });
        QByteArray said;
        // Another run of this suite may take the port between the probe and
        // the squatter's listen: then another free one.
        for (int attempt = 0; attempt < 5 && !said.contains("listening"); ++attempt) {
            if (attempt > 0) port = freePort();
            squatter.reset(OtherUser::start(
                node, {QStringLiteral("-e"),
                       QStringLiteral("require('net').createServer(() => {}).listen(+process.argv[1], '127.0.0.1', "
                                      "() => console.log('listening'))"),
                       QString::number(port)}));
            QVERIFY(squatter);
            said.clear();
            QTRY_VERIFY_WITH_TIMEOUT((said += squatter->readAllStandardOutput()).contains("listening")
                                         || squatter->state() == QProcess::NotRunning,
                                     60000);
            said += squatter->readAllStandardOutput();
        }
        QVERIFY2(said.contains("listening"), said.constData());

        m_fake->publish(443, QStringLiteral("localhost:%1").arg(port)); // left by an older build
        m_fx->defaults->set("remoteEnabled", true);
        RemoteController::Options o = options(port);
        o.server.startWaitMs = 500;
        RemoteController remote(&m_fx->make(), o);
        QTRY_VERIFY(remote.serverError());
        QVERIFY(remote.serverError()->startsWith("Port 8787 is busy"));
        // The left-over one withdrawn before the listen; nothing served
        // meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->log(), QStringList({"serve status --json", "serve --yes --https=443 off"}), 30000);
        // The fake logs a command before it acts on it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_fake->published(443), 30000);
        QCOMPARE(remote.tailscaleState(), State::off());
        QVERIFY(notices.isFailing("remote"));
        QTRY_COMPARE(desktop.calls().size(), 1);
        QCOMPARE(desktop.calls()[0].summary, QStringLiteral("Remote access is unavailable"));
        QVERIFY2(desktop.calls()[0].body.contains(QStringLiteral("port %1").arg(port)),
                 qPrintable(desktop.calls()[0].body));

        // The user quits the other program and turns access off and on.
        squatter->kill();
        QVERIFY(squatter->waitForFinished(60000));
        remote.setEnabled(false);
        QVERIFY(!notices.isFailing("remote"));
        m_fake->clearLog();
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server()->isListening());
        QTRY_COMPARE_WITH_TIMEOUT(remote.tailscaleState(), State::serving(kServed), 30000);
        QCOMPARE(m_fake->published(443), QStringLiteral("127.0.0.1:%1").arg(port));
        QVERIFY(!remote.serverError());
        QCOMPARE(desktop.calls().size(), 1);

        PhoneClients phones;
        QVERIFY(pairPhone(phones, "a", port, *remote.pairingCode()));
        m_fake->clearLog();
        QuitTasks::shared().runAll(QDeadlineTimer(10000));
        // Its serve ended, no command.
        QVERIFY(m_fake->log().isEmpty());
        QVERIFY(!m_fake->published(443));
        QVERIFY(phones.waitClosed("a"));
        QCOMPARE(phones.closeCode("a"), 1001);
        QVERIFY(!accepts(port));
    }

    void serverStartFailure()
    {
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost));
        RemoteController::Options o = options(squatter.serverPort());
        o.server.startWaitMs = 200;
        RemoteController remote(&m_fx->make(), o);
        QSignalSpy changed(&remote, &RemoteController::serverErrorChanged);
        remote.setEnabled(true);
        QTRY_VERIFY(remote.serverError());
        QVERIFY(remote.serverError()->startsWith("Port 8787 is busy"));
        QVERIFY(remote.server()); // until the switch goes off
        remote.setEnabled(false);
        QVERIFY(!remote.serverError());
    }

    void machineName_data()
    {
        QTest::addColumn<QByteArray>("machineInfo"); // "-": no file
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("expected");
        QTest::newRow("quoted") << QByteArray("PRETTY_HOSTNAME=\"Ada's Laptop\"\n") << "box" << "Ada's Laptop";
        QTest::newRow("escapes in quotes") << QByteArray("PRETTY_HOSTNAME=\"The \\\"Big\\\" One \\\\ \\n\"") << "box"
                                           << "The \"Big\" One \\ \\n";
        QTest::newRow("single quotes") << QByteArray("PRETTY_HOSTNAME='a \\ b'") << "box" << "a \\ b";
        QTest::newRow("bare with escape") << QByteArray("PRETTY_HOSTNAME=Build\\ Box  \r\n") << "box" << "Build Box";
        QTest::newRow("among others, last wins")
            << QByteArray("# set by hostnamectl\nCHASSIS=laptop\nPRETTY_HOSTNAME=old\n  PRETTY_HOSTNAME = \"new\"\n")
            << "box" << "new";
        QTest::newRow("empty value") << QByteArray("PRETTY_HOSTNAME=\"\"\n") << "box" << "box";
        QTest::newRow("not set") << QByteArray("CHASSIS=desktop\n") << "box" << "box";
        QTest::newRow("commented") << QByteArray("#PRETTY_HOSTNAME=x\n;PRETTY_HOSTNAME=y\n") << "box" << "box";
        QTest::newRow("no file") << QByteArray("-") << "box" << "box";
        QTest::newRow("no file, no host name") << QByteArray("-") << "" << "Computer";
    }
    void machineName()
    {
        QFETCH(QByteArray, machineInfo);
        QFETCH(QString, hostName);
        QFETCH(QString, expected);
        const QString path = TestSupport::makeTempDir("mi") + "/machine-info";
        if (machineInfo != "-") TestSupport::writeFile(path, machineInfo);
        QCOMPARE(RemoteController::machineName(path, [hostName] { return hostName; }), expected);
    }

    // The phones are told the computer's name as it is at each start.
    void pairedNamesTheComputer()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        const QString path = TestSupport::makeTempDir("mi") + "/machine-info";
        TestSupport::writeFile(path, "PRETTY_HOSTNAME=\"Ada's Laptop\"\n");
        const quint16 port = freePort();
        RemoteController::Options o = options(port);
        o.machineInfoPath = path;
        RemoteController remote(&m_fx->make(), o);
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server()->isListening());
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "a", port, *remote.pairingCode(), "Ada's Laptop"));
        // Renamed: the next start says so.
        TestSupport::writeFile(path, "PRETTY_HOSTNAME=Workshop\n");
        remote.setEnabled(false);
        remote.setEnabled(true);
        QTRY_VERIFY(remote.server()->isListening());
        QVERIFY(pairPhone(phones, "b", port, *remote.pairingCode(), "Workshop"));
    }

    void rotationClosesPhones()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        const quint16 port = freePort();
        auto remote = make(port);
        remote->setEnabled(true);
        QTRY_VERIFY(remote->server()->isListening());
        const QString old = *remote->pairingCode();
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "a", port, old));
        QVERIFY(pairPhone(phones, "b", port, old));
        QSignalSpy rotated(remote.get(), &RemoteController::pairingCodeChanged);
        remote->rotatePairingCode();
        QCOMPARE(rotated.size(), 1);
        const QString fresh = *remote->pairingCode();
        QVERIFY(fresh != old);
        QCOMPARE(fresh.size(), 32);
        QCOMPARE(m_store->value, std::optional<QString>(fresh));
        QVERIFY(phones.waitClosed("a"));
        QVERIFY(phones.waitClosed("b"));
        // A new code closes normally: the phone must pair again.
        QCOMPARE(phones.closeCode("a"), 1000);
        QCOMPARE(phones.closeCode("b"), 1000);
        QVERIFY(refusedPhone(phones, "old", port, old));
        QVERIFY(pairPhone(phones, "new", port, fresh));
        // Off, the rotation still stores a new code; there is nobody to close.
        remote->setEnabled(false);
        remote->rotatePairingCode();
        QVERIFY(*remote->pairingCode() != fresh);
        QCOMPARE(m_store->value, remote->pairingCode());
    }

    void rotationFailures_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("reason");
        QTest::newRow("write") << "write" << "locked";
        QTest::newRow("read") << "read" << "locked";
        QTest::newRow("read-back lost") << "lost" << "the new code did not read back";
        QTest::newRow("read-back fails") << "read-back" << "locked";
    }
    // A store that fails the rotation at any step: the code that phones know
    // stays valid, nobody is closed, and the reason is given. Once the store
    // works again, the next rotation goes through and the reason goes.
    void rotationFailures()
    {
        QFETCH(QString, failing);
        QFETCH(QString, reason);
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        const quint16 port = freePort();
        auto remote = make(port);
        remote->setEnabled(true);
        QTRY_VERIFY(remote->server()->isListening());
        const QString code = *remote->pairingCode();
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "a", port, code));
        QVERIFY(pairPhone(phones, "b", port, code));
        m_store->failWrite = failing == "write";
        m_store->failRead = failing == "read";
        m_store->dropWrites = failing == "lost";
        m_store->failReadsAfterWrite = failing == "read-back";
        QSignalSpy rotated(remote.get(), &RemoteController::pairingCodeChanged);
        QSignalSpy explained(remote.get(), &RemoteController::rotationErrorChanged);
        remote->rotatePairingCode();
        QCOMPARE(rotated.size(), 0);
        QCOMPARE(explained.size(), 1);
        QCOMPARE(remote->rotationError(), "The pairing code was not changed: " + reason + ".");
        QCOMPARE(remote->pairingCode(), std::optional<QString>(code));
        // A write that went through before its read-back failed is left to
        // the next start to read.
        if (failing != "read-back") QCOMPARE(m_store->value, std::optional<QString>(code));
        QVERIFY(pairPhone(phones, "c", port, code));
        QCOMPARE(phones.closeCode("a"), -1);
        QCOMPARE(phones.closeCode("b"), -1);
        QCOMPARE(remote->server()->connections().clients.size(), 3);

        m_store->failWrite = m_store->failRead = m_store->dropWrites = m_store->failReadsAfterWrite = false;
        remote->rotatePairingCode();
        QCOMPARE(rotated.size(), 1);
        QVERIFY(!remote->rotationError());
        QVERIFY(remote->pairingCode() && *remote->pairingCode() != code);
        QCOMPARE(m_store->value, remote->pairingCode());
        QVERIFY(phones.waitClosed("a"));
    }

    // A keyring that cannot be read: no code and every phone refused, and
    // the stored code is left as it was, also by a rotation, which says why.
    // Readable again, a rotation replaces the code that was never shown.
    void unreadableKeyring()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        const QString stored = QStringLiteral("stored-code-0123456789abcdefghij");
        m_store->value = stored;
        m_store->failRead = true;
        const quint16 port = freePort();
        auto remote = make(port);
        remote->setEnabled(true);
        QTRY_VERIFY(remote->server()->isListening());
        QTRY_COMPARE_WITH_TIMEOUT(remote->tailscaleState(), State::serving(kServed), 30000);
        QVERIFY(!remote->pairingCode());
        QVERIFY(!remote->pairingLink());
        QCOMPARE(m_store->value, std::optional<QString>(stored));
        PhoneClients phones;
        QVERIFY(refusedPhone(phones, "a", port, stored));
        QSignalSpy rotated(remote.get(), &RemoteController::pairingCodeChanged);
        remote->rotatePairingCode();
        QCOMPARE(rotated.size(), 0);
        QVERIFY(!remote->pairingCode());
        QCOMPARE(m_store->value, std::optional<QString>(stored));
        QCOMPARE(remote->rotationError(), QStringLiteral("The pairing code was not changed: locked."));
        m_store->failRead = false;
        remote->rotatePairingCode();
        QCOMPARE(rotated.size(), 1);
        QVERIFY(!remote->rotationError());
        const QString fresh = remote->pairingCode().value_or(QString());
        QCOMPARE(fresh.size(), 32);
        QVERIFY(fresh != stored);
        QCOMPARE(m_store->value, std::optional<QString>(fresh));
        QVERIFY(refusedPhone(phones, "stored", port, stored));
        QVERIFY(pairPhone(phones, "read", port, fresh));
        // Unreadable at a start, then readable again: the next start finds
        // the code and phones pair.
        m_store->failRead = true;
        remote->setEnabled(false);
        remote->setEnabled(true);
        QTRY_VERIFY(remote->server()->isListening());
        QVERIFY(!remote->pairingCode());
        m_store->failRead = false;
        remote->setEnabled(false);
        remote->setEnabled(true);
        QTRY_VERIFY(remote->server()->isListening());
        QCOMPARE(remote->pairingCode(), m_store->value);
        QVERIFY(pairPhone(phones, "b", port, *m_store->value));
    }

    void reclaimTellsTheDrivingPhoneOnly()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        const quint16 port = freePort();
        auto remote = make(port);
        auto session = m_fx->state->createSession(AgentKind::claude, std::nullopt, m_fx->folder("p"));
        remote->setEnabled(true);
        QTRY_VERIFY(remote->server()->isListening());
        PhoneClients phones;
        QVERIFY(pairPhone(phones, "a", port, *remote->pairingCode()));
        QVERIFY(pairPhone(phones, "b", port, *remote->pairingCode()));
        const auto sessions = remote->server()->connectionSessions();
        QCOMPARE(sessions.size(), 2);
        const int aBefore = int(phones.messages("a").size());
        const int bBefore = int(phones.messages("b").size());

        session->setViewDriver(ViewDriver::remote(sessions[0]->connectionID()));
        remote->reclaim(session->id());
        QVERIFY(session->viewDriver().isMac());
        const QByteArray expected = "{\"t\":\"viewOwner\",\"id\":\""
                                    + session->id().toString(QUuid::WithoutBraces).toUpper().toUtf8()
                                    + "\",\"mine\":false}";
        const auto a = phones.waitMessages("a", aBefore + 1);
        QCOMPARE(a.size(), aBefore + 1);
        QCOMPARE(a.last(), expected);

        // Driven by nobody: nothing is sent.
        remote->reclaim(session->id());
        QTest::qWait(200);
        QCOMPARE(phones.messages("a").size(), aBefore + 1);
        QCOMPARE(phones.messages("b").size(), bBefore);

        // Off: nothing is sent, but the view comes back all the same.
        session->setViewDriver(ViewDriver::remote(sessions[1]->connectionID()));
        remote->setEnabled(false);
        QVERIFY(session->viewDriver().isMac()); // the closed connection gave it back
        session->setViewDriver(ViewDriver::remote(QUuid::createUuid()));
        remote->reclaim(session->id());
        QVERIFY(session->viewDriver().isMac());
    }

    // The real keyring: the code lives there, not in the settings file.
    void keyringHoldsTheCode()
    {
        if (!PrivateSessionBus::active() || !PrivateSessionBus::startKeyring()) QSKIP("no private bus or keyring");
        RemoteController::Options o = options(freePort());
        o.makePairing = nullptr; // the store chosen the usual way
        RemoteController remote(&m_fx->make(), o);
        remote.setEnabled(true);
        const auto code = remote.pairingCode();
        QVERIFY(code);
        const auto inKeyring = Keyring::read("com.corvanta.app.remote", "pairingToken");
        QVERIFY(inKeyring && *inKeyring);
        QCOMPARE(**inKeyring, *code);
        remote.rotatePairingCode();
        QVERIFY(remote.pairingCode() != code);
        QCOMPARE(*Keyring::read("com.corvanta.app.remote", "pairingToken"), remote.pairingCode());
        QVERIFY(UserDefaults::standard().sync());
        const QByteArray settings = TestSupport::readFile(UserDefaults::standard().filePath());
        QVERIFY(!settings.contains(code->toUtf8()));
        QVERIFY(!settings.contains(remote.pairingCode()->toUtf8()));
        (void)Keyring::remove("com.corvanta.app.remote", "pairingToken");
    }
};

CORVANTA_DBUS_TEST_GUILESS_MAIN(TestRemoteController)
#include "tst_remotecontroller.moc"
