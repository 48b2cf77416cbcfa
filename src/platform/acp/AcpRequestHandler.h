#pragma once

#include "platform/acp/AcpResponder.h"
#include "platform/acp/AcpSchema.h"

// What a client answers when the agent asks it for something. The client
// calls these on its own I/O thread, one call per request; an implementation
// answers through the reply at once or later, from any thread. A method left
// as it is answers "method not found".
class AcpRequestHandler {
public:
    virtual ~AcpRequestHandler() = default;

    virtual void readTextFile(const acp::ReadTextFileRequest& request, AcpReply<acp::ReadTextFileResponse> reply);
    virtual void writeTextFile(const acp::WriteTextFileRequest& request, AcpReply<acp::EmptyResponse> reply);
    virtual void createTerminal(const acp::CreateTerminalRequest& request, AcpReply<acp::CreateTerminalResponse> reply);
    virtual void terminalOutput(const acp::TerminalRequest& request, AcpReply<acp::TerminalOutputResponse> reply);
    virtual void waitForTerminalExit(const acp::TerminalRequest& request, AcpReply<acp::TerminalExitStatus> reply);
    virtual void killTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply);
    virtual void releaseTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply);
    virtual void requestPermission(const acp::RequestPermissionRequest& request,
                                   AcpReply<acp::RequestPermissionResponse> reply);

protected:
    static AcpError notSupported(const char* method);
};
