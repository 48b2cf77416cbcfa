/*
 * Runs the loopback endpoint for the attention hook. start() first writes a fresh secret to the
 * secret file and registers its removal at quit. It then opens a LoopbackHttpServer whose single
 * route checks the secret header in constant time, parses the event and hands it to the handler.
 * Last, it writes the bound port to the port file. The secret therefore exists before any post can
 * arrive, and the port is published only after listening succeeds.
 */
#include "agents/AttentionReceiver.h"

#include "agents/ClaudeHookManager.h"
#include "model/RemotePairing.h"
#include "platform/Paths.h"
#include "platform/QuitTasks.h"
#include "platform/RemoteServerError.h"
#include "platform/SocketCloseOnExec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

AttentionReceiver::AttentionReceiver(EventHandler onEvent, QString portFilePath, QObject* parent)
    : AttentionReceiver(std::move(onEvent), std::move(portFilePath), defaultLimits(), parent)
{
}

AttentionReceiver::AttentionReceiver(EventHandler onEvent, QString portFilePath, LoopbackHttpServer::Limits limits,
                                     QObject* parent)
    : QObject(parent),
      m_onEvent(std::move(onEvent)),
      m_portFilePath(std::move(portFilePath)),
      m_secretFilePath(ClaudeHookManager::defaultSecretFilePath()),
      m_limits(limits)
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
    // Only the existence of m_server is checked, so once the server has been created, every later
    // call returns success without repeating any step.
    if (m_server) return {};
    // Another local user can read session ids from agents' command lines and
    // reach this port: only the holder of the secret file gets through.
    if (m_secretFilePath.isEmpty()) return std::unexpected(QStringLiteral("no private folder for the hook's secret"));
    const auto secret = RemotePairing::generateToken();
    if (!secret) return std::unexpected(QStringLiteral("no random secret for the hook"));
    const auto secretWritten = Paths::writeAtomically(
        m_secretFilePath, QByteArray(ClaudeHookManager::kSecretHeader) + ": " + secret->toLatin1() + '\n');
    if (!secretWritten) return std::unexpected(secretWritten.error());
    m_secret = *secret;
    // The secret is this run's alone: it goes with the other runtime files.
    QuitTasks::shared().add(QuitTasks::Stage::removeRuntimeFiles, QStringLiteral("hook secret file"), this,
                            [path = m_secretFilePath](const QDeadlineTimer&) { QFile::remove(path); });

    m_server = new LoopbackHttpServer(m_limits, this);
    m_server->route("POST", "/attention", [this](const HttpRequest& request) {
        const auto given = request.header(ClaudeHookManager::kSecretHeader);
        // A wrong or missing secret gets 403 before the body is read. A valid secret with a
        // malformed session header still gets 200, with nothing dispatched.
        if (!given || !RemotePairing::constantTimeEqual(QString::fromLatin1(*given), m_secret))
            return HttpResponse{403, {}, {}};
        if (const auto event = parseAttention(request.header(ClaudeHookManager::kMarker), request.body)) {
            if (m_onEvent) m_onEvent(*event);
        }
        return HttpResponse{};
    });
    // Listening is immediate here; there is nothing to wait for.
    const auto port = m_server->listen(preferredPort());
    // Every listen failure is reported with the start-timeout text.
    if (!port) return std::unexpected(remoteServerErrorText(RemoteServerError::startTimeout));
    m_boundPort = *port;
    SocketCloseOnExec::markLoopbackListener(m_boundPort);

    // A failure from here on returns an error while the server keeps listening on a port no file
    // announces.
    if (!QDir().mkpath(QFileInfo(m_portFilePath).absolutePath()))
        return std::unexpected(QStringLiteral("cannot create the folder of ") + m_portFilePath);
    const auto written = Paths::writeAtomically(m_portFilePath, QByteArray::number(m_boundPort));
    if (!written) return std::unexpected(written.error());
    return {};
}
