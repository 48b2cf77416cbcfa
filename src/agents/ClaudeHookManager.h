#pragma once

#include "agents/ClaudeSettingsFile.h"

#include <QString>

#include <expected>

// The application's entry among the claude agent's "Notification" hooks: a
// shell command that posts the agent's notice to the attention receiver.
namespace ClaudeHookManager {

// The marker that makes an entry ours.
inline constexpr char kMarker[] = "X-Corvanta-Session";

// The header with the receiver's per-launch secret; a post without it is refused.
inline constexpr char kSecretHeader[] = "X-Corvanta-Hook-Secret";

// The port file the hook reads: ~/.corvanta/hook-port.
QString defaultPortFilePath();
// The file holding the secret header line, which curl reads itself so that
// the secret never shows in a command line: hook-secret in the private
// runtime folder corvanta-hook (0700, the file 0600). Empty when no private
// folder can be had.
QString defaultSecretFilePath();

// The hook's shell command for those files. The paths sit inside double
// quotes; the characters the shell still interprets there are escaped.
QString hookCommand(const QString& portFilePath = defaultPortFilePath(),
                    const QString& secretFilePath = defaultSecretFilePath());

// {"matcher": "", "hooks": [{"type": "command", "command": …}]}
ClaudeSettings corvantaEntry(const QString& command);
bool isCorvantaEntry(const ClaudeSettings& entry);

// The settings with every entry of ours replaced by one fresh entry at the
// end of "hooks" → "Notification"; everything else kept in order. An error,
// and nothing to write, when "hooks" is not an object or "Notification" is
// not a list of objects.
// Every other member keeps its place and value exactly.
std::expected<ClaudeSettings, QString> merged(const ClaudeSettings& settings, const QString& command = hookCommand());
// The same without adding: only our entries go; the list stays, maybe empty.
std::expected<ClaudeSettings, QString> removed(const ClaudeSettings& settings);
bool hasCorvantaHook(const ClaudeSettings& settings);

} // namespace ClaudeHookManager
