/*
 * Reads the signed-in account's e-mail from a JSON account file, caching the answer by the file's
 * modification date. The reader gets the date and the bytes through two functions passed in: live
 * connects them to the file system, and tests can install their own reader through setShared.
 * currentEmail compares the date with the cached one and reads and parses the file only when it
 * differs, keeping the result, a none included.
 */
#include "model/ClaudeAccountReader.h"

#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

ClaudeAccountReader::ClaudeAccountReader(QString path, ModificationDate modificationDate, LoadData loadData)
    : m_path(std::move(path))
    , m_modificationDate(std::move(modificationDate))
    , m_loadData(std::move(loadData))
{
}

ClaudeAccountReader ClaudeAccountReader::live(const QString& home)
{
    // An empty home means the user's own home folder.
    const QString base = home.isEmpty() ? Paths::home() : home;
    return ClaudeAccountReader(
        base + QStringLiteral("/.claude.json"),
        [](const QString& path) -> std::optional<QDateTime> {
            const QFileInfo info(path);
            // A missing file and an invalid date both give none, which currentEmail caches like
            // any other date.
            if (!info.exists()) return std::nullopt;
            const QDateTime date = info.lastModified();
            if (!date.isValid()) return std::nullopt;
            return date;
        },
        [](const QString& path) -> std::optional<QByteArray> {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
            return f.readAll();
        });
}

std::optional<QString> ClaudeAccountReader::currentEmail()
{
    // Without a date function mtime is always none, so after the first read the cached value is
    // always returned.
    const std::optional<QDateTime> mtime = m_modificationDate ? m_modificationDate(m_path) : std::nullopt;
    // Two nones count as equal, so a file that stays missing is not read again until a date
    // appears.
    if (m_hasCache && mtime == m_cachedMtime) return m_cachedEmail;
    std::optional<QString> email;
    if (m_loadData) {
        // Unreadable or unparsable bytes leave email as none, and that none is cached as well.
        if (const auto bytes = m_loadData(m_path)) email = parseClaudeAccountEmail(*bytes);
    }
    m_hasCache = true;
    m_cachedMtime = mtime;
    m_cachedEmail = email;
    return email;
}

std::optional<QString> parseClaudeAccountEmail(const QByteArray& bytes)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    // Any parse error, or a top level that is not an object, gives none.
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonValue account = doc.object().value(QStringLiteral("oauthAccount"));
    if (!account.isObject()) return std::nullopt;
    const QJsonValue email = account.toObject().value(QStringLiteral("emailAddress"));
    if (!email.isString() || email.toString().isEmpty()) return std::nullopt;
    return email.toString();
}

namespace ClaudeAccount {

namespace {
std::optional<ClaudeAccountReader>& slot()
{
    static std::optional<ClaudeAccountReader> reader;
    return reader;
}
} // namespace

ClaudeAccountReader& shared()
{
    auto& s = slot();
    // Built lazily on first use, so after setShared(nullopt) the next call makes a fresh live
    // reader.
    if (!s) s.emplace(ClaudeAccountReader::live());
    return *s;
}

void setShared(std::optional<ClaudeAccountReader> reader) { slot() = std::move(reader); }

} // namespace ClaudeAccount
