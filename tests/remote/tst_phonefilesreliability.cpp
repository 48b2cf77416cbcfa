/*
 * Runs eight paired phones that each upload ten random 1–4 MiB files into the vault's raw folder,
 * downloading each back before starting the next. Phones P0 and P1 ask questions and react to the
 * answers, and odd-numbered phones drop their socket at a random file and point. A warm-up phone
 * first does one upload, one download and one question, so the baseline of child processes and
 * descriptors counts whatever is made on first use. The main loop reads client events through a
 * cursor and moves each Phone through its stages. Afterwards the test checks the hashes, the
 * reactions in the feedback file and the inbox contents, and checks that no upload leftovers,
 * child processes or extra descriptors remain.
 */
#include "PhoneClients.h"
#include "../model/AppStateFixture.h"

#include "assistant/jobs/LiveIvraRunner.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

#include <unistd.h>

// Eight paired phones move files both ways at once, two of them asking Ivra
// questions and reacting meanwhile, while half of them drop their sockets at
// a random point: what completed arrives whole, and what did not leaves
// nothing behind (no partial file, no job process, no descriptor).
namespace {

QByteArray frame(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
QString sha(const QByteArray& b) { return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex()); }

QStringList descriptorTargets()
{
    QStringList out;
    const auto fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    // Entries take the form "fd=target", so the list printed on failure shows which descriptors
    // are new.
    for (const QString& fd : fds) out << fd + u'=' + QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd);
    return out;
}
int openDescriptors() { return int(descriptorTargets().size()); }

// The command lines of this process's children, but for the phones' node.
QStringList childCommands()
{
    QStringList out;
    const QString self = QString::number(::getpid());
    const auto pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        // Only numeric entries under /proc are processes.
        if (!pid.front().isDigit()) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray s = stat.readAll();
        // The name in parentheses may itself contain spaces or ')', so the fields are taken after
        // the last ')'.
        const qsizetype close = s.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = s.mid(close + 2).split(' ');
        // After ") " the fields are state then parent pid; for "123 (x y) S 456 ..." fields[1] is
        // "456".
        if (fields.size() < 2 || QString::fromLatin1(fields[1]) != self) continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmd.open(QIODevice::ReadOnly)) continue;
        // Arguments in cmdline are separated by NUL bytes.
        const QString line = QString::fromUtf8(cmd.readAll().replace('\0', ' ')).trimmed();
        if (!line.contains(QLatin1String("phone.mjs"))) out << line;
    }
    return out;
}

QStringList filesBelow(const QString& dir)
{
    QStringList out;
    // Includes hidden files and subfolders, so a half-written dot-file is counted too.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    return out;
}

} // namespace

class TestPhoneFilesReliability : public QObject {
    Q_OBJECT

private slots:
    void uploadsAndDownloadsUnderDroppedSockets()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        constexpr int phoneCount = 8;
        constexpr int filesEach = 10;
        const quint32 seed = QRandomGenerator::global()->generate();
        // Logged so the random sizes and drop points of a failing run can be known.
        qInfo("seed %u", seed);
        QRandomGenerator rng(seed);

        AppStateFixture fx;
        AppState& state = fx.make();
        const QString vault = TestSupport::makeTempDir(QStringLiteral("vault")) + QStringLiteral("/wiki");
        QVERIFY(QDir().mkpath(vault + QStringLiteral("/raw")));
        UserDefaults::standard().set(QStringLiteral("ivraVaultPath"), vault);
        // Questions go to the fake claude, found on the search path, under
        // the relay the build made.
        LiveIvraRunner::setTestRelay(TestSupport::jobRelay());
        // The fakes folder goes first on PATH, so its programs are found before any other.
        qputenv("PATH", (TestSupport::fakesDir() + u':' + qEnvironmentVariable("PATH")).toUtf8());
        QByteArray answer = TestSupport::readFile(TestSupport::fakesDir() + QStringLiteral("/claude-streams/answer.jsonl"));
        // The stream's "VAULT" text is replaced with this run's vault path.
        answer.replace("VAULT", vault.toUtf8());
        // The answer file is put next to the vault folder, so it never shows up in raw/.
        const QString answerFile = vault + QStringLiteral("/../answer.jsonl");
        QVERIFY(TestSupport::writeFile(answerFile, answer));
        qputenv("FAKE_CLAUDE_STREAM", answerFile.toUtf8());
        const QString source = TestSupport::makeTempDir(QStringLiteral("phone-files"));

        // The files each phone sends, 1 to 4 MiB each.
        struct Phone {
            QString c;
            QList<QString> paths;
            QList<QString> shas;
            int next = 0;
            // closed: the socket closed, errored or was terminated. done: all ten downloads are
            // served.
            enum Stage { uploading, downloading, done, closed } stage = uploading;
            // Where this phone drops its socket: file index, and during its
            // upload (after that many chunks) or during its download.
            int dropAt = -1;
            // Passed to the upload command as closeAfter, only for uploads that drop.
            int dropAfterChunks = -1;
            bool dropInDownload = false;
            int uploadsDone = 0;
            int downloadsDone = 0;
            // Chunk events seen while the drop file downloads; each upload resets it to 0.
            int chunksSeen = 0;
            // Questions: this phone asks while it moves files.
            bool asks = false;
            bool asking = false;
            int asked = 0;
            int answered = 0;
        };
        QList<Phone> phones(phoneCount);
        qint64 totalBytes = 0;
        for (int p = 0; p < phoneCount; ++p) {
            Phone& ph = phones[p];
            ph.c = QStringLiteral("P%1").arg(p);
            for (int i = 0; i < filesEach; ++i) {
                // 1 MiB plus up to 3 MiB less one byte.
                const qint64 size = (1 << 20) + qint64(rng.bounded(3 << 20));
                QByteArray bytes(size, Qt::Uninitialized);
                rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
                const QString path = source + QStringLiteral("/p%1-f%2.bin").arg(p).arg(i);
                QVERIFY(TestSupport::writeFile(path, bytes));
                ph.paths << path;
                ph.shas << sha(bytes);
                totalBytes += size;
            }
            ph.asks = p < 2;
            // P1, P3, P5 and P7 drop; P1 both asks and drops, while P0 never drops.
            if (p % 2 == 1) {
                ph.dropAt = int(rng.bounded(filesEach));
                ph.dropInDownload = rng.bounded(2) == 1;
                ph.dropAfterChunks = int(rng.bounded(80));
            }
        }

        RemoteSessionBridge bridge(&state);
        auto store = std::make_shared<UserDefaultsTokenStore>(*fx.defaults, QStringLiteral("pairing"));
        RemotePairing pairing(store, nullptr, QString());
        const QString token = pairing.ensureToken().value_or(QString());
        RemoteServer server(&bridge, &pairing, QStringLiteral("devbox"), 0);
        bool started = false;
        server.start([&](RemoteServer::StartResult r) { started = r.has_value(); });
        QVERIFY(started);

        // One of each first, from a phone of its own: what is made on first
        // use (worker threads, the assistant's controllers) stays for the
        // life of the process and is not a leak.
        {
            PhoneClients warm;
            const auto waitFrame = [&](const QString& t) {
                QJsonObject found;
                PhoneClients::waitFor(60000, [&] {
                    for (const QByteArray& m : warm.messages(QStringLiteral("W"))) {
                        const QJsonObject o = QJsonDocument::fromJson(m).object();
                        if (o["t"].toString() == t) found = o;
                    }
                    return !found.isEmpty();
                });
                return found;
            };
            warm.open(QStringLiteral("W"), server.listeningPort());
            QVERIFY(warm.opened(QStringLiteral("W"), 30000));
            warm.send(QStringLiteral("W"), frame({{"t", "pair"}, {"token", token}}));
            QVERIFY(!waitFrame(QStringLiteral("paired")).isEmpty());
            const QString small = source + QStringLiteral("/warm.bin");
            QVERIFY(TestSupport::writeFile(small, "warm up"));
            warm.command({{"op", "upload"}, {"c", "W"}, {"file", small},
                          {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"uploadId", "w"},
                          {"filename", "warm.txt"}, {"dest", "wiki"}, {"burst", 1}, {"rate", 280}});
            // The uploaded frame gives the saved path; the download asks for raw/ plus its file
            // name.
            const QString warmPath = waitFrame(QStringLiteral("uploaded"))["path"].toString();
            QVERIFY(!warmPath.isEmpty());
            warm.send(QStringLiteral("W"), frame({{"t", "serveFileRequest"}, {"id", "w"},
                                                   {"path", QStringLiteral("raw/") + QFileInfo(warmPath).fileName()}}));
            QVERIFY(warm.event(QStringLiteral("W"), QStringLiteral("served"), 60000));
            warm.send(QStringLiteral("W"), frame({{"t", "query"}, {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                                   {"text", "warm up"}}));
            QVERIFY(!waitFrame(QStringLiteral("queryDone")).isEmpty());
            // Removed so the inbox check at the end sees only this run's files.
            QVERIFY(QFile::remove(warmPath));
            warm.close(QStringLiteral("W"));
            // The warm phone's session must be gone before the baseline is taken.
            QTRY_VERIFY_WITH_TIMEOUT(server.connectionSessions().isEmpty(), 30000);
        }
        // Children of the warm-up, such as the job process, must have exited first.
        QTRY_VERIFY_WITH_TIMEOUT(childCommands().isEmpty(), 30000);
        const int descriptorsBefore = openDescriptors();
        const QStringList descriptorsBeforeList = descriptorTargets();
        {
            PhoneClients clients;
            for (const Phone& ph : phones) clients.open(ph.c, server.listeningPort());
            for (const Phone& ph : phones) {
                QVERIFY(clients.opened(ph.c, 30000));
                clients.send(ph.c, frame({{"t", "pair"}, {"token", token}}));
            }
            // Two messages each: the pairing reply and the one after it.
            for (const Phone& ph : phones) QVERIFY(clients.waitMessages(ph.c, 2, 30000).size() >= 2);

            const auto startUpload = [&](Phone& ph) {
                const int i = ph.next;
                QJsonObject cmd{{"op", "upload"},
                                {"c", ph.c},
                                {"file", ph.paths[i]},
                                {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                {"uploadId", QStringLiteral("f%1").arg(i)},
                                {"filename", QFileInfo(ph.paths[i]).fileName()},
                                {"dest", "wiki"},
                                // Paced below the rate limit with room for the
                                // phone's other messages; each upload starts
                                // without a burst, as the bucket may not be full.
                                {"burst", 1},
                                {"rate", 280}};
                // closeAfter is set only on the drop file, and only when the drop is in the
                // upload.
                if (i == ph.dropAt && !ph.dropInDownload) cmd["closeAfter"] = ph.dropAfterChunks;
                clients.command(cmd);
                ph.stage = Phone::uploading;
            };
            for (Phone& ph : phones) startUpload(ph);

            QElapsedTimer clock;
            clock.start();
            // Events already handled; each poll continues from here, so no event is handled twice.
            qsizetype cursor = 0;
            const auto find = [&](const QString& c) -> Phone* {
                for (Phone& ph : phones)
                    if (ph.c == c) return &ph;
                return nullptr;
            };
            const auto settled = [&] {
                for (const Phone& ph : phones)
                    if (ph.stage != Phone::closed && (ph.stage != Phone::done || ph.asking)) return false;
                return true;
            };
            constexpr int questionsEach = 5;
            const QString question = QStringLiteral("Where does Ann work?");
            const auto ask = [&](Phone& ph) {
                // Does nothing for phones that do not ask, that have a question pending, that have
                // asked five, or that are closed.
                if (!ph.asks || ph.asking || ph.asked == questionsEach || ph.stage == Phone::closed) return;
                ph.asking = true;
                ++ph.asked;
                clients.send(ph.c, frame({{"t", "query"},
                                          {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                          {"text", question}}));
            };
            for (Phone& ph : phones) ask(ph);
            QString failure;
            // Minutes on a busy machine: 210 MiB each way, hashed on both sides.
            PhoneClients::waitFor(300000, [&] {
                const auto& events = clients.events();
                for (; cursor < events.size() && failure.isEmpty(); ++cursor) {
                    const QJsonObject e = events[cursor];
                    Phone* ph = find(e["c"].toString());
                    // Skips events of closed phones, including the close that follows a terminate.
                    if (!ph || ph->stage == Phone::closed) continue;
                    const QString ev = e["ev"].toString();
                    if (ev == u"close" || ev == u"error") {
                        // A close is expected only from phones that drop.
                        if (ph->dropAt < 0) failure = ph->c + QStringLiteral(" closed: ") + QString::fromUtf8(frame(e));
                        ph->stage = Phone::closed;
                    } else if (ev == u"chunk") {
                        // A download drop terminates the phone at the first chunk of the drop
                        // file.
                        if (ph->next == ph->dropAt && ph->dropInDownload && ++ph->chunksSeen == 1) {
                            clients.terminate(ph->c);
                            ph->stage = Phone::closed;
                        }
                    } else if (ev == u"served") {
                        // next still indexes the current file, so its hash is the expected one.
                        if (e["sha256"].toString() != ph->shas[ph->next] || !e["inOrder"].toBool())
                            failure = ph->c + QStringLiteral(" downloaded file %1 differs").arg(ph->next);
                        ++ph->downloadsDone;
                        // After the tenth file the phone is done; otherwise it uploads the next
                        // one.
                        if (++ph->next == filesEach) ph->stage = Phone::done;
                        else startUpload(*ph);
                    } else if (ev == u"msg") {
                        const QJsonObject f = QJsonDocument::fromJson(e["text"].toString().toUtf8()).object();
                        const QString t = f["t"].toString();
                        if (t == u"uploaded") {
                            const QString path = f["path"].toString();
                            // Reads the file the server saved and compares its hash with the
                            // source file's.
                            if (sha(TestSupport::readFile(path)) != ph->shas[ph->next])
                                failure = ph->c + QStringLiteral(" uploaded file %1 differs").arg(ph->next);
                            ++ph->uploadsDone;
                            ph->chunksSeen = 0;
                            ph->stage = Phone::downloading;
                            // Download ids d0 to d9 follow the file index.
                            clients.send(ph->c, frame({{"t", "serveFileRequest"},
                                                       {"id", QStringLiteral("d%1").arg(ph->next)},
                                                       {"path", QStringLiteral("raw/") + QFileInfo(path).fileName()}}));
                        } else if (t == u"queryDone") {
                            // Another phone's question, or a phone leaving,
                            // may cancel this one: the shared question is one.
                            ph->asking = false;
                            // Only a successful answer is counted and reacted to.
                            if (f["ok"].toBool()) {
                                ++ph->answered;
                                clients.send(ph->c, frame({{"t", "react"}, {"emoji", "👍"}, {"question", question}}));
                            }
                            ask(*ph);
                        } else if (t == u"error" || (t == u"serveFileDone" && f.contains("error"))) {
                            failure = ph->c + QStringLiteral(" got ") + e["text"].toString();
                        }
                    }
                }
                return !failure.isEmpty() || settled();
            });
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            QVERIFY2(settled(), "the phones did not finish within 300 s");

            // Meanwhile every new question and every phone leaving may have
            // ended the one before it, however fast the machine: one asked
            // once every dropping phone is gone, with no other phone asking,
            // is answered.
            const int stillOpen = int(std::count_if(phones.cbegin(), phones.cend(),
                                                    [](const Phone& ph) { return ph.stage != Phone::closed; }));
            // One session for each phone that is still open, so all dropping phones are gone.
            QTRY_COMPARE_WITH_TIMEOUT(int(server.connectionSessions().size()), stillOpen, 30000);
            Phone& last = phones[0];
            // P0 asks and never drops, and its question loop has ended.
            QVERIFY(last.asks && last.dropAt < 0 && !last.asking);
            const QUuid lastId = QUuid::createUuid();
            clients.send(last.c, frame({{"t", "query"}, {"id", lastId.toString(QUuid::WithoutBraces)}, {"text", question}}));
            QJsonObject lastDone;
            PhoneClients::waitFor(120000, [&] {
                for (const QByteArray& m : clients.messages(last.c)) {
                    const QJsonObject f = QJsonDocument::fromJson(m).object();
                    // Ids are compared as QUuid, so the form of the text does not matter.
                    if (f["t"].toString() == u"queryDone" && QUuid(f["id"].toString()) == lastId) lastDone = f;
                }
                return !lastDone.isEmpty();
            });
            QVERIFY2(!lastDone.isEmpty(), "the last question was not done within 120 s");
            QVERIFY2(lastDone["ok"].toBool(), QJsonDocument(lastDone).toJson(QJsonDocument::Compact).constData());
            ++last.answered;
            clients.send(last.c, frame({{"t", "react"}, {"emoji", "👍"}, {"question", question}}));
            int uploads = 0, downloads = 0;
            for (const Phone& ph : phones) {
                uploads += ph.uploadsDone;
                downloads += ph.downloadsDone;
                // Phones that never drop must have all ten downloads.
                if (ph.dropAt < 0) QCOMPARE(ph.downloadsDone, filesEach);
            }
            int answered = 0;
            int answeredKept = 0; // of phones that never drop their socket
            for (const Phone& ph : phones) {
                answered += ph.answered;
                if (ph.dropAt < 0) answeredKept += ph.answered;
            }
            qInfo("%d uploads and %d downloads whole of %lld MiB offered, %d questions answered (the last included), "
                  "in %lld ms",
                  uploads,
                  downloads, totalBytes >> 20, answered, clock.elapsed());
            // Each reaction sent is in the feedback file (a dropped socket
            // may lose its last one).
            const auto reactions = [&] {
                // Each reaction counts as one appearance of the question text in feedback.md.
                return int(QString::fromUtf8(TestSupport::readFile(vault + QStringLiteral("/_system/feedback.md")))
                               .count(question));
            };
            // Answers from phones that never drop must all be recorded; the total cannot exceed
            // the answers given.
            QTRY_VERIFY_WITH_TIMEOUT(reactions() >= answeredKept, 30000);
            QVERIFY(reactions() <= answered);
            // Every file in the vault's inbox is one that arrived whole.
            QStringList expected;
            // Uploads run in order, so the completed ones are the first uploadsDone files.
            for (const Phone& ph : phones) expected << ph.shas.mid(0, ph.uploadsDone);
            QStringList inbox;
            for (const QString& f : filesBelow(vault + QStringLiteral("/raw"))) inbox << sha(TestSupport::readFile(f));
            // Sorted, so the two lists compare as sets of hashes, ignoring order.
            expected.sort();
            inbox.sort();
            QCOMPARE(inbox, expected);
            for (const Phone& ph : phones) clients.close(ph.c);
            QTRY_VERIFY_WITH_TIMEOUT(server.connectionSessions().isEmpty(), 30000);
        }
        // Nothing half-made is left, and nothing is left open or running.
        QTRY_VERIFY_WITH_TIMEOUT(filesBelow(Paths::corvantaHome() + QStringLiteral("/uploads")).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(childCommands().isEmpty(), 30000);
        QTest::qWaitFor([&] { return openDescriptors() <= descriptorsBefore; }, 60000);
        // On failure, prints the descriptors before and after, so the new ones can be seen.
        if (openDescriptors() > descriptorsBefore) qInfo() << descriptorsBeforeList << descriptorTargets();
        QVERIFY(openDescriptors() <= descriptorsBefore);
        server.stop();
        // Removes the vault setting this test added to the standard defaults.
        UserDefaults::standard().remove(QStringLiteral("ivraVaultPath"));
    }
};

QTEST_MAIN(TestPhoneFilesReliability)
#include "tst_phonefilesreliability.moc"
