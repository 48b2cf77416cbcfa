#pragma once

#include "assistant/mail/EmailDraft.h"
#include "assistant/mail/SMTPError.h"
#include "assistant/mail/SMTPTransport.h"

#include <QString>

#include <expected>

// Sends one approved draft from the user's address: one SMTP session per
// call (greeting, "EHLO corvanta", AUTH LOGIN with the address and the app
// password, MAIL FROM, one RCPT per address of `to` then `cc`, DATA, QUIT).
// The body goes as 8-bit text when the server offers 8BITMIME, else as
// quoted-printable.
// Nothing is queued or retried. Blocks its caller for the whole session; run
// it off the main thread.
class SMTPSender {
public:
    using SMTPError = ::SMTPError;

    // The transport is the caller's and must outlive the sender.
    explicit SMTPSender(SMTPTransport& transport) : m_transport(transport) {}

    // Succeeds once the server accepted the message. A failure before that
    // leaves the connection as it is for the transport's owner to drop; after
    // the acceptance, QUIT's outcome does not matter and the connection is
    // closed.
    std::expected<void, SMTPError> send(const EmailDraft& draft, const QString& from, const QString& password,
                                        const QString& date);

    // The reply's first three characters must be digits (else noReply), and
    // the code they make must be of the class expected: 2 for any 2xx, 3 for
    // any 3xx (else rejected). A multi-line reply is judged by its first line.
    static std::expected<void, SMTPError> expect(int replyClass, const QString& reply);

    // Whether an EHLO reply names the extension (case aside) on one of its
    // lines after the first.
    static bool offers(const QString& ehloReply, QStringView keyword);

    SMTPTransport& transport() const { return m_transport; }

private:
    // Sends the line and returns the reply once it is of the class expected.
    std::expected<QString, SMTPError> command(const QString& line, int replyClass);

    SMTPTransport& m_transport;
};
