#pragma once

#include <QJsonObject>
#include <QString>

#include <expected>

// The application's entry among the claude agent's "Notification" hooks: a
// shell command that posts the agent's notice to the attention receiver.
namespace ClaudeHookManager {

// The marker that makes an entry ours.
inline constexpr char kMarker[] = "X-Corvanta-Session";

// The port file the hook reads: ~/.corvanta/hook-port.
QString defaultPortFilePath();

// The hook's shell command for that port file. The path sits inside double
// quotes; the characters the shell still interprets there are escaped.
QString hookCommand(const QString& portFilePath = defaultPortFilePath());

// {"matcher": "", "hooks": [{"type": "command", "command": …}]}
QJsonObject corvantaEntry(const QString& command);
bool isCorvantaEntry(const QJsonValue& entry);

// The settings with every entry of ours replaced by one fresh entry at the
// end of "hooks" → "Notification"; everything else kept in order. An error,
// and nothing to write, when "hooks" is not an object or "Notification" is
// not a list of objects.
std::expected<QJsonObject, QString> merged(const QJsonObject& settings, const QString& command = hookCommand());
// The same without adding: only our entries go; the list stays, maybe empty.
std::expected<QJsonObject, QString> removed(const QJsonObject& settings);
bool hasCorvantaHook(const QJsonObject& settings);

} // namespace ClaudeHookManager
