/*
 * Checks how the snapshot store names, lists, writes and prunes its JSON snapshot files in one
 * folder. Each test makes a temporary folder, sometimes seeds it with files by hand, then drives a
 * SessionBackup through record(), flush(), snapshots() and newestGood() and inspects the folder
 * through filesIn(). A hand-moved clock fixes the stamp in each written name, so expected names
 * can be spelled out in full. record() only queues a write; the tests see the file on disk after
 * flush(), a call to snapshots() or the end of the backup's life.
 */
#include "model/SessionBackup.h"

#include "common/TestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QtTest>

using namespace TestSupport;

namespace {

// Smallest record the tests need: a working directory plus the terminal style, so two records
// built from the same folder describe the same session.
PersistedSession rec(const QString& dir)
{
    PersistedSession p;
    p.workingDirectory = dir;
    p.styleRaw = QStringLiteral("terminal");
    return p;
}

// Hidden files are listed and directories are not; sorting names in descending order puts the
// newest stamp first, because every name starts with a fixed-width stamp, so first() is the newest
// file and last() the oldest.
QStringList filesIn(const QString& dir)
{
    QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

// A clock the test moves by hand.
struct ManualClock {
    // The time part of this instant, 140709042, is the stamp that appears in the expected names
    // below.
    QDateTime now = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 42), Qt::UTC);
    // The returned lambda captures this, so the clock must outlive every SessionBackup it is
    // given; each assignment to now is seen by the backup's next call.
    SessionBackup::Clock fn()
    {
        return [this] { return now; };
    }
};

} // namespace

class TestBackupStore : public QObject {
    Q_OBJECT
private slots:
    void fileNames_data();
    void fileNames();
    void dateFromName_data();
    void dateFromName();
    void unchangedListWritesNothing();
    void restartSeedsFromNewest();
    void contentIsTheStoredListForm();
    void listingFiltersAndOrders();
    void newestGoodSkipsEmptyAndDamaged();
    void snapshotsSeeQueuedWrite();
    void noPruningAtFifty();
    void pruneFourHundredOverFortyDays();
    void pruneKeepsOldNonEmpty();
    void readingDoesNotCreateFolder();
};

void TestBackupStore::fileNames_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<quint64>("seq");
    QTest::addColumn<QString>("name");
    // Expected form: prefix, UTC stamp down to milliseconds, a dash, the sequence padded to six
    // digits, then .json.
    QTest::newRow("example") << QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 42), Qt::UTC) << quint64(3)
                             << "snapshot-20240305T140709042-000003.json";
    QTest::newRow("seq 7") << QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC) << quint64(7)
                           << "snapshot-20240101T000000000-000007.json";
    // A sequence wider than six digits is written in full: 1234567 keeps all seven digits.
    QTest::newRow("wide seq") << QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC) << quint64(1234567)
                              << "snapshot-20240101T000000000-1234567.json";
    // A local time is written in UTC.
    QTest::newRow("offset zone") << QDateTime(QDate(2024, 3, 5), QTime(16, 7, 9, 42), Qt::OffsetFromUTC, 7200)
                                 << quint64(0) << "snapshot-20240305T140709042-000000.json";
}

void TestBackupStore::fileNames()
{
    QFETCH(QDateTime, time);
    QFETCH(quint64, seq);
    QFETCH(QString, name);
    QCOMPARE(SessionBackup::fileName(time, seq), name);
}

void TestBackupStore::dateFromName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QDateTime>("date");
    // Any name that does not parse yields this sentinel rather than failing, so every listed file
    // still gets a comparable date.
    const QDateTime past = SessionBackup::distantPast();
    QTest::newRow("good") << "snapshot-20240305T140709042-000003.json"
                          << QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 42), Qt::UTC);
    QTest::newRow("foo") << "snapshot-foo.json" << past;
    // Month 13 fails the date check even though the stamp has the right length.
    QTest::newRow("bad month") << "snapshot-20241305T140709042-000003.json" << past;
    QTest::newRow("short stamp") << "snapshot-2024-1.json" << past;
    QTest::newRow("no seq") << "snapshot-20240305T140709042.json" << past; // ".json" stays on the stamp
    QCOMPARE(past.date(), QDate(1, 1, 1));
}

void TestBackupStore::dateFromName()
{
    QFETCH(QString, name);
    QFETCH(QDateTime, date);
    QCOMPARE(SessionBackup::dateFromName(name), date);
}

void TestBackupStore::unchangedListWritesNothing()
{
    const QString dir = makeTempDir();
    ManualClock clock;
    SessionBackup backup(dir, clock.fn());
    const QList<PersistedSession> a{rec("/a")};
    const QList<PersistedSession> b{rec("/a"), rec("/b")};
    // Recording the same list again a millisecond later writes no file and uses no sequence
    // number: the next file written below has seq 000001.
    backup.record(a);
    clock.now = clock.now.addMSecs(1);
    backup.record(a);
    backup.flush();
    QCOMPARE(filesIn(dir), QStringList{"snapshot-20240305T140709042-000000.json"});
    clock.now = clock.now.addMSecs(1);
    // The clock is now two ms past the first write, so b is written at stamp 140709044 as seq 1.
    backup.record(b);
    clock.now = clock.now.addMSecs(1);
    // a equals the first file's list but not the last one written, so it is written again, at
    // 140709045 as seq 2: the comparison is only with the last list.
    backup.record(a);
    backup.flush();
    QCOMPARE(filesIn(dir), (QStringList{"snapshot-20240305T140709045-000002.json",
                                        "snapshot-20240305T140709044-000001.json",
                                        "snapshot-20240305T140709042-000000.json"}));
}

void TestBackupStore::restartSeedsFromNewest()
{
    const QString dir = makeTempDir();
    ManualClock clock;
    const QList<PersistedSession> a{rec("/a")};
    {
        SessionBackup backup(dir, clock.fn());
        backup.record(a);
    } // the destructor finishes queued work
    QCOMPARE(filesIn(dir).size(), 1);
    clock.now = clock.now.addSecs(60);
    SessionBackup again(dir, clock.fn());
    // A fresh instance given the same list writes nothing, so it takes its last list from the
    // newest file already in the folder.
    again.record(a);
    again.flush();
    QCOMPARE(filesIn(dir).size(), 1);
    // Sequence numbers start over at every launch; the stamp tells them apart.
    again.record({});
    again.flush();
    // Sixty seconds on, the stamp reads 140809042, and the seq is 000000 because the unchanged
    // record above used none.
    QCOMPARE(filesIn(dir).first(), QStringLiteral("snapshot-20240305T140809042-000000.json"));
    // An empty list is stored as the two bytes [].
    QCOMPARE(readFile(dir + "/" + filesIn(dir).first()), QByteArray("[]"));
}

void TestBackupStore::contentIsTheStoredListForm()
{
    const QString dir = makeTempDir();
    // Built without a clock, so the real time is stamped; the test reads back the first file
    // whatever its name.
    SessionBackup backup(dir);
    PersistedSession p = rec("/w/x");
    p.customName = QStringLiteral("n");
    backup.record({p});
    backup.flush();
    // The bytes on disk are exactly encodeList's output for the recorded list.
    QCOMPARE(readFile(dir + "/" + filesIn(dir).first()), PersistedSession::encodeList({p}));
}

void TestBackupStore::listingFiltersAndOrders()
{
    const QString dir = makeTempDir();
    const QByteArray one = PersistedSession::encodeList({rec("/Users/ann/a"), rec("/Users/ann/b")});
    QVERIFY(writeFile(dir + "/snapshot-20240305T140709042-000003.json", one));
    QVERIFY(writeFile(dir + "/snapshot-20240306T000000000-000000.json", "[]"));
    // A well-formed list under a stamp that does not parse: still listed, dated with the sentinel.
    QVERIFY(writeFile(dir + "/snapshot-foo.json", one));
    // Upper-case extension: not matched, so not listed.
    QVERIFY(writeFile(dir + "/snapshot-20250101T000000000-000000.JSON", one));
    // Wrong prefix: not listed.
    QVERIFY(writeFile(dir + "/backup-1.json", one));
    // Its name would sort first, but content that does not parse keeps it out of the listing.
    QVERIFY(writeFile(dir + "/snapshot-20990101T000000000-000000.json", "{broken"));
    // A directory matching the pattern is skipped as well.
    QVERIFY(QDir().mkpath(dir + "/snapshot-dir.json"));

    SessionBackup backup(dir);
    const auto entries = backup.snapshots();
    QStringList ids;
    for (const auto& e : entries) ids.append(e.id);
    // Name order, descending: "foo" sorts before every stamp.
    QCOMPARE(ids, (QStringList{"snapshot-foo.json", "snapshot-20240306T000000000-000000.json",
                               "snapshot-20240305T140709042-000003.json"}));
    QCOMPARE(entries[0].date, SessionBackup::distantPast());
    // A well-formed empty list is listed, with zero sessions.
    QCOMPARE(entries[1].sessions.size(), 0);
    // names() gives the last path component of each working directory, in stored order.
    QCOMPARE(entries[2].names(), (QStringList{"a", "b"}));
    QCOMPARE(entries[2].date, QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 42), Qt::UTC));
}

void TestBackupStore::newestGoodSkipsEmptyAndDamaged()
{
    const QString dir = makeTempDir();
    QVERIFY(writeFile(dir + "/snapshot-20240103T000000000-000000.json", "[]"));
    // Valid JSON whose field has the wrong type counts as damaged and is skipped, like the empty
    // list above it.
    QVERIFY(writeFile(dir + "/snapshot-20240102T000000000-000000.json", "[{\"workingDirectory\":1}]"));
    QVERIFY(writeFile(dir + "/snapshot-20240101T000000000-000000.json", PersistedSession::encodeList({rec("/good")})));
    SessionBackup backup(dir);
    // So the oldest of the three, the only one with sessions, is what newestGood returns.
    QCOMPARE(backup.newestGood(), std::optional(QList<PersistedSession>{rec("/good")}));

    // A folder that does not exist gives no result and an empty listing rather than an error.
    SessionBackup none(makeTempDir() + "/absent");
    QVERIFY(!none.newestGood());
    QVERIFY(none.snapshots().isEmpty());
}

void TestBackupStore::snapshotsSeeQueuedWrite()
{
    const QString dir = makeTempDir();
    SessionBackup backup(dir);
    // With the real clock several records can share one millisecond; the rising sequence then
    // orders the names alone, so p19's file still sorts first.
    for (int i = 0; i < 20; ++i) backup.record({rec(QStringLiteral("/p%1").arg(i))});
    // No flush: the read waits for the queued writes.
    const auto entries = backup.snapshots();
    QCOMPARE(entries.size(), 20);
    QCOMPARE(entries.first().sessions, (QList<PersistedSession>{rec("/p19")}));
}

void TestBackupStore::noPruningAtFifty()
{
    const QString dir = makeTempDir();
    ManualClock clock;
    SessionBackup backup(dir, clock.fn());
    // One second apart, all on one day; 50 files is not over the limit, so nothing is pruned yet.
    for (int i = 0; i < 50; ++i) {
        clock.now = clock.now.addSecs(1);
        backup.record({rec(QStringLiteral("/p%1").arg(i))});
    }
    backup.flush();
    QCOMPARE(filesIn(dir).size(), 50);
    // last() of the descending list is the oldest file, the one expected to go once a 51st
    // arrives.
    const QString oldest = filesIn(dir).last();
    clock.now = clock.now.addSecs(1);
    backup.record({rec("/p50")});
    backup.flush();
    // All on one day, and the newest holds sessions: the oldest goes.
    QCOMPARE(filesIn(dir).size(), 50);
    QVERIFY(!filesIn(dir).contains(oldest));
}

// Ten snapshots a day over 40 days, all holding sessions, then one more
// recording late on the newest day: the 50 newest and the newest of each of
// the 25 days after them survive, 75 in all; the ten oldest days lose all.
void TestBackupStore::pruneFourHundredOverFortyDays()
{
    const QString dir = makeTempDir();
    const QDate firstDay(2024, 1, 1);
    const QByteArray content = PersistedSession::encodeList({rec("/x")});
    auto nameOf = [&](int day, int k) {
        // Day d, hour 8+k, seq d*10+k: day 3's snapshot 4 is at 12:00 with seq 34, so names sort
        // by day, then hour.
        return SessionBackup::fileName(QDateTime(firstDay.addDays(day), QTime(8 + k, 0), Qt::UTC), quint64(day * 10 + k));
    };
    for (int d = 0; d < 40; ++d)
        for (int k = 0; k < 10; ++k) QVERIFY(writeFile(dir + "/" + nameOf(d, k), content));

    ManualClock clock;
    // 23:00 on the last day is after that day's last seeded snapshot at 17:00 (k = 9), so the new
    // file is the newest even though its seq, 0, is below every seeded one: the stamp decides the
    // order before the seq.
    clock.now = QDateTime(firstDay.addDays(39), QTime(23, 0), Qt::UTC);
    SessionBackup backup(dir, clock.fn());
    backup.record({rec("/y")});
    backup.flush();

    // The 50 newest are this file, the 40 of days 36 to 39 and nine of day 35; day slots then keep
    // the k = 9 file of days 10 to 34, 25 days.
    QSet<QString> expected{SessionBackup::fileName(clock.now, 0)};
    for (int d = 36; d < 40; ++d)
        for (int k = 0; k < 10; ++k) expected.insert(nameOf(d, k));
    for (int k = 1; k < 10; ++k) expected.insert(nameOf(35, k)); // k=0 fell out of the 50 newest
    for (int d = 10; d < 35; ++d) expected.insert(nameOf(d, 9));  // the day slots
    // 1 + 40 + 9 + 25 = 75.
    QCOMPARE(expected.size(), 75);
    const QStringList left = filesIn(dir);
    QCOMPARE(QSet<QString>(left.cbegin(), left.cend()), expected);
}

// When everything newer holds empty lists, the newest snapshot with sessions
// survives the pruning, however old.
void TestBackupStore::pruneKeepsOldNonEmpty()
{
    const QString dir = makeTempDir();
    // Stamped years before all the others, so it falls far outside the 50 newest.
    const QString precious = SessionBackup::fileName(QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC), 0);
    QVERIFY(writeFile(dir + "/" + precious, PersistedSession::encodeList({rec("/keep")})));
    // Sixty empty lists, one a day, all newer than the file with sessions.
    for (int i = 0; i < 60; ++i)
        QVERIFY(writeFile(dir + "/" + SessionBackup::fileName(QDateTime(QDate(2024, 1, 1).addDays(i), QTime(0, 0), Qt::UTC), 1),
                          "[]"));
    // An unreadable newest file: nothing is known of the last list, so the
    // empty list below is written (and it takes a day slot of its own).
    QVERIFY(writeFile(dir + "/snapshot-zzz.json", "{"));
    ManualClock clock;
    clock.now = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    SessionBackup backup(dir, clock.fn());
    backup.record({});
    backup.flush();
    const QStringList left = filesIn(dir);
    QVERIFY(left.contains(precious));
    QVERIFY(left.contains("snapshot-zzz.json")); // damaged files take part like any other
    // Sixty-two files before pruning: the 50 newest are the damaged file, the new one and 48
    // empties; of the twelve older empties and the old file, only the old file with sessions
    // remains.
    QCOMPARE(left.size(), 51); // the 50 newest and the old non-empty one
    // Every newer file is empty or damaged, so newestGood falls back to the old one.
    QCOMPARE(backup.newestGood(), std::optional(QList<PersistedSession>{rec("/keep")}));
}

void TestBackupStore::readingDoesNotCreateFolder()
{
    const QString dir = makeTempDir() + "/not-yet";
    SessionBackup backup(dir);
    QVERIFY(!backup.newestGood());
    QVERIFY(backup.snapshots().isEmpty());
    // The two reads above left the folder uncreated.
    QVERIFY(!QDir(dir).exists());
    backup.record({});
    backup.flush();
    // Writing creates it, and with no earlier file to compare against, even an empty list is
    // written.
    QVERIFY(QDir(dir).exists());
    QCOMPARE(filesIn(dir).size(), 1);
}

QTEST_GUILESS_MAIN(TestBackupStore)
#include "tst_backupstore.moc"
