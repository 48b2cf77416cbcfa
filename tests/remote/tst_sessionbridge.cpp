/*
 * Exercises the bridge between phones and the app's sessions, first by calling RemoteSessionBridge
 * directly and then through a RemoteServer with node-driven phone clients. Each test calls
 * makeState to build a fresh AppStateFixture and a bridge over its state. The phone tests then
 * call startServer, which needs both, because the server is built over the bridge and over a token
 * store kept in the fixture's defaults. Phones pair, attach, claim the view and send input as JSON
 * frames, and the bytes they receive are checked against a Recorder subscribed to the terminal's
 * output tap. cleanup tears everything down in the reverse order of those dependencies and waits
 * until no terminal bridge is left.
 */
#include "FakeTerminalAgent.h"
#include "PhoneClients.h"
#include "../model/AppStateFixture.h"

#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "model/GitStatusMonitor.h"
#include "model/RemotePairing.h"
#include "model/RuntimeHooks.h"
#include "model/UserDefaultsTokenStore.h"
#include "remote/ConnectionSession.h"
#include "remote/PhoneBase64.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSessionBridge.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QtTest>

#include <atomic>
#include <cmath>

namespace {

// Compact JSON, one line per message, the way the phones' frames are sent.
QByteArray frame(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
// Text that is not a JSON object parses to an empty object, so a failed parse shows up as a failed
// comparison of its fields.
QJsonObject parsed(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }
// Session ids go over the wire upper-case and without braces, so every "id" field is built with
// this.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Every chunk the terminal produced, as the tap handed it out.
struct Recorder {
    // Every chunk is appended in the order the tap delivered it, so the tail of this buffer is the
    // most recent output.
    QByteArray bytes;
    // Gives the hex SHA-256 of the last n bytes, for comparison with a phone digest that counts
    // only what arrived since its reset; with n larger than the buffer, right() takes the whole of
    // it.
    QString suffixSha(qint64 n) const
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes.right(n), QCryptographicHash::Sha256).toHex());
    }
};

} // namespace

// Each test builds its own state, bridge and, for the phone tests, server and pairing; cleanup
// resets all of them so no test sees another's sessions or terminals.
class TestSessionBridge : public QObject {
    Q_OBJECT

    std::unique_ptr<AppStateFixture> m_fx;
    // Made by makeState. startServer hands the server a raw pointer to it, so the server must be
    // gone before this is reset.
    std::unique_ptr<RemoteSessionBridge> m_bridge;

    // The server holds a raw pointer to this as well, which is why cleanup resets the server
    // first.
    std::unique_ptr<RemotePairing> m_pairing;
    std::unique_ptr<RemoteServer> m_server;
    // Sent in each phone's "pair" frame.
    QString m_token;

    // A server on a free port over the bridge, with a fresh pairing token.
    bool startServer()
    {
        // The token store lives in the fixture's defaults under "pairing", so makeState has to run
        // before this.
        auto store = std::make_shared<UserDefaultsTokenStore>(*m_fx->defaults, QStringLiteral("pairing"));
        m_pairing = std::make_unique<RemotePairing>(store, nullptr, QString());
        // An empty token results when none can be made; pairing then fails and the message counts
        // in the phone tests come out wrong.
        m_token = m_pairing->ensureToken().value_or(QString());
        // Port 0 lets the system pick a free port; the phone tests read the real one back with
        // listeningPort().
        m_server = std::make_unique<RemoteServer>(m_bridge.get(), m_pairing.get(), QStringLiteral("devbox"), 0);
        bool started = false;
        // started is read as soon as start returns, so a result that is reported later leaves it
        // false and the test fails at QVERIFY.
        m_server->start([&](RemoteServer::StartResult r) { started = r.has_value(); });
        return started;
    }

    // Replaces any earlier fixture. Terminal chat style is set before make, so sessions are
    // terminal sessions unless a test passes another style, as phonesDriveTerminals does for its
    // acp session.
    AppState& makeState(bool realGit = false)
    {
        m_fx = std::make_unique<AppStateFixture>();
        m_fx->chatStyle = ChatStyle::terminal;
        AppState& state = m_fx->make(realGit);
        m_bridge = std::make_unique<RemoteSessionBridge>(&state);
        return state;
    }

private slots:
    // Every test's terminal sessions run the fake agent, whose "you said: ..." echo is what the
    // input checks look for.
    void initTestCase()
    {
        QVERIFY(useFakeTerminalAgent());
    }

    // Teardown runs against the dependencies: the server first (it points at the pairing and the
    // bridge), then the bridge, then the sessions, whose removal ends their terminal bridges.
    void cleanup()
    {
        m_server.reset();
        m_pairing.reset();
        m_bridge.reset();
        if (m_fx && m_fx->state) {
            const auto all = m_fx->state->sessions();
            // A copy of the list is iterated because removeSession changes the state's own list.
            for (const auto& s : all) m_fx->state->removeSession(s.data());
        }
        // Terminal bridges may go away after removal returns, so this waits for them instead of
        // checking once.
        QTRY_VERIFY(TerminalSessionView::bridges().isEmpty());
        m_fx.reset();
        // Runs the pending deleteLater deletions now, so objects queued for deletion do not
        // survive into the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void sessionList()
    {
        // Needs the real git monitor, because the first session's branch is read from an actual
        // repository.
        AppState& state = makeState(true);
        const QString repo = m_fx->folder(QStringLiteral("repo"));
        // A known branch name and an empty commit give HEAD a branch, which is compared with
        // "trunk" below.
        QCOMPARE(TestSupport::git(repo, {"init", "-q", "-b", "trunk"}), 0);
        QCOMPARE(TestSupport::git(repo, {"commit", "-q", "--allow-empty", "-m", "first"}), 0);
        const QString plain = m_fx->folder(QStringLiteral("plain"));
        const QString tree = m_fx->folder(QStringLiteral("tree"));
        auto a = state.createSession(AgentKind::claude, std::nullopt, repo);
        auto b = state.createSession(AgentKind::claude, QStringLiteral("b"), plain);
        auto c = state.createSession(AgentKind::claude, QStringLiteral("c"), tree);
        // A busy terminal is listed with the status "working".
        a->setTerminalStatus(AgentStatus::busy);
        b->setTerminalStatus(AgentStatus::idle);
        // The third WorktreeInfo field is what the list reports as worktree. Here it is false with
        // a base, the case of a worktree the user made.
        c->setWorktree(WorktreeInfo{QStringLiteral("feature"), tree, false, repo});
        // Waits up to 10 s for the git monitor's first status, then gives it a further short pause
        // before the list is read.
        QTRY_VERIFY_WITH_TIMEOUT(a->gitMonitor() && a->gitMonitor()->status(), 10000);
        QTest::qWait(100);

        // Listed in creation order: a, b, c.
        const auto list = m_bridge->sessions();
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[0].id, a->id());
        QCOMPARE(list[0].status, QStringLiteral("working"));
        QCOMPARE(list[0].kind, QStringLiteral("claude"));
        QCOMPARE(list[0].cwd, repo);
        QCOMPARE(list[0].branch, std::optional<QString>(QStringLiteral("trunk")));
        QCOMPARE(list[1].status, QStringLiteral("idle"));
        QCOMPARE(list[1].title, QStringLiteral("b"));
        // The plain folder is not a repository, so it has no branch.
        QCOMPARE(list[1].branch, std::nullopt);
        QCOMPARE(list[0].worktree, false);
        QCOMPARE(list[2].worktree, false); // made by the user
        QCOMPARE(list[2].base, std::optional<QString>(repo));

        // With the third field true and no base, the list reports worktree true and the base as
        // absent.
        c->setWorktree(WorktreeInfo{QStringLiteral("feature"), tree, true, std::nullopt});
        QCOMPARE(m_bridge->sessions()[2].worktree, true);
        QCOMPARE(m_bridge->sessions()[2].base, std::nullopt);
    }

    void foldersCreateRenameClose()
    {
        AppState& state = makeState();
        const QString one = m_fx->folder(QStringLiteral("one"));
        const QString two = m_fx->folder(QStringLiteral("two"));
        const QString three = m_fx->folder(QStringLiteral("three"));
        state.recents()->setDirectories({three, one});
        auto s = state.createSession(AgentKind::claude, std::nullopt, two);
        auto t = state.createSession(AgentKind::claude, std::nullopt, one);
        // Sessions first, then the recent folders, each path once.
        QStringList paths;
        // Worked example: s is in two and t is in one, and the recents are three then one.
        // Sessions come first, giving two and one, and then the recents add only three, because
        // one is already listed.
        for (const auto& f : m_bridge->listFolders()) paths << f.path;
        QCOMPARE(paths, (QStringList{two, one, three}));
        // The name is the folder's last path part.
        QCOMPARE(m_bridge->listFolders()[0].name, QStringLiteral("two"));

        // An unknown agent name still creates a session. The new session is appended last,
        // selected, and its folder is moved to the front of the recents.
        const auto made = m_bridge->createSession(three, QStringLiteral("no-such-agent"));
        QVERIFY(made);
        QCOMPARE(state.sessions().size(), 3);
        QCOMPARE(state.sessions().last()->id(), *made);
        QCOMPARE(state.selectedSessionID(), made);
        QCOMPARE(state.recents()->directories().value(0), three);

        // The name is trimmed of spaces and newlines, so "  api  \n" becomes "api", and it is
        // written into the "openSessions" settings at once.
        m_bridge->renameSession(s->id(), QStringLiteral("  api  \n"));
        QCOMPARE(s->customName(), std::optional<QString>(QStringLiteral("api")));
        QVERIFY(m_fx->defaults->data(QStringLiteral("openSessions")).value_or(QByteArray()).contains("\"api\""));
        // A name that is only whitespace clears the custom name rather than storing an empty one.
        m_bridge->renameSession(s->id(), QStringLiteral(" \n\t "));
        QCOMPARE(s->customName(), std::nullopt);
        // Renaming an unknown id must simply do nothing.
        m_bridge->renameSession(QUuid::createUuid(), QStringLiteral("nobody"));

        // Closing keeps a program-made worktree on disk.
        t->setWorktree(WorktreeInfo{QStringLiteral("wt"), one, true, std::nullopt});
        m_bridge->closeSession(t->id());
        QCOMPARE(state.sessions().size(), 2);
        QTest::qWait(200);
        QVERIFY(QFileInfo(one).isDir());
    }

    // A phone renaming a session 20 times a second over a disk so busy that
    // no settings write ends until the renames are over: the main thread,
    // which reads typed letters, never waits for a write, and the last name
    // reaches the file.
    void renamesOnABusyDiskDoNotDelayTyping()
    {
        AppState& state = makeState();
        auto s = state.createSession(AgentKind::claude, std::nullopt, m_fx->folder(QStringLiteral("one")));
        // Flushes writes left from creating the session, so only the renames meet the write hook.
        QVERIFY(m_fx->defaults->sync());
        QThread* const mainThread = QThread::currentThread();
        std::atomic<bool> diskFree{false};
        std::atomic<int> writesOnMain{0};
        std::atomic<int> writesHeldOut{0};
        // The hook runs inside every settings write. It counts writes made on the main thread,
        // then blocks until diskFree is set or 60 s pass; a write still blocked at the limit is
        // counted as held out.
        m_fx->defaults->setWriteHook([&, mainThread] {
            if (QThread::currentThread() == mainThread) ++writesOnMain;
            // A main thread waiting for this write would hold the renames
            // up until this gives up.
            QDeadlineTimer limit(60000);
            while (!diskFree && !limit.hasExpired()) QThread::msleep(5);
            if (!diskFree) ++writesHeldOut;
        });
        int n = 0;
        // 60 renames, 50 ms apart, take about 3 s while every write is blocked; n ends at 60.
        while (n < 60) {
            m_bridge->renameSession(s->id(), QStringLiteral("name %1").arg(++n));
            QTest::qWait(50);
        }
        // Releases the blocked writes, then waits up to 10 s for the queued writes to finish.
        diskFree = true;
        QVERIFY(m_fx->defaults->sync(QDeadlineTimer(10000)));
        // Cleared before the checks so that later writes in cleanup are not held.
        m_fx->defaults->setWriteHook({});
        QCOMPARE(writesOnMain.load(), 0);
        QCOMPARE(writesHeldOut.load(), 0);
        // A new UserDefaults reads the file itself, so this checks what reached the disk rather
        // than what is in memory; it must hold "name 60".
        const QByteArray stored = UserDefaults(m_fx->defaults->filePath()).data(QStringLiteral("openSessions")).value_or(QByteArray());
        QVERIFY2(stored.contains(QStringLiteral("\"name %1\"").arg(n).toUtf8()), stored.constData());
    }

    // One phone's detach or departure does not end another phone's stream.
    void subscriptionsBelongToTheirConnection()
    {
        AppState& state = makeState();
        auto s = state.createSession(AgentKind::claude, std::nullopt, m_fx->folder(QStringLiteral("w")));
        const QUuid a = QUuid::createUuid();
        const QUuid b = QUuid::createUuid();
        QByteArray gotA, gotB;
        // Both connections subscribe to the same session with their own sinks.
        QVERIFY(m_bridge->attach(s->id(), a, [&](QByteArrayView c) { gotA += c.toByteArray(); }));
        QVERIFY(m_bridge->attach(s->id(), b, [&](QByteArrayView c) { gotB += c.toByteArray(); }));
        // Only a detaches and then leaves; the session's one subscription entry must still name b.
        m_bridge->detach(s->id(), a);
        m_bridge->connectionGone(a);
        QCOMPARE(m_bridge->subscriptions().value(s->id()).connection, b);
        // Input goes straight to the terminal. The fake agent's echo reaches b, and nothing
        // reaches a after its detach.
        m_bridge->input(s->id(), "marker-one\r");
        QTRY_VERIFY_WITH_TIMEOUT(gotB.contains("you said: marker-one"), 15000);
        QVERIFY(gotA.isEmpty());

        // Resizing: nothing for 0, at most 1000 however large.
        MonitoredTerminalView* view = TerminalSessionView::bridge(s->id())->terminalView();
        const int cols = view->columns();
        // A zero column count or a negative row count is ignored, so the columns stay as they
        // were.
        m_bridge->resize(s->id(), 0, 30);
        m_bridge->resize(s->id(), 50, -1);
        QCOMPARE(view->columns(), cols);
        m_bridge->resize(s->id(), 100000, 30);
        QCOMPARE(view->columns(), 1000);
        // 4294967297 is 2^32 + 1, which would become 1 if narrowed to 32 bits. Expecting 1000 rows
        // shows the value is clamped at full width, while the 90 columns in the same call still
        // apply.
        m_bridge->resize(s->id(), 90, 4294967297LL);
        QCOMPARE(view->rows(), 1000);
        QCOMPARE(view->columns(), 90);

        // The computer taking the view back drops whichever phone streams.
        s->setViewDriver(ViewDriver::remote(a));
        QCOMPARE(m_bridge->reclaim(s->id()), std::optional<QUuid>(a));
        QVERIFY(m_bridge->subscriptions().isEmpty());
        QCOMPARE(m_bridge->reclaim(s->id()), std::nullopt);
    }

    // Phones over the real server, against real terminals.
    void phonesDriveTerminals()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        AppState& state = makeState();
        QVERIFY(startServer());
        RemoteServer& server = *m_server;
        const QString token = m_token;

        // An acp-style session, which a phone must not be able to attach to.
        auto chat = state.createSession(AgentKind::claude, std::nullopt, m_fx->folder(QStringLiteral("chat")),
                                        std::nullopt, ChatStyle::acp);
        auto term = state.createSession(AgentKind::claude, std::nullopt, m_fx->folder(QStringLiteral("term")));
        // Set so that the attach can be seen to clear it.
        term->setNeedsAttention(true);
        // No terminal runtime exists until something attaches.
        QVERIFY(!TerminalSessionView::bridge(term->id()));
        const QString id = idText(term->id());

        PhoneClients phones;
        // Each phone pairs with the token, and each gets two messages back.
        for (const QString& c : {QStringLiteral("A"), QStringLiteral("B")}) {
            phones.open(c, server.listeningPort());
            QVERIFY(phones.opened(c));
            phones.send(c, frame({{"t", "pair"}, {"token", token}}));
            QCOMPARE(phones.waitMessages(c, 2).size(), 2);
        }
        // Maps A to the server's first connection and B to its second, which relies on the
        // connections being listed in the order they opened.
        const auto sessionsOf = [&](const QString& c) { return server.connectionSessions()[c == "A" ? 0 : 1]; };

        phones.send("A", frame({{"t", "attach"}, {"id", idText(chat->id())}}));
        // The third message to A is the error for the acp session.
        QCOMPARE(parsed(phones.waitMessages("A", 3).value(2))["message"].toString(), QStringLiteral("cannot attach"));

        // Attaching starts the never-shown terminal at the phone's size.
        phones.send("A", frame({{"t", "attach"}, {"id", id}}));
        // A's fourth message answers its attach to the terminal session.
        const QJsonObject attached = parsed(phones.waitMessages("A", 4).value(3));
        QCOMPARE(attached["t"].toString(), QStringLiteral("attached"));
        TerminalBridge* runtime = TerminalSessionView::bridge(term->id());
        QVERIFY(runtime);
        const QSizeF cell = runtime->terminalView()->cellSize();
        // The reported size is a 640 by 384 area in whole cells: with cells 7.5 wide and 15 high,
        // that is floor(85.3) = 85 columns and floor(25.6) = 25 rows.
        QCOMPARE(attached["cols"].toInt(), int(std::floor(640 / cell.width())));
        QCOMPARE(attached["rows"].toInt(), int(std::floor(384 / cell.height())));
        QVERIFY(attached["cols"].toInt() != 80);
        QVERIFY(!term->needsAttention());
        Recorder rec;
        // The recorder sees every byte the terminal emits from here on, whoever is attached, and
        // is the reference for the phones' streams.
        runtime->terminalView()->outputTap().subscribe([&](QByteArrayView c) { rec.bytes += c.toByteArray(); });
        // digest(...).bytes counts the bytes a phone has received for that session.
        QTRY_VERIFY_WITH_TIMEOUT(phones.digest("A", id).bytes > 0, 15000); // the fake claude's greeting

        // Input from a phone that does not drive the view goes nowhere.
        phones.send("A", frame({{"t", "input"}, {"id", id}, {"data", PhoneBase64::encode("first-marker\r")}}));
        QTest::qWait(500);
        QVERIFY(!rec.bytes.contains("first-marker"));

        // B claims: B drives and gets a full repaint without typing; A is not told (the computer drove).
        const qint64 bBefore = phones.digest("B", id).bytes;
        phones.send("B", frame({{"t", "claimView"}, {"id", id}}));
        // B's third message says it owns the view and the fourth is its attach; its byte count
        // then grows with no input sent.
        const auto bMsgs = phones.waitMessages("B", 4);
        QCOMPARE(parsed(bMsgs.value(2)), QJsonObject({{"t", "viewOwner"}, {"id", id}, {"mine", true}}));
        QCOMPARE(parsed(bMsgs.value(3))["t"].toString(), QStringLiteral("attached"));
        QTRY_VERIFY_WITH_TIMEOUT(phones.digest("B", id).bytes > bBefore, 10000);
        QCOMPARE(term->viewDriver(), ViewDriver::remote(sessionsOf("B")->connectionID()));

        // A claims back: B is told it lost the view; a second claim tells B nothing.
        phones.send("A", frame({{"t", "claimView"}, {"id", id}}));
        // B's fifth message tells it that it lost the view, while A gets two more messages.
        QCOMPARE(parsed(phones.waitMessages("B", 5).value(4)), QJsonObject({{"t", "viewOwner"}, {"id", id}, {"mine", false}}));
        QCOMPARE(phones.waitMessages("A", 6).size(), 6);
        // A claiming a view it already drives gives A two further messages, but B still has only
        // five after 300 ms.
        phones.send("A", frame({{"t", "claimView"}, {"id", id}}));
        QCOMPARE(phones.waitMessages("A", 8).size(), 8);
        QTest::qWait(300);
        QCOMPARE(phones.messages("B").size(), 5);

        // Resize from the driver: 0 ignored, huge values clamped.
        phones.send("A", frame({{"t", "resize"}, {"id", id}, {"cols", 0}, {"rows", 10}}));
        phones.send("A", frame({{"t", "resize"}, {"id", id}, {"cols", 100000}, {"rows", 4294967297LL}}));
        QTRY_COMPARE(runtime->terminalView()->columns(), 1000);
        QCOMPARE(runtime->terminalView()->rows(), 1000);
        phones.send("A", frame({{"t", "resize"}, {"id", id}, {"cols", 100}, {"rows", 30}}));
        QTRY_COMPARE(runtime->terminalView()->columns(), 100);

        // The stream is the terminal's output byte for byte.
        const QString file = m_fx->folder(QStringLiteral("data")) + QStringLiteral("/seq.txt");
        QByteArray seq;
        for (int i = 1; i <= 200000; ++i) seq += QByteArray::number(i) + '\n';
        QVERIFY(TestSupport::writeFile(file, seq));
        QTest::qWait(300);
        // Zeroes A's count and hash, so A's digest covers only the output of the cat below.
        phones.command({{"op", "resetDigest"}, {"c", "A"}, {"id", id}});
        QCOMPARE(phones.digest("A", id).bytes, 0);
        phones.send("A", frame({{"t", "input"}, {"id", id}, {"data", PhoneBase64::encode(("cat " + file + "\r").toUtf8())}}));
        // The terminal's output turns each "\n" into "\r\n", and the last line shows the whole
        // file has passed the tap.
        QTRY_VERIFY_WITH_TIMEOUT(rec.bytes.contains("\r\n200000\r\n"), 60000);
        // The phone's stream since the reset is a tail of what the tap handed out.
        PhoneClients::Digest d;
        // A's stream must be longer than the file, since the echoed command and the prompt
        // surround it, and its hash must equal the hash of the same-length tail of the recorder.
        // That makes it exactly the recorder's last bytes, in order.
        QVERIFY(PhoneClients::waitFor(30000, [&] {
            d = phones.digest("A", id);
            return d.bytes > qint64(seq.size()) && d.sha256 == rec.suffixSha(d.bytes);
        }));
        // The file, with the terminal's line endings, must lie whole within that tail.
        QByteArray expect = seq;
        expect.replace("\n", "\r\n");
        QVERIFY(rec.bytes.right(d.bytes).contains(expect));

        // B attaches: it now receives the output; A's detach and departure leave it running.
        phones.send("B", frame({{"t", "attach"}, {"id", id}}));
        // B's sixth message answers its attach.
        QCOMPARE(phones.waitMessages("B", 6).size(), 6);
        // A drives when it leaves, so the view goes back to the computer while B's connection and
        // subscription remain.
        phones.send("A", frame({{"t", "detach"}, {"id", id}}));
        phones.close("A");
        QVERIFY(phones.waitClosed("A"));
        QTRY_COMPARE(term->viewDriver(), ViewDriver::mac());
        QCOMPARE(server.connections().openCount, 1);
        const qint64 bMid = phones.digest("B", id).bytes;
        // Input from the computer side still reaches B's stream and shows up in the terminal's
        // echo.
        m_bridge->input(term->id(), "after-a-left\r");
        QTRY_VERIFY_WITH_TIMEOUT(phones.digest("B", id).bytes > bMid, 10000);
        QTRY_VERIFY(rec.bytes.contains("you said: after-a-left"));

        // B leaving hands everything back: no subscription is left behind.
        phones.close("B");
        QVERIFY(phones.waitClosed("B"));
        QTRY_VERIFY(m_bridge->subscriptions().isEmpty());
        // Every subscription the bridge put on the tap is gone, leaving only the recorder.
        QCOMPARE(runtime->terminalView()->outputTap().subscriberCount(), 1); // the recorder only
        server.stop();
    }

    // A phone that stops reading is ended once its unsent data passes
    // 256 MiB, instead of growing memory without end.
    void aPhoneThatStopsReadingIsAborted()
    {
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        AppState& state = makeState();
        QVERIFY(startServer());
        RemoteServer& server = *m_server;
        const QString token = m_token;
        auto term = state.createSession(AgentKind::claude, std::nullopt, m_fx->folder(QStringLiteral("flood")));
        const QString id = idText(term->id());

        PhoneClients phones;
        phones.open("S", server.listeningPort());
        QVERIFY(phones.opened("S"));
        phones.send("S", frame({{"t", "pair"}, {"token", token}}));
        // Claiming without attaching: two pairing messages, then the viewOwner and attached
        // messages.
        phones.send("S", frame({{"t", "claimView"}, {"id", id}}));
        QCOMPARE(phones.waitMessages("S", 4).size(), 4);
        QTRY_VERIFY_WITH_TIMEOUT(phones.digest("S", id).bytes > 0, 15000);
        // The phone stops reading, so unsent data builds up on the server's side.
        phones.pause("S");
        QTest::qWait(200);
        // cat of /dev/zero writes without end, so the backlog passes the 256 MiB limit.
        phones.send("S", frame({{"t", "input"}, {"id", id}, {"data", PhoneBase64::encode("cat /dev/zero\r")}}));
        // The phone does not read, so it may not notice the end: watch the server.
        QTRY_COMPARE_WITH_TIMEOUT(server.connections().openCount, 0, 240000);
        QCOMPARE(server.connections().openCount, 0);
        // The abort is handled like a departure: the view returns to the computer and no
        // subscription is left.
        QCOMPARE(term->viewDriver(), ViewDriver::mac());
        QVERIFY(m_bridge->subscriptions().isEmpty());
        // Sends the interrupt character (Ctrl-C) to end the cat, which is still writing.
        TerminalSessionView::bridge(term->id())->terminalView()->send("\x03");
        server.stop();
    }
};

QTEST_MAIN(TestSessionBridge)
#include "tst_sessionbridge.moc"
