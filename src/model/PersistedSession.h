#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// The stored form of one session: a JSON object keyed by the field names.
// It carries no identity; a session rebuilt from it gets a new one.
struct PersistedSession {
    QString workingDirectory;
    QString styleRaw;                      // "acp" or "terminal"
    QString kindRaw = QStringLiteral("claude");
    std::optional<QString> customName;
    std::optional<QString> localhostURL;
    std::optional<QString> acpSessionId;
    std::optional<QString> worktreeBranch;
    std::optional<QString> worktreePath;
    std::optional<bool> worktreeCreatedByCorvanta;
    std::optional<QString> worktreeBase;

    bool operator==(const PersistedSession&) const = default;

    // Absent fields leave their keys out (never null).
    QJsonObject toJson() const;
    // Unknown keys are ignored; "kindRaw" may be missing or null; the types of
    // the present keys are checked, nothing else.
    static std::optional<PersistedSession> fromJson(const QJsonValue& value);

    // Compact UTF-8 JSON array.
    static QByteArray encodeList(const QList<PersistedSession>& list);
    // None unless the data is an array whose every element decodes.
    static std::optional<QList<PersistedSession>> decodeList(const QByteArray& data);
};

Q_DECLARE_METATYPE(PersistedSession)
