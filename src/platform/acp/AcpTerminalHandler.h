#pragma once

#include "platform/acp/AcpResponder.h"
#include "platform/acp/AcpSchema.h"

#include <QProcessEnvironment>

#include <functional>
#include <memory>

class QThread;

// The stock answers to the agent's terminal requests: each terminal runs one
// command (no shell in between) with standard output and error merged into
// one buffer, in a process group of its own. The terminals live on a thread of
// the handler's own, started with the first one; destroying the handler kills
// every command still running. Callable from any thread.
class AcpTerminalHandler {
public:
    // `defaultCwd` serves a request without "cwd"; `baseEnvironment` gives the
    // environment the request's variables are added to.
    explicit AcpTerminalHandler(QString defaultCwd = QString(),
                                std::function<QProcessEnvironment()> baseEnvironment = {});
    ~AcpTerminalHandler();
    AcpTerminalHandler(const AcpTerminalHandler&) = delete;
    AcpTerminalHandler& operator=(const AcpTerminalHandler&) = delete;

    void createTerminal(const acp::CreateTerminalRequest& request, AcpReply<acp::CreateTerminalResponse> reply);
    void terminalOutput(const acp::TerminalRequest& request, AcpReply<acp::TerminalOutputResponse> reply);
    void waitForTerminalExit(const acp::TerminalRequest& request, AcpReply<acp::TerminalExitStatus> reply);
    void killTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply);
    void releaseTerminal(const acp::TerminalRequest& request, AcpReply<acp::EmptyResponse> reply);
    // Kills every command still running and forgets every terminal, without
    // waiting; for when the agent that asked for them is gone.
    void releaseAll();

    // What a terminal keeps when the agent sets no outputByteLimit.
    static constexpr qint64 defaultOutputByteLimit = 1024 * 1024;

    // Keeps the last `limit` bytes of `buffer`, cut at a UTF-8 character
    // boundary; true when something was dropped.
    static bool trimToLimit(QByteArray& buffer, qint64 limit);
    static QString signalName(int signalNumber);

private:
    class Terminals;
    void post(std::function<void(Terminals&)> work);

    QString m_defaultCwd;
    std::function<QProcessEnvironment()> m_baseEnvironment;
    QThread* m_thread = nullptr;
    Terminals* m_terminals = nullptr;
    std::unique_ptr<class QMutex> m_mutex;
};
