#include "FakeTerminalAgent.h"
#include "PhoneClients.h"
#include "TerminalPhoneServer.h"
#include "../model/AppStateFixture.h"

#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "model/RemotePairing.h"
#include "model/UserDefaultsTokenStore.h"
#include "remote/ClientFrame.h"
#include "remote/ConnectionSession.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QStringDecoder>
#include <QScopeGuard>
#include <QtTest>

#include <random>

// Everything at once on loopback, bounded in time and ending by itself:
// eight paired phones (six streaming floods, one that stops reading, one
// asking for the session list as fast as it can), connection attempts beyond
// the cap in waves, and mutated messages within the rate limit.
namespace {

constexpr bool kSanitized = TerminalPhoneServer::sanitized;

// The instrumented build runs several times slower: smaller floods, and a
// smaller backlog cap for the phone that stops reading.
constexpr int kStreams = 6;
constexpr qint64 kStreamBytes = kSanitized ? 768 * 1024 : 3 * 1024 * 1024;
constexpr qint64 kBacklogLimit = kSanitized ? 32LL * 1024 * 1024 : RemoteServer::maxBacklogBytes;
constexpr int kMutated = 10000;
constexpr int kWaves = 5;
constexpr int kPerWave = 10;
constexpr int kFloodMs = 10000;

QByteArray frame(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Open descriptors, but for the wake-up descriptors of pooled worker
// threads, which come and go with those threads.
QStringList descriptorList()
{
    QStringList out;
    const QDir dir(QStringLiteral("/proc/self/fd"));
    for (const QString& n : dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries)) {
        const QString target = QFile::symLinkTarget(dir.filePath(n));
        if (!target.endsWith(QStringLiteral("[eventfd]"))) out << n + QStringLiteral(" -> ") + target;
    }
    return out;
}
int openDescriptors() { return int(descriptorList().size()); }

// What a session's terminal handed out since the last reset: a running
// sha256, its size, and the size of the output frames it makes.
struct Recorder {
    QCryptographicHash hash{QCryptographicHash::Sha256};
    qint64 bytes = 0;
    qint64 framed = 0;
    qint64 chunks = 0;
    QElapsedTimer lastChunk;
    void reset()
    {
        hash.reset();
        bytes = framed = chunks = 0;
    }
    void add(QByteArrayView chunk)
    {
        hash.addData(chunk);
        bytes += chunk.size();
        ++chunks;
        // {"t":"output","id":"<36>","data":"<base64>"} and its WebSocket header.
        const qint64 text = 33 + 36 + 2 + ((chunk.size() + 2) / 3) * 4;
        framed += text + (text < 126 ? 2 : text < 65536 ? 4 : 10);
        lastChunk.start();
    }
    QString sha() const { return QString::fromLatin1(hash.result().toHex()); }
    bool quietFor(int ms) const { return !lastChunk.isValid() || lastChunk.elapsed() >= ms; }
};

enum class Answer { none, sessions, folders, malformed, tooLarge };

Answer classify(const QByteArray& text)
{
    if (text.startsWith("{\"t\":\"sessions\",\"items\":[")) return Answer::sessions;
    if (text.startsWith("{\"t\":\"folders\",\"items\":[")) return Answer::folders;
    if (text == "{\"t\":\"error\",\"message\":\"malformed\"}") return Answer::malformed;
    if (text == "{\"t\":\"error\",\"message\":\"message too large\"}") return Answer::tooLarge;
    return Answer::none;
}

QString answerName(Answer a)
{
    switch (a) {
    case Answer::none: return QStringLiteral("none");
    case Answer::sessions: return QStringLiteral("sessions");
    case Answer::folders: return QStringLiteral("folders");
    case Answer::malformed: return QStringLiteral("malformed");
    case Answer::tooLarge: return QStringLiteral("message too large");
    }
    return {};
}

// Mutated listSessions, resize and input frames: what to send and the
// answer its decoding calls for.
struct Mutation {
    QByteArray bytes;
    bool binary = false;
    Answer answer = Answer::none;
};

class Mutator {
public:
    Mutator(quint64 seed, QStringList ids) : m_rng(seed), m_ids(std::move(ids)) {}

    Mutation next()
    {
        for (;;) {
            if (auto m = attempt()) return *m;
        }
    }

private:
    quint64 below(quint64 n) { return m_rng() % n; }

    QByteArray base()
    {
        const QByteArray id = m_ids[qsizetype(below(quint64(m_ids.size())))].toUtf8();
        switch (below(3)) {
        case 0: return "{\"t\":\"listSessions\"}";
        case 1: return "{\"t\":\"resize\",\"id\":\"" + id + "\",\"cols\":100,\"rows\":30}";
        default: return "{\"t\":\"input\",\"id\":\"" + id + "\",\"data\":\"aGVsbG8NCg==\"}";
        }
    }

    std::optional<Mutation> attempt()
    {
        static const char* tags[] = {"\"listSessions\"", "\"listFolders\"", "\"resize\"", "\"input\"",
                                     "\"frobnicate\"", "42", "null", "\"\"", "[\"resize\"]"};
        static const char* values[] = {"\"80\"", "80", "-1", "0", "1e400", "null", "[]", "{}", "\"zz\"", "true",
                                       "4294967297", "\"not base64!\"", "\"\"", "\"AAAA\"", "1.5",
                                       "\"6F1C2A3B-4D5E-4F60-8A7B-000000000001\""};
        static const char* fields[] = {"\"id\":", "\"cols\":", "\"rows\":", "\"data\":"};
        static const char* badUtf8[] = {"\xc3\x28", "\xff", "\xed\xa0\x80", "\xc0\xaf", "\xe2\x82", "\xf8\x88\x80\x80\x80"};
        QByteArray text = base();
        Mutation m;
        switch (below(10)) {
        case 0: case 1: case 2: // truncated
            text.truncate(qsizetype(below(quint64(text.size()))));
            break;
        case 3: case 4: { // retyped tag
            const qsizetype at = text.indexOf(':') + 1;
            const qsizetype end = text.indexOf(text.indexOf(',') > 0 ? ',' : '}', at);
            text.replace(at, end - at, tags[below(std::size(tags))]);
            break;
        }
        case 5: case 6: { // retyped or dropped field
            const char* field = fields[below(std::size(fields))];
            const qsizetype at = text.indexOf(field);
            if (at < 0) break;
            qsizetype end = at + qsizetype(strlen(field));
            if (text[end] == '"') end = text.indexOf('"', end + 1) + 1;
            else while (end < text.size() && text[end] != ',' && text[end] != '}') ++end;
            if (below(4) == 0) {
                // Dropped, with the comma before it.
                text.remove(at - 1, end - at + 1);
            } else {
                text.replace(at + qsizetype(strlen(field)), end - at - qsizetype(strlen(field)), values[below(std::size(values))]);
            }
            break;
        }
        case 7: case 8: { // invalid UTF-8, sent as binary
            const char* bad = badUtf8[below(std::size(badUtf8))];
            text.insert(qsizetype(below(quint64(text.size()) + 1)), bad);
            m.binary = true;
            break;
        }
        default: // now and then one too large, else unchanged
            if (below(20) == 0) text = "{\"t\":\"input\",\"id\":\"" + m_ids.first().toUtf8() + "\",\"data\":\"" + QByteArray(16400, 'A') + "\"}";
            break;
        }
        m.bytes = text;
        if (m.binary) {
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString unused = utf8(text);
            if (!utf8.hasError()) return std::nullopt; // still valid: not what this case is for
            return m;
        }
        if (text.size() > ConnectionSession::maxMessageBytes) {
            m.answer = Answer::tooLarge;
            return m;
        }
        const auto decoded = ClientFrame::decode(text);
        if (!decoded) m.answer = Answer::malformed;
        else if (decoded->as<ClientFrame::ListSessions>()) m.answer = Answer::sessions;
        else if (decoded->as<ClientFrame::ListFolders>()) m.answer = Answer::folders;
        else if (decoded->as<ClientFrame::Resize>() || decoded->as<ClientFrame::Input>()) m.answer = Answer::none;
        else return std::nullopt; // a frame that would act on the sessions: not wanted here
        return m;
    }

    std::mt19937_64 m_rng;
    QStringList m_ids;
};

// Waits until count() reaches target, for as long as it keeps growing: it
// fails only when nothing more comes for a whole event wait.
bool waitWhileGrowing(const std::function<qint64()>& count, qint64 target)
{
    for (;;) {
        const qint64 before = count();
        if (before >= target) return true;
        if (!PhoneClients::waitFor(PhoneClients::eventWaitMs, [&] { return count() != before; })) return false;
    }
}

} // namespace

class TestPhoneReliability : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        QVERIFY(useFakeTerminalAgent());
    }

    void everythingAtOnce()
    {
        QElapsedTimer whole;
        whole.start();

        RemoteServer::Options options;
        options.backlogLimit = kBacklogLimit;
        TerminalPhoneServer phoneServer(options);
        AppStateFixture& fx = phoneServer.fx;
        AppState& state = phoneServer.state;
        RemoteSessionBridge& bridge = phoneServer.bridge;
        RemoteServer& server = phoneServer.server;
        const QString& token = phoneServer.token;
        QVERIFY(!token.isEmpty());
        QVERIFY(phoneServer.started);
        const quint16 port = server.listeningPort();
        QList<AgentSessionPtr> sessions;
        // Also on an early return: shells ended, runtimes gone.
        const auto cleanup = qScopeGuard([&] {
            server.stop();
            for (const auto& s : sessions) state.removeSession(s.data());
            PhoneClients::waitFor(10000, [] { return TerminalSessionView::bridges().isEmpty(); });
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        });

        // The floods: numbered lines for the streams; a sparse file of zeros,
        // larger than the backlog cap, for the phone that stops reading.
        const QString data = fx.folder(QStringLiteral("data"));
        QByteArray lines;
        for (int i = 0; lines.size() < kStreamBytes; ++i)
            lines += "line " + QByteArray::number(i).rightJustified(8, '0') + " of the reliability flood\n";
        lines += "END-OF-FLOOD\n";
        QVERIFY(TestSupport::writeFile(data + QStringLiteral("/lines.txt"), lines));
        {
            QFile zeros(data + QStringLiteral("/zeros"));
            QVERIFY(zeros.open(QIODevice::WriteOnly));
            QVERIFY(zeros.resize(kBacklogLimit + kBacklogLimit / 8));
        }

        // Seven terminal sessions, their runtimes started the way a phone's
        // attach starts them, with their greeting done.
        QList<std::shared_ptr<Recorder>> recorders;
        QStringList ids;
        for (int i = 0; i <= kStreams; ++i) {
            sessions << state.createSession(AgentKind::claude, std::nullopt, fx.folder(QStringLiteral("s%1").arg(i)));
            ids << idText(sessions.last()->id());
            const QUuid nobody = QUuid::createUuid();
            QVERIFY(bridge.attach(sessions.last()->id(), nobody, [](QByteArrayView) {}));
            bridge.detach(sessions.last()->id(), nobody);
            auto rec = std::make_shared<Recorder>();
            recorders << rec;
            TerminalSessionView::bridge(sessions.last()->id())->terminalView()->outputTap().subscribe(
                [rec](QByteArrayView c) { rec->add(c); });
        }
        QVERIFY(PhoneClients::waitFor(20000, [&] {
            return std::all_of(recorders.cbegin(), recorders.cend(), [](const auto& r) { return r->bytes > 0 && r->quietFor(300); });
        }));
        for (const auto& r : recorders) r->reset();

        qInfo("%lld ms: set-up", whole.elapsed());
        PhoneClients phones;
        PhoneClients flooder; // a process of its own: it keeps its event loop busy
        QTest::qWait(300);
        const QStringList fdsBefore = descriptorList();
        const int descriptorsBefore = int(fdsBefore.size());


        // Eight phones paired: six streaming, S that stops reading, F the flooder.
        QStringList streaming;
        for (int i = 0; i < kStreams; ++i) streaming << QStringLiteral("P%1").arg(i);
        const auto pairAndAttach = [&](PhoneClients& p, const QString& c, const QString& id) {
            p.open(c, port);
            if (!p.opened(c)) return false;
            p.send(c, frame({{"t", "pair"}, {"token", token}}));
            if (id.isEmpty()) return p.waitMessages(c, 2).size() == 2;
            p.send(c, frame({{"t", "attach"}, {"id", id}}));
            const auto msgs = p.waitMessages(c, 3);
            return msgs.size() == 3 && msgs[2].startsWith("{\"t\":\"attached\"");
        };
        for (int i = 0; i < kStreams; ++i) QVERIFY(pairAndAttach(phones, streaming[i], ids[i]));
        QVERIFY(pairAndAttach(phones, QStringLiteral("S"), ids[kStreams]));
        QVERIFY(pairAndAttach(flooder, QStringLiteral("F"), QString()));
        QCOMPARE(server.connections().openCount, 8);
        QCOMPARE(server.connections().clients.size(), 8);
        QPointer<ConnectionSession> stopped = server.connectionSessions().value(kStreams);
        QVERIFY(stopped && stopped->attached().contains(sessions[kStreams]->id()));

        // Nothing is in flight now: start counting on both sides.
        for (int i = 0; i <= kStreams; ++i) {
            const QString c = i < kStreams ? streaming[i] : QStringLiteral("S");
            QVERIFY(PhoneClients::waitFor(10000, [&] { return phones.digest(c, ids[i]).bytes == recorders[i]->bytes; }));
            phones.command({{"op", "resetDigest"}, {"c", c}, {"id", ids[i]}});
            recorders[i]->reset();
        }
        phones.pause(QStringLiteral("S"));
        QTest::qWait(200);
        qint64 framedAtAbort = -1;
        QObject scope; // ends the watch below with this function
        connect(stopped, &QObject::destroyed, &scope, [&] { framedAtAbort = recorders[kStreams]->framed; });

        qInfo("%lld ms: paired", whole.elapsed());
        // Everything at once.
        for (int i = 0; i < kStreams; ++i)
            bridge.input(sessions[i]->id(), ("cat " + data + "/lines.txt\r").toUtf8());
        flooder.command({{"op", "flood"}, {"c", "F"}, {"ms", kFloodMs}});

        // The mutated messages, 100 a second per phone: within the rate limit
        // unless the computer stalls for over 6 s, when the server drops some
        // and says which (counted from the phone's first message).
        QList<QList<Answer>> scripted(kStreams);
        QList<QSet<qsizetype>> dropped(kStreams);
        QList<QPointer<ConnectionSession>> phoneSessions;
        QList<qint64> receivedBefore;
        QObject dropWatch; // ends the watches below before `dropped` goes
        for (int i = 0; i < kStreams; ++i) {
            ConnectionSession* session = server.connectionSessions().value(i);
            QVERIFY(session && session->attached().contains(sessions[i]->id()));
            phoneSessions << session;
            receivedBefore << session->receivedMessages();
            connect(session, &ConnectionSession::messageDropped, &dropWatch,
                    [&dropped, i, first = receivedBefore.last()](qint64 ordinal) { dropped[i].insert(ordinal - first - 1); });
        }
        Mutator mutator(0x5EED, ids);
        for (int i = 0; i < kStreams; ++i) {
            QJsonArray items;
            for (int k = i; k < kMutated; k += kStreams) {
                const Mutation m = mutator.next();
                if (m.binary) items.append(QJsonObject{{"b", QString::fromLatin1(m.bytes.toBase64())}});
                else items.append(QJsonObject{{"s", QString::fromLatin1(m.bytes)}});
                scripted[i].append(m.answer);
            }
            phones.command({{"op", "script"}, {"c", streaming[i]}, {"items", items}, {"perTick", 10}, {"tickMs", 100}});
        }

        // Connection attempts beyond the cap, in waves, while all eight stay.
        for (int wave = 0; wave < kWaves; ++wave) {
            QStringList names;
            for (int k = 0; k < kPerWave; ++k) {
                names << QStringLiteral("X%1-%2").arg(wave).arg(k);
                phones.open(names.last(), port);
            }
            for (const QString& c : names) {
                if (!phones.waitClosed(c, 15000)) {
                    // What the phone saw, and what the server holds, for a failure seen once under load.
                    QStringList seen;
                    for (const auto& e : phones.events())
                        if (e["c"].toString() == c) seen << QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
                    QFAIL(qPrintable(QStringLiteral("%1 not closed after %2 ms; open %3; events: %4")
                                         .arg(c)
                                         .arg(whole.elapsed())
                                         .arg(server.connections().openCount)
                                         .arg(seen.join(u' '))));
                }
                QCOMPARE(phones.messages(c), QList<QByteArray>{"{\"t\":\"error\",\"message\":\"server busy\"}"});
            }
            QCOMPARE(server.connections().openCount, 8);
            QTest::qWait(300);
        }
        // Only now the flood that ends S, which would make room for a newcomer.
        bridge.input(sessions[kStreams]->id(), ("cat " + data + "/zeros\r").toUtf8());

        qInfo("%lld ms: waves done", whole.elapsed());
        // The flooder's answers stay within the rate limit over its run.
        const auto flood = flooder.event(QStringLiteral("F"), QStringLiteral("flood"), 50000);
        QVERIFY(flood);
        const double runSeconds = (*flood)["runMs"].toDouble() / 1000;
        const qint64 answers = qint64((*flood)["answers"].toDouble());
        qInfo("flooder: %lld sent, %lld answered over %.1f s", qint64((*flood)["sent"].toDouble()), answers, runSeconds);
        QVERIFY2(answers >= 600, QByteArray::number(answers));
        QVERIFY2(answers <= 600 + 300 * runSeconds + 5, QByteArray::number(answers));

        qInfo("%lld ms: flood done", whole.elapsed());
        // Every text the rate limit let through got the answer its decoding
        // calls for; no binary message of invalid UTF-8 got one. A loaded
        // machine only makes it slower: the waits go on while the server
        // reads and the phone hears more.
        for (int i = 0; i < kStreams; ++i) {
            const QString& c = streaming[i];
            QVERIFY(phones.event(c, QStringLiteral("scripted"), 40000));
            const auto received = [&] { return phoneSessions[i] ? phoneSessions[i]->receivedMessages() - receivedBefore[i] : -1; };
            QVERIFY2(waitWhileGrowing(received, scripted[i].size()),
                     qPrintable(QStringLiteral("%1: the server read %2 of its %3 messages").arg(c).arg(received()).arg(scripted[i].size())));
            QCOMPARE(phoneSessions[i]->droppedMessages(), qint64(dropped[i].size()));
            // The answers due, with the number of the message each answers.
            QList<std::pair<qsizetype, Answer>> due;
            for (qsizetype k = 0; k < scripted[i].size(); ++k)
                if (scripted[i][k] != Answer::none && !dropped[i].contains(k)) due.append({k, scripted[i][k]});
            qInfo("%s: %lld messages dropped by the rate limit, %lld answers due", qPrintable(c),
                  qint64(dropped[i].size()), qint64(due.size()));
            const auto answers = [&] { return phones.messages(c).size() - 3; };
            waitWhileGrowing(answers, due.size());
            QTest::qWait(200);
            const QList<QByteArray> got = phones.messages(c).mid(3);
            if (got.size() < due.size()) {
                // Answers come in order: the due ones the answers given skip.
                QStringList missing;
                qsizetype g = 0;
                for (const auto& [k, answer] : due) {
                    if (g < got.size() && classify(got[g]) == answer) ++g;
                    else missing << QStringLiteral("#%1 (%2)").arg(k + 1).arg(answerName(answer));
                }
                QFAIL(qPrintable(QStringLiteral("%1: %2 answers neither given nor dropped, to messages %3")
                                     .arg(c).arg(missing.size()).arg(missing.join(u' '))));
            }
            QCOMPARE(got.size(), due.size());
            for (qsizetype k = 0; k < got.size(); ++k)
                QVERIFY2(classify(got[k]) == due[k].second,
                         qPrintable(QStringLiteral("%1, message #%2: %3").arg(c).arg(due[k].first + 1).arg(QString::fromUtf8(got[k].left(200)))));
        }

        qInfo("%lld ms: answers checked", whole.elapsed());
        // The phone that stopped reading was ended once its backlog passed
        // the cap, and no sooner.
        QTRY_VERIFY_WITH_TIMEOUT(framedAtAbort >= 0, 40000);
        QVERIFY2(framedAtAbort > kBacklogLimit, QByteArray::number(framedAtAbort));
        QVERIFY2(framedAtAbort < kBacklogLimit + 64LL * 1024 * 1024, QByteArray::number(framedAtAbort));
        QCOMPARE(server.connections().openCount, 7);
        QCOMPARE(sessions[kStreams]->viewDriver(), ViewDriver::mac());
        QVERIFY(!bridge.subscriptions().contains(sessions[kStreams]->id()));

        qInfo("%lld ms: abort seen", whole.elapsed());
        // Every stream is the terminal's output byte for byte.
        for (int i = 0; i < kStreams; ++i) {
            QVERIFY2(PhoneClients::waitFor(40000, [&] { return recorders[i]->bytes >= lines.size() && recorders[i]->quietFor(500); }),
                     qPrintable(QStringLiteral("stream %1: %2 bytes").arg(i).arg(recorders[i]->bytes)));
            PhoneClients::Digest d;
            QVERIFY(PhoneClients::waitFor(20000, [&] {
                d = phones.digest(streaming[i], ids[i]);
                return d.bytes >= recorders[i]->bytes;
            }));
            QCOMPARE(d.bytes, recorders[i]->bytes);
            QCOMPARE(d.sha256, recorders[i]->sha());
        }

        qInfo("%lld ms: streams checked", whole.elapsed());
        // Everyone leaves: no descriptor is left behind.
        for (const QString& c : streaming) phones.close(c);
        flooder.close(QStringLiteral("F"));
        phones.close(QStringLiteral("S"));
        QTRY_COMPARE_WITH_TIMEOUT(server.connections().openCount, 0, 20000);
        PhoneClients::waitFor(15000, [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return openDescriptors() <= descriptorsBefore;
        });
        if (openDescriptors() > descriptorsBefore) {
            const QStringList after = descriptorList();
            for (const QString& f : after) if (!fdsBefore.contains(f)) qWarning("new: %s", qPrintable(f));
        }
        QVERIFY2(openDescriptors() <= descriptorsBefore,
                 qPrintable(QStringLiteral("%1 open, %2 before").arg(openDescriptors()).arg(descriptorsBefore)));
        qInfo("whole run: %lld ms", whole.elapsed());
    }
};

QTEST_MAIN(TestPhoneReliability)
#include "tst_phonereliability.moc"
