/*
 * Turns reading and sending errors into the one-line messages the user sees, and keeps the last
 * reading failure for the Email pane. forReading and forSending pick a plain phrase from the
 * error's kind, and for reading also from its text or its tagged last line, for sending from the
 * reply code; then text puts the server's reply after it. text folds whitespace and control
 * characters into single spaces and caps the reply's length. EmailRefreshStatus holds the
 * resulting text and signals only when it changes.
 */
#include "assistant/mail/MailFailure.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Enough for any real reply; a hostile one does not fill the pane.
constexpr qsizetype maxReply = 300;

// Needs something after the tag; callers drop the first three characters, so "a2 NO bad" yields
// "NO bad".
bool isTaggedAnswer(QStringView line)
{
    // "a1 NO ..." to "a4 BAD ...": our own tags.
    return line.size() > 3 && line[0] == u'a' && line[1] >= u'1' && line[1] <= u'4' && line[2] == u' ';
}

// The last line of an IMAP answer: the tagged verdict when the server gave one.
QString lastLine(const QString& answer)
{
    // Skipping empty parts keeps a trailing CR LF from making the last line empty.
    const QStringList lines = answer.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

// A multi-line SMTP reply as one: "535-5.7.8 a\r\n535 5.7.8 b" becomes
// "535 5.7.8 a 5.7.8 b".
QString smtpReplyLine(int code, const QString& reply)
{
    const QString prefix = QString::number(code);
    QStringList out;
    for (QString line : reply.split(QRegularExpression(QStringLiteral("[\\r\\n]+")), Qt::SkipEmptyParts)) {
        // A line counts as coded when it starts with the reply code followed by a space, a dash or
        // nothing. The first coded line keeps "535 " and later ones lose their code, which gives
        // the example's "535 5.7.8 a 5.7.8 b".
        const bool coded = line.startsWith(prefix) && (line.size() == 3 || line[3] == u' ' || line[3] == u'-');
        if (coded) line = out.isEmpty() ? prefix + u' ' + line.mid(4) : line.mid(4);
        out << line.trimmed();
    }
    if (out.isEmpty()) return prefix;
    // A reply whose first line lacks the code still leads with it, as a separate word.
    if (!out.first().startsWith(prefix)) out.prepend(prefix);
    return out.join(u' ');
}

} // namespace

namespace MailFailure {

QString text(const QString& whatFailed, const QString& serverReply)
{
    QString reply;
    reply.reserve(std::min(serverReply.size(), maxReply + 1));
    bool space = false;
    for (QChar c : serverReply) {
        // Runs of control characters, separators and spaces become one space; those at the start
        // are dropped because `reply` is still empty, and those at the end are never written.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator
            || c.isSpace()) {
            space = true;
            continue;
        }
        if (space && !reply.isEmpty()) reply += u' ';
        space = false;
        reply += c;
        // Stopping one character past the cap leaves the length as the sign that the reply was
        // cut, and the ellipsis is added below.
        if (reply.size() > maxReply) break;
    }
    if (reply.size() > maxReply) reply = reply.left(maxReply) + QStringLiteral("…");
    if (reply.isEmpty()) return whatFailed + u'.';
    return whatFailed + QStringLiteral(": ") + reply;
}

QString forReading(const EmailReaderError& error)
{
    switch (error.kind) {
    case EmailReaderError::Kind::login: {
        const QString last = lastLine(error.text);
        // A tagged last line means the server itself refused; without one, the failure came before
        // anything reached the server.
        if (isTaggedAnswer(last)) return text(QStringLiteral("The mail server refused the password"), last.mid(3));
        // Refused here, before anything was sent.
        return text(QStringLiteral("The address or password cannot be sent"), error.text);
    }
    case EmailReaderError::Kind::network:
        return text(QStringLiteral("The mail server could not be reached"), error.text);
    case EmailReaderError::Kind::badResponse: break;
    }
    const QString& t = error.text;
    // These exact strings are the reader's own error texts, matched whole.
    if (t == u"greeting timeout" || t == u"read timeout")
        return text(QStringLiteral("The mail server did not answer in time"), QString());
    if (t == u"connection closed") return text(QStringLiteral("The mail server closed the connection"), QString());
    if (t == u"not connected" || t == u"connection cancelled")
        return text(QStringLiteral("The mail server could not be reached"), QString());
    if (isTaggedAnswer(t)) return text(QStringLiteral("The mail server refused to read the inbox"), t.mid(3));
    return text(QStringLiteral("The mail could not be read"), t);
}

QString forSending(const SMTPError& error)
{
    switch (error.kind) {
    case SMTPError::Kind::rejected: {
        // Codes 530, 534 and 535 are read as a refused password; any other rejection is taken as a
        // refused message.
        const bool password = error.code == 530 || error.code == 534 || error.code == 535;
        return text(password ? QStringLiteral("The mail server refused the password")
                             : QStringLiteral("The mail server refused the message"),
                    smtpReplyLine(error.code, error.text));
    }
    case SMTPError::Kind::noReply: return text(QStringLiteral("The mail server did not answer"), QString());
    case SMTPError::Kind::invalidSender:
        return text(QStringLiteral("The sender address is not valid"), QString());
    case SMTPError::Kind::network:
        return text(QStringLiteral("The mail server could not be reached"), error.text);
    }
    // Reached only for a kind that none of the cases above covers.
    return text(QStringLiteral("The message could not be sent"), QString());
}

} // namespace MailFailure

EmailRefreshStatus& EmailRefreshStatus::shared()
{
    // Parented to the application, so it goes before Qt does.
    static EmailRefreshStatus* status = new EmailRefreshStatus(QCoreApplication::instance());
    return *status;
}

void EmailRefreshStatus::failed(const QString& text)
{
    // The same text twice emits nothing, so repeated identical failures do not redraw the pane.
    if (m_text == text) return;
    m_text = text;
    emit changed();
}

// Goes through failed with an empty text, so `changed` fires only when there was a failure to
// clear.
void EmailRefreshStatus::clear() { failed(QString()); }
