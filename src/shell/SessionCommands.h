#pragma once

#include "agents/ClaudeVersion.h"

#include <optional>

class AppState;

// What the session menu items do and when they are enabled, apart from the
// menus themselves. Every item acts on the selected session: the first one
// whose id is the selection; none for a stale selection.
namespace SessionCommands {

// Moves the selection by `offset` places, wrapping around; no or a stale
// selection selects the first session.
void selectAdjacentSession(AppState& state, int offset);
// Selects the session at the zero-based position, if there is one.
void selectSessionAt(AppState& state, int index);
// Closes the selected session without asking; a worktree stays on disk.
void closeSelected(AppState& state);
// A new session in the selected session's folder, without the worktree offer.
void newInSameFolder(AppState& state);
// Cancels the prompt of the selected chat-style session; a terminal session
// has nothing to cancel.
void stopCurrentThread(AppState& state);
void toggleLocalhostPanel(AppState& state);
void toggleBrowserPanel(AppState& state);

bool canReopenClosed(const AppState& state);
// The selected session is busy.
bool canStopCurrentThread(const AppState& state);
// The selected session is terminal-style.
bool canTogglePanels(const AppState& state);

// "Claude Code: not found", or "Claude Code " and the version.
QString versionLabel(const std::optional<ClaudeVersion>& version);

} // namespace SessionCommands
