/*
 * Passes file requests to the fs handler and terminal requests to the term handler, each with its
 * reply. Permission requests cross to the main thread through the application object and are
 * parked on the session for the user to answer; a missing session or application, or a withdrawal
 * by the agent, answers "cancelled".
 */
#include "agents/ACPSessionDelegate.h"

#include "agents/ACPSession.h"

#include <QCoreApplication>

// The terminal handler gets the session's folder and environment; the file handler is built
// without them.
ACPSessionDelegate::ACPSessionDelegate(ACPSession* session, const QString& workingDirectory,
                                       std::function<QProcessEnvironment()> environment)
    : term(workingDirectory, std::move(environment))
    , m_session(session)
{
}

void ACPSessionDelegate::readTextFile(const acp::ReadTextFileRequest& request, AcpReply<acp::ReadTextFileResponse> reply)
{
    fs.readTextFile(request, reply);
}

void ACPSessionDelegate::writeTextFile(const acp::WriteTextFileRequest& request, AcpReply<acp::EmptyResponse> reply)
{
    fs.writeTextFile(request, reply);
}

void ACPSessionDelegate::createTerminal(const acp::CreateTerminalRequest& request,
                                        AcpReply<acp::CreateTerminalResponse> reply)
{
    term.createTerminal(request, reply);
}

void ACPSessionDelegate::terminalOutput(const acp::TerminalRequest& request, AcpReply<acp::TerminalOutputResponse> reply)
{
    term.terminalOutput(request, reply);
}

void ACPSessionDelegate::waitForTerminalExit(const acp::TerminalRequest& request,
                                             AcpReply<acp::TerminalExitStatus> reply)
{
    term.waitForTerminalExit(request, reply);
}

void ACPSessionDelegate::killTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply)
{
    term.killTerminal(request, reply);
}

void ACPSessionDelegate::releaseTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply)
{
    term.releaseTerminal(request, reply);
}

void ACPSessionDelegate::requestPermission(const acp::RequestPermissionRequest& request,
                                           AcpReply<acp::RequestPermissionResponse> reply)
{
    // A guarded pointer, so each lambda below can tell whether the session was destroyed before it
    // runs.
    QPointer<ACPSession> session = m_session;
    auto* app = QCoreApplication::instance();
    if (!session || !app) {
        reply(acp::RequestPermissionResponse::cancelled());
        return;
    }
    // Withdrawn by the agent ($/cancel_request): answered "cancelled", and the
    // prompt goes away if it is already shown.
    reply.responder().setCancelHandler([session, app](const AcpResponder& responder) {
        // The responder is wrapped back into a typed reply to answer the withdrawal; the session
        // drops its shown prompt only later, on the main thread.
        const AcpReply<acp::RequestPermissionResponse> withdrawn(responder);
        withdrawn(acp::RequestPermissionResponse::cancelled());
        QMetaObject::invokeMethod(app, [session] {
            if (session) session->dropAnsweredPermission();
        }, Qt::QueuedConnection);
    });
    // The request and reply are copied into the queued call; if the session is gone by then, the
    // reply is still answered "cancelled".
    QMetaObject::invokeMethod(app, [session, request, reply] {
        if (!session) {
            reply(acp::RequestPermissionResponse::cancelled());
            return;
        }
        session->parkPermission(request, reply);
    }, Qt::QueuedConnection);
}
