#include "agents/ClaudeSettingsFile.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

ClaudeSettingsFile::ClaudeSettingsFile(std::optional<QString> path)
    : m_path(path ? *path : Paths::home() + QStringLiteral("/.claude/settings.json"))
{
}

std::expected<QJsonObject, QString> ClaudeSettingsFile::read() const
{
    QFile f(m_path);
    if (!QFileInfo(m_path).exists() && !QFileInfo(m_path).isSymLink()) return QJsonObject();
    if (!f.open(QIODevice::ReadOnly)) return std::unexpected(f.errorString());
    const QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError) return std::unexpected(f.errorString());
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError) return std::unexpected(err.errorString());
    if (!doc.isObject()) return std::unexpected(QStringLiteral("not a JSON object"));
    return doc.object();
}

QByteArray ClaudeSettingsFile::encode(const QJsonObject& settings)
{
    // QJsonObject keeps its keys sorted, and the writer leaves "/" unescaped.
    return QJsonDocument(settings).toJson(QJsonDocument::Indented);
}

std::expected<void, QString> ClaudeSettingsFile::write(const QJsonObject& settings) const
{
    QString target = m_path;
    const QFileInfo info(m_path);
    if (info.isSymLink()) {
        // Replacing the link with a file would cut the user's own setup
        // (settings kept in a dotfiles folder); write where it leads.
        const QString resolved = info.canonicalFilePath();
        target = resolved.isEmpty() ? info.symLinkTarget() : resolved;
    }
    QFileDevice::Permissions perms;
    if (QFileInfo::exists(target)) perms = QFile::permissions(target);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return std::unexpected(QStringLiteral("cannot create the folder of ") + target);
    return Paths::writeAtomically(target, encode(settings), perms);
}
