// A local MCP server whose port another program holds tells the user once
// on the desktop; the browser-control setting says it is unavailable until
// the server listens again.
#include "ShellAppOptions.h"

#include "assistant/control/MacControlMCPServer.h"
#include "browser/BrowserMCPServer.h"
#include "model/AppearanceManager.h"
#include "fakes/notification-server/FakeNotificationServer.h"
#include "fakes/session-bus/PrivateSessionBus.h"
#include "platform/Notifications.h"
#include "platform/PortNotices.h"
#include "shell/AppMenus.h"
#include "shell/Application.h"

#include <QAction>
#include <QProcess>
#include <QtTest>

namespace {

// Only waits for the notice: a busy machine may take long to deliver it.
constexpr int kNoticeWait = 30000;

// The private bus takes the display away (nothing it starts may open a
// window); the menus need no screen of their own.
const bool g_offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");

// A plain program holding a loopback port, as another application would.
class Squatter {
public:
    Squatter()
    {
        m_process.start(QStringLiteral("python3"),
                        {QStringLiteral("-c"),
                         QStringLiteral("import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
                                        "print(s.getsockname()[1],flush=True)\ntime.sleep(120)\n")});
        if (m_process.waitForReadyRead(60000))
            m_port = quint16(m_process.readLine().trimmed().toUInt());
    }
    ~Squatter() { release(); }
    quint16 port() const { return m_port; }
    void release()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

QStringList summaries(const FakeNotificationServer& server)
{
    QStringList out;
    for (const FakeNotificationServer::Call& c : server.calls())
        out << c.summary;
    return out;
}

} // namespace

class TestPortNotices : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!PrivateSessionBus::active())
            QSKIP("no private session bus");
        m_server = std::make_unique<FakeNotificationServer>();
        QVERIFY(m_server->isRegistered());
        // Until this server has been asked what it can do, "available" may
        // still be the last test's server: the owner changes seen later
        // make notices drop again until this server's answer is in.
        QTRY_VERIFY_WITH_TIMEOUT(Notifications::shared().isServiceAvailable() && m_server->capabilityQueries() > 0,
                                 kNoticeWait);
    }
    void cleanup() { m_server.reset(); }

    void browserPortHeld()
    {
        Squatter squatter;
        QVERIFY(squatter.port() != 0);
        const QString key = QString::fromLatin1(BrowserMCPServer::portNoticeKey);
        AppearanceManager::shared().setAllowBrowserControl(true);
        CorvantaApp app(ShellAppOptions::quiet());
        app.prepareMainWindow();
        QAction* row = app.menus()->action(QStringLiteral("allowBrowserControl"));
        QVERIFY(row);
        const QString available = row->text();
        QVERIFY(!available.contains(QStringLiteral("unavailable")));

        BrowserMCPServer browser;
        QVERIFY(!browser.start(squatter.port()));
        QTRY_COMPARE_WITH_TIMEOUT(summaries(*m_server), QStringList{QStringLiteral("Browser control is unavailable")}, kNoticeWait);
        QVERIFY2(m_server->calls().first().body.contains(QString::number(squatter.port())),
                 qPrintable(m_server->calls().first().body));
        QVERIFY(PortNotices::shared().isFailing(key));
        QVERIFY(row->text().contains(QStringLiteral("unavailable")));

        // Trying again while it is still held is not news.
        QVERIFY(!browser.start(squatter.port()));
        QTest::qWait(300);
        QCOMPARE(m_server->calls().size(), 1);

        // Once the port is free the server listens and the row is plain again.
        squatter.release();
        QVERIFY(browser.start(squatter.port()).has_value());
        QVERIFY(!PortNotices::shared().isFailing(key));
        QCOMPARE(row->text(), available);
    }

    void controlPortHeld()
    {
        Squatter squatter;
        QVERIFY(squatter.port() != 0);
        MacControlMCPServer control(MacControl(ControlPermissions::granted, nullptr));
        std::optional<bool> started;
        control.start(squatter.port(), [&](auto result) { started = result.has_value(); });
        QCOMPARE(started, std::optional<bool>(false));
        QTRY_COMPARE_WITH_TIMEOUT(summaries(*m_server), QStringList{QStringLiteral("Computer control is unavailable")}, kNoticeWait);
        QVERIFY(PortNotices::shared().isFailing(QString::fromLatin1(MacControlMCPServer::portNoticeKey)));

        // A later failure after a good start is told again.
        squatter.release();
        control.start(squatter.port(), [&](auto result) { started = result.has_value(); });
        QCOMPARE(started, std::optional<bool>(true));
        // The good start has ended the failure before anything else runs.
        QVERIFY(!PortNotices::shared().isFailing(QString::fromLatin1(MacControlMCPServer::portNoticeKey)));
        control.stop({});
        Squatter again;
        control.start(again.port(), [&](auto result) { started = result.has_value(); });
        QCOMPARE(started, std::optional<bool>(false));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->calls().size(), 2, kNoticeWait);
    }

private:
    std::unique_ptr<FakeNotificationServer> m_server;
};

CORVANTA_DBUS_TEST_MAIN(TestPortNotices)
#include "tst_portnotices.moc"
