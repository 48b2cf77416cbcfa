#pragma once

#include "assistant/mail/EmailReaderError.h"
#include "assistant/mail/EmailRecord.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <expected>
#include <functional>
#include <optional>

struct EmailCacheError {
    enum class Kind { fetch, fileSystem };

    Kind kind = Kind::fileSystem;
    EmailReaderError fetchError; // with `fetch`
    QString message;             // with `fileSystem`: what failed and why

    QString description() const { return kind == Kind::fetch ? fetchError.description() : message; }
    bool operator==(const EmailCacheError&) const = default;
};

// The folder of Markdown files holding the recent mail that the assistant's
// jobs may read: "index.md" with one line per message and "email-<n>.md" per
// message, counted from 0 in the fetched order. A refresh replaces the whole
// folder; a failed fetch leaves it as it was. The folder is the user's alone
// (0700, files 0600): it holds their mail.
//
// refresh() blocks for the whole fetch and belongs on a worker; isStale() is
// cheap and may be asked on any thread. Refreshes write one at a time.
class EmailCache {
public:
    using FetchFunction = std::function<std::expected<QList<EmailRecord>, EmailReaderError>()>;
    using Clock = std::function<double()>; // seconds since 1970

    static constexpr double defaultTTL = 600;

    EmailCache(QString dir, double ttl, Clock now, FetchFunction fetch);

    // "~/.corvanta/email-cache" in the user's home folder.
    static QString defaultDirectory();

    // `source` names what the fetch reads from (sourceKey() of the login);
    // it is remembered with a refresh that succeeds.
    std::expected<void, EmailCacheError> refresh(const QByteArray& source = {});
    // True before the first refresh, once more than `ttl` seconds have
    // passed since the last one, when the folder's index is gone (email was
    // switched off, or the password removed), and when the mail would come
    // from another source than the last refresh's (the login changed).
    bool isStale(const QByteArray& source = {}) const;

    // A digest of the address and password: tells a change of login without
    // keeping the password.
    static QByteArray sourceKey(const QString& address, const QString& password);

    const QString& dir() const { return m_dir; }
    double ttl() const { return m_ttl; }
    std::optional<double> lastRefresh() const;

    static QString fileName(qsizetype index);
    // One line of index.md, "\n" included.
    static QString indexLine(const EmailRecord& record, const QString& fileName);
    static QString recordText(const EmailRecord& record);
    static QString indexText(const QList<EmailRecord>& records);

private:
    QString m_dir;
    double m_ttl;
    Clock m_now;
    FetchFunction m_fetch;
    mutable QMutex m_lock;
    std::optional<double> m_lastRefresh;
    QByteArray m_lastSource;
};
