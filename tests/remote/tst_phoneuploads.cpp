/*
 * Drives uploads end to end: paired `ws` phones send `uploadBegin`, `uploadChunk` and `uploadEnd`
 * JSON frames to a RemoteServer backed by a RemoteSessionBridge, and each test checks the answers
 * the phone gets back and the files left on disk. initTestCase builds one AppState, server,
 * terminal session and ACP chat session that all tests share; each test pairs its own phone
 * through pairPhone and closes it when done. answers() depends on frames being handled in order: a
 * trailing `listFolders` marker separates the answers to the sent frames from anything later. The
 * checks cover chunk order and size errors, upload ids scoped to one connection, limits on uploads
 * in flight, cleanup when the socket closes, file modes, paths typed into the terminal, the vault
 * inbox and HEIC conversion on a worker.
 */
#include "FakeTerminalAgent.h"
#include "PhoneClients.h"
#include "common/GrowingTimeout.h"
#include "common/ProgressWait.h"
#include "../model/AppStateFixture.h"

#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "assistant/ivra/IvraVault.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/Paths.h"
#include "remote/PhoneBase64.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Uploads from real `ws` phones through the real server and bridge, into
// real terminals running the fake `claude`, the vault's inbox, or the
// uploads folder.
namespace {

// Compact JSON keeps each frame on one line, as one WebSocket text message.
QByteArray frame(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
// Text that is not a JSON object parses to an empty object, so its "t" reads as an empty string
// and matches no expected answer.
QJsonObject parsed(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }
// Session ids are written upper-case without braces; flows compares the "id" of each `uploaded`
// answer against this text, so the server has to echo the same form.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }
// Content is compared by hex SHA-256 so that a failing QCOMPARE prints two short strings rather
// than two large byte arrays.
QString sha(const QByteArray& b) { return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex()); }

// Builds the opening frame of an upload; `size` is the declared total that later chunks are
// checked against.
QByteArray beginFrame(const QString& session, const QString& uploadId, const QString& name, qint64 size,
                      const std::optional<QString>& dest)
{
    QJsonObject o{{"t", "uploadBegin"}, {"id", session}, {"uploadId", uploadId}, {"filename", name}, {"size", size}};
    // With no dest the key is left out altogether; those are the cases that type the path into a
    // terminal or are refused as "cannot upload".
    if (dest) o["dest"] = *dest;
    return frame(o);
}
QByteArray chunkFrame(const QString& uploadId, qint64 seq, const QByteArray& bytes)
{
    // The payload goes through PhoneBase64; `seq` counts chunks from 0, and a gap in the sequence
    // ends the upload (see the "0, 1, 3" row).
    return frame({{"t", "uploadChunk"}, {"uploadId", uploadId}, {"seq", seq}, {"data", PhoneBase64::encode(bytes)}});
}
QByteArray endFrame(const QString& uploadId) { return frame({{"t", "uploadEnd"}, {"uploadId", uploadId}}); }

// Permission bits of a path, or -1 when stat fails; -1 never equals 0700 or 0600, so a missing
// path fails the mode checks.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
    // st_mode.
    return int(st.st_mode & 07777);
}

// CPU time this process's heif-convert children have spent so far, in clock
// ticks: how a conversion shows that it gets on.
qint64 convertersCpuTicks()
{
    qint64 ticks = 0;
    // Only direct children of this test process (ppid == getpid()) named heif-convert are counted,
    // so converters from other processes do not look like progress.
    for (const TestSupport::ProcessStat& p : TestSupport::allProcesses())
        if (p.ppid == ::getpid() && p.comm == "heif-convert") ticks += qint64(p.cpuTicks);
    return ticks;
}

// Counts the entries in /proc/self/fd, which the descriptor-bound test compares against a baseline
// taken before the uploads begin.
int openDescriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size()); }

// Sorted by name so that the list compares directly against the expected file lists in flows_data.
QStringList filesIn(const QString& dir) { return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name); }
// Temporary files of uploads still arriving.
QStringList partialsIn(const QString& dir)
{
    QStringList out = filesIn(dir);
    // Only names starting with RemoteUploadReceiver::partialPrefix remain: the temporary files
    // that uploads still arriving are written under.
    out.removeIf([](const QString& n) { return !n.startsWith(RemoteUploadReceiver::partialPrefix); });
    return out;
}

// Bytes that differ from upload to upload.
QByteArray bytesOf(qint64 n, char seed)
{
    QByteArray b(n, Qt::Uninitialized);
    // Multiplying the seed by a large odd constant spreads nearby seeds such as 'a' and 'b' apart,
    // so each seed starts a different stream; the same n and seed always give the same bytes.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (qint64 i = 0; i < n; ++i) {
        // A linear congruential step modulo 2^32; the top byte of the state is used because the
        // low bits of such a generator repeat with short periods.
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 24);
    }
    return b;
}

// A HEIC photo made by heif-enc from a generated picture.
QString makeHeic(const QString& dir, QSize size)
{
    // The picture is painted with 40 overlapping ellipses in varied hues rather than left a flat
    // colour, so the encoder has real content and the later conversion takes measurable time.
    QImage img(size, QImage::Format_RGB32);
    img.fill(QColor(30, 90, 160));
    QPainter p(&img);
    for (int i = 0; i < 40; ++i) {
        p.setPen(QColor::fromHsv(i * 9, 200, 220));
        p.drawEllipse(QRect(QPoint(i * size.width() / 60, i * size.height() / 60), size / 3));
    }
    p.end();
    const QString png = dir + QStringLiteral("/photo.png");
    img.save(png);
    const QString heic = dir + QStringLiteral("/IMG_0001.HEIC");
    // Encodes at quality 60; a non-zero exit code makes the function return an empty string, which
    // the caller checks.
    const int rc = TestSupport::runProgram(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("60"), QStringLiteral("-o"), heic, png});
    // The intermediate PNG is removed whether or not encoding worked.
    QFile::remove(png);
    return rc == 0 ? heic : QString();
}

} // namespace

// All tests share one server, bridge, pairing and pair of sessions, built once in initTestCase;
// each test pairs a fresh phone so no upload state carries over between tests.
class TestPhoneUploads : public QObject {
    Q_OBJECT

    std::unique_ptr<AppStateFixture> m_fx;
    // Handed to RemoteServer as a raw pointer, so cleanupTestCase destroys the server before the
    // bridge.
    std::unique_ptr<RemoteSessionBridge> m_bridge;
    std::unique_ptr<RemotePairing> m_pairing;
    std::unique_ptr<RemoteServer> m_server;
    std::unique_ptr<PhoneClients> m_phones;
    // The pairing token every phone sends in its `pair` frame.
    QString m_token;
    // A terminal-style session (the fixture's default chat style), used where uploads are typed
    // into a running terminal.
    AgentSessionPtr m_term;
    // An ACP chat session, used for the rows marked "C" in flows_data.
    AgentSessionPtr m_chat;
    // Incremented for each paired phone so every client name (P1, P2, ...) is unique across tests.
    int m_phoneSerial = 0;

    // Valid only after initTestCase has created m_phones.
    PhoneClients& phones() { return *m_phones; }
    QString uploadsDir() const { return Paths::corvantaHome() + QStringLiteral("/uploads"); }
    // Each session gets its own folder under the uploads folder, named by its id text.
    QString folderOf(const QString& session) const { return uploadsDir() + u'/' + session; }

    // A newly paired phone.
    QString pairPhone()
    {
        // The client name is taken before pairing is attempted, so a failed attempt still uses up
        // a serial number.
        const QString c = QStringLiteral("P%1").arg(++m_phoneSerial);
        phones().open(c, m_server->listeningPort());
        if (!phones().opened(c, 30000)) return QString();
        phones().send(c, frame({{"t", "pair"}, {"token", m_token}}));
        // Pairing is taken as done once two messages have arrived after the `pair` frame; fewer
        // within 30 s gives an empty name, which every caller checks.
        if (phones().waitMessages(c, 2, 30000).size() < 2) return QString();
        return c;
    }

    // The frames the phone got from message `from` on, up to `t` (included);
    // empty when none came.
    QList<QJsonObject> until(const QString& c, qsizetype from, const QString& t, int ms = 30000)
    {
        QList<QJsonObject> out;
        // The list is rebuilt from scratch on each poll because the message list keeps growing
        // between polls; scanning stops at the first frame of type `t`.
        PhoneClients::waitFor(ms, [&] {
            out.clear();
            const auto all = phones().messages(c);
            for (qsizetype i = from; i < all.size(); ++i) {
                out.append(parsed(all[i]));
                if (out.last()["t"].toString() == t) return true;
            }
            return false;
        });
        // On a time-out the frames that did come are dropped, so callers can tell failure from
        // success just by an empty list.
        if (out.isEmpty() || out.last()["t"].toString() != t) return {};
        return out;
    }

    // Sends the frames, then a listFolders marker; the answers before the
    // marker (frames are handled in order), as texts.
    QStringList answers(const QString& c, const QList<QByteArray>& frames)
    {
        // The count is taken before sending, so answers to earlier frames of this phone are never
        // counted as answers to these.
        const qsizetype from = phones().messages(c).size();
        for (const QByteArray& f : frames) phones().send(c, f);
        phones().send(c, frame({{"t", "listFolders"}}));
        const auto got = until(c, from, QStringLiteral("folders"));
        // The "no marker" entry makes any comparison with an expected answer list fail in a
        // readable way.
        if (got.isEmpty()) return {QStringLiteral("no marker")};
        QStringList out;
        // `i + 1 < size` leaves out the last frame, the `folders` reply to the marker itself.
        for (qsizetype i = 0; i + 1 < got.size(); ++i) out << describe(got[i]);
        return out;
    }

    // Turns an answer into the short text used in expectations: errors by message, uploads as
    // "uploaded ID NAME" with only the file name of the path, anything else by its type.
    QString describe(const QJsonObject& f) const
    {
        const QString t = f["t"].toString();
        if (t == u"error") return QStringLiteral("error: ") + f["message"].toString();
        if (t == u"uploaded") return QStringLiteral("uploaded %1 %2").arg(f["uploadId"].toString(), QFileInfo(f["path"].toString()).fileName());
        return t;
    }

    // Waits for `uploaded` or `error` from message `from` on.
    // The first "uploaded" or "error" since message `from`, or nothing yet.
    QJsonObject answerSince(const QString& c, qsizetype from)
    {
        // Scans from `from` each time it is called, so an answer that arrived before the first
        // poll is still found.
        const auto all = phones().messages(c);
        for (qsizetype i = from; i < all.size(); ++i) {
            const QJsonObject o = parsed(all[i]);
            const QString t = o["t"].toString();
            if (t == u"uploaded" || t == u"error") return o;
        }
        return {};
    }
    // Gives up after `ms` with an empty object, whose "t" reads as empty and fails the callers'
    // comparisons.
    QJsonObject outcome(const QString& c, qsizetype from, int ms = 60000)
    {
        QJsonObject found;
        PhoneClients::waitFor(ms, [&] {
            found = answerSince(c, from);
            return !found.isEmpty();
        });
        return found;
    }
    // The answer to an upload whose conversion takes as long as the machine
    // makes it: waited for while messages come or a converter gets on.
    QJsonObject convertedOutcome(const QString& c, qsizetype from)
    {
        QJsonObject found;
        EventWaits::waitWhileProgressing(
            [&] {
                found = answerSince(c, from);
                return !found.isEmpty();
            },
            [&] { return std::pair(phones().messages(c).size(), convertersCpuTicks()); });
        return found;
    }

    // The terminal session's runtime, started by a phone's attach.
    TerminalBridge* attachTerminal(const QString& c)
    {
        // Recorded before the `attach` frame so that only the answer to this attach is awaited.
        const qsizetype from = phones().messages(c).size();
        phones().send(c, frame({{"t", "attach"}, {"id", idText(m_term->id())}}));
        if (until(c, from, QStringLiteral("attached")).isEmpty()) return nullptr;
        // Null when the attach was not answered with `attached` in time; otherwise the bridge
        // registered for the terminal session's id.
        return TerminalSessionView::bridge(m_term->id());
    }

private slots:
    // Runs once for all tests; a missing node or `ws` peer skips the whole class.
    void initTestCase()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        QVERIFY(useFakeTerminalAgent());
        m_fx = std::make_unique<AppStateFixture>();
        // Set before make() so the app state's sessions default to terminal style; the chat
        // session below asks for ACP explicitly.
        m_fx->chatStyle = ChatStyle::terminal;
        AppState& state = m_fx->make();
        m_bridge = std::make_unique<RemoteSessionBridge>(&state);
        auto store = std::make_shared<UserDefaultsTokenStore>(*m_fx->defaults, QStringLiteral("pairing"));
        m_pairing = std::make_unique<RemotePairing>(store, nullptr, QString());
        m_token = m_pairing->ensureToken().value_or(QString());
        m_server = std::make_unique<RemoteServer>(m_bridge.get(), m_pairing.get(), QStringLiteral("devbox"), 0);
        bool started = false;
        // The QVERIFY right after start() needs the callback to have run before start() returns;
        // the tests always connect to listeningPort() rather than a fixed port.
        m_server->start([&](RemoteServer::StartResult r) { started = r.has_value(); });
        QVERIFY(started);
        m_term = state.createSession(AgentKind::claude, std::nullopt, m_fx->folder(QStringLiteral("term")));
        m_chat = state.createSession(AgentKind::claude, std::nullopt, m_fx->folder(QStringLiteral("chat")),
                                     std::nullopt, ChatStyle::acp);
        QVERIFY(m_term && m_chat);
        m_phones = std::make_unique<PhoneClients>();
    }

    // Tears down in dependency order: phones first so no client keeps talking, then the server
    // that holds the bridge pointer, then the bridge and the sessions.
    void cleanupTestCase()
    {
        m_phones.reset();
        if (m_server) m_server->stop();
        m_server.reset();
        m_bridge.reset();
        if (m_fx && m_fx->state) {
            const auto all = m_fx->state->sessions();
            for (const auto& s : all) m_fx->state->removeSession(s.data());
        }
        m_term.reset();
        m_chat.reset();
        // Removing the sessions ends their terminal bridges asynchronously; the fixture is
        // destroyed only after all of them are gone.
        QTRY_VERIFY(TerminalSessionView::bridges().isEmpty());
        m_fx.reset();
    }

    // Frames of one phone and what they answer, each row in a session
    // folder of its own ("S"; "T" the terminal session, "C" the chat one);
    // then the files left there, with their content.
    void flows_data()
    {
        // Each row is a script in the notation below, the answers expected (compared sorted) and
        // the files left in the row's folder as NAME=CONTENT, sorted by name.
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("files");
        // begin UPLOAD NAME SIZE DEST|- [S|T|C]; chunk UPLOAD SEQ TEXT; bad UPLOAD SEQ; end UPLOAD
        QTest::newRow("whole") << QStringList{"begin u1 f.txt 5 keep", "chunk u1 0 he", "chunk u1 1 llo", "end u1"}
                               << QStringList{"uploaded u1 f.txt"} << QStringList{"f.txt=hello"};
        // Chunk 3 after chunk 1 is out of order and ends the upload, so chunk 4 meets an unknown
        // id and the end reports failure; no file is left.
        QTest::newRow("0, 1, 3") << QStringList{"begin u1 f.txt 10 keep", "chunk u1 0 ab", "chunk u1 1 cd",
                                                "chunk u1 3 ef", "chunk u1 4 gh", "end u1"}
                                 << QStringList{"error: out of order chunk", "error: unknown upload", "error: upload failed"}
                                 << QStringList{};
        // Four bytes against a declared size of 3 end the upload at the chunk, so the following
        // end fails too.
        QTest::newRow("more than declared") << QStringList{"begin u1 f 3 keep", "chunk u1 0 abcd", "end u1"}
                                            << QStringList{"error: upload exceeds declared size", "error: upload failed"}
                                            << QStringList{};
        // A chunk whose data does not decode is answered but leaves the upload standing; resending
        // seq 1 with good data completes it.
        QTest::newRow("bad Base64 keeps the upload")
            << QStringList{"begin u1 f 4 keep", "chunk u1 0 ab", "bad u1 1", "chunk u1 1 cd", "end u1"}
            << QStringList{"error: malformed chunk", "uploaded u1 f"} << QStringList{"f=abcd"};
        // A second begin under the same id replaces the first upload, so a.txt never appears and
        // the new upload's chunks restart at seq 0.
        QTest::newRow("begun again under the same id")
            << QStringList{"begin u1 a.txt 4 keep", "chunk u1 0 ab", "begin u1 b.txt 2 keep", "chunk u1 0 xy", "end u1"}
            << QStringList{"uploaded u1 b.txt"} << QStringList{"b.txt=xy"};
        // The second image.jpg gets a free name, image-1.jpg; in the sorted file list it comes
        // first because '-' sorts before '.'.
        QTest::newRow("two image.jpg")
            << QStringList{"begin u1 image.jpg 1 keep", "chunk u1 0 a", "end u1", "begin u2 image.jpg 1 keep",
                           "chunk u2 0 b", "end u2"}
            << QStringList{"uploaded u1 image.jpg", "uploaded u2 image-1.jpg"}
            << QStringList{"image-1.jpg=b", "image.jpg=a"};
        // Ending after 3 of 5 declared bytes fails and drops the upload, so the late chunk meets
        // an unknown id.
        QTest::newRow("ends short") << QStringList{"begin u1 f 5 keep", "chunk u1 0 abc", "end u1", "chunk u1 1 de"}
                                    << QStringList{"error: upload failed", "error: unknown upload"} << QStringList{};
        // Size 0 and 16777217 (one byte over 16 << 20) are refused at begin; 16777216 is accepted,
        // but ending it with no bytes sent fails.
        QTest::newRow("sizes") << QStringList{"begin u1 f 0 keep", "begin u2 g 16777217 keep", "begin u3 h 16777216 keep",
                                              "end u3"}
                               << QStringList{"error: file too large", "error: file too large", "error: upload failed"}
                               << QStringList{};
        // With no dest a chat session is refused at begin, as is a session id nobody knows (next
        // row); with a dest the chat session's upload is kept.
        QTest::newRow("chat session without dest") << QStringList{"begin u1 f 1 - C"} << QStringList{"error: cannot upload"}
                                                   << QStringList{};
        QTest::newRow("unknown session without dest") << QStringList{"begin u1 f 1 -"}
                                                      << QStringList{"error: cannot upload"} << QStringList{};
        QTest::newRow("chat session with dest") << QStringList{"begin u1 f 1 keep C", "chunk u1 0 z", "end u1"}
                                                << QStringList{"uploaded u1 f"} << QStringList{"f=z"};
        // Chunks and ends for an id that was never begun are answered one by one and leave nothing
        // behind.
        QTest::newRow("unknown upload") << QStringList{"chunk zz 0 a", "end zz"}
                                        << QStringList{"error: unknown upload", "error: upload failed"} << QStringList{};
    }
    void flows()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, files);
        const QString c = pairPhone();
        QVERIFY(!c.isEmpty());
        const auto closing = qScopeGuard([&] { phones().close(c); });
        // A fresh id stands for a session nobody knows, so each "S" row writes into a folder of
        // its own.
        const QString fresh = idText(QUuid::createUuid());
        QString folder = fresh;
        QList<QByteArray> frames;
        for (const QString& line : script) {
            const QStringList w = line.split(u' ');
            if (w[0] == u"begin") {
                const QString which = w.value(5, QStringLiteral("S"));
                const QString session = which == u"T" ? idText(m_term->id()) : which == u"C" ? idText(m_chat->id()) : fresh;
                // The folder checked at the end is that of the last begin in the script.
                folder = session;
                frames << beginFrame(session, w[1], w[2], w[3].toLongLong(),
                                     w[4] == u"-" ? std::nullopt : std::optional<QString>(w[4]));
            } else if (w[0] == u"chunk") {
                frames << chunkFrame(w[1], w[2].toLongLong(), w[3].toUtf8());
            } else if (w[0] == u"bad") {
                // "!!!=" is not valid Base64, which makes the chunk malformed.
                frames << frame({{"t", "uploadChunk"}, {"uploadId", w[1]}, {"seq", w[2].toLongLong()}, {"data", "!!!="}});
            } else {
                frames << endFrame(w[1]);
            }
        }
        // Deliveries kept in the uploads folder answer from a worker: wait for all.
        const qsizetype from = phones().messages(c).size();
        QStringList got = answers(c, frames);
        QStringList sessions;
        // The collection is repeated until as many answers as expected have come, since uploads
        // kept in the uploads folder may answer after the marker; the `folders` replies are
        // skipped.
        PhoneClients::waitFor(30000, [&] {
            got.clear();
            sessions.clear();
            const auto all = phones().messages(c);
            for (qsizetype i = from; i < all.size(); ++i) {
                const QJsonObject o = parsed(all[i]);
                if (o["t"].toString() != u"folders") got << describe(o);
                if (o["t"].toString() == u"uploaded") sessions << o["id"].toString();
            }
            return got.size() >= expected.size();
        });
        // Every `uploaded` answer has to name the session the upload was begun under.
        for (const QString& id : sessions) QCOMPARE(id, folder);
        QTest::qWait(100);
        // Uploads kept in the uploads folder answer from workers, in any order.
        got.sort();
        expected.sort();
        QCOMPARE(got, expected);
        QStringList left;
        // Files are read back through folderOf(folder), so rows that leave nothing expect an empty
        // list even when the folder was never made.
        for (const QString& name : filesIn(folderOf(folder)))
            left << name + u'=' + QString::fromUtf8(TestSupport::readFile(folderOf(folder) + u'/' + name));
        QCOMPARE(left, files);
    }

    // Two phones under the same upload id each get their own file; B
    // reaching for A's id gets nothing of it, and B leaving ends only B's.
    void uploadsBelongToTheirConnection()
    {
        // Both phones use the id "u1" and the name same.bin under one session, so only the
        // connection tells the two uploads apart.
        const QString a = pairPhone();
        const QString b = pairPhone();
        QVERIFY(!a.isEmpty() && !b.isEmpty());
        const QString session = idText(QUuid::createUuid());
        const QByteArray bytesA = bytesOf(30000, 'a');
        const QByteArray bytesB = bytesOf(20000, 'b');
        // A sends 12000 of its 30000 bytes and stays open; the remaining 18000 follow as seq 1 and
        // seq 2.
        QCOMPARE(answers(a, {beginFrame(session, "u1", "same.bin", bytesA.size(), QStringLiteral("keep")),
                             chunkFrame("u1", 0, bytesA.left(12000))}),
                 QStringList());
        // B sends all 20000 bytes as 12000 + 8000, so its end alone completes an upload.
        QCOMPARE(answers(b, {beginFrame(session, "u1", "same.bin", bytesB.size(), QStringLiteral("keep")),
                             chunkFrame("u1", 0, bytesB.left(12000)), chunkFrame("u1", 1, bytesB.mid(12000))}),
                 QStringList());
        const qsizetype bFrom = phones().messages(b).size();
        phones().send(b, endFrame("u1"));
        const QJsonObject bDone = outcome(b, bFrom);
        QCOMPARE(bDone["t"].toString(), QStringLiteral("uploaded"));
        // B's file holds B's bytes, not A's, though both uploads share id and name.
        QCOMPARE(sha(TestSupport::readFile(bDone["path"].toString())), sha(bytesB));

        // A's id on B: never begun there.
        QCOMPARE(answers(b, {chunkFrame("u1", 1, "x"), endFrame("u1")}),
                 QStringList({"error: unknown upload", "error: upload failed"}));
        // A's next chunk under the same id is still accepted: B's use of "u1" did not touch it.
        QCOMPARE(answers(a, {chunkFrame("u1", 1, bytesA.mid(12000, 12000))}), QStringList());

        // B begins another and leaves: its partial file goes, A's upload runs on.
        QCOMPARE(answers(b, {beginFrame(session, "u2", "b-partial.bin", 100, QStringLiteral("keep")), chunkFrame("u2", 0, "xx")}),
                 QStringList());
        // Still arriving: under a temporary name, not its own.
        QVERIFY(!QFileInfo::exists(folderOf(session) + QStringLiteral("/b-partial.bin")));
        // Two partial files: A's "u1" and B's "u2".
        QCOMPARE(partialsIn(folderOf(session)).size(), 2);
        phones().close(b);
        QVERIFY(phones().waitClosed(b, 30000));
        // Closing B removes only its own partial file; A's stays.
        QTRY_COMPARE_WITH_TIMEOUT(partialsIn(folderOf(session)).size(), 1, 30000);
        QVERIFY(!QFileInfo::exists(folderOf(session) + QStringLiteral("/b-partial.bin")));

        const qsizetype aFrom = phones().messages(a).size();
        phones().send(a, chunkFrame("u1", 2, bytesA.mid(24000)));
        phones().send(a, endFrame("u1"));
        const QJsonObject aDone = outcome(a, aFrom);
        QCOMPARE(aDone["t"].toString(), QStringLiteral("uploaded"));
        QCOMPARE(aDone["uploadId"].toString(), QStringLiteral("u1"));
        // Both asked for same.bin, so the later one has to land under a different free name.
        QVERIFY(aDone["path"].toString() != bDone["path"].toString());
        QCOMPARE(sha(TestSupport::readFile(aDone["path"].toString())), sha(bytesA));
        phones().close(a);
    }

    // A ninth upload in flight is refused; the eight hold at most eight
    // descriptors, and closing the socket deletes every partial file.
    void boundedAndEndedWithTheSocket()
    {
        const QString c = pairPhone();
        QVERIFY(!c.isEmpty());
        const QString session = idText(QUuid::createUuid());
        // Lets the pairing's descriptors settle before the baseline is counted.
        QTest::qWait(200);
        const int before = openDescriptors();
        QList<QByteArray> frames;
        // Nine uploads are begun, each with one chunk; the ninth begin is refused and its chunk
        // then meets an unknown id, which gives the two expected errors.
        for (int i = 0; i < 9; ++i) {
            frames << beginFrame(session, QStringLiteral("u%1").arg(i), QStringLiteral("part.bin"), 1000, QStringLiteral("keep"));
            frames << chunkFrame(QStringLiteral("u%1").arg(i), 0, "abc");
        }
        QCOMPARE(answers(c, frames), QStringList({"error: too many uploads", "error: unknown upload"}));
        // Each of the eight accepted uploads keeps one partial file.
        QCOMPARE(filesIn(folderOf(session)).size(), 8);
        QVERIFY2(openDescriptors() <= before + 8, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(openDescriptors())));

        phones().close(c);
        QVERIFY(phones().waitClosed(c, 30000));
        // After the socket closes, every partial file goes and the descriptor count falls back to
        // the baseline.
        QTRY_COMPARE_WITH_TIMEOUT(filesIn(folderOf(session)), QStringList(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptors() <= before, 30000);
    }

    // A socket closed in the middle of a large upload leaves no partial file.
    void closedMidUpload()
    {
        const QString c = pairPhone();
        QVERIFY(!c.isEmpty());
        const QString session = idText(QUuid::createUuid());
        const QString file = TestSupport::makeTempDir(QStringLiteral("mid")) + QStringLiteral("/big.bin");
        // A 4 MiB file (4 << 20) makes an upload large enough to still be in flight when the
        // client closes.
        QVERIFY(TestSupport::writeFile(file, bytesOf(4 << 20, 'm')));
        // closeAfter tells the client to close its connection partway through the upload.
        phones().command({{"op", "upload"}, {"c", c}, {"file", file}, {"id", session}, {"uploadId", "big"},
                          {"filename", "big.bin"}, {"dest", "keep"}, {"closeAfter", 150}});
        QVERIFY(phones().event(c, QStringLiteral("uploadSent"), 60000));
        // The upload began (its folder is there); its partial file went with the connection.
        QVERIFY(phones().waitClosed(c, 30000));
        // The session folder exists, so the upload was begun before the connection closed.
        QVERIFY(QFileInfo(folderOf(session)).isDir());
        QTRY_COMPARE_WITH_TIMEOUT(filesIn(folderOf(session)), QStringList(), 30000);
    }

    // Under a umask of 022 the folders are still 0700 and the files 0600.
    void privateModes()
    {
        // The uploads folder is removed first so it is created afresh under the test's umask.
        QVERIFY(QDir(uploadsDir()).removeRecursively() || !QFileInfo::exists(uploadsDir()));
        const mode_t old = ::umask(022);
        const QString c = pairPhone();
        QVERIFY(!c.isEmpty());
        const QString session = idText(QUuid::createUuid());
        const qsizetype from = phones().messages(c).size();
        for (const QByteArray& f : {beginFrame(session, "u1", "m.txt", 2, QStringLiteral("keep")), chunkFrame("u1", 0, "ok"), endFrame("u1")})
            phones().send(c, f);
        const QJsonObject done = outcome(c, from);
        ::umask(old);
        QCOMPARE(done["t"].toString(), QStringLiteral("uploaded"));
        // 0700 on both folders and 0600 on the file, though umask 022 alone would allow group and
        // other read access.
        QCOMPARE(modeOf(uploadsDir()), 0700);
        QCOMPARE(modeOf(folderOf(session)), 0700);
        QCOMPARE(modeOf(done["path"].toString()), 0600);
        phones().close(c);
    }

    // Without a dest the path is typed into the terminal: bare, or inside
    // the paste markers once the program asked for them; a name's ESC and
    // CR arrive as "_", so nothing ends the paste or submits a line.
    void typedIntoTheTerminal_data()
    {
        // `paste` chooses whether the program has asked for bracketed paste; `stored` is the file
        // name expected on disk.
        QTest::addColumn<bool>("paste");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stored");
        QTest::newRow("bare") << false << "notes.txt" << "notes.txt";
        QTest::newRow("bracketed") << true << "photo.jpg" << "photo.jpg";
        // ESC and CR in the name are each stored as "_", so the typed path can neither close the
        // paste bracket nor submit a line early.
        QTest::newRow("ESC and CR") << true << QStringLiteral("x\x1b[201~\recho hi.txt") << "x_[201~_echo hi.txt";
    }
    void typedIntoTheTerminal()
    {
        QFETCH(bool, paste);
        QFETCH(QString, name);
        QFETCH(QString, stored);
        const QString c = pairPhone();
        QVERIFY(!c.isEmpty());
        TerminalBridge* runtime = attachTerminal(c);
        QVERIFY(runtime);
        QByteArray seen;
        // Collects everything the terminal prints, from which the mode switch and the program's
        // answer are read.
        const QUuid tap = runtime->terminalView()->outputTap().subscribe([&](QByteArrayView b) { seen += b.toByteArray(); });
        // The program is asked to turn bracketed paste on or off, then the test waits for the
        // matching xterm mode sequence, ESC [?2004h or ESC [?2004l.
        m_bridge->input(m_term->id(), paste ? "paste on\r" : "paste off\r");
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(paste ? "\x1b[?2004h" : "\x1b[?2004l"), 30000);

        const QByteArray bytes = bytesOf(24000, 't');
        const QString session = idText(m_term->id());
        // A cut upload types nothing.
        QCOMPARE(answers(c, {beginFrame(session, "s1", "cut.txt", 10, std::nullopt), chunkFrame("s1", 0, "four"), endFrame("s1")}),
                 QStringList({"error: upload failed"}));
        QVERIFY(!QFileInfo::exists(folderOf(session) + QStringLiteral("/cut.txt")));
        const qsizetype from = phones().messages(c).size();
        // 24000 bytes in two chunks of 12000 make a complete upload with no dest, which is typed
        // into the attached terminal.
        for (const QByteArray& f : {beginFrame(session, "t1", name, bytes.size(), std::nullopt), chunkFrame("t1", 0, bytes.left(12000)),
                                    chunkFrame("t1", 1, bytes.mid(12000)), endFrame("t1")})
            phones().send(c, f);
        const QJsonObject done = outcome(c, from);
        QCOMPARE(done["t"].toString(), QStringLiteral("uploaded"));
        QCOMPARE(done["id"].toString(), session);
        const QString path = done["path"].toString();
        QCOMPARE(path, folderOf(session) + u'/' + stored);
        QCOMPARE(sha(TestSupport::readFile(path)), sha(bytes));

        // The line the program reads is exactly what was typed.
        seen.clear();
        // The typed path is not submitted by the upload; this carriage return submits it, and the
        // program answers with "you said: " and the line it read.
        m_bridge->input(m_term->id(), "\r");
        // In paste mode the path must come wrapped in ESC [200~ and ESC [201~, the bracketed-paste
        // markers; otherwise it is the bare path.
        const QByteArray typed = paste ? "\x1b[200~" + path.toUtf8() + "\x1b[201~" : path.toUtf8();
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains("you said: " + typed + '\r'), 30000);
        runtime->terminalView()->outputTap().removeSubscriber(tap);
        phones().close(c);
        QVERIFY(phones().waitClosed(c, 30000));
    }

    // A terminal session closed before the end: "upload failed", no file.
    void terminalGoneBeforeTheEnd()
    {
        const QString c = pairPhone();
        QVERIFY(!c.isEmpty());
        auto doomed = m_fx->state->createSession(AgentKind::claude, std::nullopt, m_fx->folder(QStringLiteral("doomed")));
        const QString session = idText(doomed->id());
        phones().send(c, frame({{"t", "attach"}, {"id", session}}));
        // Scanning from 0 is enough, as this phone was just paired and has sent nothing else.
        QVERIFY(!until(c, 0, QStringLiteral("attached")).isEmpty());
        QCOMPARE(answers(c, {beginFrame(session, "d1", "gone.txt", 4, std::nullopt), chunkFrame("d1", 0, "gone")}), QStringList());
        // The upload is still arriving, under one partial file.
        QCOMPARE(partialsIn(folderOf(session)).size(), 1);
        // The session goes away before the end frame arrives.
        m_fx->state->removeSession(doomed.data());
        doomed.reset();
        // The end can no longer type into a terminal, so it fails and the partial file is removed.
        QCOMPARE(answers(c, {endFrame("d1")}), QStringList({"error: upload failed"}));
        QCOMPARE(filesIn(folderOf(session)), QStringList());
        phones().close(c);
    }

    // "wiki" lands in the vault's inbox under a free name; no vault, or a
    // move that fails, ends "upload failed" with the file deleted.
    void intoTheVault()
    {
        const QString c = pairPhone();
        QVERIFY(!c.isEmpty());
        const QString root = TestSupport::makeTempDir(QStringLiteral("vaults"));
        // The vault's inbox is its "raw" folder, which already holds a scan.pdf so a new upload of
        // that name has to take another.
        const QString vault = root + QStringLiteral("/wiki");
        QVERIFY(QDir().mkpath(vault + QStringLiteral("/raw")));
        QVERIFY(TestSupport::writeFile(vault + QStringLiteral("/raw/scan.pdf"), "older"));
        // The vault is found through the ivraVaultPath setting, changed below to reach the failure
        // cases.
        UserDefaults::standard().set(QStringLiteral("ivraVaultPath"), vault);
        const QString session = idText(QUuid::createUuid());
        const QByteArray bytes = bytesOf(13000, 'w');
        const auto send = [&](const QString& id) {
            // 13000 bytes are sent as 12000 + 1000 under the dest "wiki".
            return answers(c, {beginFrame(session, id, "scan.pdf", bytes.size(), QStringLiteral("wiki")),
                               chunkFrame(id, 0, bytes.left(12000)), chunkFrame(id, 1, bytes.mid(12000)), endFrame(id)});
        };
        // The existing scan.pdf is kept unchanged and the upload lands as scan-1.pdf.
        QCOMPARE(send("w1"), QStringList({"uploaded w1 scan-1.pdf"}));
        QCOMPARE(sha(TestSupport::readFile(vault + QStringLiteral("/raw/scan-1.pdf"))), sha(bytes));
        QCOMPARE(TestSupport::readFile(vault + QStringLiteral("/raw/scan.pdf")), QByteArray("older"));
        // The file is moved out, so nothing remains in the session's uploads folder.
        QCOMPARE(filesIn(folderOf(session)), QStringList());

        // The vault folder is missing: nothing is made for it.
        const QString missing = root + QStringLiteral("/nowhere/wiki");
        UserDefaults::standard().set(QStringLiteral("ivraVaultPath"), missing);
        QCOMPARE(send("w2"), QStringList({"error: upload failed"}));
        // Neither the vault folder nor its parent is created for the upload.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/nowhere")));
        QCOMPARE(filesIn(folderOf(session)), QStringList());

        // The move fails: "raw" is a file.
        const QString broken = root + QStringLiteral("/broken");
        QVERIFY(QDir().mkpath(broken));
        // A plain file named "raw" stands where the inbox folder should be, so the move cannot
        // succeed.
        QVERIFY(TestSupport::writeFile(broken + QStringLiteral("/raw"), "not a folder"));
        UserDefaults::standard().set(QStringLiteral("ivraVaultPath"), broken);
        QCOMPARE(send("w3"), QStringList({"error: upload failed"}));
        QCOMPARE(filesIn(folderOf(session)), QStringList());
        // The setting is removed so later tests do not see a vault.
        UserDefaults::standard().remove(QStringLiteral("ivraVaultPath"));
        phones().close(c);
    }

    // Another dest keeps the file; a HEIC photo answers its JPEG, converted
    // on a worker while the main thread's timers keep running.
    void heicConverted()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("heif-enc")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("heif-convert")).isEmpty())
            QSKIP("heif-enc or heif-convert is missing (libheif-examples)");
        // Not the time-out under test: a busy machine may take longer.
        setIvraHeifConvertTimeoutForTesting(std::chrono::hours(1));
        const auto timeout = qScopeGuard([] { setIvraHeifConvertTimeoutForTesting(std::nullopt); });
        const QString dir = TestSupport::makeTempDir(QStringLiteral("heic"));
        // A 4032×3024 picture, as a phone camera makes, so the conversion takes a noticeable time.
        const QString heic = makeHeic(dir, QSize(4032, 3024));
        QVERIFY(!heic.isEmpty());
        const QByteArray photo = TestSupport::readFile(heic);
        // The photo has to fit the 16 << 20 byte limit shown in the "sizes" row of flows_data.
        QVERIFY(photo.size() < (16 << 20));

        // The converter alone, as the baseline of how long the main thread
        // would have stalled.
        QElapsedTimer baseline;
        baseline.start();
        // Runs the converter directly and times it: about how long the main thread would stall if
        // the conversion ran on it.
        QCOMPARE(TestSupport::runProgram(QStringLiteral("heif-convert"), {heic, dir + QStringLiteral("/direct.jpg")}), 0);
        const qint64 convertMs = baseline.elapsed();

        const QString c = pairPhone();
        QVERIFY(!c.isEmpty());
        // The main thread's longest pause during an upload, from the first
        // message to the answer.
        const auto upload = [&](const QString& file, const QString& session, const QString& uploadId,
                                const QString& name, qint64* worstGap) {
            *worstGap = 0;
            QElapsedTimer gap;
            QTimer ticker;
            ticker.setInterval(10);
            QObject::connect(&ticker, &QTimer::timeout, [&] { *worstGap = std::max(*worstGap, gap.restart()); });
            const qsizetype from = phones().messages(c).size();
            gap.start();
            ticker.start();
            phones().command({{"op", "upload"}, {"c", c}, {"file", file}, {"id", session}, {"uploadId", uploadId},
                              {"filename", name}, {"dest", "photos"}});
            const QJsonObject done = convertedOutcome(c, from);
            *worstGap = std::max(*worstGap, gap.elapsed());
            return done;
        };
        // The same bytes, no photo: what the transfer alone costs the main thread.
        QByteArray notPhoto = photo;
        // Four bytes near the start are overwritten, so the file is no longer taken as a photo
        // while its size and transfer stay the same.
        notPhoto.replace(4, 4, "xxxx");
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/plain.bin"), notPhoto));
        qint64 transferGap = 0;
        const QString plainSession = idText(QUuid::createUuid());
        QCOMPARE(upload(dir + QStringLiteral("/plain.bin"), plainSession, "p1", "plain.bin", &transferGap)["path"].toString(),
                 folderOf(plainSession) + QStringLiteral("/plain.bin"));

        const QString session = idText(QUuid::createUuid());
        qint64 worstGap = 0;
        const QJsonObject done = upload(heic, session, "h1", "IMG_0001.HEIC", &worstGap);
        QCOMPARE(done["t"].toString(), QStringLiteral("uploaded"));
        const QString jpeg = done["path"].toString();
        // The JPEG is stored under the HEIC's base name with "-converted.jpg" and is what the
        // answer points at.
        QCOMPARE(jpeg, folderOf(session) + QStringLiteral("/IMG_0001-converted.jpg"));
        // FF D8 FF is how every JPEG file begins.
        QCOMPARE(TestSupport::readFile(jpeg).left(3), QByteArray("\xff\xd8\xff"));
        QCOMPARE(modeOf(jpeg), 0600);
        // The original HEIC is kept as well, byte for byte.
        QCOMPARE(sha(TestSupport::readFile(folderOf(session) + QStringLiteral("/IMG_0001.HEIC"))), sha(photo));
        const QString figures = QStringLiteral("gap %1 ms, transfer alone %2 ms, conversion %3 ms").arg(worstGap).arg(transferGap).arg(convertMs);
        // Only a conversion of 400 ms or more can tell a worker from the main thread: with
        // convertMs 1000 and transferGap 30 the worst gap must stay under 530 ms, while a
        // conversion on the main thread would stall it for about 1000 ms.
        if (convertMs >= 400)
            QVERIFY2(worstGap < transferGap + convertMs / 2, qPrintable(figures));
        else
            qWarning("%s: too quick to tell a worker from the main thread", qPrintable(figures));

        // A file already holding the JPEG's name is kept: the photo is
        // answered as it came.
        const QString other = idText(QUuid::createUuid());
        const qsizetype first = phones().messages(c).size();
        // A 4-byte upload named IMG_0001-converted.jpg takes the name the next photo's JPEG would
        // need.
        for (const QByteArray& f : {beginFrame(other, "k1", "IMG_0001-converted.jpg", 4, QStringLiteral("photos")),
                                    chunkFrame("k1", 0, "mine"), endFrame("k1")})
            phones().send(c, f);
        QCOMPARE(outcome(c, first)["path"].toString(), folderOf(other) + QStringLiteral("/IMG_0001-converted.jpg"));
        const qsizetype again = phones().messages(c).size();
        phones().command({{"op", "upload"}, {"c", c}, {"file", heic}, {"id", other}, {"uploadId", "h2"},
                          {"filename", "IMG_0001.HEIC"}, {"dest", "photos"}});
        const QJsonObject kept = convertedOutcome(c, again);
        // With the JPEG's name taken, the answer points at the HEIC itself.
        QCOMPARE(kept["path"].toString(), folderOf(other) + QStringLiteral("/IMG_0001.HEIC"));
        QCOMPARE(TestSupport::readFile(folderOf(other) + QStringLiteral("/IMG_0001-converted.jpg")), QByteArray("mine"));
        // Only two files: no JPEG was written under another name, and the earlier file still holds
        // "mine".
        QCOMPARE(filesIn(folderOf(other)), QStringList({"IMG_0001-converted.jpg", "IMG_0001.HEIC"}));
        QDir(dir).removeRecursively();
        phones().close(c);
    }
};

// Creates the application the tests run in and runs every private slot of TestPhoneUploads in
// declaration order.
QTEST_MAIN(TestPhoneUploads)
#include "tst_phoneuploads.moc"
