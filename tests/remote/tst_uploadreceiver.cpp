#include "common/TestSupport.h"
#include "remote/RemoteUploadReceiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <limits>

#include <sys/stat.h>

// The receiver alone, on a real folder: names, order, sizes, limits and
// which connection an upload belongs to.
namespace {

int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// A chunk step: seq, bytes, and the error expected (empty: none).
struct Step {
    qint64 seq;
    QByteArray data;
    QString error;
};

} // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestUploadReceiver : public QObject {
    Q_OBJECT

    QString m_root;
    QUuid m_session = QUuid::createUuid();
    QUuid m_connA = QUuid::createUuid();
    QUuid m_connB = QUuid::createUuid();

    QString sessionDir() const { return m_root + u'/' + m_session.toString(QUuid::WithoutBraces).toUpper(); }

private slots:
    void init() { m_root = TestSupport::makeTempDir(QStringLiteral("uploads")) + QStringLiteral("/uploads"); }

    void sanitize_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "photo.jpg" << "photo.jpg";
        QTest::newRow("folders dropped") << "../../etc/passwd" << "passwd";
        QTest::newRow("trailing slash") << "dir/name/" << "name";
        QTest::newRow("leading dots") << "...bashrc" << "bashrc";
        QTest::newRow("dots and slashes only") << "../.././" << "upload";
        QTest::newRow("empty") << "" << "upload";
        QTest::newRow("ESC and CR") << QStringLiteral("a\x1b[201~\rb.txt") << "a_[201~_b.txt";
        QTest::newRow("NUL, tab, LF") << QString::fromUtf8("x\0y\tz\n", 6) << "x_y_z_";
        QTest::newRow("DEL and C1") << QStringLiteral("a\x7f\u0080\u009b\u009fb") << "a____b";
        QTest::newRow("control before the dot") << QStringLiteral("\x01.hidden") << "_.hidden";
        QTest::newRow("dot after a control stays") << QStringLiteral("\n..x") << "_..x";
        QTest::newRow("letters beyond C1 kept") << QStringLiteral("caf\u00e9 \U0001F600.png") << QStringLiteral("caf\u00e9 \U0001F600.png");
    }
    void sanitize()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        QCOMPARE(RemoteUploadReceiver::sanitize(given), expected);
    }

    // Chunk sequences against a declared size of 10 bytes: what each chunk
    // answers, whether the upload then finishes, and the file it leaves.
    void chunks_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<bool>("finishes");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("whole") << QList<Step>{{0, "01234", {}}, {1, "56789", {}}} << true << QByteArray("0123456789");
        QTest::newRow("0, 1, 3") << QList<Step>{{0, "0123", {}}, {1, "45", {}}, {3, "67", "out of order chunk"},
                                               {4, "89", "unknown upload"}}
                                 << false << QByteArray();
        QTest::newRow("repeated seq") << QList<Step>{{0, "01", {}}, {0, "01", "out of order chunk"}} << false << QByteArray();
        QTest::newRow("starts at 1") << QList<Step>{{1, "01", "out of order chunk"}} << false << QByteArray();
        QTest::newRow("one byte too many") << QList<Step>{{0, "0123456789", {}}, {1, "x", "upload exceeds declared size"}}
                                           << false << QByteArray();
        QTest::newRow("too large at once") << QList<Step>{{0, "0123456789x", "upload exceeds declared size"}} << false
                                           << QByteArray();
        QTest::newRow("short") << QList<Step>{{0, "012345678", {}}} << false << QByteArray();
        QTest::newRow("nothing sent") << QList<Step>{} << false << QByteArray();
        QTest::newRow("empty chunks count") << QList<Step>{{0, "", {}}, {1, "0123456789", {}}, {2, "", {}}} << true
                                            << QByteArray("0123456789");
    }
    void chunks()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(bool, finishes);
        QFETCH(QByteArray, content);
        RemoteUploadReceiver r(m_root);
        QCOMPARE(r.begin(m_connA, m_session, "u1", "f.bin", 10, std::nullopt), std::nullopt);
        for (const Step& s : steps) {
            const auto error = r.append(m_connA, "u1", s.seq, s.data);
            QCOMPARE(error.value_or(QString()), s.error);
        }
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
        QCOMPARE(r.inFlight(), 0);
        QVERIFY(!r.finish(m_connA, "u1"));
    }

    void sizes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("error");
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
        QCOMPARE(r.inFlight(), error.isEmpty() ? 1 : 0);
        // A refused begin creates nothing.
        if (!error.isEmpty()) QVERIFY(!QFileInfo::exists(m_root));
    }

    // Same names never overwrite one another, finished or in flight; a new
    // begin under the same pair drops the earlier partial file.
    void names()
    {
        RemoteUploadReceiver r(m_root);
        QVERIFY(!r.begin(m_connA, m_session, "u1", "image.jpg", 1, QStringLiteral("x")));
        QVERIFY(!r.append(m_connA, "u1", 0, "A"));
        QCOMPARE(r.finish(m_connA, "u1")->path, sessionDir() + QStringLiteral("/image.jpg"));
        QVERIFY(!r.begin(m_connA, m_session, "u2", "image.jpg", 1, std::nullopt));
        QVERIFY(!r.begin(m_connB, m_session, "u2", "image.jpg", 1, std::nullopt));
        QVERIFY(!r.begin(m_connA, m_session, "u3", "README", 1, std::nullopt));
        QVERIFY(!r.begin(m_connA, m_session, "u4", "README", 1, std::nullopt));
        QCOMPARE(filesIn(sessionDir()),
                 QStringList({"README", "README-1", "image-1.jpg", "image-2.jpg", "image.jpg"}));
        QCOMPARE(TestSupport::readFile(sessionDir() + QStringLiteral("/image.jpg")), QByteArray("A"));

        // Begun again under A's "u2": A's partial image-1.jpg goes, B's stays.
        QVERIFY(!r.begin(m_connA, m_session, "u2", "other.txt", 1, std::nullopt));
        QCOMPARE(filesIn(sessionDir()), QStringList({"README", "README-1", "image-2.jpg", "image.jpg", "other.txt"}));
        QCOMPARE(r.inFlight(m_connA), 3);
        QCOMPARE(r.inFlight(m_connB), 1);
    }

    // Another connection's id is an upload never begun.
    void connectionsAreSeparate()
    {
        RemoteUploadReceiver r(m_root);
        QVERIFY(!r.begin(m_connA, m_session, "u1", "a.txt", 3, std::nullopt));
        QVERIFY(!r.begin(m_connB, m_session, "u1", "b.txt", 3, std::nullopt));
        QVERIFY(!r.append(m_connA, "u1", 0, "aaa"));
        QVERIFY(!r.append(m_connB, "u1", 0, "bb"));
        QCOMPARE(r.append(QUuid::createUuid(), "u1", 1, "b"), QStringLiteral("unknown upload"));
        QVERIFY(!r.finish(QUuid::createUuid(), "u1"));
        r.cancel(QUuid::createUuid(), "u1");
        QCOMPARE(r.inFlight(), 2);
        QCOMPARE(TestSupport::readFile(r.finish(m_connA, "u1")->path), QByteArray("aaa"));
        r.cancel(m_connB, "u1");
        QCOMPARE(filesIn(sessionDir()), QStringList({"a.txt"}));
    }

    // Eight in flight per connection; a ninth changes nothing, while another
    // connection and a replacement under a known id still work.
    void limitPerConnection()
    {
        RemoteUploadReceiver r(m_root);
        for (int i = 0; i < 8; ++i) QVERIFY(!r.begin(m_connA, m_session, QString::number(i), "f", 1, std::nullopt));
        QCOMPARE(r.begin(m_connA, m_session, "8", "f", 1, std::nullopt), QStringLiteral("too many uploads"));
        QCOMPARE(filesIn(sessionDir()).size(), 8);
        QVERIFY(!r.begin(m_connA, m_session, "7", "g", 1, std::nullopt));
        QVERIFY(!r.begin(m_connB, m_session, "8", "f", 1, std::nullopt));
        r.cancel(m_connA, "0");
        QVERIFY(!r.begin(m_connA, m_session, "8", "f", 1, std::nullopt));
        QCOMPARE(r.inFlight(m_connA), 8);
    }

    // Private folders and files whatever the umask; the receiver's end
    // deletes what is still arriving.
    void modesAndEnd()
    {
        const mode_t old = ::umask(022);
        {
            RemoteUploadReceiver r(m_root);
            QVERIFY(!r.begin(m_connA, m_session, "u1", "a", 1, std::nullopt));
            QVERIFY(!r.begin(m_connA, m_session, "u2", "b", 1, std::nullopt));
            QVERIFY(!r.append(m_connA, "u1", 0, "x"));
            QVERIFY(r.finish(m_connA, "u1"));
            QCOMPARE(modeOf(m_root), 0700);
            QCOMPARE(modeOf(sessionDir()), 0700);
            QCOMPARE(modeOf(sessionDir() + QStringLiteral("/a")), 0600);
            QCOMPARE(modeOf(sessionDir() + QStringLiteral("/b")), 0600);
        }
        ::umask(old);
        QCOMPARE(filesIn(sessionDir()), QStringList({"a"}));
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

QTEST_GUILESS_MAIN(TestUploadReceiver)
#include "tst_uploadreceiver.moc"
