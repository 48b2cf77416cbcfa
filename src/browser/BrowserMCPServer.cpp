/*
 * Owns the local MCP endpoint for the browser tools and a table mapping each session id to its
 * BrowserDriving. A request reaches the endpoint, passes through handle() into
 * LocalMCPEndpoint::handleRequest, and a tool call then fetches or creates the session's driver,
 * wraps the call in beginDriving/endDriving, and dispatches it through BrowserMCP::call. Drivers
 * are made as children of the server. removeSession() takes one out of the table and deletes it
 * later, while endBrowsers() deletes every direct child driver. The lambdas hold the server
 * through QPointer, so after it is gone they do nothing or answer with an empty reply.
 */
#include "browser/BrowserMCPServer.h"

#include "browser/BrowserController.h"
#include "browser/BrowserMCP.h"
#include "model/RuntimeHooks.h"

#include <QCoreApplication>

BrowserMCPServer::BrowserMCPServer(DriverFactory factory, QObject* parent)
    : QObject(parent), m_factory(std::move(factory))
{
    // An empty factory falls back to the real controller, so only callers that pass their own get
    // anything else.
    if (!m_factory) m_factory = [](QObject* p) -> BrowserDriving* { return new BrowserController(p); };
    LocalMCPEndpoint::Parameters params;
    params.serverName = QString::fromLatin1(BrowserMCP::serverName);
    params.configPrefix = QString::fromLatin1(configPrefix);
    params.noticeKey = QString::fromLatin1(portNoticeKey);
    params.noticeName = QStringLiteral("Browser control");
    QPointer<BrowserMCPServer> self(this);
    // A request that arrives after the server is gone gets an empty reply, which the endpoint
    // sends as HTTP 202.
    params.handle = [self](const QUuid& session, const QJsonObject& request, LocalMCPEndpoint::Reply reply) {
        if (!self) {
            reply(std::nullopt);
            return;
        }
        self->handle(session, request, std::move(reply));
    };
    m_endpoint = new LocalMCPEndpoint(std::move(params), this);
}

BrowserMCPServer::~BrowserMCPServer()
{
    // Copies the table and clears it before deleting, so the table no longer lists drivers while
    // they are being destroyed.
    const auto drivers = m_drivers;
    m_drivers.clear();
    qDeleteAll(drivers);
}

namespace {

QPointer<BrowserMCPServer> g_shared;

} // namespace

BrowserMCPServer& BrowserMCPServer::shared()
{
    if (!g_shared) {
        // Parented to the application object when one exists. The QPointer goes null if the server
        // is destroyed, and the next call then makes a new one.
        g_shared = new BrowserMCPServer({}, QCoreApplication::instance());
        // The browsers' web engine must end while the application still runs.
        if (QCoreApplication::instance())
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, g_shared,
                             &BrowserMCPServer::endSharedBrowsers);
    }
    return *g_shared;
}

void BrowserMCPServer::endSharedBrowsers()
{
    // Does nothing when no shared server exists, so it may be called unconditionally.
    if (g_shared) g_shared->endBrowsers();
}

void BrowserMCPServer::endBrowsers()
{
    m_drivers.clear();
    // Deletes through the child list rather than the table, so drivers that removeSession()
    // already took out and left for deleteLater go now as well.
    qDeleteAll(findChildren<BrowserDriving*>(Qt::FindDirectChildrenOnly));
}

std::expected<void, BrowserMCPServerError> BrowserMCPServer::start(quint16 port)
{
    // The endpoint returns success at once when it is already listening. Any failure to listen is
    // reported here as startTimeout.
    if (!m_endpoint->start(port)) return std::unexpected(BrowserMCPServerError::startTimeout);
    return {};
}

BrowserDriving* BrowserMCPServer::driver(const QUuid& session)
{
    // QHash::value gives null for an unknown session, so a miss falls through to making a driver.
    if (BrowserDriving* d = m_drivers.value(session)) return d;
    BrowserDriving* d = m_factory(this);
    QPointer<BrowserMCPServer> self(this);
    // The session id travels inside the callback. onSessionDidNavigate is read when the callback
    // runs, so a handler installed later still takes effect.
    d->onDidNavigate = [self, session] {
        if (self && self->onSessionDidNavigate) self->onSessionDidNavigate(session);
    };
    m_drivers.insert(session, d);
    return d;
}

BrowserController* BrowserMCPServer::controller(const QUuid& session)
{
    // Creates the driver if the session has none. qobject_cast then gives null when the factory
    // made some other BrowserDriving.
    return qobject_cast<BrowserController*>(driver(session));
}

void BrowserMCPServer::removeSession(const QUuid& session)
{
    if (BrowserDriving* d = m_drivers.take(session)) {
        // A request still under way keeps its browser until it answers.
        d->onDidNavigate = nullptr;
        d->deleteLater();
    }
    // Also drops the session's token and config file, so its URL stops matching any session.
    m_endpoint->removeSession(session);
}

void BrowserMCPServer::handle(const QUuid& session, const QJsonObject& request, LocalMCPEndpoint::Reply reply)
{
    // Only a tool call makes the session's browser (whose page, with a
    // renderer of its own, waits for a tool that needs one): an agent that
    // merely starts up (initialize, tools/list) costs nothing here.
    QPointer<BrowserMCPServer> self(this);
    LocalMCPEndpoint::handleRequest(
        request, QString::fromLatin1(BrowserMCP::serverName), BrowserMCP::tools(),
        [self, session](const QString& name, const QJsonObject& args, BrowserDriving::Done done) {
            // A name that is no tool is answered without making the browser.
            QPointer<BrowserDriving> d;
            // Only a known tool name creates a driver. Any other name uses an existing driver if
            // there is one, and call() fails it as unknown either way.
            if (self) d = BrowserMCP::isTool(name) ? self->driver(session) : self->m_drivers.value(session);
            if (d) d->beginDriving();
            // d is a QPointer. If the driver is deleted before it answers, endDriving is skipped,
            // and done is still called with the result.
            BrowserMCP::call(name, args, d, [d, done = std::move(done)](BrowserToolResult result) {
                if (d) d->endDriving();
                done(std::move(result));
            });
        },
        reply);
}

void BrowserMCPServer::installRuntimeHooks()
{
    QPointer<BrowserMCPServer> self(this);
    auto& hooks = RuntimeHooks::shared();
    // Each hook checks the QPointer. Once the server is gone they answer 0, an empty string, or
    // nothing.
    hooks.browserPort = [self]() -> quint16 { return self ? self->port() : 0; };
    hooks.browserURLForSession = [self](const QUuid& id) { return self ? self->url(id) : QString(); };
    hooks.browserRemoveSession = [self](const QUuid& id) {
        if (self) self->removeSession(id);
    };
}
