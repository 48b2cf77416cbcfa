#pragma once

#include "assistant/mail/EmailReaderError.h"
#include "assistant/mail/IMAPAnswerScanner.h"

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
    // so a tagged line inside a message never ends the answer. With a sink,
    // each literal (its headers and the start of its text) goes to the sink
    // and not into the answer; what is kept is bounded as IMAPAnswerScanner
    // bounds it.
    virtual Result<QByteArray> readResponse(const QByteArray& tag, const IMAPAnswerScanner::LiteralSink& sink) = 0;
    Result<QByteArray> readResponse(const QByteArray& tag) { return readResponse(tag, {}); }
    // Drops the connection at once (no LOGOUT); never fails.
    virtual void close() = 0;
};
