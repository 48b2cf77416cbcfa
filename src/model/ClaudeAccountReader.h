#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

// The e-mail address of the account the agent is signed in with, from its
// account file. The file is read again only when its modification date
// changes; a missing file is remembered as well. Main thread only.
class ClaudeAccountReader {
public:
    using ModificationDate = std::function<std::optional<QDateTime>(const QString& path)>;
    using LoadData = std::function<std::optional<QByteArray>(const QString& path)>;

    ClaudeAccountReader(QString path, ModificationDate modificationDate, LoadData loadData);

    // Reads ~/.claude.json (home: the user's home folder unless given).
    static ClaudeAccountReader live(const QString& home = QString());

    std::optional<QString> currentEmail();

    const QString& path() const { return m_path; }

private:
    QString m_path;
    ModificationDate m_modificationDate;
    LoadData m_loadData;
    bool m_hasCache = false;
    std::optional<QDateTime> m_cachedMtime;
    std::optional<QString> m_cachedEmail;
};

// "oauthAccount" -> "emailAddress" of the account file, when a non-empty text.
std::optional<QString> parseClaudeAccountEmail(const QByteArray& bytes);

// The application's one account reader.
namespace ClaudeAccount {
ClaudeAccountReader& shared();
// Replaces the shared reader (tests); none restores the live one on next use.
void setShared(std::optional<ClaudeAccountReader> reader);
} // namespace ClaudeAccount
