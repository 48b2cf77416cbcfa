/*
 * Exercises RemoteUploadReceiver against a real temporary folder through its begin, append, finish
 * and cancel calls, where each upload is keyed by connection, session and upload id. init() points
 * m_root at a not-yet-existing "uploads" path inside a fresh temporary directory before every test
 * function and data row. Each test then builds its own receiver, so no upload state carries over
 * between tests. The helpers list the session folder and split its names by
 * RemoteUploadReceiver::partialPrefix into finished files and files still arriving.
 * killedMidUpload reruns this same executable as a child: main reads an environment variable first
 * and, when it is set, runs uploadChild instead of the test suite.
 */
#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "remote/RemoteUploadReceiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <limits>

#include <sys/stat.h>

// The receiver alone, on a real folder: names, order, sizes, limits and
// which connection an upload belongs to.
namespace {

// Returns the permission bits, including setuid, setgid and sticky, or -1 when stat fails, so a
// missing path never matches an expected 0700 or 0600.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

QStringList filesIn(const QString& dir)
{
    // Hidden and System are included so dot-files and special entries are counted too. QDir::Name
    // without IgnoreCase sorts case-sensitively, which is why "README" comes before "image.jpg" in
    // the expected lists.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}
// Files under the names uploads take when whole.
QStringList namedIn(const QString& dir)
{
    QStringList out = filesIn(dir);
    out.removeIf([](const QString& n) { return n.startsWith(RemoteUploadReceiver::partialPrefix); });
    return out;
}
// Temporary files of uploads still arriving.
QStringList partialsIn(const QString& dir)
{
    QStringList out = filesIn(dir);
    out.removeIf([](const QString& n) { return !n.startsWith(RemoteUploadReceiver::partialPrefix); });
    return out;
}

// A chunk step: seq, bytes, and the error expected (empty: none).
struct Step {
    // Chunk sequence number; the receiver expects 0, 1, 2 and so on in turn.
    qint64 seq;
    QByteArray data;
    // Compared against value_or(QString()), so an empty string here means append must return no
    // error.
    QString error;
};

} // namespace

// Lets QTest data columns hold a QList<Step>.
Q_DECLARE_METATYPE(QList<Step>)

class TestUploadReceiver : public QObject {
    Q_OBJECT

    QString m_root;
    // These ids are made once per test object, so every test function and row shares them; the two
    // connections test ownership of uploads.
    QUuid m_session = QUuid::createUuid();
    QUuid m_connA = QUuid::createUuid();
    QUuid m_connB = QUuid::createUuid();

    // The session folder is named by the session UUID in upper case, without braces, directly
    // under m_root.
    QString sessionDir() const { return m_root + u'/' + m_session.toString(QUuid::WithoutBraces).toUpper(); }

private slots:
    // "/uploads" is appended to a fresh directory, so the root does not exist yet. This lets sizes
    // check that a refused begin creates nothing, and lets plantedLinks put a link in its place.
    void init() { m_root = TestSupport::makeTempDir(QStringLiteral("uploads")) + QStringLiteral("/uploads"); }

    void sanitize_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "photo.jpg" << "photo.jpg";
        QTest::newRow("folders dropped") << "../../etc/passwd" << "passwd";
        QTest::newRow("trailing slash") << "dir/name/" << "name";
        QTest::newRow("leading dots") << "...bashrc" << "bashrc";
        // When nothing is left after dropping folders and leading dots, the fallback name "upload"
        // is used, as with the empty input.
        QTest::newRow("dots and slashes only") << "../.././" << "upload";
        QTest::newRow("empty") << "" << "upload";
        QTest::newRow("ESC and CR") << QStringLiteral("a\x1b[201~\rb.txt") << "a_[201~_b.txt";
        // The explicit length of 6 keeps the NUL inside the string; a plain C string would end
        // there.
        QTest::newRow("NUL, tab, LF") << QString::fromUtf8("x\0y\tz\n", 6) << "x_y_z_";
        // DEL and every character from U+0080 to U+009F become underscores, one per character.
        QTest::newRow("DEL and C1") << QStringLiteral("a\x7f\u0080\u009b\u009fb") << "a____b";
        // The control character comes first, so there is no leading dot to strip; once it becomes
        // '_', the dot that follows stays.
        QTest::newRow("control before the dot") << QStringLiteral("\x01.hidden") << "_.hidden";
        QTest::newRow("dot after a control stays") << QStringLiteral("\n..x") << "_..x";
        // Characters above the C1 range pass through unchanged, including an emoji that a QString
        // holds as a surrogate pair.
        QTest::newRow("letters beyond C1 kept") << QStringLiteral("caf\u00e9 \U0001F600.png") << QStringLiteral("caf\u00e9 \U0001F600.png");
    }
    void sanitize()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        // sanitize is static and needs no receiver.
        QCOMPARE(RemoteUploadReceiver::sanitize(given), expected);
    }

    // Chunk sequences against a declared size of 10 bytes: what each chunk
    // answers, whether the upload then finishes, and the file it leaves.
    void chunks_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<bool>("finishes");
        QTest::addColumn<QByteArray>("content");
        // Two 5-byte chunks reach the declared 10 bytes exactly.
        QTest::newRow("whole") << QList<Step>{{0, "01234", {}}, {1, "56789", {}}} << true << QByteArray("0123456789");
        // The out-of-order chunk ends the upload, so the following seq 4 finds no upload at all.
        QTest::newRow("0, 1, 3") << QList<Step>{{0, "0123", {}}, {1, "45", {}}, {3, "67", "out of order chunk"},
                                               {4, "89", "unknown upload"}}
                                 << false << QByteArray();
        QTest::newRow("repeated seq") << QList<Step>{{0, "01", {}}, {0, "01", "out of order chunk"}} << false << QByteArray();
        QTest::newRow("starts at 1") << QList<Step>{{1, "01", "out of order chunk"}} << false << QByteArray();
        // 10 bytes are accepted, then one more makes 11, which is above the declared 10.
        QTest::newRow("one byte too many") << QList<Step>{{0, "0123456789", {}}, {1, "x", "upload exceeds declared size"}}
                                           << false << QByteArray();
        QTest::newRow("too large at once") << QList<Step>{{0, "0123456789x", "upload exceeds declared size"}} << false
                                           << QByteArray();
        // Only 9 of the 10 bytes arrive, so finish refuses.
        QTest::newRow("short") << QList<Step>{{0, "012345678", {}}} << false << QByteArray();
        QTest::newRow("nothing sent") << QList<Step>{} << false << QByteArray();
        // Empty chunks are accepted and still use up a sequence number: 0, 1, 2.
        QTest::newRow("empty chunks count") << QList<Step>{{0, "", {}}, {1, "0123456789", {}}, {2, "", {}}} << true
                                            << QByteArray("0123456789");
    }
    void chunks()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(bool, finishes);
        QFETCH(QByteArray, content);
        RemoteUploadReceiver r(m_root);
        // A nullopt from begin means the upload was accepted.
        QCOMPARE(r.begin(m_connA, m_session, "u1", "f.bin", 10, std::nullopt), std::nullopt);
        for (const Step& s : steps) {
            const auto error = r.append(m_connA, "u1", s.seq, s.data);
            QCOMPARE(error.value_or(QString()), s.error);
        }
        // finish is called even after an error, to show that a failed upload cannot be finished.
        const auto done = r.finish(m_connA, "u1");
        QCOMPARE(done.has_value(), finishes);
        if (finishes) {
            QCOMPARE(done->path, sessionDir() + QStringLiteral("/f.bin"));
            QCOMPARE(done->sessionID, m_session);
            QCOMPARE(TestSupport::readFile(done->path), content);
        } else {
            // Whatever ended it, nothing is left behind.
            QCOMPARE(filesIn(sessionDir()), QStringList());
        }
        // Whether it succeeded or not, finish leaves nothing in flight, and a second finish on the
        // same id fails.
        QCOMPARE(r.inFlight(), 0);
        QVERIFY(!r.finish(m_connA, "u1"));
    }

    void sizes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("error");
        // The accepted range is 1 to 16777216 (16 × 1024 × 1024) bytes inclusive. Zero, negative
        // and larger sizes all get the same message.
        QTest::newRow("0") << qint64(0) << "file too large";
        QTest::newRow("negative") << qint64(-1) << "file too large";
        QTest::newRow("1") << qint64(1) << "";
        QTest::newRow("16 MiB") << qint64(16777216) << "";
        QTest::newRow("16 MiB + 1") << qint64(16777217) << "file too large";
        QTest::newRow("huge") << std::numeric_limits<qint64>::max() << "file too large";
    }
    void sizes()
    {
        QFETCH(qint64, size);
        QFETCH(QString, error);
        RemoteUploadReceiver r(m_root);
        QCOMPARE(r.begin(m_connA, m_session, "u", "f", size, std::nullopt).value_or(QString()), error);
        // inFlight() with no argument counts uploads across all connections.
        QCOMPARE(r.inFlight(), error.isEmpty() ? 1 : 0);
        // A refused begin creates nothing.
        if (!error.isEmpty()) QVERIFY(!QFileInfo::exists(m_root));
    }

    // Same names never overwrite one another, finished or in flight; a file
    // takes its name only when whole, by the order the uploads began; a new
    // begin under the same pair drops the earlier partial file.
    void names()
    {
        RemoteUploadReceiver r(m_root);
        // A one-byte upload is finished at once, so "image.jpg" exists on disk before the next
        // begins.
        QVERIFY(!r.begin(m_connA, m_session, "u1", "image.jpg", 1, QStringLiteral("x")));
        QVERIFY(!r.append(m_connA, "u1", 0, "A"));
        QCOMPARE(r.finish(m_connA, "u1")->path, sessionDir() + QStringLiteral("/image.jpg"));
        QVERIFY(!r.begin(m_connA, m_session, "u2", "image.jpg", 1, std::nullopt));
        // B may reuse the id "u2" because ids are kept per connection.
        QVERIFY(!r.begin(m_connB, m_session, "u2", "image.jpg", 1, std::nullopt));
        QVERIFY(!r.begin(m_connA, m_session, "u3", "README", 1, std::nullopt));
        QVERIFY(!r.begin(m_connA, m_session, "u4", "README", 1, std::nullopt));
        QCOMPARE(namedIn(sessionDir()), QStringList({"image.jpg"}));
        // The four partial files belong to A's u2, B's u2, u3 and u4; none of them takes a name
        // yet.
        QCOMPARE(partialsIn(sessionDir()).size(), 4);
        QCOMPARE(TestSupport::readFile(sessionDir() + QStringLiteral("/image.jpg")), QByteArray("A"));

        // Begun again under A's "u2": A's partial file goes, B's stays.
        QVERIFY(!r.begin(m_connA, m_session, "u2", "other.txt", 1, std::nullopt));
        // The count stays 4 because the new begin replaced A's old u2 partial file instead of
        // adding one.
        QCOMPARE(partialsIn(sessionDir()).size(), 4);
        QCOMPARE(r.inFlight(m_connA), 3);
        QCOMPARE(r.inFlight(m_connB), 1);

        // Finished in another order than they began.
        QVERIFY(!r.append(m_connA, "u4", 0, "4"));
        QVERIFY(!r.append(m_connA, "u3", 0, "3"));
        QVERIFY(!r.append(m_connB, "u2", 0, "B"));
        QVERIFY(!r.append(m_connA, "u2", 0, "o"));
        // u4 finishes first but gets the suffix, because u3 began earlier under the same name. The
        // suffix goes before any extension.
        QCOMPARE(r.finish(m_connA, "u4")->path, sessionDir() + QStringLiteral("/README-1"));
        QCOMPARE(r.finish(m_connA, "u3")->path, sessionDir() + QStringLiteral("/README"));
        // B's "image.jpg" began after A's copy was finished there, so it becomes "image-1.jpg".
        QCOMPARE(r.finish(m_connB, "u2")->path, sessionDir() + QStringLiteral("/image-1.jpg"));
        // A file put under an upload's name meanwhile is kept too.
        QVERIFY(TestSupport::writeFile(sessionDir() + QStringLiteral("/other.txt"), "mine"));
        // The file written outside the receiver is seen when finish runs, so the upload takes the
        // next free suffix.
        QCOMPARE(r.finish(m_connA, "u2")->path, sessionDir() + QStringLiteral("/other-1.txt"));
        QCOMPARE(filesIn(sessionDir()),
                 QStringList({"README", "README-1", "image-1.jpg", "image.jpg", "other-1.txt", "other.txt"}));
        QCOMPARE(TestSupport::readFile(sessionDir() + QStringLiteral("/README")), QByteArray("3"));
        QCOMPARE(TestSupport::readFile(sessionDir() + QStringLiteral("/other.txt")), QByteArray("mine"));
        QCOMPARE(TestSupport::readFile(sessionDir() + QStringLiteral("/other-1.txt")), QByteArray("o"));
    }

    // Another connection's id is an upload never begun.
    void connectionsAreSeparate()
    {
        RemoteUploadReceiver r(m_root);
        QVERIFY(!r.begin(m_connA, m_session, "u1", "a.txt", 3, std::nullopt));
        QVERIFY(!r.begin(m_connB, m_session, "u1", "b.txt", 3, std::nullopt));
        QVERIFY(!r.append(m_connA, "u1", 0, "aaa"));
        // B sends only 2 of its 3 bytes, so its upload stays open.
        QVERIFY(!r.append(m_connB, "u1", 0, "bb"));
        // A connection that never began "u1" gets "unknown upload", even though two other
        // connections use that id.
        QCOMPARE(r.append(QUuid::createUuid(), "u1", 1, "b"), QStringLiteral("unknown upload"));
        QVERIFY(!r.finish(QUuid::createUuid(), "u1"));
        // A cancel from an unknown connection changes nothing, as the count of 2 shows.
        r.cancel(QUuid::createUuid(), "u1");
        QCOMPARE(r.inFlight(), 2);
        QCOMPARE(TestSupport::readFile(r.finish(m_connA, "u1")->path), QByteArray("aaa"));
        // Cancelling B's incomplete upload deletes its partial file, leaving only A's finished
        // "a.txt".
        r.cancel(m_connB, "u1");
        QCOMPARE(filesIn(sessionDir()), QStringList({"a.txt"}));
    }

    // Eight in flight per connection; a ninth changes nothing, while another
    // connection and a replacement under a known id still work.
    void limitPerConnection()
    {
        RemoteUploadReceiver r(m_root);
        // Eight uploads with ids "0" to "7", all named "f", fill A's quota and leave eight partial
        // files.
        for (int i = 0; i < 8; ++i) QVERIFY(!r.begin(m_connA, m_session, QString::number(i), "f", 1, std::nullopt));
        QCOMPARE(r.begin(m_connA, m_session, "8", "f", 1, std::nullopt), QStringLiteral("too many uploads"));
        // The refused ninth begin created no file.
        QCOMPARE(filesIn(sessionDir()).size(), 8);
        // Beginning again under the known id "7" replaces that upload, so it is allowed at the
        // limit.
        QVERIFY(!r.begin(m_connA, m_session, "7", "g", 1, std::nullopt));
        QVERIFY(!r.begin(m_connB, m_session, "8", "f", 1, std::nullopt));
        r.cancel(m_connA, "0");
        // Cancelling "0" freed a slot, so "8" is accepted and A is back at eight.
        QVERIFY(!r.begin(m_connA, m_session, "8", "f", 1, std::nullopt));
        QCOMPARE(r.inFlight(m_connA), 8);
    }

    // Private folders and files whatever the umask; the receiver's end
    // deletes what is still arriving.
    void modesAndEnd()
    {
        // With umask 022, plain creation would give 0755 and 0644; the receiver must still produce
        // 0700 and 0600.
        const mode_t old = ::umask(022);
        {
            // The block scope runs the receiver's destructor before the final listing.
            RemoteUploadReceiver r(m_root);
            QVERIFY(!r.begin(m_connA, m_session, "u1", "a", 1, std::nullopt));
            QVERIFY(!r.begin(m_connA, m_session, "u2", "b", 1, std::nullopt));
            QVERIFY(!r.append(m_connA, "u1", 0, "x"));
            QVERIFY(r.finish(m_connA, "u1"));
            QCOMPARE(modeOf(m_root), 0700);
            QCOMPARE(modeOf(sessionDir()), 0700);
            QCOMPARE(modeOf(sessionDir() + QStringLiteral("/a")), 0600);
            const QStringList partial = partialsIn(sessionDir());
            QCOMPARE(partial.size(), 1);
            QCOMPARE(modeOf(sessionDir() + u'/' + partial.first()), 0600);
        }
        ::umask(old);
        // After the receiver is gone, only the finished "a" remains; u2's partial file was
        // removed.
        QCOMPARE(filesIn(sessionDir()), QStringList({"a"}));
    }

    // A link planted where the uploads folder or a session's folder goes
    // fails the upload: nothing is written through it and the folder it
    // points to keeps its mode. With the other local user, that folder is
    // one it owns and could read from.
    void plantedLinks_data()
    {
        // True puts the link where the session folder goes; false puts it where the uploads root
        // goes.
        QTest::addColumn<bool>("sessionFolder"); // else the uploads folder itself
        QTest::addColumn<bool>("otherUsers");
        QTest::newRow("uploads folder, our folder") << false << false;
        QTest::newRow("session folder, our folder") << true << false;
        QTest::newRow("uploads folder, another user's folder") << false << true;
        QTest::newRow("session folder, another user's folder") << true << true;
    }

    void plantedLinks()
    {
        QFETCH(bool, sessionFolder);
        QFETCH(bool, otherUsers);
        QString target;
        if (otherUsers) {
            REQUIRE_OTHER_USER(account);
            // The folder is created as the other user with mode 0777, so it is owned by another
            // uid.
            target = QStringLiteral("/tmp/corvanta-other-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
            const auto made = OtherUser::run(QStringLiteral("/bin/mkdir"), {QStringLiteral("-m"), QStringLiteral("0777"), target});
            QCOMPARE(made.exitCode, 0);
        } else {
            target = TestSupport::makeTempDir(QStringLiteral("elsewhere")) + QStringLiteral("/target");
            QVERIFY(QDir().mkpath(target));
            // chmod is called explicitly because mkpath applies the umask.
            QVERIFY(::chmod(QFile::encodeName(target).constData(), 0777) == 0);
        }
        struct stat before {};
        // The owner and mode are recorded so the checks below can prove the receiver did not
        // change them through the link.
        QVERIFY(::stat(QFile::encodeName(target).constData(), &before) == 0);
        if (sessionFolder) {
            QVERIFY(QDir().mkpath(m_root));
            QVERIFY(QFile::link(target, sessionDir()));
        } else {
            QVERIFY(QFile::link(target, m_root));
        }

        {
            RemoteUploadReceiver r(m_root);
            // begin must refuse rather than follow the link.
            QCOMPARE(r.begin(m_connA, m_session, "u1", "photo.jpg", 1, std::nullopt),
                     QStringLiteral("cannot create upload"));
            QCOMPARE(r.inFlight(), 0);
        }
        struct stat after {};
        QVERIFY(::stat(QFile::encodeName(target).constData(), &after) == 0);
        // A chmod to 0700 through the link would show up here.
        QCOMPARE(int(after.st_mode & 07777), 0777);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
        // The planted link itself is left in place.
        QVERIFY(QFileInfo(sessionFolder ? sessionDir() : m_root).isSymLink());
        if (otherUsers) {
            // Listing as the other user confirms that nothing reached its view of the folder. It
            // then removes the folder it owns.
            const auto listed = OtherUser::run(QStringLiteral("/bin/ls"), {QStringLiteral("-A"), target});
            QCOMPARE(listed.exitCode, 0);
            QCOMPARE(listed.out, QByteArray());
            OtherUser::run(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), target});
        }
    }

    // An upload cut short by SIGKILL, in a process of its own: nothing lies
    // under the file's name, and the next receiver over the same folder (as
    // the next launch makes) removes the temporary file.
    void killedMidUpload()
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These variables tell the child process to run uploadChild instead of the tests.
        env.insert(QStringLiteral("CORVANTA_UPLOAD_CHILD_ROOT"), m_root);
        env.insert(QStringLiteral("CORVANTA_UPLOAD_CHILD_SESSION"), m_session.toString());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted(60000));
        QDeadlineTimer deadline(60000);
        // peek reads without consuming. The loop waits in one-second steps until the child says
        // "ready", the deadline passes or the child exits.
        while (!child.peek(16).startsWith("ready") && !deadline.hasExpired() && child.state() == QProcess::Running)
            child.waitForReadyRead(1000);
        // On failure, the child's stderr is shown in the message.
        QVERIFY2(child.peek(16).startsWith("ready"), child.readAllStandardError().constData());
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        QCOMPARE(namedIn(sessionDir()), QStringList());
        const QStringList partial = partialsIn(sessionDir());
        QCOMPARE(partial.size(), 1);
        // The partial file holds exactly the 1 MiB written before the kill.
        QCOMPARE(QFileInfo(sessionDir() + u'/' + partial.first()).size(), qint64(1024 * 1024));
        // A file of the user's that only looks alike stays.
        QVERIFY(TestSupport::writeFile(sessionDir() + QStringLiteral("/partial-notes.txt"), "kept"));

        // Constructing a receiver over the folder removes leftover partial files. Only the user's
        // look-alike file survives.
        RemoteUploadReceiver next(m_root);
        QCOMPARE(filesIn(sessionDir()), QStringList({"partial-notes.txt"}));
        // With the leftovers gone, the name "photo.jpg" is free for the new receiver.
        QVERIFY(!next.begin(m_connA, m_session, "u1", "photo.jpg", 1, std::nullopt));
        QVERIFY(!next.append(m_connA, "u1", 0, "x"));
        QCOMPARE(next.finish(m_connA, "u1")->path, sessionDir() + QStringLiteral("/photo.jpg"));
    }

    void cannotCreate()
    {
        // The uploads folder's place holds a file.
        QVERIFY(TestSupport::writeFile(m_root, "x"));
        RemoteUploadReceiver r(m_root);
        QCOMPARE(r.begin(m_connA, m_session, "u1", "a", 1, std::nullopt), QStringLiteral("cannot create upload"));
        QCOMPARE(r.inFlight(), 0);
    }
};

namespace {

// The child of killedMidUpload: begins a 3.6 MB photo, writes its first
// MiB, says so, and waits to be killed.
int uploadChild(const QString& root, const QUuid& session)
{
    RemoteUploadReceiver r(root);
    const QUuid connection = QUuid::createUuid();
    // Exit codes 2 and 3 mark which step failed. The parent then never sees "ready", and its
    // QVERIFY2 reports the failure.
    if (r.begin(connection, session, "u1", "photo.jpg", 3'600'000, std::nullopt)) return 2;
    // Only 1 MiB of the declared 3,600,000 bytes is sent, so the upload stays incomplete.
    if (r.append(connection, "u1", 0, QByteArray(1024 * 1024, 'p'))) return 3;
    std::fputs("ready\n", stdout);
    // The flush is needed because stdout is a pipe here and would otherwise stay buffered, so the
    // parent would never see "ready".
    std::fflush(stdout);
    // pause returns after any caught signal, so the loop keeps the child waiting until SIGKILL.
    for (;;) ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    // The child check runs before any QCoreApplication or QTest setup, so the child never runs the
    // test suite.
    const QString childRoot = qEnvironmentVariable("CORVANTA_UPLOAD_CHILD_ROOT");
    if (!childRoot.isEmpty())
        return uploadChild(childRoot, QUuid::fromString(qEnvironmentVariable("CORVANTA_UPLOAD_CHILD_SESSION")));
    QCoreApplication app(argc, argv);
    TestUploadReceiver test;
    // Records the source directory for QTest's lookups of test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_uploadreceiver.moc"
