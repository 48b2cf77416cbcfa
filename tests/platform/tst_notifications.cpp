#include "platform/Notifications.h"

#include <QSignalSpy>
#include <QTest>

#include "fakes/notification-server/FakeNotificationServer.h"
#include "fakes/session-bus/PrivateSessionBus.h"

class TestNotifications : public QObject {
    Q_OBJECT

    static void requireBus()
    {
        if (!PrivateSessionBus::active() || !QDBusConnection::sessionBus().isConnected())
            QSKIP("no private session bus (dbus-run-session missing)");
    }

private slots:
    void noServiceMeansUnavailableAndNothingBreaks()
    {
        requireBus();
        Notifications n;
        QVERIFY(!n.isServiceAvailable());
        n.show(QStringLiteral("a"), QStringLiteral("t"), QStringLiteral("b"));
        QTest::qWait(100);
    }

    void showsAndReplacesPerTag()
    {
        requireBus();
        FakeNotificationServer server;
        QVERIFY(server.isRegistered());
        Notifications n;
        QVERIFY(n.isServiceAvailable());

        const QVariantMap info{{QStringLiteral("corvantaSessionID"), QStringLiteral("ABC")}};
        // Back to back: the second must wait for the first id to replace it.
        n.show(QStringLiteral("s1"), QStringLiteral("Title 1"), QStringLiteral("Body 1"), info);
        n.show(QStringLiteral("s1"), QStringLiteral("Title 2"), QStringLiteral("Body 2"), info);
        n.show(QStringLiteral("s2"), QStringLiteral("Other"), QStringLiteral("Body"), {});
        QTRY_COMPARE(server.calls().size(), 3);

        const auto& calls = server.calls();
        const auto first = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.summary == u"Title 1"; });
        const auto second = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.summary == u"Title 2"; });
        const auto other = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.summary == u"Other"; });
        QVERIFY(first != calls.end() && second != calls.end() && other != calls.end());
        QCOMPARE(first->replacesId, 0u);
        QCOMPARE(first->body, QStringLiteral("Body 1"));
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
        QSignalSpy activated(&n, &Notifications::activated);
        const QVariantMap info{{QStringLiteral("corvantaSessionID"), QStringLiteral("XYZ")}};
        n.show(QStringLiteral("s1"), QStringLiteral("T"), QStringLiteral("B"), info);
        n.show(QStringLiteral("s2"), QStringLiteral("T2"), QStringLiteral("B2"), {});
        QTRY_COMPARE(server.calls().size(), 2);
        const uint id1 = server.calls()[0].summary == u"T" ? server.calls()[0].id : server.calls()[1].id;
        const uint id2 = server.calls()[0].summary == u"T" ? server.calls()[1].id : server.calls()[0].id;

        server.emitActionInvoked(id1, QStringLiteral("other-action"));
        server.emitActionInvoked(4242); // not ours
        server.emitActionInvoked(id1);
        QTRY_COMPARE(activated.size(), 1);
        QCOMPARE(activated[0][0].toString(), QStringLiteral("s1"));
        QCOMPARE(activated[0][1].toMap(), info);

        // A dismissed notice can no longer be clicked through.
        server.emitClosed(id2);
        server.emitActionInvoked(id2);
        QTest::qWait(200);
        QCOMPARE(activated.size(), 1);
    }

    void aRefusingServerDropsTheNoticeOnly()
    {
        requireBus();
        FakeNotificationServer server;
        Notifications n;
        server.setFailing(true);
        n.show(QStringLiteral("s"), QStringLiteral("lost"), QString());
        QTest::qWait(200);
        server.setFailing(false);
        n.show(QStringLiteral("s"), QStringLiteral("shown"), QString());
        QTRY_COMPARE(server.calls().size(), 1);
        QCOMPARE(server.calls()[0].summary, QStringLiteral("shown"));
        QCOMPARE(server.calls()[0].replacesId, 0u);
    }
};

CORVANTA_DBUS_TEST_GUILESS_MAIN(TestNotifications)
#include "tst_notifications.moc"
