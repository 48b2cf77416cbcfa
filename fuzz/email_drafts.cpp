// A draft.md as the compose job leaves it: the reader against a plain
// reference of the format, what an accepted draft may hold, the draft
// written back and read again, and the outgoing message text, which must
// keep one line per header and never end the DATA transfer early.

#include "FuzzSupport.h"

#include "assistant/mail/EmailDraft.h"
#include "assistant/mail/MailEncoding.h"
#include "platform/StreamingProcess.h"

#include <QRegularExpression>

namespace {

using DraftError = EmailDraft::DraftError;

bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QString trimBlanks(const QString& s)
{
    qsizetype from = 0, to = s.size();
    while (from < to && isBlank(s[from])) ++from;
    while (to > from && isBlank(s[to - 1])) --to;
    return s.mid(from, to - from);
}

// The format read step by step with splits and the address expression as
// they are written down; slow, but plain.
std::expected<EmailDraft, DraftError> referenceParse(const QString& text)
{
    if (!text.startsWith(QStringLiteral("---\n"))) return std::unexpected(DraftError::malformed);
    const QString rest = text.mid(4);
    const qsizetype close = rest.indexOf(QStringLiteral("\n---\n"));
    if (close < 0) return std::unexpected(DraftError::malformed);
    const QString front = rest.left(close);
    const QString body = rest.mid(close + 5);
    QString to, cc, subject, reply;
    for (const QString& line : front.split(u'\n')) {
        for (const auto& [key, value] : {std::pair<const char*, QString*>{"to:", &to},
                                         {"cc:", &cc},
                                         {"subject:", &subject},
                                         {"in_reply_to:", &reply}}) {
            if (line.startsWith(QLatin1StringView(key))) {
                *value = trimBlanks(line.mid(qsizetype(qstrlen(key))));
                break;
            }
        }
    }
    for (const QString& v : {to, cc, subject, reply})
        if (v.contains(u'\r') || v.contains(u'\n')) return std::unexpected(DraftError::headerInjection);
    const auto split = [](const QString& raw) {
        QStringList out;
        for (const QString& piece : raw.split(u',', Qt::SkipEmptyParts))
            if (const QString a = trimBlanks(piece); !a.isEmpty()) out << a;
        return out;
    };
    EmailDraft d{split(to), split(cc), subject, body, std::nullopt};
    if (d.to.isEmpty()) return std::unexpected(DraftError::noRecipient);
    if (d.to.size() + d.cc.size() >= 51) return std::unexpected(DraftError::tooManyRecipients);
    static const QRegularExpression address(QStringLiteral("^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$"));
    for (const QString& a : d.to + d.cc)
        if (!address.match(a).hasMatch()) return std::unexpected(DraftError::invalidRecipient);
    if (body.toUtf8().size() > 262144) return std::unexpected(DraftError::tooLarge);
    if (!reply.isEmpty()) d.inReplyTo = reply;
    return d;
}

QString draftText(const EmailDraft& d)
{
    QString text = QStringLiteral("---\nto: ") + d.to.join(QStringLiteral(", ")) + QStringLiteral("\ncc: ")
        + d.cc.join(u',') + QStringLiteral("\nsubject: ") + d.subject;
    if (d.inReplyTo) text += QStringLiteral("\nin_reply_to: ") + *d.inReplyTo;
    return text + QStringLiteral("\n---\n") + d.body;
}

void checkAccepted(const EmailDraft& d)
{
    FUZZ_CHECK(!d.to.isEmpty(), "accepted without a recipient");
    FUZZ_CHECK(d.to.size() + d.cc.size() <= EmailDraft::maxRecipients, "accepted with too many recipients");
    for (const QString& a : d.to + d.cc) {
        FUZZ_CHECK(EmailDraft::isValidAddress(a), "accepted an address outside the pattern");
        for (QChar c : a) FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() < 0x7f && c != u',', "address character");
    }
    for (const QString& v : {d.subject, d.inReplyTo.value_or(QString())})
        FUZZ_CHECK(!v.contains(u'\r') && !v.contains(u'\n'), "a header value spans lines");
    FUZZ_CHECK(!d.inReplyTo || !d.inReplyTo->isEmpty(), "an empty reply reference kept");
    FUZZ_CHECK(d.body.toUtf8().size() <= EmailDraft::maxBodyBytes, "accepted an oversized body");
}

// The DATA text: every line ends with CR LF and every CR starts one, the
// headers are exactly the ones written (a folded one read back whole), no
// line is a lone dot, and undoing the dot-stuffing (and the quoted-printable
// form) gives the body back with LF line ends.
void checkMessage(const EmailDraft& d, const QString& message, EmailDraft::BodyEncoding encoding)
{
    const QString from = QStringLiteral("me@corvanta.test");
    FUZZ_CHECK(message.endsWith(QStringLiteral("\r\n")), "message does not end with CR LF");
    for (qsizetype i = message.indexOf(u'\n'); i >= 0; i = message.indexOf(u'\n', i + 1))
        FUZZ_CHECK(i > 0 && message[i - 1] == u'\r', "a bare line feed in the message");
    for (qsizetype i = message.indexOf(u'\r'); i >= 0; i = message.indexOf(u'\r', i + 1))
        FUZZ_CHECK(i + 1 < message.size() && message[i + 1] == u'\n', "a bare carriage return in the message");
    FUZZ_CHECK(!(QStringLiteral("\r\n") + message).contains(QStringLiteral("\r\n.\r\n")), "a lone dot ends DATA early");
    const bool qp = encoding == EmailDraft::BodyEncoding::quotedPrintable;

    const qsizetype split = message.indexOf(QStringLiteral("\r\n\r\n"));
    FUZZ_CHECK(split > 0, "no end of the headers");
    QStringList headers;
    for (const QString& line : message.left(split).split(QStringLiteral("\r\n"))) {
        for (const QChar c : line) FUZZ_CHECK(c.unicode() < 0x80, "a header that is not ASCII");
        if (line.startsWith(u' ') && !headers.isEmpty())
            headers.last() += QStringLiteral("\r\n") + line;
        else
            headers << line;
    }
    QStringList names;
    for (const QString& h : headers) names << h.section(u':', 0, 0);
    QStringList expected{QStringLiteral("From"), QStringLiteral("To")};
    if (!d.cc.isEmpty()) expected << QStringLiteral("Cc");
    expected << QStringLiteral("Subject") << QStringLiteral("Date");
    if (d.inReplyTo) expected << QStringLiteral("In-Reply-To") << QStringLiteral("References");
    expected << QStringLiteral("MIME-Version") << QStringLiteral("Content-Type") << QStringLiteral("Content-Transfer-Encoding");
    FUZZ_CHECK(names == expected, "header lines other than the draft's");
    FUZZ_CHECK(headers[0] == QStringLiteral("From: ") + from, "From line");
    const QString subjectLine = headers[names.indexOf(QStringLiteral("Subject"))];
    FUZZ_CHECK(MailEncoding::decodeHeaderValue(subjectLine.mid(9)) == d.subject, "the subject does not read back");
    FUZZ_CHECK(headers.last().endsWith(qp ? QStringLiteral("quoted-printable") : QStringLiteral("8bit")),
               "the transfer encoding named is not the one used");

    QStringList lines = message.mid(split + 4).split(QStringLiteral("\r\n"));
    lines.removeLast();
    QByteArray bodyBytes;
    QByteArray pending; // a quoted-printable line continued by a soft break
    for (QString& line : lines) {
        if (line.startsWith(u'.')) line.remove(0, 1);
        if (!qp) {
            bodyBytes += line.toUtf8() + '\n';
            continue;
        }
        FUZZ_CHECK(line.size() <= MailEncoding::foldedLineLength, "a quoted-printable line too long");
        const bool soft = line.endsWith(u'=');
        const QString content = soft ? line.chopped(1) : line;
        for (qsizetype j = 0; j < content.size(); ++j) {
            FUZZ_CHECK(content[j].unicode() < 0x80, "quoted-printable text that is not ASCII");
            if (content[j] != u'=') {
                pending += char(content[j].unicode());
                continue;
            }
            FUZZ_CHECK(j + 2 < content.size(), "a cut escape");
            bool ok = false;
            pending += char(content.mid(j + 1, 2).toInt(&ok, 16));
            FUZZ_CHECK(ok, "a bad escape");
            j += 2;
        }
        if (!soft) {
            bodyBytes += pending + '\n';
            pending.clear();
        }
    }
    FUZZ_CHECK(pending.isEmpty(), "a soft break at the end of the body");
    bodyBytes.chop(1);
    QString body = d.body;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    FUZZ_CHECK(QString::fromUtf8(bodyBytes) == body, "the body does not come back from the message");
}

void readDraft(const QString& text)
{
    (void)EmailDraft::parse(text);
    (void)EmailDraft::inReplyToFromRawDraft(text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    // The compose job hands on only UTF-8; the reader itself takes any text.
    QString text;
    if (!LineBuffer::decodeStrict(input, &text)) text = QString::fromUtf8(input);

    const auto parsed = EmailDraft::parse(text);
    if (input.size() <= 65536) {
        const auto reference = referenceParse(text);
        FUZZ_CHECK(parsed.has_value() == reference.has_value(), "accepted differently from the reference");
        FUZZ_CHECK(parsed ? *parsed == *reference : parsed.error() == reference.error(),
                   "read differently from the reference");
    }

    const auto reply = EmailDraft::inReplyToFromRawDraft(text);
    if (reply) FUZZ_CHECK(!reply->isEmpty() && !reply->contains(u'\n'), "reply reference shape");
    if (!parsed && parsed.error() == DraftError::malformed) FUZZ_CHECK(!reply, "a reply reference from a malformed text");
    // The reader keeps the last value and this the first non-empty one, so
    // they may differ, but a reference the reader kept is found here too.
    if (parsed && parsed->inReplyTo) FUZZ_CHECK(reply.has_value(), "a reply reference the reader kept is not found");

    if (parsed) {
        checkAccepted(*parsed);
        // Written back as the bridge writes an edited draft, it reads the same.
        const QString again = draftText(*parsed);
        const auto reread = EmailDraft::parse(again);
        FUZZ_CHECK(reread && *reread == *parsed, "a written-back draft reads differently");
        FUZZ_CHECK(EmailDraft::inReplyToFromRawDraft(again) == parsed->inReplyTo, "reply reference lost on the way");
        for (const auto encoding : {EmailDraft::BodyEncoding::eightBit, EmailDraft::BodyEncoding::quotedPrintable})
            checkMessage(*parsed,
                         parsed->rfc5322(QStringLiteral("me@corvanta.test"),
                                         QStringLiteral("Tue, 02 Jun 2026 09:30:00 +0200"), encoding),
                         encoding);
    }

    // From 32 KiB: below that the sanitizer's allocator serves the copies
    // from memory already mapped, and the change of regime looks like growth.
    FuzzSupport::checkLinearCost(input, [](const QByteArray& bytes) {
        const QString t = QString::fromUtf8(bytes);
        readDraft(t);
        // The message writer over the same text as a body.
        EmailDraft d{{QStringLiteral("a@b.cd")}, {}, QString(), t, std::nullopt};
        (void)d.rfc5322(QStringLiteral("me@corvanta.test"), QString());
        (void)d.rfc5322(QStringLiteral("me@corvanta.test"), QString(), EmailDraft::BodyEncoding::quotedPrintable);
    }, "email drafts", 64, 131072);
    return 0;
}
