/*
 * Registers in the shared runtime hooks a factory that builds a new ACPSession for each chat
 * runtime the model requests.
 */
#include "agents/AgentRuntimes.h"

#include "agents/ACPSession.h"
#include "model/RuntimeHooks.h"

void installChatRuntimeFactory()
{
    RuntimeHooks::shared().makeChatRuntime = [](AgentKind kind, const QString& workingDirectory,
                                                const std::optional<QString>& existingSessionId) -> ChatRuntime* {
        return new ACPSession(kind, workingDirectory, existingSessionId);
    };
}
