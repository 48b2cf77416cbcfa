#pragma once

#include "platform/acp/AcpFileSystemHandler.h"
#include "platform/acp/AcpRequestHandler.h"
#include "platform/acp/AcpTerminalHandler.h"

#include <QPointer>

class ACPSession;

// Answers the requests of one session's agent: files and terminals through
// the stock handlers (terminals are never shared between sessions), and
// permission requests by parking them on the runtime until the user answers.
// The client holds it only weakly; the runtime keeps it alive.
class ACPSessionDelegate : public AcpRequestHandler {
public:
    ACPSessionDelegate(ACPSession* session, const QString& workingDirectory,
                       std::function<QProcessEnvironment()> environment);

    void readTextFile(const acp::ReadTextFileRequest& request, AcpReply<acp::ReadTextFileResponse> reply) override;
    void writeTextFile(const acp::WriteTextFileRequest& request, AcpReply<acp::EmptyResponse> reply) override;
    void createTerminal(const acp::CreateTerminalRequest& request, AcpReply<acp::CreateTerminalResponse> reply) override;
    void terminalOutput(const acp::TerminalRequest& request, AcpReply<acp::TerminalOutputResponse> reply) override;
    void waitForTerminalExit(const acp::TerminalRequest& request, AcpReply<acp::TerminalExitStatus> reply) override;
    void killTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply) override;
    void releaseTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply) override;
    // Called off the main thread; crosses to it once. A runtime that is gone
    // answers "cancelled" at once.
    void requestPermission(const acp::RequestPermissionRequest& request,
                           AcpReply<acp::RequestPermissionResponse> reply) override;

    AcpFileSystemHandler fs;
    AcpTerminalHandler term;

private:
    QPointer<ACPSession> m_session;
};
