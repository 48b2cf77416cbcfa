/*
 * Drives one IMAP dialogue over the caller's transport. fetchRecent sends LOGIN, EXAMINE INBOX,
 * SEARCH SINCE and FETCH in that order, tagged a1 to a4, and needs an OK on each answer's last
 * tagged line before it sends the next command. During FETCH, each message literal is turned into
 * a record at once by a sink, which reports the record's size back to the transport. Every failure
 * after connect closes the transport before the error is returned, and success closes it as well.
 */
#include "assistant/mail/EmailReader.h"

#include "assistant/mail/EmailParsing.h"

namespace {

// The answer keeps no more of a long SEARCH line than the numbers fetched.
static_assert(IMAPAnswerScanner::Limits{}.searchNumbers >= EmailReader::maxMessages);

QByteArray quoted(const QString& value)
{
    QByteArray out = value.toUtf8();
    out.replace('\\', "\\\\");
    out.replace('"', "\\\"");
    return '"' + out + '"';
}

// The bytes a record holds in memory, as counted against the answer's bound.
qint64 recordSize(const EmailRecord& r)
{
    // Sizes are counted in UTF-16 code units, so 10 characters in all count as 20 bytes.
    qint64 chars = r.id.size() + r.from.size() + r.subject.size() + r.date.size() + r.body.size();
    if (r.messageID) chars += r.messageID->size();
    if (r.references) chars += r.references->size();
    return chars * qint64(sizeof(QChar));
}

bool holdsLineBreakOrNul(const QString& v)
{
    return v.contains(u'\r') || v.contains(u'\n') || v.contains(QChar(0));
}

// The tagged line an answer ends with, without its CR LF.
QByteArrayView taggedLine(QByteArrayView answer)
{
    // The final CR LF is chopped so that lastIndexOf finds the break before the tagged line, not
    // the one ending it: "* OK\r\na1 OK done\r\n" gives "a1 OK done". An answer of one line is
    // returned whole.
    if (answer.endsWith("\r\n")) answer.chop(2);
    const qsizetype previous = answer.lastIndexOf(QByteArrayView("\r\n"));
    return previous < 0 ? answer : answer.sliced(previous + 2);
}

bool answeredOK(QByteArrayView answer, QByteArrayView tag)
{
    const QByteArrayView line = taggedLine(answer);
    // Checking for " OK" right after the tag keeps tag "a1" from matching "a10 OK", whose
    // remainder is "0 OK".
    return line.startsWith(tag) && line.sliced(tag.size()).startsWith(" OK");
}

} // namespace

EmailReader::EmailReader(IMAPTransport& transport, QString address, QString password, Clock now)
    : m_transport(transport), m_address(std::move(address)), m_password(std::move(password)), m_now(std::move(now))
{
    // Without a clock from the caller, the local current time is used.
    if (!m_now) m_now = [] { return QDateTime::currentDateTime(); };
}

std::expected<QByteArray, EmailReaderError> EmailReader::loginCommand(const QString& address, const QString& password)
{
    if (holdsLineBreakOrNul(address) || holdsLineBreakOrNul(password))
        return std::unexpected(EmailReaderError::login(QStringLiteral("the address or password holds a line break or NUL")));
    return "a1 LOGIN " + quoted(address) + ' ' + quoted(password) + "\r\n";
}

QByteArray EmailReader::fetchList(const QList<qint64>& numbers)
{
    QByteArray out;
    // Only the tail is kept: 250 numbers give indices 50 to 249, so 200 numbers joined by commas.
    // An empty list gives an empty array.
    const qsizetype first = std::max<qsizetype>(0, numbers.size() - maxMessages);
    for (qsizetype i = first; i < numbers.size(); ++i) {
        if (i > first) out += ',';
        out += QByteArray::number(numbers[i]);
    }
    return out;
}

std::expected<QList<EmailRecord>, EmailReaderError> EmailReader::fetchRecent()
{
    // The command is built before connecting, so a refused address or password never opens a
    // connection.
    const auto login = loginCommand(m_address, m_password);
    if (!login) return std::unexpected(login.error());
    if (auto c = m_transport.connect(); !c) return std::unexpected(c.error());

    const auto fail = [this](EmailReaderError e) -> std::expected<QList<EmailRecord>, EmailReaderError> {
        m_transport.close();
        return std::unexpected(std::move(e));
    };
    // One command and its answer; a tagged NO or BAD is an error carrying that line.
    const auto command = [this](const QByteArray& line, const QByteArray& tag,
                                const IMAPAnswerScanner::LiteralSink& sink = {}) -> IMAPTransport::Result<QByteArray> {
        if (auto s = m_transport.send(line); !s) return std::unexpected(s.error());
        auto answer = m_transport.readResponse(tag, sink);
        if (!answer) return answer;
        if (!answeredOK(*answer, tag))
            return std::unexpected(EmailReaderError::badResponse(QString::fromUtf8(taggedLine(*answer))));
        return answer;
    };

    if (auto s = m_transport.send(*login); !s) return fail(s.error());
    const auto loggedIn = m_transport.readResponse("a1");
    if (!loggedIn) return fail(loggedIn.error());
    // A refused login carries the whole answer, not only its tagged line.
    if (!answeredOK(*loggedIn, "a1")) return fail(EmailReaderError::login(QString::fromUtf8(*loggedIn)));

    if (auto examined = command("a2 EXAMINE INBOX\r\n", "a2"); !examined) return fail(examined.error());

    const QString since = EmailParsing::imapSinceDate(window, m_now());
    const auto searched = command("a3 SEARCH SINCE " + since.toLatin1() + "\r\n", "a3");
    if (!searched) return fail(searched.error());
    const QList<qint64> numbers = EmailParsing::parseSearchUIDs(QString::fromUtf8(*searched));
    // With nothing found, FETCH is skipped because there are no numbers to list, and an empty list
    // is a success.
    if (numbers.isEmpty()) {
        m_transport.close();
        return QList<EmailRecord>();
    }

    // Each message becomes its record as soon as it has been read: what is
    // kept of the answer is the records, not the raw messages.
    QList<EmailRecord> records;
    // The flag is ignored. Ids run 1, 2, ... in order of arrival, and the returned size is what
    // the answer's bound counts in place of the raw literal.
    const auto toRecord = [&records](QByteArray literal, bool) -> qint64 {
        records << EmailParsing::parseRawMessage(QString::number(records.size() + 1), QByteArrayView(literal));
        return recordSize(records.last());
    };
    const auto fetched = command("a4 FETCH " + fetchList(numbers) + " BODY.PEEK[]\r\n", "a4", toRecord);
    if (!fetched) return fail(fetched.error());
    // Closed on success too, so every path out of fetchRecent after connect closes the connection.
    m_transport.close();
    return records;
}
