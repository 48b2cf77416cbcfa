/*
 * Tests downloads of vault files by `ws` phones through a real RemoteServer and
 * RemoteSessionBridge. Before each test, init builds a fresh temporary vault, stores its path in
 * the standard defaults, makes a pairing token and starts the server; cleanup tears these down in
 * reverse order. Files are made with write(), which records each file's SHA-256 so it can be
 * compared with the hash a phone reports in its "served" event. A phone pairs with pairPhone,
 * sends serveFileRequest frames with request(), and the test reads that transfer's frames and
 * events through eventsFor. Pausing a phone lets the connection's unsent bytes reach
 * ServeTransfers::maxUnsentBytes, which holds a transfer mid-file so that cancelling, replacing,
 * queueing and disconnecting can be tested.
 */
#include "PhoneClients.h"

#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/UserDefaults.h"
#include "remote/ConnectionSession.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"
#include "remote/ServeFilePath.h"
#include "remote/ServeTransfers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <cstring>
#include <random>

#include <unistd.h>

namespace {

QByteArray frame(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
// Gives an empty object when the text is not a JSON object, so lookups on events without "text"
// return empty values instead of failing.
QJsonObject parsed(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }
QString sha256(const QByteArray& data)
{
    // Lowercase hex, the form compared as text with the "sha256" field of a phone's served event.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Bytes that differ from file to file.
QByteArray content(qint64 size, unsigned seed)
{
    QByteArray out(size, Qt::Uninitialized);
    std::mt19937 rng(seed);
    char* p = out.data();
    qint64 i = 0;
    // Copies four bytes per generator draw, then one byte per draw for the 0 to 3 bytes left; for
    // example, size 49153 takes 12288 whole words and one tail byte. The same seed always gives
    // the same bytes, so each test picks its own seed for each file.
    for (; i + 4 <= size; i += 4) {
        const quint32 v = rng();
        memcpy(p + i, &v, 4);
    }
    for (; i < size; ++i) p[i] = char(rng());
    return out;
}

qint64 residentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // The second field of statm is the number of resident pages, which is multiplied by the page
    // size; this returns 0 if the file cannot be opened.
    return f.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

// This process's descriptors open on files below `folder`.
int openFilesBelow(const QString& folder)
{
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Each entry is a symbolic link to what a descriptor has open; QDir::System also lists links
    // whose target is not a regular file, such as sockets.
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        // The added '/' keeps a sibling such as "/t/vault2/x" from matching "/t/vault", and the
        // folder itself does not count. m_vault is canonical, so it compares correctly with these
        // resolved targets.
        n += target.startsWith(folder + u'/');
    }
    return n;
}

constexpr qint64 MiB = 1024 * 1024;
// Large enough that what the system buffers for a phone that has stopped
// reading (loopback buffers grow to tens of MiB) cannot hold all of it.
constexpr qint64 bigSize = 48 * MiB;

} // namespace

// Vault files downloaded by `ws` phones through the real server and bridge.
class TestPhoneFileServe : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Installed as the standard defaults in init; cleanup unsets it before destroying it, so
    // nothing is left pointing at a freed object.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<RemoteSessionBridge> m_bridge;
    std::unique_ptr<RemotePairing> m_pairing;
    std::unique_ptr<RemoteServer> m_server;
    // Pairing token from m_pairing; pairPhone sends it in every "pair" frame.
    QString m_token;
    QString m_vault;
    // The keys are the same relative strings that tests pass as request paths, so
    // m_sha.value(path) looks up the expected hash directly.
    QHash<QString, QString> m_sha; // vault path → sha256 of what was written

    void write(const QString& relative, const QByteArray& data)
    {
        const QString path = m_vault + u'/' + relative;
        // Creates missing parent folders, so nested paths such as "notes/2026/long.md" can be
        // written.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QVERIFY(TestSupport::writeFile(path, data));
        m_sha.insert(relative, sha256(data));
    }

    void pairPhone(PhoneClients& phones, const QString& c)
    {
        // The first "msg" event is the reply to "pair". Waiting for a second message covers the
        // session list that follows, so later requests go to a connection that is fully paired.
        phones.open(c, m_server->listeningPort());
        QVERIFY(phones.opened(c));
        phones.send(c, frame({{"t", "pair"}, {"token", m_token}}));
        QVERIFY(phones.event(c, QStringLiteral("msg"), 30000)); // paired
        QVERIFY(PhoneClients::waitFor(30000, [&] { return phones.messages(c).size() >= 2; })); // sessions
    }

    static void request(PhoneClients& phones, const QString& c, const QString& id, const QString& path)
    {
        // The id is chosen by the phone. It tags every frame and event of the transfer, and a
        // later request or cancel with the same id refers to the same transfer.
        phones.send(c, frame({{"t", "serveFileRequest"}, {"id", id}, {"path", path}}));
    }

    // The events of phone c for transfer id: "chunk", "served", and the
    // serveFile frames as "msg".
    static QList<QJsonObject> eventsFor(const PhoneClients& phones, const QString& c, const QString& id)
    {
        // Keeps the order of the phone's events. Chunk and served events are kept as they are,
        // with an "ev" key. serveFile* frames come as "msg" events whose text is parsed, so they
        // have a "t" key. Callers therefore match on either key.
        QList<QJsonObject> out;
        for (const QJsonObject& e : phones.events()) {
            if (e["c"].toString() != c) continue;
            const QString ev = e["ev"].toString();
            if ((ev == "chunk" || ev == "served") && e["id"].toString() == id) out.append(e);
            if (ev == "msg") {
                const QJsonObject f = parsed(e["text"].toString().toUtf8());
                if (f["t"].toString().startsWith("serveFile") && f["id"].toString() == id) out.append(f);
            }
        }
        return out;
    }
    static int countOf(const QList<QJsonObject>& events, const QString& kind)
    {
        int n = 0;
        // Each event adds 1 if either its "t" or its "ev" equals kind, so countOf(events, "chunk")
        // counts chunk events and countOf(events, "serveFileDone") counts done frames.
        for (const QJsonObject& e : events) n += e["t"].toString() == kind || e["ev"].toString() == kind;
        return n;
    }
    static std::optional<QJsonObject> served(PhoneClients& phones, const QString& c, const QString& id, int ms = 60000)
    {
        std::optional<QJsonObject> found;
        // The predicate rebuilds the filtered list on each call and keeps the last served event it
        // sees. found stays empty if the wait gives up, and callers QVERIFY the result.
        PhoneClients::waitFor(ms, [&] {
            for (const QJsonObject& e : eventsFor(phones, c, id)) {
                if (e["ev"].toString() == "served") found = e;
            }
            return found.has_value();
        });
        return found;
    }
    // value() gives nullptr for an index past the end, and stalled() checks for that.
    ConnectionSession* session(int i) const { return m_server->connectionSessions().value(i); }
    // Waits until the connection's transfers stall on its unsent data.
    bool stalled(int i)
    {
        return PhoneClients::waitFor(60000, [&] {
            ConnectionSession* s = session(i);
            // True once the connection holds at least the cap of unsent bytes. With a paused
            // phone, a bigSize file is more than the system buffers can take, so this point is
            // reached while the transfer is still mid-file.
            return s && s->unsentBytes() >= ServeTransfers::maxUnsentBytes;
        });
    }

private slots:
    void init()
    {
        // Skipped before anything is created, so cleanup's resets act on empty pointers.
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        // A fresh XXXXXX folder for every test function and data row, so files and links from one
        // row never reach another.
        m_dir = std::make_unique<QTemporaryDir>(TestSupport::makeTempDir(QStringLiteral("serve")) + QStringLiteral("/XXXXXX"));
        QVERIFY(m_dir->isValid());
        // Canonical, so the vault path matches the resolved paths behind /proc/self/fd even when
        // the temporary folder is reached through a link.
        m_vault = QFileInfo(m_dir->path()).canonicalFilePath() + QStringLiteral("/vault");
        QVERIFY(QDir().mkpath(m_vault));
        m_defaults = std::make_unique<UserDefaults>(m_dir->path() + QStringLiteral("/defaults.json"));
        m_defaults->set(QStringLiteral("ivraVaultPath"), m_vault);
        UserDefaults::setStandard(m_defaults.get());
        m_bridge = std::make_unique<RemoteSessionBridge>(nullptr);
        auto store = std::make_shared<UserDefaultsTokenStore>(*m_defaults, QStringLiteral("pairing"));
        m_pairing = std::make_unique<RemotePairing>(store, nullptr, QString());
        // Empty if no token is made; pairing in pairPhone would then not get its reply.
        m_token = m_pairing->ensureToken().value_or(QString());
        // Port 0: the port is chosen when the server starts, and pairPhone reads it with
        // listeningPort().
        m_server = std::make_unique<RemoteServer>(m_bridge.get(), m_pairing.get(), QStringLiteral("devbox"), 0);
        bool started = false;
        // The QVERIFY that follows relies on the callback having run before start() returns.
        m_server->start([&](RemoteServer::StartResult r) { started = r.has_value(); });
        QVERIFY(started);
    }

    void cleanup()
    {
        // The server goes first because it was built on the bridge and the pairing; the temporary
        // folder goes last, after everything that used it.
        m_server.reset();
        m_pairing.reset();
        m_bridge.reset();
        UserDefaults::setStandard(nullptr);
        m_defaults.reset();
        m_dir.reset();
        m_sha.clear();
        // Deletes objects queued with deleteLater, so none of them outlive this test's folder or
        // reach the next init.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void servesAFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("mime"); // empty: no "mime" key
        QTest::addColumn<QList<int>>("chunks");
        // 49153 is one whole 49152-byte chunk plus a 1-byte tail.
        QTest::newRow("markdown in a subfolder, one byte over a chunk")
            << "notes/2026/long.md" << qint64(49153) << "text/markdown" << QList<int>{49152, 1};
        // An empty mime means the begin frame must carry no "mime" key at all.
        QTest::newRow("extension outside the table") << "data.xyz" << qint64(1000) << "" << QList<int>{1000};
        // An empty file gives begin, done and served, with no chunk.
        QTest::newRow("empty") << "empty.md" << qint64(0) << "text/markdown" << QList<int>{};
        QTest::newRow("three whole chunks") << "three.pdf" << qint64(3 * 49152) << "application/pdf"
                                            << QList<int>{49152, 49152, 49152};
    }

    void servesAFile()
    {
        QFETCH(QString, path);
        QFETCH(qint64, size);
        QFETCH(QString, mime);
        QFETCH(QList<int>, chunks);
        write(path, content(size, 7));
        PhoneClients phones;
        pairPhone(phones, "A");
        request(phones, "A", "f", path);
        const auto done = served(phones, "A", "f");
        QVERIFY(done);
        const auto events = eventsFor(phones, "A", "f");
        // Begin, done and served at least; the empty row has exactly these three.
        QVERIFY(events.size() >= 3);
        QJsonObject begin{{"t", "serveFileBegin"}, {"id", "f"}, {"size", size}};
        if (!mime.isEmpty()) begin.insert("mime", mime);
        QCOMPARE(events.first(), begin);
        QList<int> sizes;
        // The events run begin, chunks, done, served, so chunks sit at indices 1 to size-3,
        // numbered by seq from 0. For three chunks there are 6 events, and i runs from 1 to 3.
        for (qsizetype i = 1; i + 2 < events.size(); ++i) {
            QCOMPARE(events[i]["ev"].toString(), QStringLiteral("chunk"));
            QCOMPARE(events[i]["seq"].toInt(), int(i - 1));
            sizes.append(events[i]["bytes"].toInt());
        }
        QCOMPARE(sizes, chunks);
        QCOMPARE(events[events.size() - 2], QJsonObject({{"t", "serveFileDone"}, {"id", "f"}}));
        // The phone's hash of what it received must equal the hash of the bytes written.
        QCOMPARE((*done)["sha256"].toString(), m_sha.value(path));
        // QTRY, because the bridge may still count the transfer for a moment after the phone has
        // its served event.
        QTRY_COMPARE(m_bridge->transfers().activeCount(), 0);
        // The session keeps no id once the transfer is over.
        QCOMPARE(session(0)->serveIds().size(), 0);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("climbs out") << "../x" << "path outside the vault";
        QTest::newRow("absolute") << "/etc/passwd" << "invalid path";
        QTest::newRow("home") << "~/x" << "invalid path";
        // refusals makes this a link to secret.md in the temporary folder, outside the vault.
        QTest::newRow("link to a file outside") << "notes/out-link.md" << "path outside the vault";
        // "." names the vault folder itself, which exists but is not a file.
        QTest::newRow("the vault itself") << "." << "not a file";
        QTest::newRow("missing") << "notes/missing.md" << "file not found";
        // refusals sizes huge.bin to ServeFilePath::maxFileBytes + 1.
        QTest::newRow("one byte over 50 MiB") << "huge.bin" << "file too large";
    }

    void refusals()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        write("notes/a.md", "a");
        const QString outside = m_dir->path() + QStringLiteral("/secret.md");
        QVERIFY(TestSupport::writeFile(outside, "secret"));
        QVERIFY(QFile::link(outside, m_vault + QStringLiteral("/notes/out-link.md")));
        QFile huge(m_vault + QStringLiteral("/huge.bin"));
        // Resizing a new empty file makes it sparse, so it takes almost no disk space.
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(ServeFilePath::maxFileBytes + 1)); // sparse
        huge.close();

        PhoneClients phones;
        pairPhone(phones, "A");
        request(phones, "A", "r", path);
        const auto done = served(phones, "A", "r");
        QVERIFY(done);
        const auto events = eventsFor(phones, "A", "r");
        // A refusal is only a done frame with the error, followed by the phone's served event: no
        // begin and no chunk.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0], QJsonObject({{"t", "serveFileDone"}, {"id", "r"}, {"error", error}}));
        QCOMPARE(m_bridge->transfers().activeCount(), 0);
        QCOMPARE(session(0)->serveIds().size(), 0);
    }

    // Cancelled while it waits for the phone to read: no serveFileDone, and
    // no chunk after those already handed to the connection.
    void cancelBetweenChunks()
    {
        write("big.bin", content(bigSize, 3));
        write("mark.md", "marker");
        PhoneClients phones;
        pairPhone(phones, "A");
        // The phone stops reading, so the server's unsent data fills up and the transfer waits.
        phones.pause("A");
        request(phones, "A", "c", "big.bin");
        QVERIFY(stalled(0));
        // The stalled transfer is still counted just before the cancel.
        QCOMPARE(m_bridge->transfers().activeCount(), 1);
        phones.send("A", frame({{"t", "serveFileCancel"}, {"id", "c"}}));
        QTRY_COMPARE_WITH_TIMEOUT(m_bridge->transfers().activeCount(), 0, 30000);
        // Cancelling also closes the descriptor open on big.bin.
        QTRY_COMPARE_WITH_TIMEOUT(openFilesBelow(m_vault), 0, 30000);
        phones.resume("A");
        // Everything sent before the marker has arrived once the marker has.
        request(phones, "A", "m", "mark.md");
        QVERIFY(served(phones, "A", "m"));
        const auto events = eventsFor(phones, "A", "c");
        // The begin frame reached the phone, but no done frame and no served event followed it.
        QCOMPARE(countOf(events, "serveFileBegin"), 1);
        QCOMPARE(countOf(events, "serveFileDone"), 0);
        QCOMPARE(countOf(events, "served"), 0);
        const int chunks = countOf(events, "chunk");
        QVERIFY(chunks >= 1);
        // The whole 48 MiB in 49152-byte chunks, the size servesAFile expects, would be 1024
        // chunks, so any smaller count shows the file was cut short.
        QVERIFY2(chunks < bigSize / ServeTransfers::chunkBytes, qPrintable(QString::number(chunks)));
        QCOMPARE(session(0)->serveIds().size(), 0);
    }

    // A second request under the same id ends the first without a word.
    void sameIdAgainReplacesTheTransfer()
    {
        write("big.bin", content(bigSize, 4));
        write("small.md", content(70000, 5));
        PhoneClients phones;
        pairPhone(phones, "A");
        phones.pause("A");
        request(phones, "A", "x", "big.bin");
        QVERIFY(stalled(0));
        // Sent while the first "x" is stalled on unsent data.
        request(phones, "A", "x", "small.md");
        phones.resume("A");
        const auto done = served(phones, "A", "x");
        QVERIFY(done);
        QCOMPARE((*done)["sha256"].toString(), m_sha.value("small.md"));
        // 70000 bytes make two chunks: 49152 + 20848.
        QCOMPARE((*done)["chunks"].toInt(), 2);
        // Gives a late frame of the replaced transfer time to arrive before counting.
        QTest::qWait(300);
        const auto events = eventsFor(phones, "A", "x");
        // One begin for each request, but only the second request has a done frame: the replaced
        // transfer ends without one.
        QCOMPARE(countOf(events, "serveFileBegin"), 2);
        QCOMPARE(countOf(events, "serveFileDone"), 1);
        // The served event comes last, so nothing of the first transfer arrived after the second
        // one finished.
        QCOMPARE(events.last()["ev"].toString(), QStringLiteral("served"));
        QCOMPARE(m_bridge->transfers().activeCount(), 0);
    }

    // Each phone's id "1" is its own: B's transfer, cancel and departure
    // leave A's running.
    void twoPhonesWithTheSameId()
    {
        write("a.bin", content(bigSize, 10));
        write("b.md", content(200000, 11));
        PhoneClients phones;
        pairPhone(phones, "A");
        // The test takes session(0) to be A's connection, since A paired first.
        pairPhone(phones, "B");
        phones.pause("A");
        request(phones, "A", "1", "a.bin");
        QVERIFY(stalled(0));
        request(phones, "B", "1", "b.md");
        const auto bDone = served(phones, "B", "1");
        QVERIFY(bDone);
        QCOMPARE((*bDone)["sha256"].toString(), m_sha.value("b.md"));
        QVERIFY((*bDone)["inOrder"].toBool());
        // Only A's stalled transfer is left.
        QCOMPARE(m_bridge->transfers().activeCount(), 1);

        phones.send("B", frame({{"t", "serveFileCancel"}, {"id", "1"}}));
        phones.send("B", frame({{"t", "listSessions"}}));
        // Two pairing messages, B's begin and done, then the listSessions reply make five. Once
        // the reply has come, the cancel sent before it has been handled.
        QVERIFY(PhoneClients::waitFor(30000, [&] { return phones.messages("B").size() >= 5; }));
        QCOMPARE(m_bridge->transfers().activeCount(), 1);
        // B cancelling its finished id "1" left A's "1" reading.
        QCOMPARE(m_bridge->transfers().readingCount(session(0)->connectionID()), 1);

        request(phones, "B", "1", "a.bin");
        // Over ten chunks, so B closes in the middle of reading a.bin.
        QVERIFY(PhoneClients::waitFor(30000, [&] { return countOf(eventsFor(phones, "B", "1"), "chunk") > 10; }));
        phones.close("B");
        // Only A's connection is left open.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connections().openCount, 1, 30000);
        // B's transfer ended with its connection; only A's is counted.
        QCOMPARE(m_bridge->transfers().activeCount(), 1);

        phones.resume("A");
        // A longer timeout, because all 48 MiB must now reach A.
        const auto aDone = served(phones, "A", "1", 120000);
        QVERIFY(aDone);
        QCOMPARE((*aDone)["sha256"].toString(), m_sha.value("a.bin"));
        // JSON numbers arrive as doubles.
        QCOMPARE(qint64((*aDone)["bytes"].toDouble()), bigSize);
        QVERIFY((*aDone)["inOrder"].toBool());
        QCOMPARE(countOf(eventsFor(phones, "A", "1"), "serveFileDone"), 1);
        QTRY_COMPARE(m_bridge->transfers().activeCount(), 0);
    }

    // Two files read at a time; the rest wait in order with their files
    // unopened. A file gone before its turn, or cut short while it is sent,
    // ends with "read failed".
    void queuedTransfersAndReadFailures()
    {
        write("one.bin", content(bigSize, 20));
        write("two.bin", content(bigSize, 21));
        write("gone.md", "soon gone");
        write("short.bin", content(2 * MiB, 22));
        PhoneClients phones;
        pairPhone(phones, "A");
        phones.pause("A");
        request(phones, "A", "1", "one.bin");
        request(phones, "A", "2", "two.bin");
        request(phones, "A", "g", "gone.md");
        request(phones, "A", "s", "short.bin");
        QVERIFY(stalled(0));
        // QTRY, because the four requests are handled one after another.
        QTRY_COMPARE_WITH_TIMEOUT(m_bridge->transfers().activeCount(), 4, 30000);
        const QUuid a = session(0)->connectionID();
        // Two read at a time, so "g" and "s" wait in the queue.
        QCOMPARE(m_bridge->transfers().readingCount(a), 2);
        // Only the two reading transfers have a file open.
        QCOMPARE(openFilesBelow(m_vault), 2);

        QVERIFY(QFile::remove(m_vault + QStringLiteral("/gone.md")));
        // Both changes happen after the requests were checked, and before "g" and "s" open their
        // files.
        QVERIFY(QFile::resize(m_vault + QStringLiteral("/short.bin"), 100000));
        // One place frees: "g" takes it and ends at once, and only then "s"
        // takes it. (Two places freed together would start both side by
        // side, and their frames could come in either order.) "2" cannot
        // end while the phone is paused, so one fewer means "g" has ended.
        phones.send("A", frame({{"t", "serveFileCancel"}, {"id", "1"}}));
        QTRY_VERIFY_WITH_TIMEOUT(m_bridge->transfers().activeCount() <= 2, 30000);
        phones.send("A", frame({{"t", "serveFileCancel"}, {"id", "2"}}));
        // "s" reads, and may wait for the phone.
        QTRY_VERIFY_WITH_TIMEOUT(m_bridge->transfers().activeCount() <= 1, 30000);
        phones.resume("A");
        QVERIFY(served(phones, "A", "g"));
        QVERIFY(served(phones, "A", "s"));

        const auto gone = eventsFor(phones, "A", "g");
        // "g" never opened its file, so there was no begin frame.
        QCOMPARE(gone.first(), QJsonObject({{"t", "serveFileDone"}, {"id", "g"}, {"error", "read failed"}}));
        const auto cut = eventsFor(phones, "A", "s");
        // The begin frame still shows 2 MiB after the file was cut to 100000 bytes, so the size is
        // the one taken when the request was checked.
        QCOMPARE(cut.first(), QJsonObject({{"t", "serveFileBegin"}, {"id", "s"}, {"size", 2 * MiB}}));
        QCOMPARE(cut[cut.size() - 2], QJsonObject({{"t", "serveFileDone"}, {"id", "s"}, {"error", "read failed"}}));
        // No more than the 100000 bytes that remained after the cut were delivered.
        QVERIFY(qint64(cut.last()["bytes"].toDouble()) <= 100000);
        // In order of request: "g" ended before "s" began.
        const auto all = phones.events();
        qsizetype goneAt = -1, shortAt = -1;
        for (qsizetype i = 0; i < all.size(); ++i) {
            // Only "msg" events have text; chunk and served events parse to empty objects and
            // match no id.
            const QJsonObject f = parsed(all[i]["text"].toString().toUtf8());
            if (goneAt < 0 && f["id"].toString() == "g") goneAt = i;
            if (shortAt < 0 && f["id"].toString() == "s") shortAt = i;
        }
        QVERIFY(goneAt >= 0 && goneAt < shortAt);
        // Cancelled transfers send no done frame.
        QCOMPARE(countOf(eventsFor(phones, "A", "1"), "serveFileDone"), 0);
        QCOMPARE(countOf(eventsFor(phones, "A", "2"), "serveFileDone"), 0);
        QCOMPARE(m_bridge->transfers().activeCount(), 0);
        QCOMPARE(openFilesBelow(m_vault), 0);
    }

    // A request waiting for a place was checked when it came; the vault
    // changes before its file is opened. A part swapped for a link then
    // fails the transfer, and nothing outside the vault is sent; a link
    // that was resolved inside the vault at the check still serves.
    void swappedAfterTheCheck_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("swap"); // "file", "folder" or "" (left as it was)
        QTest::newRow("the file swapped for a link") << "notes/victim.md" << "file";
        QTest::newRow("its folder swapped for a link") << "notes/victim.md" << "folder";
        QTest::newRow("a link inside the vault, left as it was") << "in-link.md" << "";
    }

    void swappedAfterTheCheck()
    {
        QFETCH(QString, path);
        QFETCH(QString, swap);
        write("one.bin", content(bigSize, 40));
        write("two.bin", content(bigSize, 41));
        write("notes/victim.md", "victim");
        // in-link.md is a link inside the vault to notes/victim.md, and the server serves the
        // link.
        QVERIFY(QFile::link(m_vault + QStringLiteral("/notes/victim.md"), m_vault + QStringLiteral("/in-link.md")));
        m_sha.insert(QStringLiteral("in-link.md"), sha256("victim"));
        const QString outside = m_dir->path() + QStringLiteral("/outside");
        // Same file name as in the vault, so once "notes" becomes a link to this folder,
        // notes/victim.md resolves to the file outside.
        QVERIFY(TestSupport::writeFile(outside + QStringLiteral("/victim.md"), "SECRET-OUTSIDE"));

        PhoneClients phones;
        pairPhone(phones, "A");
        phones.pause("A");
        request(phones, "A", "1", "one.bin");
        request(phones, "A", "2", "two.bin");
        QVERIFY(stalled(0));
        const QUuid a = session(0)->connectionID();
        // Both reading places are taken, so "v" has to wait in the queue.
        QTRY_COMPARE_WITH_TIMEOUT(m_bridge->transfers().readingCount(a), 2, 30000);
        // Checked now, opened only once a place frees.
        request(phones, "A", "v", path);
        QTRY_COMPARE_WITH_TIMEOUT(m_bridge->transfers().activeCount(), 3, 30000);
        // "v" is counted as active but not as reading.
        QCOMPARE(m_bridge->transfers().readingCount(a), 2);

        if (swap == u"file") {
            QVERIFY(QFile::remove(m_vault + QStringLiteral("/notes/victim.md")));
            QVERIFY(QFile::link(outside + QStringLiteral("/victim.md"), m_vault + QStringLiteral("/notes/victim.md")));
        } else if (swap == u"folder") {
            QVERIFY(QDir(m_vault + QStringLiteral("/notes")).removeRecursively());
            QVERIFY(QFile::link(outside, m_vault + QStringLiteral("/notes")));
        }
        // Cancelling both stalled transfers frees places, so "v" opens its file now, after the
        // swap.
        phones.send("A", frame({{"t", "serveFileCancel"}, {"id", "1"}}));
        phones.send("A", frame({{"t", "serveFileCancel"}, {"id", "2"}}));
        phones.resume("A");
        const auto done = served(phones, "A", "v");
        QVERIFY(done);
        const auto events = eventsFor(phones, "A", "v");
        if (swap.isEmpty()) {
            // Size 6 is the length of "victim".
            QCOMPARE(events.first(), QJsonObject({{"t", "serveFileBegin"}, {"id", "v"}, {"size", 6}, {"mime", "text/markdown"}}));
            QCOMPARE((*done)["sha256"].toString(), m_sha.value(path));
        } else {
            // Only the error done frame and the served event: no begin frame and no chunk.
            QCOMPARE(events.size(), 2);
            QCOMPARE(events[0], QJsonObject({{"t", "serveFileDone"}, {"id", "v"}, {"error", "read failed"}}));
            QCOMPARE(countOf(events, "chunk"), 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_bridge->transfers().activeCount(), 0, 30000);
        QCOMPARE(openFilesBelow(m_vault), 0);
    }

    // Closing the socket mid-transfer ends it: nothing more is read or sent.
    void closingEndsTheTransfer()
    {
        write("big.bin", content(bigSize, 30));
        PhoneClients phones;
        pairPhone(phones, "A");
        // B only keeps a second connection open to show that other connections are not affected.
        pairPhone(phones, "B");
        phones.pause("A");
        request(phones, "A", "1", "big.bin");
        request(phones, "A", "2", "big.bin");
        request(phones, "A", "3", "big.bin");
        QVERIFY(stalled(0));
        // All three requests for big.bin are counted while the phone is paused.
        QCOMPARE(m_bridge->transfers().activeCount(), 3);
        // A phone that does not read would not see the closing handshake through.
        phones.terminate("A");
        // Only B's connection is left.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connections().openCount, 1, 30000);
        // Checked without waiting: closing the connection has already ended all three transfers.
        QCOMPARE(m_bridge->transfers().activeCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(openFilesBelow(m_vault), 0, 30000);
        // The other phone's downloads go on as before.
        request(phones, "B", "1", "big.bin");
        const auto done = served(phones, "B", "1", 120000);
        QVERIFY(done);
        QCOMPARE((*done)["sha256"].toString(), m_sha.value("big.bin"));
    }

    // A phone on a slow link asks for four 50 MiB files at once: it gets all
    // of them whole and stays connected, while memory stays flat.
    void slowPhoneFetchesFourLargeFiles()
    {
        const qint64 size = 50 * MiB;
        for (int i = 1; i <= 4; ++i) write(QStringLiteral("big/%1.bin").arg(i), content(size, 100 + i));
        PhoneClients phones;
        pairPhone(phones, "A");
        const QUuid a = session(0)->connectionID();
        // At 4 MiB/s the 200 MiB take about 50 s, within the 250 s wait below.
        phones.command({{"op", "throttle"}, {"c", "A"}, {"bytesPerSecond", 4 * MiB}});
        // Thousands of chunk events would grow this process, not the server.
        phones.command({{"op", "serveOptions"}, {"c", "A"}, {"chunkEvents", false}});
        // Lets the commands take effect before the memory baseline is read.
        QTest::qWait(200);
        const qint64 before = residentBytes();
        qint64 peak = before;
        int mostReading = 0, mostOpen = 0;
        for (int i = 1; i <= 4; ++i) request(phones, "A", QString::number(i), QStringLiteral("big/%1.bin").arg(i));
        // Each poll samples peak resident memory, the number of reading transfers and the open
        // vault files. It stops when all four files are served, or early if A's connection closes.
        const bool all = PhoneClients::waitFor(250000, [&] {
            peak = std::max(peak, residentBytes());
            mostReading = std::max<int>(mostReading, int(m_bridge->transfers().readingCount(a)));
            mostOpen = std::max(mostOpen, openFilesBelow(m_vault));
            int n = 0;
            for (const QJsonObject& e : phones.events()) n += e["ev"].toString() == "served";
            return n == 4 || phones.closeCode("A") >= 0;
        });
        QVERIFY(all);
        // -1 means the connection never closed.
        QCOMPARE(phones.closeCode("A"), -1);
        for (int i = 1; i <= 4; ++i) {
            const auto done = served(phones, "A", QString::number(i));
            QVERIFY(done);
            QCOMPARE(qint64((*done)["bytes"].toDouble()), size);
            QCOMPARE((*done)["sha256"].toString(), m_sha.value(QStringLiteral("big/%1.bin").arg(i)));
            QVERIFY((*done)["inOrder"].toBool());
        }
        QCOMPARE(m_server->connections().openCount, 1);
        // Never more than two files read or open at once, even with four requested.
        QVERIFY(mostReading <= 2);
        QVERIFY(mostOpen <= 2);
        qInfo("resident growth %.1f MiB, at most %d reading, %d files open", double(peak - before) / MiB, mostReading, mostOpen);
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitizer's allocator keeps freed memory in quarantine.
        QVERIFY2(peak - before < 16 * MiB, qPrintable(QString::number(double(peak - before) / MiB)));
#endif
    }
};

QTEST_GUILESS_MAIN(TestPhoneFileServe)
#include "tst_phonefileserve.moc"
