#include "assistant/control/MacControlMCPServer.h"

#include "assistant/control/ControlGrants.h"
#include "assistant/control/MacControlMCP.h"
#include "assistant/control/MacControlMCPRegistration.h"

#include <QCoreApplication>
#include <QPointer>

MacControlMCPServer::MacControlMCPServer(MacControl control, QObject* parent)
    : QObject(parent)
    , m_control(std::move(control))
{
    LocalMCPEndpoint::Parameters params;
    params.serverName = QString::fromLatin1(MacControlMCP::serverName);
    params.configPrefix = QString::fromLatin1(MacControlMCPRegistration::filePrefix);
    params.noticeKey = QString::fromLatin1(portNoticeKey);
    params.noticeName = QStringLiteral("Computer control");
    params.requestTimeoutMs = requestTimeoutMs;
    // A connection that sends its request slowly is dropped as well: the
    // token drives the keyboard and the mouse.
    params.requestDeadlineMs = requestTimeoutMs;
    QPointer<MacControlMCPServer> self(this);
    params.handle = [self](const QUuid&, const QJsonObject& request, LocalMCPEndpoint::Reply reply) {
        if (!self) {
            reply(std::nullopt);
            return;
        }
        self->handle(request, std::move(reply));
    };
    m_endpoint = new LocalMCPEndpoint(std::move(params), this);
}

MacControlMCPServer::~MacControlMCPServer() = default;

MacControlMCPServer& MacControlMCPServer::shared()
{
    static QPointer<MacControlMCPServer> server;
    if (!server) {
        server = new MacControlMCPServer(MacControl::live(), QCoreApplication::instance());
        server->setGrants(&ControlGrants::both);
    }
    return *server;
}

void MacControlMCPServer::start(quint16 port, StartDone done)
{
    const auto started = m_endpoint->start(port);
    if (done) {
        if (started) done({});
        else done(std::unexpected(MacControlMCPServerError::startTimeout));
    }
}

void MacControlMCPServer::stop(std::function<void()> done)
{
    m_endpoint->stop();
    if (done) done();
}

void MacControlMCPServer::handle(const QJsonObject& request, LocalMCPEndpoint::Reply reply)
{
    // The hook as it is when the tool runs: a task stopped meanwhile hears nothing.
    QPointer<MacControlMCPServer> self(this);
    MacControl control = m_control;
    // A grant revoked while a task runs stops its next call.
    if (m_grants && !m_grants()) control.permissions = ControlPermissions::denied;
    const MacControlMCP mcp(control, [self](const QString& line) {
        if (!self || !self->m_onEvent) return;
        // Copied: the hook may clear itself (a stop from the task's own callback).
        const EventHook hook = self->m_onEvent;
        hook(line);
    });
    mcp.handle(request, [self, reply = std::move(reply)](std::optional<QJsonObject> answer) {
        if (answer && self && self->m_onScreenshot) {
            if (const auto png = MacControlMCP::screenshotPNG(*answer)) {
                // Copied: the hook may replace itself.
                const ScreenshotHook hook = self->m_onScreenshot;
                hook(*png);
            }
        }
        reply(std::move(answer));
    });
}
