#include "agents/AttentionReceiver.h"

#include "agents/ClaudeHookManager.h"
#include "platform/Paths.h"
#include "platform/RemoteServerError.h"
#include "platform/SocketCloseOnExec.h"

#include <QDir>
#include <QFileInfo>

AttentionReceiver::AttentionReceiver(EventHandler onEvent, QString portFilePath, QObject* parent)
    : AttentionReceiver(std::move(onEvent), std::move(portFilePath), defaultLimits(), parent)
{
}

AttentionReceiver::AttentionReceiver(EventHandler onEvent, QString portFilePath, LoopbackHttpServer::Limits limits,
                                     QObject* parent)
    : QObject(parent), m_onEvent(std::move(onEvent)), m_portFilePath(std::move(portFilePath)), m_limits(limits)
{
}

LoopbackHttpServer::Limits AttentionReceiver::defaultLimits()
{
    LoopbackHttpServer::Limits l;
    l.maxBodyBytes = 64 * 1024;
    l.stallTimeoutMs = 15000;
    l.requestDeadlineMs = 15000;
    return l;
}

bool AttentionReceiver::isRunning() const { return m_server && m_server->isListening(); }

std::expected<void, QString> AttentionReceiver::start()
{
    if (m_server) return {};
    m_server = new LoopbackHttpServer(m_limits, this);
    m_server->route("POST", "/attention", [this](const HttpRequest& request) {
        if (const auto event = parseAttention(request.header(ClaudeHookManager::kMarker), request.body)) {
            if (m_onEvent) m_onEvent(*event);
        }
        return HttpResponse{};
    });
    // Listening is immediate here; there is nothing to wait for.
    const auto port = m_server->listen(preferredPort());
    if (!port) return std::unexpected(remoteServerErrorText(RemoteServerError::startTimeout));
    m_boundPort = *port;
    SocketCloseOnExec::markLoopbackListener(m_boundPort);

    if (!QDir().mkpath(QFileInfo(m_portFilePath).absolutePath()))
        return std::unexpected(QStringLiteral("cannot create the folder of ") + m_portFilePath);
    const auto written = Paths::writeAtomically(m_portFilePath, QByteArray::number(m_boundPort));
    if (!written) return std::unexpected(written.error());
    return {};
}
