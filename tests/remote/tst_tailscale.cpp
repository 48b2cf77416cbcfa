// Publishing on the tailnet through the fake `tailscale`: the exact command
// lines, the states and texts they give, publications that live as long as
// their runs, the program search, large and hung runs; and the preview
// controller: port checks, loopback probes (IPv4 and
// IPv6 only), stops, and a stop that arrives while a start is still running.

#include "common/FakeTailscale.h"
#include "common/GrowingTimeout.h"

#include "model/SerialQueue.h"
#include "remote/PreviewController.h"
#include "remote/RemoteSessionBridge.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

using State = TailscaleServe::State;

namespace {

// The fake's DNS name without its trailing dot, the form every expected URL uses.
const QString kHost = QStringLiteral("mac.tail1234.ts.net");
// The command line logged each time serve status is read.
const QString kServeStatus = QStringLiteral("serve status --json");

// Searches only the fake's path, with a 30 s run time-out unless a test needs a shorter or longer
// one.
TailscaleServe serveAt(const FakeTailscale& fake, int timeoutMs = 30000)
{
    TailscaleServe::Options o = TailscaleServe::Options::onlyAt({fake.path()});
    o.timeoutMs = timeoutMs;
    return TailscaleServe(o);
}

// A state written for a 5 s run time-out, as it reads with another one.
State withTimeout(State state, int timeoutMs)
{
    // The expected texts are written for 5 s. QString::number of the seconds prints 5000 ms as "5"
    // and 7500 ms as "7.5", so " in 5 s" becomes " in 7.5 s".
    state.text.replace(QStringLiteral(" in 5 s"), QStringLiteral(" in ") + QString::number(timeoutMs / 1000.0) + " s");
    return state;
}

// A Node server listening on ::1 only, as a development server on
// "localhost" often does.
class NodeListener {
public:
    // Starts node with an inline server that ends each connection, listens on the given host at
    // port 0 and prints the port it got; the script exits when its standard input closes.
    explicit NodeListener(const QString& host)
    {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        // Without node, or without a printed port within 60 s, port stays 0 and the test skips.
        if (node.isEmpty()) return;
        m_node.setProgram(node);
        m_node.setArguments({QStringLiteral("-e"),
                             QStringLiteral("const s=require('net').createServer(c=>c.end());"
                                            "s.listen(0,'%1',()=>console.log(s.address().port));"
                                            "process.stdin.on('end',()=>process.exit(0));process.stdin.resume();")
                                 .arg(host)});
        m_node.start();
        if (!m_node.waitForStarted(60000) || !m_node.waitForReadyRead(60000)) return;
        // The first output line is the port; trimmed drops its newline.
        port = m_node.readLine().trimmed().toInt();
    }
    // Closing standard input lets the script exit by itself; it is killed only if it has not ended
    // within 3 s.
    ~NodeListener()
    {
        m_node.closeWriteChannel();
        if (!m_node.waitForFinished(3000)) m_node.kill();
        m_node.waitForFinished(1000);
    }
    // 0 until the listener reports a port.
    int port = 0;

private:
    QProcess m_node;
};

} // namespace

// Lets QCOMPARE print a State as kind(text). The kind is used as an index into the names, so they
// must stay in the enum's order.
char* toString(const TailscaleServe::State& s)
{
    static const char* kinds[] = {"serving", "failed", "notInstalled", "off"};
    return QTest::toString(QStringLiteral("%1(%2)").arg(QLatin1String(kinds[int(s.kind)]), s.text));
}

class TestTailscale : public QObject {
    Q_OBJECT

private slots:
    void enableRunsServeThenStatus()
    {
        FakeTailscale fake;
        const TailscaleServe ts = serveAt(fake);
        // Publishing at 443 gives the bare https host with no port.
        QCOMPARE(ts.enable(8787), State::serving(QStringLiteral("https://") + kHost));
        // The phone server's address itself, not a name; in the foreground,
        // and counted as made once the daemon lists it.
        QCOMPARE(fake.log(), QStringList({"serve --yes --https=443 127.0.0.1:8787", kServeStatus, "status --json"}));
        QCOMPARE(fake.published(443), QStringLiteral("127.0.0.1:8787"));
        QVERIFY(!fake.background(443));
        QVERIFY(ts.foreground().holds(443));
        fake.clearLog();
        // The preview goes to 8443, targets localhost, and its URL carries the port and a trailing
        // slash.
        QCOMPARE(ts.enablePreview(5173), State::serving(QStringLiteral("https://mac.tail1234.ts.net:8443/")));
        QCOMPARE(fake.log(), QStringList({"serve --yes --https=8443 localhost:5173", kServeStatus, "status --json"}));
        QCOMPARE(fake.published(8443), QStringLiteral("localhost:5173"));
        // Another port takes the slot over; the earlier run ends.
        fake.clearLog();
        QCOMPARE(ts.enablePreview(5174), State::serving(QStringLiteral("https://mac.tail1234.ts.net:8443/")));
        // The switch to the new target takes time, so the test waits for it.
        QTRY_COMPARE_WITH_TIMEOUT(fake.published(8443), QStringLiteral("localhost:5174"), 30000);
        // Withdrawing ends the runs: no command, nothing left.
        fake.clearLog();
        // Both withdrawals only end their runs, so the log stays empty.
        ts.disable();
        ts.disablePreview();
        QVERIFY(fake.log().isEmpty());
        QVERIFY(!fake.published(443));
        QVERIFY(!fake.published(8443));
        QVERIFY(!ts.foreground().holds(443));
    }

    // A copy shares the publications; once the last one goes, so do they.
    void publicationsGoWithTheirHolder()
    {
        FakeTailscale fake;
        {
            const TailscaleServe ts = serveAt(fake);
            // Copies share one set of publications. Only after both are destroyed does 443 go
            // away, which the test waits for.
            const TailscaleServe copy = ts;
            QVERIFY(copy.enable(8787).isServing());
            QVERIFY(ts.foreground().holds(443));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!fake.published(443), 30000);
    }

    // A withdrawal voids tickets taken before it: a publish still queued
    // then makes nothing. A later ticket publishes again.
    void withdrawalVoidsEarlierTickets()
    {
        FakeTailscale fake;
        const TailscaleServe ts = serveAt(fake);
        // A ticket taken before the withdrawal below.
        const quint64 early = ts.foreground().ticket(443);
        (void)ts.foreground().withdraw(443);
        // The stale ticket makes enable return off without running anything.
        QCOMPARE(ts.enable(8787, early), State::off());
        QVERIFY(!fake.published(443));
        QVERIFY(!ts.foreground().holds(443));
        // A ticket taken after the withdrawal publishes as usual.
        QCOMPARE(ts.enable(8787, ts.foreground().ticket(443)), State::serving(QStringLiteral("https://") + kHost));
        QCOMPARE(fake.published(443), QStringLiteral("127.0.0.1:8787"));
    }

    void servesPort_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("ours");
        QTest::addColumn<bool>("oursInForeground");
        // Template for a serve status with one Web site. %1 and %2 are filled by plain byte
        // replacement, not by arg.
        const QByteArray web = "{\"Web\":{\"mac.tail1234.ts.net:%1\":{\"Handlers\":{\"/\":{\"Proxy\":\"%2\"}}}}}";
        const auto site = [&](const char* port, const char* proxy) {
            return QByteArray(web).replace("%1", port).replace("%2", proxy);
        };
        QTest::newRow("loopback address") << site("443", "http://127.0.0.1:8787") << true << false;
        QTest::newRow("localhost, an older build") << site("443", "http://localhost:8787") << true << false;
        QTest::newRow("without scheme, trailing slash") << site("443", "localhost:8787/") << true << false;
        QTest::newRow("TCP forward") << QByteArray("{\"TCP\":{\"443\":{\"TCPForward\":\"127.0.0.1:8787\"}}}") << true << false;
        // The port must match whole: 8788 differs, and 87870 only begins with 8787.
        QTest::newRow("another port of ours") << site("443", "http://127.0.0.1:8788") << false << false;
        QTest::newRow("a longer port") << site("443", "http://127.0.0.1:87870") << false << false;
        // The same target at 8443 does not count, because only the 443 slot is checked.
        QTest::newRow("the preview slot") << site("8443", "http://127.0.0.1:8787") << false << false;
        QTest::newRow("another machine") << site("443", "http://10.0.0.5:8787") << false << false;
        // The host must be exactly localhost, so a name that merely begins with it fails.
        QTest::newRow("a lookalike name") << site("443", "http://localhost.evil:8787") << false << false;
        QTest::newRow("nothing served") << QByteArray("{}") << false << false;
        // Text that is not JSON, fields of the wrong type, or empty input are all read as not
        // ours.
        QTest::newRow("not JSON") << QByteArray("https://mac (tailnet only)") << false << false;
        QTest::newRow("wrong types") << QByteArray("{\"Web\":[1],\"TCP\":\"x\"}") << false << false;
        QTest::newRow("empty") << QByteArray() << false << false;
        // The same site nested under Foreground counts only for the foreground check, and never
        // for servesPort.
        const QByteArray session = "{\"Foreground\":{\"7\":" + site("443", "http://127.0.0.1:8787") + "}}";
        QTest::newRow("a running serve's") << session << false << true;
        QTest::newRow("a running serve's, another port")
            << QByteArray("{\"Foreground\":{\"7\":" + site("443", "http://127.0.0.1:8788") + "}}") << false << false;
        QTest::newRow("a running serve's, the preview slot")
            << QByteArray("{\"Foreground\":{\"7\":" + site("8443", "http://127.0.0.1:8787") + "}}") << false << false;
        QTest::newRow("Foreground not an object") << QByteArray("{\"Foreground\":[1]}") << false << false;
    }
    void servesPort()
    {
        QFETCH(QByteArray, status);
        QFETCH(bool, ours);
        QFETCH(bool, oursInForeground);
        // Both checks are asked about slot 443 and port 8787.
        QCOMPARE(TailscaleServe::servesPort(status, 443, 8787), ours);
        QCOMPARE(TailscaleServe::servesPortInForeground(status, 443, 8787), oursInForeground);
    }

    // A publication of our port left from before is withdrawn; anything else
    // served at 443 is left alone.
    void withdrawStale()
    {
        FakeTailscale fake;
        const TailscaleServe ts = serveAt(fake);
        // With nothing published, only the status is read.
        QVERIFY(!ts.withdrawStale(8787).withdrew);
        QCOMPARE(fake.log(), QStringList({"serve status --json"}));
        fake.clearLog();
        // Another target at 443 is left as it is.
        fake.publish(443, QStringLiteral("localhost:9000"));
        QVERIFY(!ts.withdrawStale(8787).withdrew);
        QCOMPARE(fake.published(443), QStringLiteral("localhost:9000"));
        fake.publish(443, QStringLiteral("localhost:8787"));
        fake.clearLog();
        // Our own left-over target is withdrawn with "off".
        QVERIFY(ts.withdrawStale(8787).withdrew);
        QCOMPARE(fake.log(), QStringList({"serve status --json", "serve --yes --https=443 off"}));
        QVERIFY(!fake.published(443));
        // A running publication of ours is not a left-over one.
        QVERIFY(ts.enable(8787).isServing());
        fake.clearLog();
        QVERIFY(!ts.withdrawStale(8787).withdrew);
        QCOMPARE(fake.log(), QStringList({"serve status --json"}));
        QCOMPARE(fake.published(443), QStringLiteral("127.0.0.1:8787"));
        ts.disable();
        // A status that fails says nothing is ours.
        fake.publish(443, QStringLiteral("127.0.0.1:8787"));
        fake.set("serve-status", "exit", "1");
        QVERIFY(!ts.withdrawStale(8787).withdrew);
    }

    void leftOverPreview_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("leftOver");
        const auto site = [](const QByteArray& handlers) {
            // Builds a status that publishes HTTPS at 8443 with the given Web handlers.
            return "{\"TCP\":{\"8443\":{\"HTTPS\":true}},\"Web\":{\"mac.tail1234.ts.net:8443\":{\"Handlers\":{"
                   + handlers + "}}}}";
        };
        const auto proxy = [](const QByteArray& path, const QByteArray& target) {
            return "\"" + path + "\":{\"Proxy\":\"" + target + "\"}";
        };
        QTest::newRow("localhost, as an older build left it") << site(proxy("/", "http://localhost:5173")) << true;
        QTest::newRow("127.0.0.1") << site(proxy("/", "http://127.0.0.1:3000")) << true;
        QTest::newRow("without scheme, capitals") << site(proxy("/", "LocalHost:8080/")) << true;
        QTest::newRow("two loopback proxies") << site(proxy("/", "http://localhost:5173") + "," + proxy("/api", "http://127.0.0.1:9000"))
                                              << true;
        // Each of these breaks one of those conditions: the host, a missing port, 65536, 0, or a
        // path after the port.
        QTest::newRow("another machine") << site(proxy("/", "http://10.0.0.5:5173")) << false;
        QTest::newRow("a lookalike name") << site(proxy("/", "http://localhost.evil:5173")) << false;
        QTest::newRow("no port") << site(proxy("/", "http://localhost")) << false;
        QTest::newRow("port out of range") << site(proxy("/", "http://localhost:65536")) << false;
        QTest::newRow("port zero") << site(proxy("/", "http://localhost:0")) << false;
        QTest::newRow("a path on the port") << site(proxy("/", "http://localhost:5173/app")) << false;
        QTest::newRow("files") << site("\"/\":{\"Path\":\"/home/me/site\"}") << false;
        QTest::newRow("text") << site("\"/\":{\"Text\":\"hello\"}") << false;
        // One non-proxy handler beside a loopback proxy is enough for the preview not to count.
        QTest::newRow("a loopback proxy beside files")
            << site(proxy("/", "http://localhost:5173") + ",\"/docs\":{\"Path\":\"/srv/docs\"}") << false;
        // A site with no handlers, a TCP forward, the phone server's 443 site, and port 18443
        // (which only ends in 8443) do not count.
        QTest::newRow("no handlers") << site("") << false;
        QTest::newRow("TCP forward") << QByteArray("{\"TCP\":{\"8443\":{\"TCPForward\":\"127.0.0.1:5173\"}}}") << false;
        QTest::newRow("the phone server's port")
            << QByteArray("{\"Web\":{\"mac.tail1234.ts.net:443\":{\"Handlers\":{\"/\":{\"Proxy\":\"http://127.0.0.1:8787\"}}}}}")
            << false;
        QTest::newRow("a port ending alike")
            << QByteArray("{\"Web\":{\"mac.tail1234.ts.net:18443\":{\"Handlers\":{\"/\":{\"Proxy\":\"http://127.0.0.1:5173\"}}}}}")
            << false;
        // A running serve's preview is not left over.
        QTest::newRow("a running serve's") << "{\"Foreground\":{\"7\":" + site(proxy("/", "http://localhost:5173")) + "}}"
                                           << false;
        QTest::newRow("not JSON") << QByteArray("https://mac.tail1234.ts.net:8443 (tailnet only)") << false;
        QTest::newRow("wrong types") << QByteArray("{\"Web\":{\"x:8443\":{\"Handlers\":[1]}}}") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void leftOverPreview()
    {
        QFETCH(QByteArray, status);
        QFETCH(bool, leftOver);
        QCOMPARE(TailscaleServe::leftOverPreview(status), leftOver);
    }

    // A preview left published with --bg is withdrawn with the 443 check, in
    // the same look at `serve status`; one held by a running serve, or a
    // publication of another form, stays.
    void withdrawStalePreview()
    {
        FakeTailscale fake;
        const TailscaleServe ts = serveAt(fake);
        // One status read finds the left-over preview and withdraws only 8443.
        fake.publish(8443, QStringLiteral("localhost:5173"));
        QVERIFY(ts.withdrawStale(8787).withdrew);
        QCOMPARE(fake.log(), QStringList({kServeStatus, "serve --yes --https=8443 off"}));
        QVERIFY(!fake.published(8443));
        // With both slots left over, the single status read leads to 443 off and then 8443 off.
        fake.publish(443, QStringLiteral("127.0.0.1:8787"));
        fake.publish(8443, QStringLiteral("127.0.0.1:3000"));
        fake.clearLog();
        QVERIFY(ts.withdrawStale(8787).withdrew);
        QCOMPARE(fake.log(), QStringList({kServeStatus, "serve --yes --https=443 off", "serve --yes --https=8443 off"}));
        QVERIFY(!fake.published(443));
        QVERIFY(!fake.published(8443));

        // A preview to a non-loopback host stays published. Its marker file is then removed
        // directly from the fake's folder to clear it.
        fake.publish(8443, QStringLiteral("192.168.1.20:5173"));
        fake.clearLog();
        QVERIFY(!ts.withdrawStale(8787).withdrew);
        QCOMPARE(fake.log(), QStringList({kServeStatus}));
        QCOMPARE(fake.published(8443), QStringLiteral("192.168.1.20:5173"));
        QFile::remove(fake.dir() + QStringLiteral("/published.8443"));

        // A preview held by this instance's running serve stays published as well.
        QCOMPARE(ts.enablePreview(5173), State::serving(QStringLiteral("https://mac.tail1234.ts.net:8443/")));
        fake.clearLog();
        QVERIFY(!ts.withdrawStale(8787).withdrew);
        QCOMPARE(fake.log(), QStringList({kServeStatus}));
        QCOMPARE(fake.published(8443), QStringLiteral("localhost:5173"));
        ts.disablePreview();
    }

    void failureTexts_data()
    {
        QTest::addColumn<QByteArray>("serveExit");
        QTest::addColumn<QByteArray>("serveStdout");
        QTest::addColumn<QByteArray>("serveStderr");
        QTest::addColumn<QByteArray>("statusStdout");
        QTest::addColumn<QByteArray>("statusStderr");
        QTest::addColumn<State>("enabled");
        QTest::addColumn<State>("preview");
        // A status whose DNSName yields the usual host.
        const QByteArray good = "{\"Self\":{\"DNSName\":\"mac.tail1234.ts.net.\"}}";
        const State noAddress = State::failed(QStringLiteral("Couldn't read the tailnet address from Tailscale."));
        // Standard error, trimmed, becomes the failure text, and standard output is ignored.
        QTest::newRow("serve fails with standard error")
            << QByteArray("1") << QByteArray("ignored") << QByteArray("  boom: access denied\n") << good << QByteArray()
            << State::failed("boom: access denied") << State::failed("boom: access denied");
        // With no standard error, trimmed standard output becomes the text.
        QTest::newRow("serve fails with standard output only")
            << QByteArray("2") << QByteArray("\nserve config denied\n\n") << QByteArray() << good << QByteArray()
            << State::failed("serve config denied") << State::failed("serve config denied");
        // A serve that fails silently gives an empty text.
        QTest::newRow("serve fails silently") << QByteArray("1") << QByteArray() << QByteArray() << good << QByteArray()
                                              << State::failed("") << State::failed("");
        // Once serve works but no address is read, enable reports "Serving, but ..." followed by
        // any detail, with no trailing space when there is none; the preview gives noAddress
        // without a detail.
        QTest::newRow("status says nothing: no trailing space")
            << QByteArray("0") << QByteArray() << QByteArray() << QByteArray() << QByteArray()
            << State::failed("Serving, but couldn't read the tailnet address from Tailscale.") << noAddress;
        QTest::newRow("status without DNSName: its output is the detail")
            << QByteArray("0") << QByteArray() << QByteArray() << QByteArray("{\"Self\":{}}\n") << QByteArray()
            << State::failed("Serving, but couldn't read the tailnet address from Tailscale. {\"Self\":{}}") << noAddress;
        // The status command's standard error, trimmed, is the detail.
        QTest::newRow("status fails with standard error")
            << QByteArray("0") << QByteArray() << QByteArray() << QByteArray() << QByteArray("failed to connect to local tailscaled\n")
            << State::failed("Serving, but couldn't read the tailnet address from Tailscale. failed to connect to "
                             "local tailscaled")
            << noAddress;
        QTest::newRow("status not JSON, told on standard output")
            << QByteArray("0") << QByteArray() << QByteArray() << QByteArray("  Logged out.\n") << QByteArray()
            << State::failed("Serving, but couldn't read the tailnet address from Tailscale. Logged out.") << noAddress;
        // A DNSName of only a dot counts as no address, and the status output becomes the detail.
        QTest::newRow("DNSName only a dot")
            << QByteArray("0") << QByteArray() << QByteArray() << QByteArray("{\"Self\":{\"DNSName\":\".\"}}")
            << QByteArray() << State::failed("Serving, but couldn't read the tailnet address from Tailscale. "
                                             "{\"Self\":{\"DNSName\":\".\"}}")
            << noAddress;
    }
    void failureTexts()
    {
        QFETCH(QByteArray, serveExit);
        QFETCH(QByteArray, serveStdout);
        QFETCH(QByteArray, serveStderr);
        QFETCH(QByteArray, statusStdout);
        QFETCH(QByteArray, statusStderr);
        QFETCH(State, enabled);
        QFETCH(State, preview);
        FakeTailscale fake;
        // Each row sets the fake's exit code and outputs for serve and status before the two
        // enables.
        fake.set("serve", "exit", serveExit);
        // A serve that publishes says so on its own.
        if (!serveStdout.isEmpty()) fake.set("serve", "stdout", serveStdout);
        fake.set("serve", "stderr", serveStderr);
        fake.set("status", "stdout", statusStdout);
        fake.set("status", "stderr", statusStderr);
        const TailscaleServe ts = serveAt(fake);
        QCOMPARE(ts.enable(8787), enabled);
        // Both slots are tried on the same fake, so each row checks the 443 and preview texts
        // together.
        QCOMPARE(ts.enablePreview(3000), preview);
        // A failed serve asks for no address.
        QCOMPARE(fake.log().count("status --json"), serveExit == "0" ? 2 : 0);
        // A refused one is not running.
        if (serveExit != "0") QVERIFY(!ts.foreground().holds(443));
    }

    void parseTailnetHost_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("host"); // empty: none
        // Only one trailing dot is dropped: "mac.." gives "mac.".
        QTest::newRow("trailing dot dropped") << QByteArray("{\"Self\":{\"DNSName\":\"mac.tail1234.ts.net.\"}}") << kHost;
        QTest::newRow("no trailing dot") << QByteArray("{\"Self\":{\"DNSName\":\"mac.tail1234.ts.net\"}}") << kHost;
        QTest::newRow("only one dot dropped") << QByteArray("{\"Self\":{\"DNSName\":\"mac..\"}}") << QString("mac.");
        // Anything but an object holding Self holding a non-empty string DNSName gives no host.
        QTest::newRow("array") << QByteArray("[]") << QString();
        QTest::newRow("malformed") << QByteArray("{\"Self\":") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("Self not an object") << QByteArray("{\"Self\":\"mac\"}") << QString();
        QTest::newRow("DNSName a number") << QByteArray("{\"Self\":{\"DNSName\":7}}") << QString();
        QTest::newRow("DNSName empty") << QByteArray("{\"Self\":{\"DNSName\":\"\"}}") << QString();
        // A lone surrogate escape gives no host, while a proper surrogate pair decodes to one
        // character outside the basic plane.
        QTest::newRow("DNSName with a lone surrogate")
            << QByteArray("{\"Self\":{\"DNSName\":\"mac\\udddd.ts.net.\"}}") << QString();
        QTest::newRow("DNSName beyond the basic plane")
            << QByteArray("{\"Self\":{\"DNSName\":\"mac\\ud83d\\ude00.ts.net.\"}}") << QString("mac\U0001F600.ts.net");
        QTest::newRow("other fields around")
            << QByteArray("{\"Version\":\"1.2\",\"Self\":{\"HostName\":\"x\",\"DNSName\":\"box.example.ts.net.\"},"
                          "\"Peer\":{}}")
            << QString("box.example.ts.net");
    }
    void parseTailnetHost()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, host);
        const auto parsed = TailscaleServe::parseTailnetHost(json);
        QCOMPARE(parsed.value_or(QString()), host);
        QCOMPARE(parsed.has_value(), !host.isEmpty());
        const auto preview = TailscaleServe::previewURL(json, 8443);
        QCOMPARE(preview.value_or(QString()), host.isEmpty() ? QString() : "https://" + host + ":8443/");
    }

    void programSearch_data()
    {
        QTest::addColumn<QStringList>("present"); // of "first", "second", "found", "bundle"
        QTest::addColumn<bool>("whichAnswers");
        QTest::addColumn<QString>("expected"); // empty: none
        // Search order: the fixed paths that are executable, then the which program's answer, then
        // the later paths.
        QTest::newRow("both fixed places: the first") << QStringList{"first", "second", "found", "bundle"} << true << "first";
        QTest::newRow("only the second") << QStringList{"second", "found", "bundle"} << true << "second";
        QTest::newRow("which") << QStringList{"found", "bundle"} << true << "found";
        // which names found, but found does not exist here, so its answer is passed over and the
        // bundle is used.
        QTest::newRow("which names a missing file") << QStringList{"bundle"} << true << "bundle";
        QTest::newRow("which finds nothing: the bundle") << QStringList{"found", "bundle"} << false << "bundle";
        // The later paths are checked for existence too, so with nothing present there is no
        // result.
        QTest::newRow("nothing anywhere") << QStringList{} << false << QString();
    }
    void programSearch()
    {
        QFETCH(QStringList, present);
        QFETCH(bool, whichAnswers);
        QFETCH(QString, expected);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("search"));
        const auto at = [&](const QString& name) { return dir + u'/' + name; };
        // The third argument makes the file executable; the not-executable file below is written
        // without that flag.
        for (const QString& name : present) TestSupport::writeFile(at(name), "#!/bin/sh\n", true);
        TestSupport::writeFile(at("not-executable"), "#!/bin/sh\n", false);
        // The fake which prints the found path padded with spaces, so its answer has to be
        // trimmed; otherwise it exits with 1.
        TestSupport::writeFile(at("which"),
                               whichAnswers ? QStringLiteral("#!/bin/sh\necho '  %1  '\n").arg(at("found")).toUtf8()
                                            : QByteArray("#!/bin/sh\nexit 1\n"),
                               true);
        TailscaleServe::Options o;
        // The non-executable entry comes first, so the search has to skip it.
        o.fixedPaths = {at("not-executable"), at("first"), at("second")};
        o.whichProgram = at("which");
        o.laterPaths = {at("bundle")};
        QCOMPARE(TailscaleServe(o).cliPath().value_or(QString()), expected.isEmpty() ? QString() : at(expected));
    }

    // No program: nothing is published and nothing runs.
    void notInstalled()
    {
        FakeTailscale fake;
        const QString missing = fake.dir() + QStringLiteral("/missing");
        // Only a path that does not exist is searched.
        const TailscaleServe ts(TailscaleServe::Options::onlyAt({missing}));
        QCOMPARE(ts.enable(8787), State::notInstalled());
        QCOMPARE(ts.enablePreview(5173), State::notInstalled());
        ts.disable();
        ts.disablePreview();
        // Neither the enables nor the withdrawals run any command.
        QVERIFY(fake.log().isEmpty());
    }

    // Larger than any pipe buffer: read whole while the program writes.
    void megabyteStatusIsReadWhole()
    {
        FakeTailscale fake;
        // A 1 MiB pad field ahead of Self.
        QByteArray big = "{\"Peer\":{\"pad\":\"";
        big += QByteArray(1024 * 1024, 'x');
        big += "\"},\"Self\":{\"DNSName\":\"big.tail1234.ts.net.\"}}\n";
        fake.set("status", "stdout", big);
        // A reader that waits for the end before reading would hang here
        // until the time-out; how fast it goes is bench_tailscale_status's.
        QCOMPARE(serveAt(fake, 300000).enable(8787), State::serving("https://big.tail1234.ts.net"));
    }

    // A hung run is killed at its time-out and fails naming the command,
    // with what the program said; the next run goes ahead.
    void hungRunIsKilled()
    {
        FakeTailscale fake;
        fake.set("serve", "stderr", "waiting for tailscaled\n");
        // The serve prints to standard error and then never exits.
        fake.hang("serve");
        // The time-out is to end the run once it hangs, what it said read;
        // when a busy machine had not got it that far, again with a longer one.
        State got;
        qint64 took = 0;
        bool held = false;
        // growingTimeout first calls with 3000 ms and tries again with longer values while the
        // call returns false. It gives back the time-out of the attempt that passed, and the
        // expected text is built from that value.
        const int timeoutMs = EventWaits::growingTimeout(3000, [&](int ms) {
            const TailscaleServe ts = serveAt(fake, ms);
            QElapsedTimer t;
            t.start();
            got = ts.enable(8787);
            took = t.elapsed();
            held = ts.foreground().holds(443);
            return got.text.endsWith(QLatin1String(": waiting for tailscaled"));
        });
        // noAnswerText names the command and the time-out, followed by what the program wrote.
        QCOMPARE(got, State::failed(TailscaleServe::noAnswerText({"serve"}, timeoutMs) + ": waiting for tailscaled"));
        // Not the hour the program would hang for.
        QVERIFY2(took < timeoutMs + 600000, qPrintable(QString::number(took)));
        // The killed serve leaves nothing held at 443.
        QVERIFY(!held);
        fake.hang("serve", false);
        fake.unset("serve", "stderr");
        // Once the hang is undone, the next run publishes as usual.
        QCOMPARE(serveAt(fake).enable(8787), State::serving("https://" + kHost));
    }

    // A command that says nothing in its time is named in the failure; what
    // another command said, or a serve's report that it serves, is never
    // the failure text. The address alone missing leaves the publication.
    void unansweredCommands_data()
    {
        // The stalled names are the fake's commands: "serve", "serve-status" and "status".
        QTest::addColumn<QString>("stalled"); // the fake's command that says nothing
        QTest::addColumn<QByteArray>("serveStdout"); // with a serve that runs on; empty: the usual
        QTest::addColumn<QByteArray>("serveStatusStdout"); // empty: the usual
        QTest::addColumn<State>("enabled");
        QTest::addColumn<QStringList>("log");
        const QString serve = QStringLiteral("serve --yes --https=443 127.0.0.1:8787");
        // Only the stalled command's name appears in the failure, and no later command runs.
        QTest::newRow("serve") << "serve" << QByteArray() << QByteArray()
                               << State::failed("tailscale serve did not answer in 5 s") << QStringList{serve};
        QTest::newRow("serve status") << "serve-status" << QByteArray() << QByteArray()
                                      << State::failed("tailscale serve status did not answer in 5 s")
                                      << QStringList{serve, kServeStatus};
        // Only a stalled status keeps the publication: the text starts "Serving, but ...", and
        // status --json is logged.
        QTest::newRow("status") << "status" << QByteArray() << QByteArray()
                                << State::failed("Serving, but couldn't read the tailnet address from Tailscale. "
                                                 "tailscale status did not answer in 5 s")
                                << QStringList{serve, kServeStatus, "status --json"};
        // Serve succeeds, but serve status lists nothing, so the result fails with that reason.
        QTest::newRow("serve reports success, never listed")
            << QString() << QByteArray() << QByteArray("{}")
            << State::failed("tailscale serve status does not list the publication") << QStringList{serve, kServeStatus};
        // A serve that prints a message and keeps running times out, and its words follow the
        // time-out text.
        QTest::newRow("serve waits, saying why")
            << QString() << QByteArray("Serve is not enabled on your tailnet.\n") << QByteArray()
            << State::failed("tailscale serve did not answer in 5 s: Serve is not enabled on your tailnet.")
            << QStringList{serve, kServeStatus};
    }
    void unansweredCommands()
    {
        QFETCH(QString, stalled);
        QFETCH(QByteArray, serveStdout);
        QFETCH(QByteArray, serveStatusStdout);
        QFETCH(State, enabled);
        QFETCH(QStringList, log);
        // The short time-out keeps the rows quick, and every command but the
        // stalled one has to answer within it: when one did not on a busy
        // machine, the row runs again with a longer time-out.
        std::unique_ptr<FakeTailscale> fake;
        std::optional<TailscaleServe> ts;
        State got;
        std::optional<State> preview;
        // Only the status row is expected to leave 443 published and to check the preview.
        const bool published = stalled == "status";
        QTcpServer dev;
        // A real loopback port for the preview in the status row.
        QVERIFY(dev.listen(QHostAddress::LocalHost));
        // Each attempt first withdraws the previous attempt's publications, then starts from a new
        // fake and instance with the time-out in ms. It returns false, so a longer time-out is
        // tried, whenever a result differs from the row once the time-out in its text is matched.
        const int timeoutMs = EventWaits::growingTimeout(5000, [&](int ms) {
            if (ts) {
                ts->disable();
                ts->disablePreview();
            }
            fake = std::make_unique<FakeTailscale>();
            // Stalling makes the named command say nothing until it is released.
            if (!stalled.isEmpty()) fake->stall(stalled);
            if (!serveStdout.isEmpty()) {
                fake->set("serve", "stdout", serveStdout);
                // The serve writes the row's output and then keeps running.
                fake->hang("serve");
            }
            if (!serveStatusStdout.isEmpty()) fake->set("serve-status", "stdout", serveStatusStdout);
            ts.emplace(serveAt(*fake, ms));
            got = ts->enable(8787);
            if (got != withTimeout(enabled, ms)) return false;
            if (!published) return true;
            // The preview's address too.
            preview = ts->enablePreview(dev.serverPort());
            return preview
                == withTimeout(State::failed("Couldn't read the tailnet address from Tailscale. tailscale status did "
                                             "not answer in 5 s"),
                               ms);
        });
        QCOMPARE(got, withTimeout(enabled, timeoutMs));
        // A report written in pieces is looked up once a piece.
        QStringList ran = fake->log();
        ran.removeDuplicates();
        if (published) ran.removeAll(QStringLiteral("serve --yes --https=8443 localhost:%1").arg(dev.serverPort()));
        QCOMPARE(ran, log);
        // The instance's hold and the fake's publication at 443 both follow whether the row keeps
        // the publication.
        QCOMPARE(ts->foreground().holds(443), published);
        QCOMPARE(fake->published(443).has_value(), published);
        if (!published) return;
        QVERIFY(preview);
        QCOMPARE(*preview,
                 withTimeout(State::failed("Couldn't read the tailnet address from Tailscale. tailscale status did not "
                                           "answer in 5 s"),
                             timeoutMs));
        // Once the daemon answers, the address is read.
        fake->stall(stalled, false);
        QCOMPARE(ts->readTailnetURL(), std::optional<State>(State::serving("https://" + kHost)));
        ts->disable();
        ts->disablePreview();
    }

    // A daemon that does not answer `serve status` is not checked for left-over
    // publications: that is said, and nothing is withdrawn.
    void withdrawStaleUnanswered()
    {
        FakeTailscale fake;
        fake.publish(443, QStringLiteral("127.0.0.1:8787"));
        // serve status never answers within 5 s.
        fake.stall("serve-status");
        const auto check = serveAt(fake, 5000).withdrawStale(8787);
        QVERIFY(!check.withdrew);
        // The check names the unanswered command and withdraws nothing.
        QCOMPARE(check.unanswered, std::optional<QString>("tailscale serve status did not answer in 5 s"));
        QCOMPARE(fake.log(), QStringList({kServeStatus}));
        // The --bg publication of our port is still in place.
        QCOMPARE(fake.background(443), QStringLiteral("127.0.0.1:8787"));
    }

    // Closing the runs ends the one in progress and every later one at once.
    void closedRunsEndAtOnce()
    {
        FakeTailscale fake;
        fake.hang("serve");
        TailscaleServe::Options o = TailscaleServe::Options::onlyAt({fake.path()});
        // Only the close can end the runs within the test's waits.
        o.timeoutMs = 300000;
        // All runs of this instance go through this shared object, and closing it ends them.
        o.runs = std::make_shared<TailscaleServe::Runs>();
        const TailscaleServe ts(o);
        SerialQueue worker(QStringLiteral("tailscale-test"));
        std::atomic<bool> done{false};
        // Two enables on a worker thread: the first hangs in serve, and the second comes after it.
        worker.async([&] {
            ts.enable(8787);
            ts.enable(8787);
            done = true;
        });
        // Waits for the first serve to start before closing.
        QTRY_COMPARE_WITH_TIMEOUT(fake.log().size(), 1, 30000);
        // Closing ends the hung run. The second enable then starts no command, so the log keeps
        // one entry and done is set.
        o.runs->close();
        QTRY_VERIFY(done.load());
        QCOMPARE(fake.log().size(), 1);
    }

    // MARK: previews

    void portsWithNothingToProbe_data()
    {
        QTest::addColumn<qint64>("port");
        QTest::newRow("0") << qint64(0);
        // Ports outside 1 to 65535 are refused before any probe or command.
        QTest::newRow("70000") << qint64(70000);
        QTest::newRow("negative") << qint64(-1);
        // Would be 8080 if narrowed to 32 bits.
        QTest::newRow("2^32 + 8080") << (qint64(1) << 32) + 8080;
    }
    void portsWithNothingToProbe()
    {
        QFETCH(qint64, port);
        FakeTailscale fake;
        int probes = 0;
        PreviewController::Functions f;
        const TailscaleServe ts = serveAt(fake);
        // The copies of ts share its publications.
        f.serve = [ts](int p) { return ts.enablePreview(p); };
        f.unserve = [ts] { ts.disablePreview(); };
        // Counts each probe and reports listening, so a probe made here would show in the count.
        f.isListening = [&probes](int) { return ++probes, true; };
        PreviewController preview(f, std::make_shared<SerialQueue>(QStringLiteral("preview")));
        std::optional<PreviewController::StartResult> result;
        preview.start(port, [&](PreviewController::StartResult r) { result = r; });
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        // The message names the port as given, such as -1 or 4294975376.
        QCOMPARE(result->error().message(), "Nothing running on port " + QString::number(port));
        QCOMPARE(probes, 0);
        QVERIFY(!preview.activePort());
        QVERIFY(fake.log().isEmpty());
    }

    void listeningPortIsPublished_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("127.0.0.1") << "127.0.0.1";
        QTest::newRow("::1 only") << "::1";
    }
    void listeningPortIsPublished()
    {
        QFETCH(QString, address);
        NodeListener listener(address);
        if (listener.port == 0) QSKIP("no node, or no such loopback address");
        FakeTailscale fake;
        auto preview = PreviewController::live(serveAt(fake), std::make_shared<SerialQueue>(QStringLiteral("preview")));
        std::optional<PreviewController::StartResult> result;
        preview->start(listener.port, [&](PreviewController::StartResult r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QVERIFY2(result->has_value(), qPrintable(result->has_value() ? QString() : result->error().message()));
        QCOMPARE(**result, QStringLiteral("https://mac.tail1234.ts.net:8443/"));
        QCOMPARE(preview->activePort(), std::optional<int>(listener.port));
        // The preview is published as localhost:port in both rows.
        QCOMPARE(fake.log(), QStringList({QStringLiteral("serve --yes --https=8443 localhost:%1").arg(listener.port),
                                          kServeStatus, "status --json"}));
        QCOMPARE(fake.published(8443), QStringLiteral("localhost:%1").arg(listener.port));

        // Twice: withdrawn, by ending the run, and no command.
        fake.clearLog();
        int stopped = 0;
        // Two stops in a row: both call back, and both are withdrawn by ending the run, so no
        // command is logged.
        preview->stop([&] { ++stopped; });
        preview->stop([&] { ++stopped; });
        QTRY_COMPARE_WITH_TIMEOUT(stopped, 2, 30000);
        QVERIFY(!preview->activePort());
        QVERIFY(!fake.published(8443));
        QVERIFY(fake.log().isEmpty());
    }

    void nothingListening()
    {
        QTcpServer closed;
        // Binding and then closing gives a port that nothing listens on.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        QVERIFY(!PreviewController::isListeningOnLoopback(port));
        FakeTailscale fake;
        auto preview = PreviewController::live(serveAt(fake), std::make_shared<SerialQueue>(QStringLiteral("preview")));
        std::optional<PreviewController::StartResult> result;
        preview->start(port, [&](PreviewController::StartResult r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        // The error is nothingListening for that port, and no command runs.
        QCOMPARE(result->error(), PreviewError::nothingListening(port));
        QVERIFY(fake.log().isEmpty());
        // Nothing published: a stop runs nothing either.
        bool stopped = false;
        // With nothing published, the stop calls back before it returns.
        preview->stop([&] { stopped = true; });
        QVERIFY(stopped);
        QTest::qWait(50);
        QVERIFY(fake.log().isEmpty());
    }

    void serveOutcomes_data()
    {
        QTest::addColumn<State>("served");
        QTest::addColumn<QString>("message"); // empty: success
        // Each serve outcome maps to one start result: serving gives its URL as the result, off
        // gives "serve did not start", failed gives its own text, and notInstalled gives
        // "Tailscale is not installed".
        QTest::newRow("serving") << State::serving("https://x.ts.net:8443/") << QString();
        QTest::newRow("off") << State::off() << "serve did not start";
        QTest::newRow("failed") << State::failed("no operator rights") << "no operator rights";
        QTest::newRow("not installed") << State::notInstalled() << "Tailscale is not installed";
    }
    void serveOutcomes()
    {
        QFETCH(State, served);
        QFETCH(QString, message);
        PreviewController::Functions f;
        f.serve = [served](int) { return served; };
        // The functions are stubs, so only the controller's mapping of states to results is
        // tested.
        f.unserve = [] {};
        f.isListening = [](int) { return true; };
        PreviewController preview(f, std::make_shared<SerialQueue>(QStringLiteral("preview")));
        std::optional<PreviewController::StartResult> result;
        preview.start(4000, [&](PreviewController::StartResult r) { result = r; });
        QTRY_VERIFY(result.has_value());
        QCOMPARE(result->has_value(), message.isEmpty());
        if (message.isEmpty()) {
            QCOMPARE(**result, served.text);
            QCOMPARE(preview.activePort(), std::optional<int>(4000));
            // A failed start for another port leaves the published one.
            preview.start(0, [&](PreviewController::StartResult r) { result = r; });
            result.reset();
            QTRY_VERIFY(result.has_value());
            QCOMPARE(preview.activePort(), std::optional<int>(4000));
        } else {
            QCOMPARE(result->error().message(), message);
            QVERIFY(!preview.activePort());
        }
    }

    // The phone asks for a preview and at once for its end (or closes): the
    // stop waits for the slow start and withdraws what it published.
    void stopDuringStartWithdraws()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        FakeTailscale fake;
        // Each serve takes 0.4 s, so the stop below arrives while the start is still running.
        fake.set("serve", "delay", "0.4");
        // A bridge with no AppState, used here only for its preview.
        AppState* noState = nullptr;
        RemoteSessionBridge bridge(noState, PreviewController::live(serveAt(fake),
                                                                   std::make_shared<SerialQueue>(QStringLiteral("p"))));
        QStringList order;
        bridge.startPreview(listener.serverPort(), [&](std::expected<QString, PreviewError> r) {
            order << (r ? *r : r.error().message());
        });
        bridge.stopPreview([&] { order << QStringLiteral("stopped"); });
        // Both callbacks come back, the start's URL first and then "stopped". After the stop the
        // slot is empty and nothing is published.
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 10000);
        QCOMPARE(order, QStringList({"https://mac.tail1234.ts.net:8443/", "stopped"}));
        QVERIFY(!bridge.preview().activePort());
        QVERIFY(!fake.published(8443));
        // Nothing left to withdraw.
        const int runs = int(fake.log().size());
        bool again = false;
        // With nothing published, the second stop calls back before it returns and adds no runs.
        bridge.stopPreview([&] { again = true; });
        QVERIFY(again);
        QTest::qWait(50);
        QCOMPARE(fake.log().size(), runs);
        QVERIFY(!fake.published(8443));
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestTailscale)
#include "tst_tailscale.moc"
