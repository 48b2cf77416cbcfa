#pragma once

#include "assistant/mail/EmailReaderError.h"
#include "assistant/mail/SMTPError.h"

#include <QObject>
#include <QString>

// What the user is told when talking to the mail server failed, reading or
// sending alike: what failed in plain words, then the server's own reply on
// one line, for example "The mail server refused the password: 535 5.7.8
// Username and Password not accepted."
namespace MailFailure {

// The one form: `whatFailed` alone (with a full stop) when there is no
// reply; otherwise "<whatFailed>: <reply>", the reply's line breaks and
// other control characters turned into single spaces and a very long reply
// cut short.
QString text(const QString& whatFailed, const QString& serverReply);

QString forReading(const EmailReaderError& error);
QString forSending(const SMTPError& error);

} // namespace MailFailure

// How the last reading of the mailbox went, for the Email pane: the failure
// in MailFailure's form, empty while nothing failed. Lives on the main thread.
class EmailRefreshStatus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    static EmailRefreshStatus& shared();

    void failed(const QString& text);
    // A good refresh, or a change that makes the last failure moot.
    void clear();

    const QString& text() const { return m_text; }

signals:
    void changed();

private:
    QString m_text;
};
