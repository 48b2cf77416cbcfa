#pragma once

#include "model/ChatRuntime.h"

#include <QUuid>
#include <functional>

// Hooks through which the application model reaches the layers above it
// (agent runtimes, browser). Each is installed once at start-up by the layer
// that implements it; an absent hook does nothing.
struct RuntimeHooks {
    ChatRuntimeFactory makeChatRuntime;
    // Ends a terminal-style session's runtime (its shell) and drops it.
    std::function<void(const QUuid& sessionId)> removeTerminalBridge;

    static RuntimeHooks& shared();
};
