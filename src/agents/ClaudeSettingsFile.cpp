/*
 * Reads and writes the agent's JSON settings as an ordered nlohmann document, so key order
 * survives a read and a write. read treats only a missing file as empty. write follows a symbolic
 * link, keeps the target's permissions, and replaces the file through Paths::writeAtomically. The
 * Qt conversions go through serialized JSON text.
 */
#include "agents/ClaudeSettingsFile.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

ClaudeSettingsFile::ClaudeSettingsFile(std::optional<QString> path)
    : m_path(path ? *path : Paths::home() + QStringLiteral("/.claude/settings.json"))
{
}

std::expected<ClaudeSettings, QString> ClaudeSettingsFile::read() const
{
    QFile f(m_path);
    // A dangling link counts as existing here, so it goes on to open and fails with an error. It
    // is never read as empty and then overwritten.
    if (!QFileInfo(m_path).exists() && !QFileInfo(m_path).isSymLink()) return ClaudeSettings::object();
    if (!f.open(QIODevice::ReadOnly)) return std::unexpected(f.errorString());
    const QByteArray data = f.readAll();
    // A read error after a successful open is also returned as an error, never as a shortened
    // settings object.
    if (f.error() != QFileDevice::NoError) return std::unexpected(f.errorString());
    // No exceptions: a file we cannot parse comes back discarded.
    ClaudeSettings settings = ClaudeSettings::parse(data.constBegin(), data.constEnd(), nullptr, false);
    if (settings.is_discarded()) return std::unexpected(QStringLiteral("not valid JSON"));
    if (!settings.is_object()) return std::unexpected(QStringLiteral("not a JSON object"));
    return settings;
}

QByteArray ClaudeSettingsFile::encode(const ClaudeSettings& settings)
{
    // Invalid UTF-8 is replaced instead of throwing, and ensure_ascii false keeps non-ASCII text
    // unescaped.
    const std::string text = settings.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size())) + '\n';
}

ClaudeSettings ClaudeSettingsFile::fromJsonObject(const QJsonObject& object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return ClaudeSettings::parse(text.constBegin(), text.constEnd(), nullptr, false);
}

QJsonObject ClaudeSettingsFile::toJsonObject(const ClaudeSettings& settings)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(settings.dump())).object();
}

std::expected<void, QString> ClaudeSettingsFile::write(const ClaudeSettings& settings) const
{
    QString target = m_path;
    const QFileInfo info(m_path);
    if (info.isSymLink()) {
        // Replacing the link with a file would cut the user's own setup
        // (settings kept in a dotfiles folder); write where it leads.
        const QString resolved = info.canonicalFilePath();
        // canonicalFilePath is empty when the link leads nowhere. The raw link target is used
        // then, so the file is created where the link points.
        target = resolved.isEmpty() ? info.symLinkTarget() : resolved;
    }
    QFileDevice::Permissions perms;
    // perms stays empty when the target does not exist yet.
    if (QFileInfo::exists(target)) perms = QFile::permissions(target);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return std::unexpected(QStringLiteral("cannot create the folder of ") + target);
    return Paths::writeAtomically(target, encode(settings), perms);
}
