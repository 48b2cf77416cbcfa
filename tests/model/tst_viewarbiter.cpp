/*
 * Checks the rule that decides who drives a session's view: the desktop, or one remote connection
 * identified by a UUID. A table applies each event kind to three starting drivers. A sequence
 * chains apply calls the way a session would meet them, including repeated claims and a connection
 * end reported twice.
 */
#include "model/ViewArbiter.h"

#include <QTest>

namespace {

const QUuid phoneA = QUuid::fromString(QStringLiteral("{aaaaaaaa-0000-4000-8000-000000000001}"));
const QUuid phoneB = QUuid::fromString(QStringLiteral("{bbbbbbbb-0000-4000-8000-000000000002}"));

} // namespace

// Gives QCOMPARE a readable form of a driver, "mac" or "remote(<uuid>)". QTest frees the returned
// string, hence the qstrdup copy.
char* toString(const ViewDriver& d)
{
    return qstrdup(d.isMac() ? "mac" : ("remote(" + d.connection().toByteArray(QUuid::WithoutBraces) + ")").constData());
}

class TestViewArbiter : public QObject {
    Q_OBJECT
private slots:
    void table_data()
    {
        QTest::addColumn<ViewDriver>("current");
        QTest::addColumn<int>("event"); // 0 claim(A), 1 connectionGone(A), 2 reclaim
        QTest::addColumn<ViewDriver>("expected");
        const ViewDriver mac = ViewDriver::mac();
        const ViewDriver a = ViewDriver::remote(phoneA);
        const ViewDriver b = ViewDriver::remote(phoneB);
        QTest::newRow("mac, claim") << mac << 0 << a;
        QTest::newRow("mac, gone") << mac << 1 << mac;
        QTest::newRow("mac, reclaim") << mac << 2 << mac;
        QTest::newRow("A, claim by A") << a << 0 << a;
        QTest::newRow("A, A gone") << a << 1 << mac;
        QTest::newRow("A, reclaim") << a << 2 << mac;
        // A claim always takes over, whoever drove before. connectionGone changes something only
        // when it names the current driver. reclaim returns to the desktop from every state.
        QTest::newRow("B, claim by A wins") << b << 0 << a;
        QTest::newRow("B, A gone leaves B") << b << 1 << b;
        QTest::newRow("B, reclaim") << b << 2 << mac;
    }
    void table()
    {
        QFETCH(ViewDriver, current);
        QFETCH(int, event);
        QFETCH(ViewDriver, expected);
        const ViewOwnershipEvent events[] = {ViewOwnershipEvent::claim(phoneA), ViewOwnershipEvent::connectionGone(phoneA),
                                             ViewOwnershipEvent::reclaim()};
        QCOMPARE(ViewArbiter::apply(events[event], current), expected);
    }

    void sequences()
    {
        using E = ViewOwnershipEvent;
        ViewDriver d; // a new session is driven by the desktop
        QCOMPARE(d, ViewDriver::mac());

        d = ViewArbiter::apply(E::claim(phoneA), d);
        d = ViewArbiter::apply(E::claim(phoneA), d); // the driving phone claims again
        QCOMPARE(d, ViewDriver::remote(phoneA));

        // A claim from another phone replaces the current remote driver without any release step
        // in between.
        d = ViewArbiter::apply(E::claim(phoneB), d); // a second phone takes over
        QCOMPARE(d, ViewDriver::remote(phoneB));
        QVERIFY(d.isRemote(phoneB) && !d.isRemote(phoneA));

        d = ViewArbiter::apply(E::connectionGone(phoneA), d); // not the driver: nothing moves
        QCOMPARE(d, ViewDriver::remote(phoneB));

        d = ViewArbiter::apply(E::connectionGone(phoneB), d);
        QCOMPARE(d, ViewDriver::mac());
        d = ViewArbiter::apply(E::connectionGone(phoneB), d); // the same end reported twice
        QCOMPARE(d, ViewDriver::mac());

        d = ViewArbiter::apply(E::reclaim(), d);
        QCOMPARE(d, ViewDriver::mac());
        // The desktop driver carries a null connection id.
        QVERIFY(d.connection().isNull());
    }
};

QTEST_GUILESS_MAIN(TestViewArbiter)
#include "tst_viewarbiter.moc"
