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
void removeTerminalConfig(const QUuid& sessionID);

} // namespace MacControlMCPRegistration
