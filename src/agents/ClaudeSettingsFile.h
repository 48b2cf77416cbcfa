#pragma once

#include <QJsonObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>

// The settings as the file holds them: members in the file's order, integers
// of any size up to 64 bits exact.
using ClaudeSettings = nlohmann::ordered_json;

// The claude agent's user settings file, "~/.claude/settings.json". It holds
// the user's own configuration, so it is never overwritten when it exists
// but cannot be read or parsed, and a rewrite changes nothing we did not.
class ClaudeSettingsFile {
public:
    // No path: the default file in the user's home folder.
    explicit ClaudeSettingsFile(std::optional<QString> path = std::nullopt);

    const QString& path() const { return m_path; }

    // The settings; an empty object when the file does not exist. An error
    // when it exists but cannot be read or is not a JSON object.
    std::expected<ClaudeSettings, QString> read() const;

    // Two-space indented as the agent writes it, keys in their order, "/" and
    // non-ASCII text as they are; replaces the file in one step. A symbolic
    // link is kept: the file it leads to is written, with its permissions.
    // The folder is created when missing.
    std::expected<void, QString> write(const ClaudeSettings& settings) const;

    static QByteArray encode(const ClaudeSettings& settings);

    // Conversions for callers holding Qt JSON (keys then come sorted).
    static ClaudeSettings fromJsonObject(const QJsonObject& object);
    static QJsonObject toJsonObject(const ClaudeSettings& settings);

private:
    QString m_path;
};
