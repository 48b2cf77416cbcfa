#pragma once

// Installs the factory through which the application model makes the runtime
// of a chat-style session (an ACPSession). Called once at start-up.
void installChatRuntimeFactory();
