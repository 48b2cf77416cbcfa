#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

// The per-session MCP config file of the control server:
// "maccontrol-<UPPER-UUID>.json" in the private folder of MCP config files.
namespace MacControlMCPRegistration {

inline constexpr const char* filePrefix = "maccontrol-";

QByteArray mcpConfigJSON(const QString& url);
// Written atomically, 0600; its path, or none when it cannot be written.
std::optional<QString> writeTerminalConfig(const QString& url, const QUuid& sessionID);
// Where the session's file is (or would be); none when the folder cannot be made.
std::optional<QString> configPath(const QUuid& sessionID);
void removeTerminalConfig(const QUuid& sessionID);
// Removes the config files an earlier run left (one that did not end
// cleanly); called at launch, when no control task can be running.
void removeLeftoverConfigs();

} // namespace MacControlMCPRegistration
