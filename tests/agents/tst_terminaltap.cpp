#include "agents/TerminalTap.h"

#include <QTest>

#include <memory>

class TestTerminalTap : public QObject {
    Q_OBJECT
private slots:
    void everySubscriberGetsEveryChunkInOrder()
    {
        TerminalTap tap;
        QList<QByteArray> a, b, c;
        tap.subscribe([&](QByteArrayView chunk) { a << chunk.toByteArray(); });
        tap.subscribe([&](QByteArrayView chunk) { b << chunk.toByteArray(); });
        const QUuid idC = QUuid::createUuid();
        tap.setSubscriber(idC, [&](QByteArrayView chunk) { c << chunk.toByteArray(); });
        const QList<QByteArray> chunks{"one", QByteArray("\x1b[31mtwo\0", 9), "", "four"};
        for (const auto& chunk : chunks) tap.emitChunk(chunk);
        QCOMPARE(a, chunks);
        QCOMPARE(b, chunks);
        QCOMPARE(c, chunks);
        QCOMPARE(tap.subscriberCount(), 3);
    }

    void changesDuringEmission()
    {
        TerminalTap tap;
        QList<QByteArray> self, victim, late;
        QUuid selfId, victimId, lateId;
        // Removes itself on "stop"; removes the victim and adds a late one on "swap".
        selfId = tap.subscribe([&](QByteArrayView chunk) {
            self << chunk.toByteArray();
            if (chunk == "stop") tap.removeSubscriber(selfId);
            if (chunk == "swap") {
                tap.removeSubscriber(victimId);
                lateId = tap.subscribe([&](QByteArrayView c) { late << c.toByteArray(); });
            }
        });
        // The victim owns state that goes away with its removal.
        auto owned = std::make_shared<QList<QByteArray>*>(&victim);
        victimId = tap.subscribe([&, weak = std::weak_ptr(owned)](QByteArrayView chunk) {
            auto alive = weak.lock();
            QVERIFY2(alive, "called after removal");
            (*alive)->append(chunk.toByteArray());
        });

        tap.emitChunk("a");
        tap.emitChunk("swap");
        owned.reset();
        tap.emitChunk("b");
        tap.emitChunk("stop");
        tap.emitChunk("c");

        QCOMPARE(self, (QList<QByteArray>{"a", "swap", "b", "stop"}));
        // Either "a" alone, or "a" and "swap" when it ran before the swapper.
        QVERIFY(victim == QList<QByteArray>{"a"} || victim == (QList<QByteArray>{"a", "swap"}));
        QCOMPARE(late, (QList<QByteArray>{"b", "stop", "c"}));
        QVERIFY(!tap.hasSubscriber(selfId));
        QVERIFY(!tap.hasSubscriber(victimId));
        QVERIFY(tap.hasSubscriber(lateId));
    }

    // A closure replaced under its id during an emission is not called
    // again, not even for that chunk; its successor starts with the next one.
    void replacedDuringEmission()
    {
        TerminalTap tap;
        const QUuid shared = QUuid::createUuid();
        QStringList calls;
        // Which of the two runs first is not defined (it follows the random
        // ids): enough rounds see both orders.
        for (int round = 0; round < 50; ++round) {
            tap = TerminalTap();
            calls.clear();
            tap.subscribe([&](QByteArrayView chunk) {
                calls << QStringLiteral("replacer");
                if (chunk != "first") return;
                tap.setSubscriber(shared, [&](QByteArrayView c) { calls << QStringLiteral("successor ") + QString::fromUtf8(c); });
            });
            tap.setSubscriber(shared, [&](QByteArrayView) { calls << QStringLiteral("old"); });
            tap.emitChunk("first");
            QVERIFY2(calls == QStringList{"replacer"} || calls == (QStringList{"old", "replacer"}), qPrintable(calls.join(u',')));
            calls.clear();
            tap.emitChunk("second");
            QCOMPARE(calls.size(), 2);
            QVERIFY(calls.contains(QStringLiteral("successor second")));
        }
    }

    void emptySubscriberRemoves()
    {
        TerminalTap tap;
        int calls = 0;
        const QUuid id = tap.subscribe([&](QByteArrayView) { ++calls; });
        tap.setSubscriber(id, {});
        tap.emitChunk("x");
        QCOMPARE(calls, 0);
        QCOMPARE(tap.subscriberCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTerminalTap)
#include "tst_terminaltap.moc"
