// The email cache: the files it writes byte for byte, their modes, what a
// failed or smaller refresh leaves, and when it goes stale.

#include "assistant/mail/EmailCache.h"
#include "common/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>
#include <thread>

// Registers EmailRecord as a metatype so QTest data columns can carry it and QFETCH can read it
// back.
Q_DECLARE_METATYPE(EmailRecord)

namespace {

// Builds record n from n alone, so expected bytes can be written by hand: n=5 gives first field
// "6", subject "subject 5", date "Tue, 3 Mar 2026 10:05:00 +0000" and body "body 5". The minute
// digit is n % 10, so n=12 reuses minute 2. Message-ID and References stay empty unless given.
EmailRecord record(int n, std::optional<QString> messageID = {}, std::optional<QString> references = {})
{
    return {QString::number(n + 1), QStringLiteral("Ann <ann@example.com>"), QStringLiteral("subject %1").arg(n),
            QStringLiteral("Tue, 3 Mar 2026 10:0%1:00 +0000").arg(n % 10), QStringLiteral("body %1").arg(n),
            std::move(messageID), std::move(references)};
}

// Returns records 0 to count-1 in order; a count of zero gives an empty list.
QList<EmailRecord> records(int count)
{
    QList<EmailRecord> out;
    for (int n = 0; n < count; ++n) out << record(n);
    return out;
}

// Masks off the file-type bits, keeping the permission and special bits, so the result compares
// directly with 0700 or 0600. A failed stat gives -1, which never equals a real mode.
int modeOf(const QString& path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

// Lists regular files, hidden ones included and subfolders left out, sorted by name so comparisons
// against literal lists do not depend on directory order.
QStringList filesIn(const QString& dir) { return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

// A fetch the test steers: the records to give, or an error.
struct Source {
    // Read on every call, so a test can change it between refreshes.
    QList<EmailRecord> next;
    // When set, every call fails with this error and next is ignored.
    std::optional<EmailReaderError> error;
    int calls = 0;

    // The lambda captures this, so the Source must outlive any cache holding the function. init
    // assigns a new Source into m_source, which keeps the same address.
    EmailCache::FetchFunction function()
    {
        return [this]() -> std::expected<QList<EmailRecord>, EmailReaderError> {
            ++calls;
            if (error) return std::unexpected(*error);
            return next;
        };
    }
};

} // namespace

// Tests age a cache by advancing m_now, which its clock lambda returns.
class TestEmailCache : public QObject {
    Q_OBJECT

    QString m_dir;
    // Fake clock in seconds. A first refresh at this value is stamped 1,000,000, which
    // aFailedFetchChangesNothing checks.
    double m_now = 1'000'000;
    Source m_source;

    // Default lifetime, a clock that reads m_now on each call, and the steerable fetch.
    EmailCache makeCache() { return EmailCache(m_dir, EmailCache::defaultTTL, [this] { return m_now; }, m_source.function()); }

private slots:
    // Runs before each test function and each data row, so no folder, clock or fetch state carries
    // over between them.
    void init()
    {
        m_dir = TestSupport::makeTempDir(QStringLiteral("home")) + QStringLiteral("/.corvanta/email-cache");
        m_now = 1'000'000;
        m_source = Source();
    }

    void theDefaultFolderIsInTheHomeFolder()
    {
        QCOMPARE(EmailCache::defaultDirectory(), QDir::homePath() + QStringLiteral("/.corvanta/email-cache"));
    }

    void filesAreTheUsersAloneWhateverTheUmask()
    {
        // Umask 022 would leave group and others able to read, yet the folder must be 0700 and
        // each file 0600. The old umask is restored before any QVERIFY, since a failing check
        // returns early and would leave it changed.
        const mode_t old = ::umask(022);
        m_source.next = records(3);
        EmailCache cache = makeCache();
        const auto refreshed = cache.refresh();
        ::umask(old);
        QVERIFY(refreshed.has_value());
        QCOMPARE(modeOf(m_dir), 0700);
        // Files are numbered from zero in fetch order, beside a single index.md.
        QCOMPARE(filesIn(m_dir), (QStringList{"email-0.md", "email-1.md", "email-2.md", "index.md"}));
        for (const QString& f : filesIn(m_dir)) QCOMPARE(modeOf(m_dir + u'/' + f), 0600);
    }

    // Each row pairs a record with the exact bytes of email-0.md: From, Subject and Date, then
    // Message-ID and References only when present and in that order, a blank line, the body, and a
    // final newline.
    void recordFiles_data()
    {
        QTest::addColumn<EmailRecord>("record");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("without Message-ID and References")
            << record(0) << QByteArray("From: Ann <ann@example.com>\nSubject: subject 0\nDate: Tue, 3 Mar 2026 10:00:00 "
                                       "+0000\n\nbody 0\n");
        QTest::newRow("with both")
            << record(0, QStringLiteral("<a@x>"), QStringLiteral("<r1@x> <r2@x>"))
            << QByteArray("From: Ann <ann@example.com>\nSubject: subject 0\nDate: Tue, 3 Mar 2026 10:00:00 +0000\n"
                          "Message-ID: <a@x>\nReferences: <r1@x> <r2@x>\n\nbody 0\n");
        QTest::newRow("References only") << record(0, std::nullopt, QStringLiteral("<r@x>"))
                                         << QByteArray("From: Ann <ann@example.com>\nSubject: subject 0\nDate: Tue, 3 "
                                                       "Mar 2026 10:00:00 +0000\nReferences: <r@x>\n\nbody 0\n");
        EmailRecord empty;
        // A default record still gets all three fixed headers with empty values.
        QTest::newRow("empty fields") << empty << QByteArray("From: \nSubject: \nDate: \n\n\n");
    }

    void recordFiles()
    {
        QFETCH(EmailRecord, record);
        QFETCH(QByteArray, text);
        m_source.next = {record};
        EmailCache cache = makeCache();
        QVERIFY(cache.refresh().has_value());
        QCOMPARE(TestSupport::readFile(m_dir + QStringLiteral("/email-0.md")), text);
    }

    // A preview joins body lines with spaces and keeps at most 120 user-visible characters, so a
    // sequence of several code points is never split.
    void indexLines_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("preview");
        QTest::newRow("three short lines") << QStringLiteral("one\ntwo\nthree") << QStringLiteral("one two three");
        const QString long130 = QString(130, u'x');
        QTest::newRow("cut at 120") << long130 << QString(120, u'x');
        // A family emoji and an accent on its own code point each count as
        // one character: 119 letters and one emoji are 120.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        QTest::newRow("clusters, not code units")
            << QString(119, u'a') + family + QStringLiteral("zz") << QString(119, u'a') + family;
        // 118 a's and two e-plus-accent clusters make 120 characters, so the final ! is the first
        // one cut.
        QTest::newRow("combining accent") << QString(118, u'a') + QStringLiteral("e\u0301e\u0301") + QStringLiteral("!")
                                          << QString(118, u'a') + QStringLiteral("e\u0301e\u0301");
        // The newline is character 120 and becomes a space; the c after it falls past the cut and
        // is dropped.
        QTest::newRow("line breaks inside the cut only") << QString(119, u'b') + QStringLiteral("\nc")
                                                         << QString(119, u'b') + u' ';
    }

    void indexLines()
    {
        QFETCH(QString, body);
        QFETCH(QString, preview);
        EmailRecord r = record(0);
        r.body = body;
        // Record 5 first and the record under test second, so the index lists fetch order and the
        // second line points at email-1.md.
        m_source.next = {record(5), r};
        EmailCache cache = makeCache();
        QVERIFY(cache.refresh().has_value());
        const QByteArray expected = "# Recent email (read-only)\n\n"
                                    "- Tue, 3 Mar 2026 10:05:00 +0000 \xc2\xb7 Ann <ann@example.com> \xc2\xb7 subject 5 "
                                    "\xc2\xb7 body 5 \xe2\x86\x92 email-0.md\n"
                                    "- Tue, 3 Mar 2026 10:00:00 +0000 \xc2\xb7 Ann <ann@example.com> \xc2\xb7 subject 0 \xc2\xb7 "
            + preview.toUtf8() + " \xe2\x86\x92 email-1.md\n";
        QCOMPARE(TestSupport::readFile(m_dir + QStringLiteral("/index.md")), expected);
        // The record file keeps the body whole, line breaks and all; only the index line is cut.
        QCOMPARE(TestSupport::readFile(m_dir + QStringLiteral("/email-1.md")),
                 QByteArray("From: Ann <ann@example.com>\nSubject: subject 0\nDate: Tue, 3 Mar 2026 10:00:00 +0000\n\n")
                     + body.toUtf8() + '\n');
    }

    // An empty fetch leaves an index with only its title and a blank line.
    void noRecordsLeaveOnlyTheTitle()
    {
        m_source.next = records(4);
        EmailCache cache = makeCache();
        QVERIFY(cache.refresh().has_value());
        // A file the cache did not write is deleted by the next refresh all the same.
        TestSupport::writeFile(m_dir + QStringLiteral("/stray.txt"), "left by someone");
        m_source.next = {};
        QVERIFY(cache.refresh().has_value());
        QCOMPARE(filesIn(m_dir), QStringList{"index.md"});
        QCOMPARE(TestSupport::readFile(m_dir + QStringLiteral("/index.md")), QByteArray("# Recent email (read-only)\n\n"));
    }

    // Numbering follows position, not the record: after five records and then two, email-2 to
    // email-4 are gone and email-1 holds subject 8.
    void aSmallerRefreshRemovesTheHigherNumberedFiles()
    {
        m_source.next = records(5);
        EmailCache cache = makeCache();
        QVERIFY(cache.refresh().has_value());
        QCOMPARE(filesIn(m_dir).size(), 6);
        m_source.next = {record(7), record(8)};
        QVERIFY(cache.refresh().has_value());
        QCOMPARE(filesIn(m_dir), (QStringList{"email-0.md", "email-1.md", "index.md"}));
        QVERIFY(TestSupport::readFile(m_dir + QStringLiteral("/email-1.md")).contains("subject 8"));
    }

    // A refresh at 1,000,000 is followed by a login failure at 1,005,000. Every file must stay
    // byte for byte the same and the stamp must keep its old value. Being 5000 s old, past the 600
    // s lifetime, the cache reads as stale.
    void aFailedFetchChangesNothing()
    {
        m_source.next = records(3);
        EmailCache cache = makeCache();
        QVERIFY(cache.refresh().has_value());
        QMap<QString, QByteArray> before;
        for (const QString& f : filesIn(m_dir)) before.insert(f, TestSupport::readFile(m_dir + u'/' + f));
        const auto stamp = cache.lastRefresh();
        QCOMPARE(stamp, std::optional<double>(1'000'000));

        m_now += 5000;
        m_source.error = EmailReaderError::login(QStringLiteral("a1 NO [AUTHENTICATIONFAILED] Authentication failed."));
        const auto refreshed = cache.refresh();
        QVERIFY(!refreshed);
        // The reader's error is carried unchanged, and the description prints it as its kind
        // followed by the message in parentheses.
        QCOMPARE(refreshed.error().kind, EmailCacheError::Kind::fetch);
        QCOMPARE(refreshed.error().fetchError, *m_source.error);
        QCOMPARE(refreshed.error().description(),
                 QStringLiteral("login(a1 NO [AUTHENTICATIONFAILED] Authentication failed.)"));
        QMap<QString, QByteArray> after;
        for (const QString& f : filesIn(m_dir)) after.insert(f, TestSupport::readFile(m_dir + u'/' + f));
        QCOMPARE(after, before);
        QCOMPARE(cache.lastRefresh(), stamp);
        QVERIFY(cache.isStale());
    }

    void aFolderThatCannotBeMadeIsAnError()
    {
        // An ordinary file stands where the cache folder's parent should be, so the folder cannot
        // be made. The result is a fileSystem error, and no refresh time is recorded.
        const QString blocker = TestSupport::makeTempDir(QStringLiteral("blocked")) + QStringLiteral("/file");
        QVERIFY(TestSupport::writeFile(blocker, "not a folder"));
        m_source.next = records(1);
        // Built directly, because makeCache always uses m_dir.
        EmailCache cache(blocker + QStringLiteral("/email-cache"), 600, [this] { return m_now; }, m_source.function());
        const auto refreshed = cache.refresh();
        QVERIFY(!refreshed);
        QCOMPARE(refreshed.error().kind, EmailCacheError::Kind::fileSystem);
        QVERIFY(!cache.lastRefresh());
    }

    // The boundary is inclusive: an age of exactly 600 s is still fresh, and anything past it is
    // stale.
    void staleness_data()
    {
        QTest::addColumn<double>("after");
        QTest::addColumn<bool>("stale");
        QTest::newRow("at once") << 0.0 << false;
        QTest::newRow("599.9 s") << 599.9 << false;
        QTest::newRow("600 s exactly") << 600.0 << false;
        QTest::newRow("600.5 s") << 600.5 << true;
        QTest::newRow("a day") << 86400.0 << true;
    }

    void staleness()
    {
        QFETCH(double, after);
        QFETCH(bool, stale);
        EmailCache cache = makeCache();
        // A cache that has never refreshed is stale. An empty fetch still counts as a successful
        // refresh.
        QVERIFY(cache.isStale());
        QVERIFY(cache.refresh().has_value());
        m_now += after;
        QCOMPARE(cache.isStale(), stale);
    }

    // Fresh mail stops being fresh when it is gone from disk or would come
    // from another login, whatever its age.
    void staleWhenTheFolderGoesOrTheLoginChanges_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("stale");
        QTest::newRow("nothing") << QString() << false;
        QTest::newRow("the folder removed (email switched off)") << QStringLiteral("remove folder") << true;
        QTest::newRow("only the index removed") << QStringLiteral("remove index") << true;
        QTest::newRow("another password") << QStringLiteral("password") << true;
        QTest::newRow("another address") << QStringLiteral("address") << true;
    }

    void staleWhenTheFolderGoesOrTheLoginChanges()
    {
        QFETCH(QString, change);
        QFETCH(bool, stale);
        m_source.next = records(2);
        EmailCache cache = makeCache();
        // The key comes from the address and the password together, yet the password text must not
        // appear in it. A refresh remembers the key it read with.
        const QByteArray login = EmailCache::sourceKey(QStringLiteral("me@example.com"), QStringLiteral("pw-1"));
        QVERIFY(cache.isStale(login));
        QVERIFY(cache.refresh(login).has_value());
        QVERIFY(!cache.isStale(login));
        QVERIFY(!login.contains("pw-1"));
        QByteArray now = login;
        // Losing the folder or only index.md makes the cache stale even though the clock has not
        // moved.
        if (change == u"remove folder") QVERIFY(QDir(m_dir).removeRecursively());
        if (change == u"remove index") QVERIFY(QFile::remove(m_dir + QStringLiteral("/index.md")));
        if (change == u"password") now = EmailCache::sourceKey(QStringLiteral("me@example.com"), QStringLiteral("pw-2"));
        if (change == u"address") now = EmailCache::sourceKey(QStringLiteral("you@example.com"), QStringLiteral("pw-1"));
        QCOMPARE(cache.isStale(now), stale);
        // A refresh makes it fresh again, for the login it read with.
        QVERIFY(cache.refresh(now).has_value());
        QVERIFY(!cache.isStale(now));
        // Only the latest refresh key is fresh: the old key turns stale exactly when the keys
        // differ.
        QCOMPARE(cache.isStale(login), now != login);
    }

    // Refreshes fetch side by side but write one at a time: the folder ends
    // as one of them wrote it, never a mixture.
    void overlappingRefreshesLeaveOneWholeFolder()
    {
        // Sixty records against two makes any mixed write visible, as a file count other than 3 or
        // 61, or an index matching neither list.
        auto big = records(60);
        QList<EmailRecord> small{record(100), record(101)};
        for (int round = 0; round < 5; ++round) {
            std::atomic<int> turn{0};
            // The fetch alternates with the call count, so the two threads get one list each. Five
            // rounds try different interleavings on the same folder.
            EmailCache shared(m_dir, 600, {}, [&]() -> std::expected<QList<EmailRecord>, EmailReaderError> {
                return turn.fetch_add(1) % 2 ? big : small;
            });
            std::thread first([&] { (void)shared.refresh(); });
            std::thread second([&] { (void)shared.refresh(); });
            first.join();
            second.join();
            const QStringList files = filesIn(m_dir);
            const QByteArray index = TestSupport::readFile(m_dir + QStringLiteral("/index.md"));
            // Three files means the small list was written last. Otherwise the big list must be
            // there whole, 60 record files plus the index.
            if (files.size() == 3) {
                QCOMPARE(index, EmailCache::indexText(small).toUtf8());
            } else {
                QCOMPARE(files.size(), 61);
                QCOMPARE(index, EmailCache::indexText(big).toUtf8());
            }
        }
    }
};

// Runs the tests under a core application, with no GUI.
QTEST_GUILESS_MAIN(TestEmailCache)
#include "tst_emailcache.moc"
