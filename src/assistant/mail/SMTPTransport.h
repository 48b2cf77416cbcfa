#pragma once

#include "assistant/mail/SMTPError.h"

#include <QString>

#include <expected>

// A line transport to an SMTP server. Every call blocks its caller; one
// session uses one transport from one thread at a time.
class SMTPTransport {
public:
    template <typename T>
    using Result = std::expected<T, SMTPError>;

    virtual ~SMTPTransport() = default;
    virtual Result<void> connect() = 0;
    // Writes the text (its line ends included) as UTF-8.
    virtual Result<void> send(const QString& line) = 0;
    // One reply, read until it is complete, the connection ends or nothing
    // more comes in time; it may come back empty or unfinished.
    virtual Result<QString> readReply() = 0;
    // Drops the connection; never fails.
    virtual void close() = 0;
};
