/*
 * Checks the Notifications class against a FakeNotificationServer on a private session bus,
 * skipping every test when no such bus is running. Notifications learns of the service, and
 * whether it reads body markup, asynchronously, so each test waits with QTRY_VERIFY for
 * isServiceAvailable() before it calls show(). The fake records every Notify call, with its id,
 * replacesId, summary, body, actions and hints, and counts capability queries. It can also emit
 * ActionInvoked and NotificationClosed or refuse calls, so the tests compare what was sent and
 * which signals Notifications emits.
 */
#include "platform/Notifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include "common/TestSupport.h"
#include "fakes/notification-server/FakeNotificationServer.h"
#include "fakes/session-bus/PrivateSessionBus.h"

class TestNotifications : public QObject {
    Q_OBJECT

    static void requireBus()
    {
        // Both conditions must hold, or the test is skipped rather than failed.
        if (!PrivateSessionBus::active() || !QDBusConnection::sessionBus().isConnected())
            QSKIP("no private session bus (dbus-run-session missing)");
    }

    static bool reloadBusConfig()
    {
        const QDBusMessage reload = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig"));
        // True only for a normal reply; an error reply or an unanswered call gives false.
        return QDBusConnection::sessionBus().call(reload).type() == QDBusMessage::ReplyMessage;
    }

private slots:
    void noServiceMeansUnavailableAndNothingBreaks()
    {
        requireBus();
        Notifications n;
        QVERIFY(!n.isServiceAvailable());
        n.show(QStringLiteral("a"), QStringLiteral("t"), QStringLiteral("b"));
        // The wait lets any asynchronous lookup or call started by show() finish, so the second
        // check proves an absent service stays unavailable.
        QTest::qWait(100);
        QVERIFY(!n.isServiceAvailable());
    }

    // A service the bus could start on demand is not one that runs: no
    // notice would be shown until something started it.
    void anActivatableServiceDoesNotCount()
    {
        requireBus();
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/dbus-1/services");
        QVERIFY(QDir().mkpath(dir));
        const QString file = dir + QStringLiteral("/org.freedesktop.Notifications.service");
        QVERIFY(TestSupport::writeFile(file, "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n"));
        // The guard removes the service file and reloads the bus even when a QVERIFY returns
        // early, so later tests never see the name as activatable.
        auto cleanup = qScopeGuard([file] {
            QFile::remove(file);
            reloadBusConfig();
        });
        QVERIFY(reloadBusConfig());
        const QDBusReply<QStringList> activatable =
            QDBusConnection::sessionBus().interface()->call(QStringLiteral("ListActivatableNames"));
        // Some buses ignore the user data folder, and then the service file proves nothing, so the
        // test is skipped.
        if (!activatable.value().contains(QStringLiteral("org.freedesktop.Notifications")))
            QSKIP("this bus does not read the user's service folder");

        Notifications n;
        // 300 ms gives the startup query time to answer before unavailability is asserted.
        QTest::qWait(300);
        QVERIFY(!n.isServiceAvailable());
        // The service comes up for real: now it counts, without asking again per notice.
        FakeNotificationServer server;
        QTRY_VERIFY(n.isServiceAvailable());
    }

    // Asked once at start and again when the service's owner changes.
    void availabilityFollowsTheOwner()
    {
        requireBus();
        Notifications n;
        QSignalSpy changed(&n, &Notifications::availabilityChanged);
        QTest::qWait(100);
        QVERIFY(!n.isServiceAvailable());
        {
            FakeNotificationServer plain;
            QTRY_VERIFY(n.isServiceAvailable());
            QVERIFY(!n.bodyIsMarkup());
            // A single query shows capabilities are asked once per new owner, not once per notice.
            QCOMPARE(plain.capabilityQueries(), 1);
        }
        // Leaving the block destroys the plain server, which gives up the name and should make the
        // service unavailable again.
        QTRY_VERIFY(!n.isServiceAvailable());
        FakeNotificationServer markup(FakeNotificationServer::plainCapabilities() << QStringLiteral("body-markup"));
        QTRY_VERIFY(n.isServiceAvailable());
        QVERIFY(n.bodyIsMarkup());
        for (int i = 0; i < 5; ++i) n.show(QString::number(i), QStringLiteral("t"), QStringLiteral("b"));
        QTRY_COMPARE(markup.calls().size(), 5);
        QCOMPARE(markup.capabilityQueries(), 1);
        // Three changes: the plain server appears, it disappears, and the markup server appears.
        QCOMPARE(changed.size(), 3);
    }

    // Plain text stays plain: agent text can neither break a server's markup
    // nor add links to it. The summary is never markup.
    void textIsEscapedOnlyWhereMarkupIsRead_data()
    {
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QString>("body");
        // With body-markup, &, < and > are escaped, so an existing "&amp;" becomes "&amp;amp;" and
        // the server shows the text exactly as given.
        QTest::newRow("server reads markup") << true << QStringLiteral("Run &lt;b&gt;rm&lt;/b&gt; &amp; &lt;a&gt; &amp;amp;");
        QTest::newRow("server shows plain text") << false << QStringLiteral("Run <b>rm</b> & <a> &amp;");
    }
    void textIsEscapedOnlyWhereMarkupIsRead()
    {
        QFETCH(bool, markup);
        QFETCH(QString, body);
        requireBus();
        QStringList caps = FakeNotificationServer::plainCapabilities();
        if (markup) caps << QStringLiteral("body-markup");
        FakeNotificationServer server(caps);
        Notifications n;
        QTRY_VERIFY(n.isServiceAvailable());
        n.show(QStringLiteral("s"), QStringLiteral("a <i>title</i> & more"),
               QStringLiteral("Run <b>rm</b> & <a> &amp;"));
        QTRY_COMPARE(server.calls().size(), 1);
        QCOMPARE(server.calls()[0].body, body);
        // The summary arrives unescaped in both rows.
        QCOMPARE(server.calls()[0].summary, QStringLiteral("a <i>title</i> & more"));
    }

    void showsAndReplacesPerTag()
    {
        requireBus();
        FakeNotificationServer server;
        QVERIFY(server.isRegistered());
        Notifications n;
        QTRY_VERIFY(n.isServiceAvailable());

        // This map is passed with the notice and expected back unchanged in the activated signal.
        const QVariantMap info{{QStringLiteral("corvantaSessionID"), QStringLiteral("ABC")}};
        // Back to back: the second must wait for the first id to replace it.
        n.show(QStringLiteral("s1"), QStringLiteral("Title 1"), QStringLiteral("Body 1"), info);
        n.show(QStringLiteral("s1"), QStringLiteral("Title 2"), QStringLiteral("Body 2"), info);
        n.show(QStringLiteral("s2"), QStringLiteral("Other"), QStringLiteral("Body"), {});
        QTRY_COMPARE(server.calls().size(), 3);

        const auto& calls = server.calls();
        // Calls are looked up by summary because the second s1 notice waits for the first id, so
        // s2 may reach the server before it.
        const auto first = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.summary == u"Title 1"; });
        const auto second = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.summary == u"Title 2"; });
        const auto other = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.summary == u"Other"; });
        QVERIFY(first != calls.end() && second != calls.end() && other != calls.end());
        QCOMPARE(first->replacesId, 0u);
        QCOMPARE(first->body, QStringLiteral("Body 1"));
        // The second notice for tag s1 replaces the first by the id the server returned.
        QCOMPARE(second->replacesId, first->id);
        QCOMPARE(other->replacesId, 0u);
        QVERIFY(other->id != first->id);
        QVERIFY(first->actions.contains(QStringLiteral("default")));
        QVERIFY(first->hints.contains(QStringLiteral("sound-name")));
        QCOMPARE(first->appName, QStringLiteral("Corvanta"));
    }

    void clickingTheDefaultActionReportsTheTag()
    {
        requireBus();
        FakeNotificationServer server;
        Notifications n;
        QTRY_VERIFY(n.isServiceAvailable());
        QSignalSpy activated(&n, &Notifications::activated);
        const QVariantMap info{{QStringLiteral("corvantaSessionID"), QStringLiteral("XYZ")}};
        n.show(QStringLiteral("s1"), QStringLiteral("T"), QStringLiteral("B"), info);
        n.show(QStringLiteral("s2"), QStringLiteral("T2"), QStringLiteral("B2"), {});
        QTRY_COMPARE(server.calls().size(), 2);
        // The two calls may arrive in either order, so each id is picked by its summary.
        const uint id1 = server.calls()[0].summary == u"T" ? server.calls()[0].id : server.calls()[1].id;
        const uint id2 = server.calls()[0].summary == u"T" ? server.calls()[1].id : server.calls()[0].id;

        server.emitActionInvoked(id1, QStringLiteral("other-action"));
        server.emitActionInvoked(4242); // not ours
        // Only this call should emit activated: a non-default action on our id and an unknown id
        // are both ignored.
        server.emitActionInvoked(id1);
        QTRY_COMPARE(activated.size(), 1);
        QCOMPARE(activated[0][0].toString(), QStringLiteral("s1"));
        QCOMPARE(activated[0][1].toMap(), info);

        // A dismissed notice can no longer be clicked through.
        server.emitClosed(id2);
        // After NotificationClosed, id2 is no longer mapped to s2, so invoking its default action
        // emits nothing within the 200 ms wait.
        server.emitActionInvoked(id2);
        QTest::qWait(200);
        QCOMPARE(activated.size(), 1);
    }

    void aRefusingServerDropsTheNoticeOnly()
    {
        requireBus();
        FakeNotificationServer server;
        Notifications n;
        QTRY_VERIFY(n.isServiceAvailable());
        // While failing, the server refuses Notify, so that notice is dropped and is not recorded.
        server.setFailing(true);
        n.show(QStringLiteral("s"), QStringLiteral("lost"), QString());
        QTest::qWait(200);
        server.setFailing(false);
        n.show(QStringLiteral("s"), QStringLiteral("shown"), QString());
        QTRY_COMPARE(server.calls().size(), 1);
        QCOMPARE(server.calls()[0].summary, QStringLiteral("shown"));
        // replacesId 0 shows the refused notice left no id behind for tag s to replace.
        QCOMPARE(server.calls()[0].replacesId, 0u);
    }
};

CORVANTA_DBUS_TEST_GUILESS_MAIN(TestNotifications)
#include "tst_notifications.moc"
