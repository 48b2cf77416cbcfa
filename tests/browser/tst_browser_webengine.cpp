// The agent's browser against fixture pages served on loopback: the ten
// tools' answers, load outcomes, screenshots, isolation between sessions
// and the schemes a page may not reach.
#include "browser/WebEngineSetup.h"
#include "BrowserFixtureServer.h"
#include "browser/BrowserController.h"
#include "browser/BrowserMCPServer.h"
#include "browser/LocalMCPEndpoint.h"
#include "common/TestSupport.h"
#include "model/AppStateFixture.h"
#include "model/BrowserMCPRegistration.h"
#include "model/RuntimeHooks.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

// A loopback server whose pages never finish: the headers and the start of
// the body come, the rest never does. A path under /once/ is served whole
// the first time (so it can enter the history) and never finishes after.
class UnfinishedServer : public QObject {
public:
    UnfinishedServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    m_requests[s] += s->readAll();
                    if (!m_requests[s].contains("\r\n\r\n")) return;
                    const QByteArray path = m_requests[s].split(' ').value(1);
                    m_requests[s].clear();
                    const QByteArray head = "<!doctype html><title>Unfinished</title><p>";
                    if (!path.startsWith("/once/") && !path.startsWith("/hang/")) {
                        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                    } else if (path.startsWith("/once/") && !m_served.contains(path)) {
                        m_served << path;
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nContent-Length: "
                                 + QByteArray::number(head.size()) + "\r\n\r\n" + head);
                    } else {
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
                                 "Content-Length: 100000\r\n\r\n" + head);
                    }
                });
            }
        });
    }
    QString page(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }

private:
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_requests;
    QSet<QByteArray> m_served;
};

// An agent's tools/call as its HTTP client sends it; the output ends with
// a line holding the HTTP status.
std::unique_ptr<QProcess> startAgentCall(const QString& url, int id, const QString& params)
{
    auto p = std::make_unique<QProcess>();
    p->start(QStringLiteral("curl"),
             {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("-w"),
              QStringLiteral("\n%{http_code}"), QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
              QStringLiteral("--data-binary"),
              QStringLiteral("{\"jsonrpc\":\"2.0\",\"id\":%1,\"method\":\"tools/call\",\"params\":%2}").arg(id).arg(params),
              url});
    return p;
}

// The HTTP status and the tool's answer (isError, first text) of a finished call.
struct AgentAnswer {
    QByteArray status;
    bool isError = false;
    QString text;
};
AgentAnswer agentAnswer(QProcess& p)
{
    const QByteArray out = p.readAllStandardOutput();
    const qsizetype cut = out.lastIndexOf('\n');
    const QJsonObject result = QJsonDocument::fromJson(out.left(cut)).object().value(QStringLiteral("result")).toObject();
    return {out.mid(cut + 1), result.value(QStringLiteral("isError")).toBool(),
            result.value(QStringLiteral("content")).toArray().at(0).toObject().value(QStringLiteral("text")).toString()};
}

class TestBrowserWebEngine : public QObject {
    Q_OBJECT

    BrowserFixtureServer m_server;
    QString m_base;

    static BrowserToolResult wait(const std::function<void(BrowserDriving::Done)>& start, int timeoutMs = 30000)
    {
        return waitForTool(start, timeoutMs);
    }
    static QString text(const BrowserToolResult& r)
    {
        return (r.kind == BrowserToolResult::Kind::failure ? QStringLiteral("FAIL ") : QString()) + r.text;
    }
    QString page(const QString& name) const { return m_base + u'/' + name; }
    QString load(BrowserController& b, const QString& name)
    {
        return text(wait([&](auto done) { b.navigate(page(name), done); }));
    }
    static QString js(BrowserController& b, const QString& script)
    {
        return text(wait([&](auto done) { b.eval(script, done); }));
    }

public:
    static void initMain() { WebEngineSetup::prepareProcess(); } // as the application does

private slots:
    void initTestCase()
    {
        raiseAnswerDeadline();
        m_base = m_server.start();
        QVERIFY(!m_base.isEmpty());
    }

    void navigate_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("answer");
        QTest::newRow("titled") << "@/titled.html" << "loaded @/titled.html \u2014 Fixture Title";
        QTest::newRow("untitled") << "@/untitled.html" << "loaded @/untitled.html";
        QTest::newRow("capital scheme") << "HTTP://127.0.0.1:@PORT@/titled.html"
                                        << "loaded @/titled.html \u2014 Fixture Title";
        QTest::newRow("page that throws") << "@/throws.html" << "loaded @/throws.html \u2014 Throws";
        QTest::newRow("no scheme") << "example.com/x" << "FAIL invalid or unsupported url (http/https only): example.com/x";
        QTest::newRow("file") << "file:///etc/hostname" << "FAIL invalid or unsupported url (http/https only): file:///etc/hostname";
        QTest::newRow("ftp") << "ftp://127.0.0.1/x" << "FAIL invalid or unsupported url (http/https only): ftp://127.0.0.1/x";
        QTest::newRow("empty") << "" << "FAIL invalid or unsupported url (http/https only): ";
        QTest::newRow("refused") << "http://127.0.0.1:1/" << "FAIL navigation failed: @ERROR@";
    }
    void navigate()
    {
        QFETCH(QString, url);
        QFETCH(QString, answer);
        const QString port = m_base.section(u':', -1);
        url.replace(QStringLiteral("@PORT@"), port).replace(u'@', m_base);
        answer.replace(u'@', m_base);
        BrowserController b;
        const QString got = text(wait([&](auto done) { b.navigate(url, done); }));
        if (answer.endsWith(m_base + QStringLiteral("ERROR") + m_base)) {
            QVERIFY2(got.startsWith(QStringLiteral("FAIL navigation failed: ")) && got.size() > 24, qPrintable(got));
            QCOMPARE(b.currentURL(), QString());
            return;
        }
        QCOMPARE(got, answer);
        if (!got.startsWith(QStringLiteral("FAIL"))) QCOMPARE(b.currentURL(), got.section(u' ', 1, 1));
    }

    // Read, click, type, scroll, wait and eval on the fixture pages.
    void tools()
    {
        BrowserController b;
        QCOMPARE(text(wait([&](auto d) { b.back(d); })), QStringLiteral("ok"));
        QCOMPARE(text(wait([&](auto d) { b.forward(d); })), QStringLiteral("ok"));

        QVERIFY(load(b, QStringLiteral("titled.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(text(wait([&](auto d) { b.read(std::nullopt, d); })), QStringLiteral("Hello\n\npara\n\nnext"));
        QCOMPARE(text(wait([&](auto d) { b.read(QStringLiteral("#h"), d); })), QStringLiteral("Hello"));
        QCOMPARE(text(wait([&](auto d) { b.read(QStringLiteral("#missing"), d); })), QStringLiteral("FAIL not-found: #missing"));
        const QString odd = QStringLiteral("[data-x=\"a\\\"b'c\\\\d\"]\n#zz");
        QCOMPARE(text(wait([&](auto d) { b.click(odd, d); })), QStringLiteral("FAIL not-found: ") + odd);
        // A click follows the link; the address follows the page.
        QCOMPARE(text(wait([&](auto d) { b.click(QStringLiteral("#next"), d); })), QStringLiteral("ok"));
        QTRY_COMPARE(js(b, QStringLiteral("location.pathname")), QStringLiteral("/untitled.html"));
        QTRY_COMPARE(b.currentURL(), page(QStringLiteral("untitled.html")));
        // Back and forward move through the agent's loads and say where they landed.
        QVERIFY(load(b, QStringLiteral("tall.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(text(wait([&](auto d) { b.back(d); })), QStringLiteral("ok: back at ") + page(QStringLiteral("untitled.html")));
        QCOMPARE(js(b, QStringLiteral("location.pathname")), QStringLiteral("/untitled.html"));
        QCOMPARE(text(wait([&](auto d) { b.forward(d); })),
                 QStringLiteral("ok: forward at ") + page(QStringLiteral("tall.html")) + QStringLiteral(" \u2014 Tall"));
        QCOMPARE(js(b, QStringLiteral("location.pathname")), QStringLiteral("/tall.html"));
        QCOMPARE(text(wait([&](auto d) { b.forward(d); })), QStringLiteral("ok"));

        QVERIFY(load(b, QStringLiteral("input.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(text(wait([&](auto d) { b.type(QStringLiteral("#i"), QStringLiteral("abc \"q\""), d); })), QStringLiteral("ok"));
        QCOMPARE(js(b, QStringLiteral("document.getElementById('i').value")), QStringLiteral("abc \"q\""));
        QCOMPARE(js(b, QStringLiteral("document.getElementById('log').textContent")), QStringLiteral("input change "));
        QCOMPARE(text(wait([&](auto d) { b.type(QStringLiteral("#none"), QStringLiteral("x"), d); })),
                 QStringLiteral("FAIL not-found: #none"));

        QVERIFY(load(b, QStringLiteral("tall.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(text(wait([&](auto d) { b.scroll(QStringLiteral("bottom"), std::nullopt, d); })), QStringLiteral("ok"));
        QVERIFY(js(b, QStringLiteral("window.scrollY")).toInt() > 4000);
        QCOMPARE(text(wait([&](auto d) { b.scroll(QStringLiteral("top"), std::nullopt, d); })), QStringLiteral("ok"));
        QCOMPARE(js(b, QStringLiteral("window.scrollY")), QStringLiteral("0"));
        QCOMPARE(text(wait([&](auto d) { b.scroll(QStringLiteral("sideways"), std::nullopt, d); })), QStringLiteral("ok"));
        QVERIFY(js(b, QStringLiteral("window.scrollY")).toInt() > 4000);
        QCOMPARE(text(wait([&](auto d) { b.scroll(QStringLiteral("top"), QStringLiteral("#end"), d); })), QStringLiteral("ok"));
        QCOMPARE(js(b, QStringLiteral("window.scrollY")), QStringLiteral("3000"));

        QVERIFY(load(b, QStringLiteral("late.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(text(wait([&](auto d) { b.waitFor(QStringLiteral("#late"), 0, d); })), QStringLiteral("FAIL timeout: #late"));
        QCOMPARE(js(b, QStringLiteral("addLateSoon()")), QStringLiteral("1"));
        QCOMPARE(text(wait([&](auto d) { b.waitFor(QStringLiteral("#late"), 5000, d); })), QStringLiteral("ok"));
        QCOMPARE(text(wait([&](auto d) { b.waitFor(QStringLiteral("#late"), 0, d); })), QStringLiteral("ok"));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(text(wait([&](auto d) { b.waitFor(QStringLiteral("#never"), 400, d); })), QStringLiteral("FAIL timeout: #never"));
        QVERIFY(clock.elapsed() >= 350);
    }

    // Links followed by the click tool count as the agent's own steps: back
    // and forward go through each of them, within a document too, answer
    // with the page they landed on, and the address follows every step.
    void historyAfterClicks()
    {
        BrowserController b;
        QStringList addresses;
        connect(&b, &BrowserController::currentURLChanged, this, [&] { addresses << b.currentURL(); });
        const QString a = page(QStringLiteral("history-a.html")), bb = page(QStringLiteral("history-b.html")),
                      c = page(QStringLiteral("history-c.html"));
        QCOMPARE(load(b, QStringLiteral("history-a.html")), QStringLiteral("loaded ") + a + QStringLiteral(" \u2014 Page A"));
        const auto clickTo = [&](const QString& expected) {
            QCOMPARE(text(wait([&](auto d) { b.click(QStringLiteral("#next"), d); })), QStringLiteral("ok"));
            QTRY_COMPARE(js(b, QStringLiteral("location.href")), expected);
            QTRY_COMPARE(b.currentURL(), expected);
        };
        clickTo(bb);
        clickTo(c);
        clickTo(c + QStringLiteral("#part"));
        const auto step = [&](bool back, const QString& at, const QString& title) {
            const QString answer = text(wait([&](auto d) { back ? b.back(d) : b.forward(d); }));
            QCOMPARE(answer, (back ? QStringLiteral("ok: back at ") : QStringLiteral("ok: forward at ")) + at
                                 + QStringLiteral(" \u2014 ") + title);
            QCOMPARE(js(b, QStringLiteral("location.href")), at);
            QCOMPARE(b.currentURL(), at);
        };
        step(true, c, QStringLiteral("Page C"));
        step(true, bb, QStringLiteral("Page B"));
        step(true, a, QStringLiteral("Page A"));
        QCOMPARE(text(wait([&](auto d) { b.back(d); })), QStringLiteral("ok"));
        step(false, bb, QStringLiteral("Page B"));
        step(false, c, QStringLiteral("Page C"));
        step(false, c + QStringLiteral("#part"), QStringLiteral("Page C"));
        QCOMPARE(addresses, (QStringList{a, bb, c, c + QStringLiteral("#part"), c, bb, a, bb, c, c + QStringLiteral("#part")}));

        // Steps asked for together are taken one after the other.
        QList<QString> answers;
        for (int i = 0; i < 2; ++i)
            b.back([&](BrowserToolResult r) { answers << text(r); });
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 30000);
        QCOMPARE(answers, (QList<QString>{QStringLiteral("ok: back at ") + c + QStringLiteral(" \u2014 Page C"),
                                          QStringLiteral("ok: back at ") + bb + QStringLiteral(" \u2014 Page B")}));
    }

    // A page's alert, confirm and prompt never wait for a person: the tool
    // answers at once, the dialogs answered as nobody would (dismissed, no,
    // cancelled), and their texts come with the next answer, once.
    void pageDialogs()
    {
        BrowserController b;
        const BrowserToolResult loaded = wait([&](auto d) { b.navigate(page(QStringLiteral("dialogs.html")), d); });
        QCOMPARE(text(loaded), QStringLiteral("loaded ") + page(QStringLiteral("dialogs.html")) + QStringLiteral(" \u2014 Dialogs"));
        QCOMPARE(loaded.notes, QStringLiteral("page dialog: alert: hello from onload"));
        // A dialog left open for a person would hold the script until its
        // time-out: the answer itself says whether they were answered.
        const BrowserToolResult asked = wait([&](auto d) { b.eval(QStringLiteral("askAll()"), d); });
        QCOMPARE(text(asked), QStringLiteral("confirm=false prompt=null"));
        QCOMPARE(asked.notes, QStringLiteral("page dialog: alert: saved \u2713\n"
                                             "page dialog: confirm: delete it? (answered false)\n"
                                             "page dialog: prompt: your name? (cancelled)"));
        QCOMPARE(wait([&](auto d) { b.read(QStringLiteral("p"), d); }).notes, QString());

        // The client gets them as a second text after the answer.
        const QJsonArray content = LocalMCPEndpoint::encode(asked).value(QStringLiteral("content")).toArray();
        QCOMPARE(content.size(), 2);
        QCOMPARE(content.at(1).toObject().value(QStringLiteral("text")).toString(), asked.notes);

        // A flood is cut short: so many notes, each of so much text, then a count.
        const BrowserToolResult next = wait(
            [&](auto d) { b.eval(QStringLiteral("for (var i = 0; i < 30; ++i) alert('x'.repeat(5000)); 'done'"), d); });
        QCOMPARE(text(next), QStringLiteral("done"));
        const QStringList lines = next.notes.split(u'\n');
        QCOMPARE(lines.size(), BrowserController::maxPageNotes + 1);
        QCOMPARE(lines.first().size(), QStringLiteral("page dialog: alert: ").size() + BrowserController::maxPageNoteLength + 1);
        QCOMPARE(lines.last(), QStringLiteral("page dialog: 10 more"));
    }

    void eval_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("answer");
        QTest::newRow("sum") << "1+1" << "2";
        QTest::newRow("fraction") << "0.1+0.2" << "0.30000000000000004";
        QTest::newRow("string") << "'a' + 'b'" << "ab";
        QTest::newRow("null") << "null" << "null";
        QTest::newRow("undefined") << "undefined" << "null";
        QTest::newRow("true") << "true" << "1";
        QTest::newRow("false") << "1 > 2" << "0";
        QTest::newRow("array") << "[1, 'a', null]" << "[1,\"a\",null]";
        QTest::newRow("object") << "({a: 1})" << "{\"a\":1}";
        QTest::newRow("statements") << "var q = 3; q * 2" << "6";
        QTest::newRow("throw") << "throw new Error('boom')" << "FAIL Error: boom";
        QTest::newRow("throw text") << "throw 'plain'" << "FAIL plain";
        QTest::newRow("syntax error") << "1 +" << "FAIL SyntaxError: Unexpected end of input";
        QTest::newRow("promise") << "new Promise(function (r) { setTimeout(function () { r(7); }, 120); })" << "7";
        QTest::newRow("rejected") << "Promise.reject('nope')" << "FAIL nope";
    }
    void eval()
    {
        QFETCH(QString, script);
        QFETCH(QString, answer);
        static BrowserController* b = nullptr;
        if (!b) {
            b = new BrowserController(this);
            QVERIFY(load(*b, QStringLiteral("untitled.html")).startsWith(QStringLiteral("loaded")));
        }
        QCOMPARE(js(*b, script), answer);
    }

    // The tools keep their result slots in a script world of their own: a
    // page lying in wait for them neither sees nor forges an answer, and
    // the tools still act on its document; eval still reaches the page's
    // own objects.
    void toolSlotsOutOfPageReach()
    {
        BrowserController b;
        QVERIFY(load(b, QStringLiteral("forge.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(text(wait([&](auto d) { b.waitFor(QStringLiteral("#late"), 5000, d); })), QStringLiteral("ok"));
        QCOMPARE(text(wait([&](auto d) { b.waitFor(QStringLiteral("#never"), 200, d); })), QStringLiteral("FAIL timeout: #never"));
        QCOMPARE(text(wait([&](auto d) { b.click(QStringLiteral("#late"), d); })), QStringLiteral("ok"));
        QCOMPARE(js(b, QStringLiteral("typeof note")), QStringLiteral("function"));
        QTest::qWait(100); // a few turns of the page's watch
        QCOMPARE(text(wait([&](auto d) { b.read(QStringLiteral("#seen"), d); })), QStringLiteral("none"));
    }

    // A value that never settles and a wait longer than the request's
    // time-out: the agent gets an error before the endpoint gives up, the
    // browser is no longer driven and nothing polls on.
    void unsettledScriptsEnd()
    {
        const DefaultAnswerDeadline deadline;
        BrowserMCPServer server;
        QVERIFY(server.start(0).has_value());
        const QUuid session = QUuid::createUuid();
        BrowserController* b = server.controller(session);
        QVERIFY(load(*b, QStringLiteral("untitled.html")).startsWith(QStringLiteral("loaded")));
        QSignalSpy driving(b, &BrowserDriving::isDrivingChanged);
        const QString url = server.url(session);
        const QStringList calls{
            QStringLiteral("{\"name\":\"browser_eval\",\"arguments\":{\"js\":\"new Promise(function(){})\"}}"),
            QStringLiteral("{\"name\":\"browser_wait\",\"arguments\":{\"selector\":\"#never\",\"timeoutMs\":600000}}"),
        };
        std::vector<std::unique_ptr<QProcess>> agents;
        for (int i = 0; i < calls.size(); ++i) {
            agents.push_back(startAgentCall(url, i + 1, calls[i]));
            QVERIFY(agents.back()->waitForStarted(60000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(b->isDriving(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(agents.begin(), agents.end(),
                                             [](const auto& p) { return p->state() == QProcess::NotRunning; }),
                                 60000);
        // Answered by the script's time-out: the endpoint's own would have
        // answered 500 with no tool error.
        for (const auto& p : agents) {
            const AgentAnswer a = agentAnswer(*p);
            QCOMPARE(a.status, QByteArray("200"));
            QCOMPARE(a.isError, true);
            QCOMPARE(a.text, QStringLiteral("script timed out: no answer within 13 s"));
        }
        QVERIFY(!b->isDriving());
        QCOMPARE(driving.size(), 2);
        QCOMPARE(b->scriptsInFlight(), 0);
        // The slots were given up; the page still answers.
        QCOMPARE(js(*b, QStringLiteral("Object.keys(window).filter(function (k) { return k.indexOf('__corvanta') === 0; }).length")),
                 QStringLiteral("0"));
        QCOMPARE(b->scriptsInFlight(), 0);
    }

    // Loads that never finish, reached by navigate and by back and forward:
    // each call answers before the endpoint's request time-out with a text
    // saying the page is still loading, and the browser is no longer driven.
    void unfinishedLoadsAnswerInTime()
    {
        const DefaultAnswerDeadline deadline;
        UnfinishedServer slow;
        BrowserMCPServer server;
        QVERIFY(server.start(0).has_value());
        struct Case {
            QString call;
            QString answer;
            QUuid session = QUuid::createUuid();
            std::unique_ptr<QProcess> agent;
        };
        std::vector<Case> cases(3);
        const QString never = slow.page(QStringLiteral("/hang/a"));
        cases[0].call = QStringLiteral("{\"name\":\"browser_navigate\",\"arguments\":{\"url\":\"%1\"}}").arg(never);
        cases[0].answer =
            QStringLiteral("navigation not finished: %1 is still loading after 13 s (the load goes on for up to 60 s)").arg(never);
        cases[1].call = QStringLiteral("{\"name\":\"browser_back\"}");
        cases[1].answer = QStringLiteral("back not finished: the page is still loading after 13 s (the load goes on)");
        cases[2].call = QStringLiteral("{\"name\":\"browser_forward\"}");
        cases[2].answer = QStringLiteral("forward not finished: the page is still loading after 13 s (the load goes on)");
        // Back to a page that now never finishes loading.
        BrowserController* back = server.controller(cases[1].session);
        QCOMPARE(text(wait([&](auto d) { back->navigate(slow.page(QStringLiteral("/once/b")), d); })),
                 QStringLiteral("loaded ") + slow.page(QStringLiteral("/once/b")) + QStringLiteral(" \u2014 Unfinished"));
        QVERIFY(load(*back, QStringLiteral("titled.html")).startsWith(QStringLiteral("loaded")));
        // Forward to one.
        BrowserController* forward = server.controller(cases[2].session);
        QVERIFY(load(*forward, QStringLiteral("titled.html")).startsWith(QStringLiteral("loaded")));
        QVERIFY(text(wait([&](auto d) { forward->navigate(slow.page(QStringLiteral("/once/c")), d); })).startsWith(QStringLiteral("loaded")));
        QCOMPARE(text(wait([&](auto d) { forward->back(d); })),
                 QStringLiteral("ok: back at ") + page(QStringLiteral("titled.html")) + QStringLiteral(" \u2014 Fixture Title"));

        for (std::size_t i = 0; i < cases.size(); ++i) {
            cases[i].agent = startAgentCall(server.url(cases[i].session), int(i) + 1, cases[i].call);
            QVERIFY(cases[i].agent->waitForStarted(60000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(cases.begin(), cases.end(),
                                             [](const Case& c) { return c.agent->state() == QProcess::NotRunning; }),
                                 60000);
        // Had the tool waited on, the endpoint's own time-out would have
        // answered first, with a bare 500.
        for (Case& c : cases) {
            const AgentAnswer a = agentAnswer(*c.agent);
            QCOMPARE(a.status, QByteArray("200"));
            QCOMPARE(a.isError, true);
            QCOMPARE(a.text, c.answer);
            QVERIFY(!server.controller(c.session)->isDriving());
        }
    }

    // A PNG of the visible page at the view's size, with no panel anywhere.
    void screenshot()
    {
        BrowserController b;
        QVERIFY(load(b, QStringLiteral("counter.html")).startsWith(QStringLiteral("loaded")));
        QImage image;
        // The first frame may take a moment to reach the view.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const BrowserToolResult r = wait([&](auto d) { b.screenshot(d); });
                if (r.kind != BrowserToolResult::Kind::image) return false;
                image = QImage::fromData(r.png, "PNG");
                return !image.isNull() && image.pixelColor(1000, 700) == QColor(0xf4, 0xf4, 0xf4);
            }(),
            15000);
        QCOMPARE(image.size(), QSize(1024, 768));
    }

    void sessionsShareNoCookies()
    {
        BrowserController a, b;
        QVERIFY(load(a, QStringLiteral("cookie.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(js(a, QStringLiteral("document.cookie")), QStringLiteral("session=alpha"));
        QVERIFY(load(b, QStringLiteral("titled.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(js(b, QStringLiteral("document.cookie")), QString());
        QCOMPARE(js(b, QStringLiteral("localStorage.getItem('k')")), QStringLiteral("null"));
    }

    // Each navigate() waits for its own load.
    void loadOutcomes()
    {
        BrowserController b;
        auto first = std::make_shared<std::optional<BrowserToolResult>>();
        b.navigate(page(QStringLiteral("slow")), [first](BrowserToolResult r) { *first = r; });
        QTest::qWait(300);
        const QString second = load(b, QStringLiteral("titled.html"));
        QVERIFY(*first);
        QCOMPARE(text(**first), QStringLiteral("FAIL navigation failed: cancelled"));
        QCOMPARE(second, QStringLiteral("loaded ") + page(QStringLiteral("titled.html")) + QStringLiteral(" \u2014 Fixture Title"));

        // A page's own failed load does not fail the next navigation. An
        // outcome that comes once a navigation is under way ends it, whichever
        // load it is of, so the navigation waits for the page's failure to be
        // reported: the order is then the test's, not the machine's.
        QVERIFY(b.webView());
        QSignalSpy outcomes(b.webView(), SIGNAL(loadFinished(bool)));
        QVERIFY(outcomes.isValid());
        QCOMPARE(js(b, QStringLiteral("location.href = 'http://127.0.0.1:1/'; 1")), QStringLiteral("1"));
        QTRY_VERIFY_WITH_TIMEOUT(!outcomes.isEmpty(), 60000);
        QCOMPARE(outcomes.first().value(0).toBool(), false);
        QCOMPARE(load(b, QStringLiteral("untitled.html")), QStringLiteral("loaded ") + page(QStringLiteral("untitled.html")));
    }

    // A page may not move to a local file; inline documents and images show.
    void schemes()
    {
        BrowserController b;
        QVERIFY(load(b, QStringLiteral("tofile.html")).startsWith(QStringLiteral("loaded")));
        QTest::qWait(500);
        QCOMPARE(js(b, QStringLiteral("location.href")), page(QStringLiteral("tofile.html")));
        QVERIFY(load(b, QStringLiteral("embeds.html")).startsWith(QStringLiteral("loaded")));
        QTRY_COMPARE(js(b, QStringLiteral("(function(){var d=document.getElementById('f').contentDocument;"
                                          "var x=d&&d.getElementById('x');return x?x.textContent:'';})()")),
                     QStringLiteral("inner"));
        QTRY_COMPARE(js(b, QStringLiteral("document.getElementById('img').naturalWidth")), QStringLiteral("2"));
    }

    // The server's table: a browser per session, its loads reported by session.
    void serverTable()
    {
        BrowserMCPServer server;
        QList<QUuid> navigated;
        server.onSessionDidNavigate = [&](const QUuid& id) { navigated << id; };
        const QUuid one = QUuid::createUuid(), two = QUuid::createUuid();
        BrowserController* a = server.controller(one);
        QVERIFY(a);
        QCOMPARE(server.controller(one), a);
        QVERIFY(server.controller(two) != a);
        QVERIFY(load(*a, QStringLiteral("titled.html")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(navigated, QList<QUuid>{one});
        // An HTTP error status still shows the server's page.
        QCOMPARE(load(*a, QStringLiteral("missing.html")),
                 QStringLiteral("loaded ") + page(QStringLiteral("missing.html")) + QStringLiteral(" \u2014 Error response"));
        QCOMPARE(navigated.size(), 2);
        QVERIFY(load(*a, QStringLiteral("x y")).startsWith(QStringLiteral("loaded")));
        QCOMPARE(navigated.size(), 3);
        server.removeSession(one);
        QVERIFY(!server.hasDriver(one));
    }

    // The agents' start-up requests make no engine page; the first tool that
    // needs the page makes one, for its own session only.
    void enginePagesOnlyForTools()
    {
        BrowserMCPServer server;
        QVERIFY(server.start(0));
        QNetworkAccessManager net;
        const auto post = [&](const QUuid& session, const QJsonObject& body) -> QJsonObject {
            QNetworkRequest request{QUrl(server.url(session))};
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            std::unique_ptr<QNetworkReply> reply(net.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
            PageProgress pages;
            if (!EventWaits::waitWhileProgressing([&] { return reply->isFinished(); }, pages)) return {};
            return QJsonDocument::fromJson(reply->readAll()).object();
        };
        const auto enginePages = [&] {
            int n = 0;
            for (BrowserController* b : server.findChildren<BrowserController*>())
                n += b->webView() != nullptr;
            return n;
        };
        QList<QUuid> sessions;
        for (int i = 0; i < 10; ++i) {
            const QUuid id = QUuid::createUuid();
            sessions << id;
            const QJsonObject init = post(id, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                               {"params", QJsonObject{{"protocolVersion", "2025-03-26"}}}});
            QVERIFY2(init.contains(QStringLiteral("result")), QJsonDocument(init).toJson().constData());
            post(id, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
            const QJsonObject list = post(id, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
            QCOMPARE(list.value("result").toObject().value("tools").toArray().size(), 10);
        }
        for (const QUuid& id : sessions) QVERIFY(!server.hasDriver(id));
        // A name that is no tool makes nothing either.
        const QJsonObject unknown = post(sessions[0], {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                                                       {"params", QJsonObject{{"name", "browser_nope"}}}});
        QCOMPARE(unknown.value("result").toObject().value("content").toArray().at(0).toObject().value("text").toString(),
                 QStringLiteral("unknown tool: browser_nope"));
        QVERIFY(!server.hasDriver(sessions[0]));
        // A step back in a browser without a page makes the browser, not its page.
        const QJsonObject back = post(sessions[1], {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                                                    {"params", QJsonObject{{"name", "browser_back"}}}});
        QCOMPARE(back.value("result").toObject().value("content").toArray().at(0).toObject().value("text").toString(),
                 QStringLiteral("ok"));
        QVERIFY(server.hasDriver(sessions[1]));
        QCOMPARE(enginePages(), 0);

        const QJsonObject navigated = post(sessions[3], {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                                                         {"params", QJsonObject{{"name", "browser_navigate"},
                                                                                {"arguments", QJsonObject{{"url", page("titled.html")}}}}}});
        const QJsonObject result = navigated.value("result").toObject();
        QVERIFY2(!result.value("isError").toBool() && !result.isEmpty(), QJsonDocument(navigated).toJson().constData());
        QCOMPARE(enginePages(), 1);
        QVERIFY(server.hasDriver(sessions[3]));
        QCOMPARE(server.controller(sessions[3])->currentURL(), page("titled.html"));
    }

    // Clear Conversation ends the replaced session's browser as closing does:
    // its page, its token and its config file.
    void clearConversationReleasesTheBrowser()
    {
        BrowserMCPServer server;
        QVERIFY(server.start(0));
        const RuntimeHooks saved = RuntimeHooks::shared();
        server.installRuntimeHooks();
        AppStateFixture f;
        AppState& state = f.make();
        auto session = state.createSession(AgentKind::claude, std::nullopt, f.folder("a"));
        const QUuid old = session->id();
        QPointer<BrowserController> browser = server.controller(old);
        QVERIFY(browser);
        QVERIFY(load(*browser, QStringLiteral("titled.html")).startsWith(QStringLiteral("loaded")));
        QVERIFY(browser->webView());
        const QString url = server.url(old);
        const QString token = url.section(u'/', -1);
        const auto config = BrowserMCPRegistration::writeTerminalConfig(url, old);
        QVERIFY(config && QFile::exists(*config));

        const auto fresh = state.clearSelectedSession();
        QVERIFY(fresh && fresh->id() != old);
        QVERIFY(!server.hasDriver(old));
        QTRY_VERIFY(!browser); // the page went with it
        QVERIFY(!QFile::exists(*config));
        QVERIFY(!server.endpoint().tokens().session(token));
        QVERIFY(server.url(fresh->id()).section(u'/', -1) != token);
        state.removeSession(fresh.data());
        RuntimeHooks::shared() = saved;
    }
};

QTEST_MAIN(TestBrowserWebEngine)
#include "tst_browser_webengine.moc"
