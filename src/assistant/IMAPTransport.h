#pragma once

#include "assistant/EmailReaderError.h"

#include <QByteArray>

#include <expected>

// A line transport to an IMAP server. Every call blocks its caller; one
// dialogue uses one transport from one thread at a time.
class IMAPTransport {
public:
    template <typename T>
    using Result = std::expected<T, EmailReaderError>;

    virtual ~IMAPTransport() = default;
    // Opens the connection and reads the server's greeting line, which is not checked.
    virtual Result<void> connect() = 0;
    // Sends one command line (CR LF included).
    virtual Result<void> send(const QByteArray& line) = 0;
    // The answer to the command just sent: every byte received after the
    // previous answer up to and including the line tagged `tag` that ends
    // this one (OK, NO or BAD). Literals are skipped by their byte counts,
    // so a tagged line inside a message never ends the answer.
    virtual Result<QByteArray> readResponse(const QByteArray& tag) = 0;
    // Drops the connection at once (no LOGOUT); never fails.
    virtual void close() = 0;
};
