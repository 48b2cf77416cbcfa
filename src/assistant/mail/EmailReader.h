#pragma once

#include "assistant/mail/EmailReaderError.h"
#include "assistant/mail/EmailRecord.h"
#include "assistant/mail/IMAPTransport.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <expected>
#include <functional>

// Reads the most recent incoming mail without changing the mailbox: INBOX
// opened read-only, the messages of the last 90 days searched, at most the
// last 200 of them fetched whole with BODY.PEEK[] (nothing is marked read).
// Blocks its caller for the whole dialogue; run it off the main thread.
class EmailReader {
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int window = 90;       // days to look back
    static constexpr int maxMessages = 200; // fetched at most

    // The transport is the caller's and must outlive the reader.
    EmailReader(IMAPTransport& transport, QString address, QString password, Clock now = {});

    // The parsed messages in the order of the FETCH answer; none when the
    // search finds nothing. Any failure after connecting closes the
    // connection first; no partial result is given.
    std::expected<QList<EmailRecord>, EmailReaderError> fetchRecent();

    // "a1 LOGIN" with both values as quoted strings ("\" and double quotes
    // escaped); a value holding CR, LF or NUL is refused, as it would end
    // the command or start another.
    static std::expected<QByteArray, EmailReaderError> loginCommand(const QString& address, const QString& password);
    // The numbers to fetch: the last maxMessages in the server's order, joined by ",".
    static QByteArray fetchList(const QList<qint64>& numbers);

    const QString& address() const { return m_address; }

private:
    IMAPTransport& m_transport;
    QString m_address;
    QString m_password;
    Clock m_now;
};
