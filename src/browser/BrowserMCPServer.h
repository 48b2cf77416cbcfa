#pragma once

#include "browser/BrowserDriving.h"
#include "browser/LocalMCPEndpoint.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <expected>
#include <functional>

class BrowserController;

enum class BrowserMCPServerError { startTimeout };

// The browser MCP server: the local MCP endpoint with the ten browser tools,
// and the table of per-session browsers they drive. A browser is made on the
// first panel or the first tool call of its session, so no web engine runs
// before either.
class BrowserMCPServer : public QObject {
    Q_OBJECT
public:
    using DriverFactory = std::function<BrowserDriving*(QObject* parent)>;

    static constexpr quint16 defaultPort = 8899;
    static constexpr const char* configPrefix = "browser-";
    static constexpr const char* portNoticeKey = "browser-mcp";

    // The default factory makes a BrowserController.
    explicit BrowserMCPServer(DriverFactory factory = {}, QObject* parent = nullptr);
    ~BrowserMCPServer() override;

    static BrowserMCPServer& shared();
    // Ends the shared server's browsers, their pages and views with them: at
    // the application's quit, and at the end of a test whose main runs no
    // event loop. Web views must go while the application object still
    // exists, not among its children after it.
    static void endSharedBrowsers();

    // Listens on 127.0.0.1:port; returns at once while already running.
    std::expected<void, BrowserMCPServerError> start(quint16 port);
    // The listening port, 0 while not running.
    quint16 port() const { return m_endpoint->port(); }
    QString url(const QUuid& session) { return m_endpoint->url(session); }
    // The session's browser, made on first use.
    BrowserDriving* driver(const QUuid& session);
    // The same as the application's browser (none with a test factory).
    BrowserController* controller(const QUuid& session);
    bool hasDriver(const QUuid& session) const { return m_drivers.contains(session); }
    // Forgets a closed session: browser, token and config file.
    void removeSession(const QUuid& session);

    LocalMCPEndpoint& endpoint() { return *m_endpoint; }

    // Installed by the application: opens the session's browser panel.
    std::function<void(const QUuid& session)> onSessionDidNavigate;

    // Points the model's browser hooks at this server.
    void installRuntimeHooks();

private:
    // Every browser, those a closed session left for later deletion too.
    void endBrowsers();
    void handle(const QUuid& session, const QJsonObject& request, LocalMCPEndpoint::Reply reply);

    DriverFactory m_factory;
    LocalMCPEndpoint* m_endpoint = nullptr;
    QHash<QUuid, BrowserDriving*> m_drivers;
};
