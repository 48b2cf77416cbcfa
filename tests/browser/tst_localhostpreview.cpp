/*
 * Qt Test cases for the localhost preview feature. They check how typed text becomes a preview
 * address, and how ports are detected by probing loopback addresses over an ordered list of ports.
 * They also check the panel model, which either shows a stored address or runs detection on a
 * worker thread and writes the result to the session. The rest covers screenshot storage:
 * per-session folders, pruning by number, removal, and owner-only modes. Helpers build
 * terminal-style sessions and an independent connect-based scan to compare with the detector.
 * PreviewServers supplies real servers and held ports, and OtherUser runs commands as a second
 * account.
 */
#include "browser/LocalhostPanelModel.h"
#include "browser/LocalhostPortDetector.h"
#include "browser/LocalhostURL.h"
#include "model/AgentSession.h"
#include "model/PreviewCapture.h"

#include "browser/PreviewServers.h"
#include "common/OtherUser.h"
#include "common/TestSupport.h"
#include "model/AppStateFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

// Needed so addColumn and QFETCH can carry an optional string, which lets data rows say "no
// address" as an empty optional rather than an empty string.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Builds a terminal-style session rooted at the home folder, with the given stored preview text.
// The default empty optional means nothing is stored, so a panel model built on it starts
// detection.
std::unique_ptr<AgentSession> terminalSession(std::optional<QString> stored = std::nullopt)
{
    AgentSession::Init init;
    init.workingDirectory = QDir::homePath();
    init.style = ChatStyle::terminal;
    auto session = std::make_unique<AgentSession>(init);
    session->setLocalhostURL(stored);
    return session;
}

// What a blocking connect on 127.0.0.1 says of each port, for the list the
// application probes.
std::optional<int> plainScan(const QList<int>& ports)
{
    // Each port is tried on IPv4 and then on ::1 before the next port, so an earlier port in the
    // list wins, just as detect orders its answers.
    for (int port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(quint16(port));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only a listening server makes connect return 0; a refusal or any other error counts as
        // closed, and the socket is closed either way.
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
        ::close(fd);
        if (ok)
            return port;
        if (LocalhostPortDetector::probe(QHostAddress(QHostAddress::LocalHostIPv6), port))
            return port;
    }
    // Reached when no port of the list answered on either address.
    return std::nullopt;
}

// Sorted so comparisons don't depend on the order the file system lists entries; hidden entries
// are left out by these filters.
QStringList entries(const QString& dir)
{
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace

class TestLocalhostPreview : public QObject {
    Q_OBJECT
private slots:
    void normalize_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<std::optional<QString>>("expected");
        const auto none = std::optional<QString>();
        const auto some = [](const char* s) { return std::optional<QString>(QString::fromUtf8(s)); };
        QTest::newRow("port with spaces and line break") << "  3000\n" << some("http://localhost:3000");
        QTest::newRow("plus sign") << "+8080" << some("http://localhost:8080");
        QTest::newRow("highest port") << "65535" << some("http://localhost:65535");
        QTest::newRow("host and port") << "localhost:5173" << some("http://localhost:5173");
        QTest::newRow("address with path") << "127.0.0.1:8000/app" << some("http://127.0.0.1:8000/app");
        QTest::newRow("scheme kept") << "https://localhost:8443/" << some("https://localhost:8443/");
        QTest::newRow("zero is a host") << "0" << some("http://0");
        QTest::newRow("minus one is a host") << "-1" << some("http://-1");
        QTest::newRow("too big is a host") << "70000" << some("http://70000");
        QTest::newRow("ipv6 literal") << "[::1]:5173" << some("http://[::1]:5173");
        QTest::newRow("empty") << "" << none;
        QTest::newRow("white space") << " \t\n " << none;
        QTest::newRow("does not parse") << "local host:3000" << none;
        QTest::newRow("bad port") << "localhost:99x" << none;
        QTest::newRow("unclosed bracket") << "http://[::1" << none;
        QTest::newRow("no host behind a scheme") << "localhost:3000/?next=http://x" << none;
        QTest::newRow("file address") << "file:///etc/passwd" << none;
    }

    void normalize()
    {
        QFETCH(QString, input);
        QFETCH(std::optional<QString>, expected);
        const auto address = LocalhostURL::normalize(input);
        // Only the text of the address is compared; an empty result maps to an empty optional, so
        // rows can expect either outcome.
        QCOMPARE(address ? std::optional<QString>(address->text) : std::nullopt, expected);
    }

    // The text and the parsed URL of a port's address must agree, and a negative port yields no
    // address.
    void forPort()
    {
        QCOMPARE(LocalhostURL::forPort(4000)->text, QStringLiteral("http://localhost:4000"));
        QCOMPARE(LocalhostURL::forPort(4000)->url, QUrl(QStringLiteral("http://localhost:4000")));
        QVERIFY(!LocalhostURL::forPort(-3));
    }

    // Servers on two ports of the list: the earlier port in the list wins,
    // whatever order they started in; a server on ::1 alone counts.
    void detectionOrder()
    {
        // Each RefusedPort holds a port that refuses connects; port() is 0 when none could be
        // held. release() frees that exact port so a server can bind it.
        PreviewServers::RefusedPort first;
        PreviewServers::RefusedPort second;
        QVERIFY(first.port() && second.port());
        const int firstPort = first.port();
        const int secondPort = second.port();
        second.release();
        // Bound only on ::1, so finding it with the default addresses shows that detect probes
        // IPv6 too.
        auto later = PreviewServers::httpServer(secondPort, QStringLiteral("::1"));
        QVERIFY(later);
        QCOMPARE(LocalhostPortDetector::detect({firstPort, secondPort}), std::optional<int>(secondPort));
        first.release();
        auto earlier = PreviewServers::httpServer(firstPort, QStringLiteral("127.0.0.1"));
        QVERIFY(earlier);
        // Both ports now answer, and firstPort wins by its place in the list even though its
        // server started last.
        QCOMPARE(LocalhostPortDetector::detect({firstPort, secondPort}), std::optional<int>(firstPort));
        // IPv4 alone misses the ::1 server.
        QCOMPARE(LocalhostPortDetector::detect({secondPort}, {QHostAddress(QHostAddress::LocalHost)}), std::nullopt);
    }

    // Eleven held ports, with a server only on the last, so detection must get past ten refused
    // ports on every loopback address before it succeeds.
    void lastPortAfterTenRefusals()
    {
        std::vector<std::unique_ptr<PreviewServers::RefusedPort>> refused;
        QList<int> ports;
        for (int i = 0; i < 11; ++i) {
            refused.push_back(std::make_unique<PreviewServers::RefusedPort>());
            QVERIFY(refused.back()->port());
            ports << refused.back()->port();
        }
        refused.back()->release();
        auto server = PreviewServers::httpServer(ports.last(), QStringLiteral("127.0.0.1"));
        QVERIFY(server);
        // Twenty refusals come back at once; none waits for its limit, here
        // so long that only a probe waiting it out reaches it. One refusal on
        // each address first, so that such a probe fails the test after one
        // limit rather than twenty.
        constexpr std::chrono::milliseconds limit{300000};
        for (const QHostAddress& address : LocalhostPortDetector::loopbackAddresses()) {
            QElapsedTimer timer;
            timer.start();
            QVERIFY(!LocalhostPortDetector::probe(address, ports.first(), limit));
            // Well under the 300 s limit, which shows that a refusal returns at once rather than
            // after the wait.
            QVERIFY2(timer.elapsed() < limit.count(), qPrintable(QString::number(timer.elapsed())));
        }
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(LocalhostPortDetector::detect(ports, LocalhostPortDetector::loopbackAddresses(), limit),
                 std::optional<int>(ports.last()));
        QVERIFY2(timer.elapsed() < limit.count(), qPrintable(QString::number(timer.elapsed())));
        // With the server gone, the port is taken back as a refused port. The call is retried
        // until RefusedPort holds it, within EventWaits::minimumMs.
        server.reset();
        // Held again, so nothing else can answer on it.
        QVERIFY(QTest::qWaitFor([&] {
            refused.back() = std::make_unique<PreviewServers::RefusedPort>(ports.last());
            return refused.back()->port() != 0;
        }, EventWaits::minimumMs));
        // All eleven ports now refuse, so there is no answer.
        QCOMPARE(LocalhostPortDetector::detect(ports), std::nullopt);
        // Ports outside 1..65535 give no answer rather than being probed.
        QCOMPARE(LocalhostPortDetector::detect({0, -1, 70000}), std::nullopt);
    }

    // stuckListener gives a port whose connects never complete. The asserts bound detect's own
    // default limit to between 250 ms and EventWaits::minimumMs.
    void listenerThatNeverAccepts()
    {
        auto stuck = PreviewServers::stuckListener();
        QVERIFY(stuck);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(LocalhostPortDetector::detect({stuck->port}), std::nullopt);
        const qint64 elapsed = timer.elapsed();
        // It waited for its limit (the listener really holds connects), and
        // gave up: a plain connect to it would hold for minutes.
        QVERIFY2(elapsed >= 250, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < EventWaits::minimumMs, qPrintable(QString::number(elapsed)));
    }

    // The list the application probes agrees with plain connects to it.
    void commonPortsAgainstPlainConnects()
    {
        // Both the set and the order matter, since order decides which of several running servers
        // wins.
        QCOMPARE(LocalhostPortDetector::commonPorts(),
                 (QList<int>{3000, 5173, 5174, 8080, 4321, 8000, 3001, 4000, 5000, 1234, 9000}));
        // Compares against whatever is really listening on this machine, so it holds with or
        // without local servers.
        QCOMPARE(LocalhostPortDetector::detect(), plainScan(LocalhostPortDetector::commonPorts()));
    }

    // A stored address that normalizes is shown at once and the detector is never called; the 50
    // ms wait gives any worker time to have called it.
    void storedAddressShownWithoutDetection()
    {
        auto session = terminalSession(QStringLiteral("http://localhost:4000"));
        std::atomic<int> calls = 0;
        // The model takes the session and a detector callable. The counter is atomic because the
        // callable runs on a worker thread, not on the test's thread.
        LocalhostPanelModel model(session.get(), [&] {
            ++calls;
            return std::optional<int>();
        });
        QCOMPARE(model.currentURL()->text, QStringLiteral("http://localhost:4000"));
        QCOMPARE(model.urlString(), QStringLiteral("http://localhost:4000"));
        QVERIFY(!model.isDetecting());
        QTest::qWait(50);
        QCOMPARE(calls.load(), 0);
        QVERIFY(!model.detectedNothing());
    }

    // The stale text "local host" doesn't normalize, so detection runs as if nothing were stored,
    // and a found port replaces it. With no server nothing is shown and the stored value stays.
    void detection_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<std::optional<int>>("found");
        QTest::addColumn<std::optional<QString>>("shown");
        QTest::newRow("nothing stored, server") << std::optional<QString>() << std::optional<int>(5173)
                                                << std::optional<QString>("http://localhost:5173");
        QTest::newRow("stale stored text, server") << std::optional<QString>("local host") << std::optional<int>(3000)
                                                   << std::optional<QString>("http://localhost:3000");
        QTest::newRow("nothing stored, no server") << std::optional<QString>() << std::optional<int>()
                                                   << std::optional<QString>();
    }

    void detection()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(std::optional<int>, found);
        QFETCH(std::optional<QString>, shown);
        auto session = terminalSession(stored);
        std::atomic<int> calls = 0;
        LocalhostPanelModel model(session.get(), [&] {
            ++calls;
            return found;
        });
        // Before the detection ends: no address, not "nothing found".
        QVERIFY(!model.currentURL());
        QVERIFY(!model.detectedNothing());
        // QTRY spins the event loop, which is how the worker's result reaches the model on the
        // main thread.
        QTRY_VERIFY(!model.isDetecting());
        QCOMPARE(calls.load(), 1);
        QCOMPARE(model.currentURL() ? std::optional<QString>(model.currentURL()->text) : std::nullopt, shown);
        QCOMPARE(model.detectedNothing(), !shown);
        // The session is written only when a port was found; otherwise it keeps what it had, here
        // an empty optional.
        QCOMPARE(session->localhostURL(), shown ? shown : stored);
    }

    // The detection blocks a worker, never the main thread: it is held until
    // the main thread has run timers of its own, and a detection run on the
    // main thread would hold the model's making for the whole hold.
    void slowDetectionLeavesTheMainThreadFree()
    {
        auto session = terminalSession();
        constexpr auto hold = 300s;
        // Shared, so the worker's copy keeps the flag alive even after the test returns. The guard
        // sets it on any exit, so a failed check still lets the worker end.
        auto go = std::make_shared<std::atomic<bool>>(false);
        const auto release = qScopeGuard([go] { go->store(true); });
        QElapsedTimer timer;
        timer.start();
        LocalhostPanelModel model(session.get(), [go, hold] {
            // The deadline ends the worker after the hold even if the flag is never set.
            const auto until = std::chrono::steady_clock::now() + hold;
            while (!go->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            return std::optional<int>();
        });
        // The constructor must return at once, which it could not do if detection ran on this
        // thread.
        QVERIFY2(timer.elapsed() < EventWaits::minimumMs, qPrintable(QString::number(timer.elapsed())));
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        // Five 20 ms ticks fire while detection is still held, proving the main event loop keeps
        // running.
        QTRY_VERIFY(ticks >= 5);
        QVERIFY(model.isDetecting());
        go->store(true);
        // Once released the detector finds nothing, and that result arrives on the main thread.
        QTRY_VERIFY(model.detectedNothing());
    }

    // A model gone before its detection ends is not called back.
    void modelGoneDuringDetection()
    {
        auto session = terminalSession();
        std::atomic<bool> release = false;
        // The detector loops until released, so the model is destroyed while its detection is
        // still running.
        auto model = std::make_unique<LocalhostPanelModel>(session.get(), [&] {
            while (!release)
                std::this_thread::sleep_for(5ms);
            return std::optional<int>(3000);
        });
        model.reset();
        release = true;
        // Gives any queued result time to be delivered; the session staying empty shows the result
        // was dropped.
        QTest::qWait(100);
        QCOMPARE(session->localhostURL(), std::nullopt);
    }

    void submitAfterNothingFoundIsKeptAcrossRelaunch()
    {
        // The fixture keeps state on disk, so a second make() reads back what persistOpenSessions
        // wrote.
        AppStateFixture fixture;
        const QString folder = fixture.folder(QStringLiteral("web"));
        {
            AppState& state = fixture.make();
            AgentSession* session = state.createSession(AgentKind::claude, std::nullopt, folder, std::nullopt,
                                                        ChatStyle::terminal).data();
            LocalhostPanelModel model(session, [] { return std::optional<int>(); });
            QTRY_VERIFY(model.detectedNothing());
            QSignalSpy fieldChanges(&model, &LocalhostPanelModel::urlStringChanged);
            // Unparseable text is submitted: the field keeps the typed text, no address is set,
            // "nothing found" stays, and the session is not written.
            model.setUrlString(QStringLiteral("local host"));
            model.submit();
            QCOMPARE(model.urlString(), QStringLiteral("local host"));
            QVERIFY(!model.currentURL());
            QVERIFY(model.detectedNothing());
            QCOMPARE(session->localhostURL(), std::nullopt);
            // "3000" normalizes, so the field is rewritten to the full address, the session stores
            // it, and "nothing found" clears.
            model.setUrlString(QStringLiteral("3000"));
            model.submit();
            QCOMPARE(model.currentURL()->url, QUrl(QStringLiteral("http://localhost:3000")));
            QCOMPARE(model.urlString(), QStringLiteral("http://localhost:3000"));
            QVERIFY(!model.detectedNothing());
            QCOMPARE(session->localhostURL(), std::optional<QString>(QStringLiteral("http://localhost:3000")));
            state.persistOpenSessions();
        }
        AppState& relaunched = fixture.make();
        QCOMPARE(relaunched.sessions().size(), 1);
        AgentSession* restored = relaunched.sessions().first().data();
        QCOMPARE(restored->localhostURL(), std::optional<QString>(QStringLiteral("http://localhost:3000")));
        // This detector would report 9000, but the restored address is shown and no detection
        // starts.
        LocalhostPanelModel model(restored, [] { return std::optional<int>(9000); });
        QCOMPARE(model.currentURL()->text, QStringLiteral("http://localhost:3000"));
        QVERIFY(!model.isDetecting());
    }

    // There are 25 renders numbered 1..25. Keeping 20 removes the five lowest numbers, keeping 30
    // exceeds the count, and keeping -1 removes nothing.
    void prune_data()
    {
        QTest::addColumn<int>("keep");
        QTest::addColumn<QStringList>("gone");
        QStringList firstFive;
        for (int i = 1; i <= 5; ++i)
            firstFive << QStringLiteral("render-%1.png").arg(i);
        QTest::newRow("keep 20") << 20 << firstFive;
        QTest::newRow("keep 30") << 30 << QStringList();
        QTest::newRow("keep -1") << -1 << QStringList();
    }

    void prune()
    {
        QFETCH(int, keep);
        QFETCH(QStringList, gone);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("renders"));
        // Written newest first, so the listing order is not the numbers' order.
        for (int i = 25; i >= 1; --i)
            QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/render-%1.png").arg(i), "x"));
        // None of these fit render-<digits>.png exactly (letters, no digits, a space, a capital
        // R), so prune leaves them whatever keep is.
        for (const char* other : {"render-abc.png", "notes.txt", "render-.png", "render- 3.png", "Render-2.png"})
            QVERIFY(TestSupport::writeFile(dir + u'/' + QLatin1String(other), "x"));
        const QStringList before = entries(dir);
        PreviewCapture::prune(dir, keep);
        // The expected listing is the one before the prune, minus the files that row expects gone.
        QStringList expected = before;
        for (const QString& name : gone)
            expected.removeOne(name);
        QCOMPARE(entries(dir), expected);
    }

    void captures()
    {
        const QUuid id = QUuid::createUuid();
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString base = QDir::homePath() + QStringLiteral("/.corvanta/previews");
        QCOMPARE(PreviewCapture::defaultBaseDir(), base);
        // The session folder is named by the uppercase id without braces, directly under the base.
        const QString folder = base + u'/' + id.toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(folder.contains(QRegularExpression(QStringLiteral("/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))));

        // Uses the default base and the current time; the file name carries a 13-digit number.
        const auto now = PreviewCapture::save(image, id);
        QVERIFY(now);
        QVERIFY(QFileInfo(*now).isAbsolute());
        QCOMPARE(QFileInfo(*now).absolutePath(), folder);
        QVERIFY(QFileInfo(*now).fileName().contains(QRegularExpression(QStringLiteral("^render-\\d{13}\\.png$"))));
        QImage back(*now);
        QCOMPARE(back.size(), image.size());
        QCOMPARE(back.pixelColor(3, 3), QColor(Qt::darkCyan));

        QFile::remove(*now);
        // There are 21 saves at times 1000..1020. The save at 1020 leaves 20 files, 1001..1020, so
        // the oldest by number is pruned.
        for (qint64 ms = 1000; ms < 1021; ++ms)
            QVERIFY(PreviewCapture::save(image, id, base, ms));
        QStringList expected;
        for (qint64 ms = 1001; ms < 1021; ++ms)
            expected << QStringLiteral("render-%1.png").arg(ms);
        // entries() sorts lexically; all these names have the same length, so that order matches
        // the numbers.
        expected.sort();
        QCOMPARE(entries(folder), expected);

        // A null image can't be encoded, so no file is written and pngData returns nothing.
        QVERIFY(!PreviewCapture::save(QImage(), id, base, 5));
        QVERIFY(!PreviewCapture::pngData(QImage()));

        // Only the session's folder goes; the shared base stays for other sessions.
        PreviewCapture::removePreviews(id, base);
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(QFileInfo::exists(base));
        PreviewCapture::removePreviews(QUuid::createUuid(), base); // never captured: nothing happens
    }

    // Another local user reads none of the screenshots, new ones or those an
    // older build left world-readable, once the tree is written to again; a
    // link planted for a session's folder is not followed.
    void privateToOtherUsers()
    {
        REQUIRE_OTHER_USER(account);
        OtherUser::openTestHome();
        // With umask 022, new files and folders would be readable by others by default, so save
        // must set its own modes.
        const mode_t oldMask = ::umask(022);
        const auto restoreMask = qScopeGuard([&] { ::umask(oldMask); });
        const QString corvanta = QDir::homePath() + QStringLiteral("/.corvanta");
        const QString base = corvanta + QStringLiteral("/previews");
        const QUuid oldId = QUuid::createUuid();
        const QString oldFolder = PreviewCapture::sessionDir(oldId, base);
        const QString oldShot = oldFolder + QStringLiteral("/render-1.png");
        QVERIFY(TestSupport::writeFile(oldShot, "old screenshot"));
        QVERIFY(QFile::setPermissions(oldShot, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        // As an older build left the tree.
        for (const QString& folder : {corvanta, base, oldFolder})
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        // A control file: the other user reading it shows that the home and the tree can be
        // traversed, so later failures come from the tree's own modes.
        const QString readable = corvanta + QStringLiteral("/readable.txt");
        QVERIFY(TestSupport::writeFile(readable, "open"));
        QVERIFY(QFile::setPermissions(readable, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        const auto cat = [](const QString& path) { return OtherUser::run(QStringLiteral("/bin/cat"), {path}); };
        // lstat reports a link's own mode rather than its target's; only the permission bits are
        // kept.
        const auto modeOf = [](const QString& path) {
            struct stat st {};
            ::lstat(QFile::encodeName(path).constData(), &st);
            return int(st.st_mode & 07777);
        };
        // The other user can get this far: only the tree's own modes keep it out.
        QCOMPARE(cat(readable).out, QByteArray("open"));
        QCOMPARE(cat(oldShot).out, QByteArray("old screenshot"));

        QImage image(16, 16, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QUuid newId = QUuid::createUuid();
        const auto shot = PreviewCapture::save(image, newId, base, 2000);
        QVERIFY(shot);
        // The old session's folder is written to again, which is what tightens it and the base
        // from 0755 to 0700.
        QVERIFY(PreviewCapture::save(image, oldId, base, 2001));
        for (const QString& folder : {base, PreviewCapture::sessionDir(newId, base), oldFolder}) {
            QCOMPARE(modeOf(folder), 0700);
        }
        QCOMPARE(modeOf(*shot), 0600);
        // The old screenshot keeps its 0644 file mode, but its folder now being 0700 keeps the
        // other user from reading it.
        for (const QString& path : {*shot, oldShot, oldFolder + QStringLiteral("/render-2001.png")}) {
            const auto read = cat(path);
            QVERIFY2(read.exitCode != 0 && read.out.isEmpty(), qPrintable(path));
        }
        QVERIFY(OtherUser::run(QStringLiteral("/bin/ls"), {base}).exitCode != 0);

        const QString elsewhere = TestSupport::makeTempDir(QStringLiteral("elsewhere"));
        QVERIFY(::chmod(QFile::encodeName(elsewhere).constData(), 0755) == 0);
        const QUuid planted = QUuid::createUuid();
        // A link to a 0755 folder outside the tree sits where this session's folder would be. save
        // refuses it, writes nothing there, and leaves the target's mode unchanged.
        QVERIFY(QFile::link(elsewhere, PreviewCapture::sessionDir(planted, base)));
        QVERIFY(!PreviewCapture::save(image, planted, base, 3000));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(modeOf(elsewhere), 0755);
    }

    void unwritableFolderGivesNone()
    {
        // The base path is a regular file, so no folders can be made beneath it and save must
        // return nothing.
        const QString base = TestSupport::makeTempDir(QStringLiteral("blocked")) + QStringLiteral("/file");
        QVERIFY(TestSupport::writeFile(base, "not a folder"));
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(!PreviewCapture::save(image, QUuid::createUuid(), base, 1));
    }
};

// Runs with a core application, whose event loop delivers the timers and worker results these
// tests wait on; the moc include is needed because the Q_OBJECT class lives in this file.
QTEST_GUILESS_MAIN(TestLocalhostPreview)
#include "tst_localhostpreview.moc"
