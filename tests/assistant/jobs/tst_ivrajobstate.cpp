/*
 * Checks that when two job states made from the same HOME finish at the same moment, the
 * credentials file in the real home keeps whichever renewal expires later. Each round resets the
 * real file, makes two states, writes a different renewal into each state's own home, and then has
 * two threads call finish() together. Which state holds the later renewal alternates between
 * rounds, so both finishing orders are tried. The race depends on timing, so it is repeated 300
 * times.
 */
#include "assistant/jobs/IvraJobState.h"
#include "common/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <latch>
#include <thread>

namespace {

// Builds a compact JSON credentials document in which only expiresAt and the access token vary.
// The test compares whole files byte for byte, so equal arguments must give equal bytes.
QByteArray credentials(qint64 expiresAt, const QString& access)
{
    return QJsonDocument(QJsonObject{{"claudeAiOauth", QJsonObject{{"accessToken", access},
                                                                   {"refreshToken", "r1"},
                                                                   {"expiresAt", double(expiresAt)},
                                                                   {"scopes", QJsonArray{"user:inference"}},
                                                                   {"subscriptionType", "max"}}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

class TestIvraJobState : public QObject {
    Q_OBJECT

private slots:
    // Two jobs whose sign-ins were renewed end at the same moment: whichever
    // takes its copy back first, the renewal that expires later is kept.
    void laterRenewalWins()
    {
        const QString home = TestSupport::makeTempDir(QStringLiteral("home"));
        const QString real = home + "/.claude/.credentials.json";
        const IvraEnvironment env{{"HOME", home}};
        constexpr int kRounds = 300;
        int olderKept = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Each round starts again from expiry 1000, which is older than both renewals
            // (2000+round and 3000+round). A leftover from the last round therefore cannot pass
            // for a win.
            QVERIFY(TestSupport::writeFile(real, credentials(1000, "a0")));
            auto first = IvraJobState::make(env);
            auto second = IvraJobState::make(env);
            QVERIFY2(first && second, qPrintable(!first ? first.error() : !second ? second.error() : QString()));
            QVERIFY((*first)->hasCredentials() && (*second)->hasCredentials());
            // Which of the two ends with the later renewal changes each round.
            const bool firstLater = round % 2 == 0;
            const QByteArray later = credentials(3000 + round, "later");
            const QByteArray earlier = credentials(2000 + round, "earlier");
            // home() is the state's own copy of the home folder; writing here stands in for a job
            // that renewed its sign-in.
            QVERIFY(TestSupport::writeFile((*first)->home() + "/.claude/.credentials.json", firstLater ? later : earlier));
            QVERIFY(TestSupport::writeFile((*second)->home() + "/.claude/.credentials.json", firstLater ? earlier : later));
            // Both threads block in arrive_and_wait until the other has arrived, so their finish()
            // calls start as close together as the scheduler allows.
            std::latch start(2);
            auto end = [&start](IvraJobState* state) {
                start.arrive_and_wait();
                state->finish();
            };
            std::thread a(end, first->get());
            std::thread b(end, second->get());
            a.join();
            b.join();
            const QByteArray kept = TestSupport::readFile(real);
            // A kept earlier renewal is only counted, so every round still runs. Any other
            // content, such as the reset file, fails the comparison at once.
            if (kept == earlier) ++olderKept;
            else QCOMPARE(kept, later);
        }
        QCOMPARE(olderKept, 0);
    }
};

QTEST_GUILESS_MAIN(TestIvraJobState)
#include "tst_ivrajobstate.moc"
