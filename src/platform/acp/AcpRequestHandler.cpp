/*
 * Default answers for every agent-to-client request. Each file and terminal method fails with
 * methodNotFound and names its wire method, e.g. "Method not found: terminal/kill", so a subclass
 * overrides only the methods it supports. Permission requests are answered instead with a
 * successful response carrying the cancelled outcome.
 */
#include "platform/acp/AcpRequestHandler.h"

AcpError AcpRequestHandler::notSupported(const char* method)
{
    return AcpError::remote(AcpError::methodNotFound, QStringLiteral("Method not found: ") + QLatin1String(method));
}

void AcpRequestHandler::readTextFile(const acp::ReadTextFileRequest&, AcpReply<acp::ReadTextFileResponse> reply)
{
    reply.fail(notSupported("fs/read_text_file"));
}

void AcpRequestHandler::writeTextFile(const acp::WriteTextFileRequest&, AcpReply<acp::EmptyResponse> reply)
{
    reply.fail(notSupported("fs/write_text_file"));
}

void AcpRequestHandler::createTerminal(const acp::CreateTerminalRequest&, AcpReply<acp::CreateTerminalResponse> reply)
{
    reply.fail(notSupported("terminal/create"));
}

void AcpRequestHandler::terminalOutput(const acp::TerminalRequest&, AcpReply<acp::TerminalOutputResponse> reply)
{
    reply.fail(notSupported("terminal/output"));
}

void AcpRequestHandler::waitForTerminalExit(const acp::TerminalRequest&, AcpReply<acp::TerminalExitStatus> reply)
{
    reply.fail(notSupported("terminal/wait_for_exit"));
}

void AcpRequestHandler::killTerminal(const acp::TerminalRequest&, AcpReply<acp::EmptyResponse> reply)
{
    reply.fail(notSupported("terminal/kill"));
}

void AcpRequestHandler::releaseTerminal(const acp::TerminalRequest&, AcpReply<acp::EmptyResponse> reply)
{
    reply.fail(notSupported("terminal/release"));
}

void AcpRequestHandler::requestPermission(const acp::RequestPermissionRequest&,
                                          AcpReply<acp::RequestPermissionResponse> reply)
{
    // This is a normal result, not an error, so the agent sees the permission as withdrawn rather
    // than the method as missing.
    reply(acp::RequestPermissionResponse::cancelled());
}
