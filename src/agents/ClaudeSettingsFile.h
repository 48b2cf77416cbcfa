#pragma once

#include <QJsonObject>
#include <QString>

#include <expected>
#include <optional>

// The claude agent's user settings file, "~/.claude/settings.json". It holds
// the user's own configuration, so it is never overwritten when it exists
// but cannot be read or parsed.
class ClaudeSettingsFile {
public:
    // No path: the default file in the user's home folder.
    explicit ClaudeSettingsFile(std::optional<QString> path = std::nullopt);

    const QString& path() const { return m_path; }

    // The settings; an empty object when the file does not exist. An error
    // when it exists but cannot be read or is not a JSON object.
    std::expected<QJsonObject, QString> read() const;

    // Pretty-printed with sorted keys and "/" written as it is; replaces the
    // file in one step. A symbolic link is kept: the file it leads to is
    // written, with its permissions. The folder is created when missing.
    std::expected<void, QString> write(const QJsonObject& settings) const;

    static QByteArray encode(const QJsonObject& settings);

private:
    QString m_path;
};
