/*
 * Keeps two hash maps, session to token and token to session, updated together under one mutex so
 * that each mirrors the other. tokenFor mints a token on first use, and shared() gives one table
 * for the whole process.
 */
#include "model/SessionTokenTable.h"

#include <QByteArray>
#include <QRandomGenerator>

QString SessionTokenTable::mintToken()
{
    QByteArray bytes(24, Qt::Uninitialized);
    // Six 32-bit fills cover the 24 bytes, and 24 bytes encode to exactly 32 Base64 characters, so
    // there is no padding to omit.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString SessionTokenTable::tokenFor(const QUuid& session)
{
    QMutexLocker lock(&m_mutex);
    if (const auto it = m_sessionToToken.constFind(session); it != m_sessionToToken.cend()) return *it;
    const QString token = mintToken();
    m_sessionToToken.insert(session, token);
    m_tokenToSession.insert(token, session);
    return token;
}

std::optional<QUuid> SessionTokenTable::session(const QString& token) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_tokenToSession.constFind(token);
    if (it == m_tokenToSession.cend()) return std::nullopt;
    return *it;
}

void SessionTokenTable::remove(const QUuid& session)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_sessionToToken.find(session);
    if (it == m_sessionToToken.end()) return;
    // The reverse entry goes first, while the iterator still gives the token.
    m_tokenToSession.remove(*it);
    m_sessionToToken.erase(it);
}

bool SessionTokenTable::contains(const QUuid& session) const
{
    QMutexLocker lock(&m_mutex);
    return m_sessionToToken.contains(session);
}

SessionTokenTable& SessionTokenTable::shared()
{
    static SessionTokenTable table;
    return table;
}
