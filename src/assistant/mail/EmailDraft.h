#pragma once

#include <QString>
#include <QStringList>

#include <expected>
#include <optional>

// An email the assistant drafted, as the user approves it. The reader of
// draft.md is the gate between the agent's file and the outgoing message:
// whatever it accepts has one line per header value and recipients that are
// plain addresses.
//
// draft.md is UTF-8 with LF line ends: a line "---", front-matter lines
// "key: value" (the keys read are "to:", "cc:", "subject:" and
// "in_reply_to:"; others are ignored), a line "---", then the body to the end.
struct EmailDraft {
    // Each prints as its case name (errorName), which the phone is shown.
    enum class DraftError { malformed, headerInjection, invalidRecipient, noRecipient, tooLarge, tooManyRecipients };

    static constexpr qsizetype maxBodyBytes = 262144; // UTF-8 bytes
    static constexpr qsizetype maxRecipients = 50;    // to and cc together

    QStringList to;
    QStringList cc;
    QString subject;
    QString body;
    // The Message-ID answered, angle brackets included; none for a new message.
    std::optional<QString> inReplyTo;

    bool operator==(const EmailDraft&) const = default;

    // The checks run in a fixed order and the first that fails names the
    // error: malformed, headerInjection, noRecipient, tooManyRecipients,
    // invalidRecipient, tooLarge. A key given twice keeps its last value.
    static std::expected<EmailDraft, DraftError> parse(const QString& text);
    // The first non-empty "in_reply_to:" value of a draft text that has both
    // "---" lines; no other check is made.
    static std::optional<QString> inReplyToFromRawDraft(const QString& text);
    // Comma-separated addresses, trimmed, empty pieces dropped.
    static QStringList splitRecipients(const QString& raw);
    // The whole address against the one shared pattern.
    static bool isValidAddress(const QString& address);
    static QString errorName(DraftError error);

    // How the body travels: as 8-bit text, which needs a server that offers
    // 8BITMIME (MAIL FROM then says BODY=8BITMIME), or as quoted-printable,
    // which is plain ASCII.
    enum class BodyEncoding { eightBit, quotedPrintable };
    // 8-bit when the server offers it and the body fits it (no line over 998
    // bytes, no NUL); else quoted-printable.
    BodyEncoding bodyEncoding(bool eightBitOffered) const;

    // The message text for SMTP DATA: the headers, an empty line and the
    // body, every line ended by CR LF and dot-stuffed. Header values that
    // are not plain ASCII go out as encoded words; the body's line breaks
    // (CR LF, a lone LF or a lone CR) all become CR LF. No Message-ID is
    // written.
    QString rfc5322(const QString& from, const QString& date,
                    BodyEncoding encoding = BodyEncoding::eightBit) const;
};
