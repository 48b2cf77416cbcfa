#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QUuid>

#include <optional>

// Session <-> access token of a local MCP endpoint. A session keeps its token
// until it is removed. Thread-safe.
class SessionTokenTable {
public:
    // The token of the session, minted on first use: 24 random bytes from the
    // system's secure source, URL-safe Base64 without padding (32 characters).
    QString tokenFor(const QUuid& session);
    std::optional<QUuid> session(const QString& token) const;
    void remove(const QUuid& session);
    bool contains(const QUuid& session) const;

    static QString mintToken();

    // The table the model's stand-in browser endpoint uses until the browser
    // server installs its own hooks.
    static SessionTokenTable& shared();

private:
    mutable QMutex m_mutex;
    QHash<QUuid, QString> m_sessionToToken;
    QHash<QString, QUuid> m_tokenToSession;
};
