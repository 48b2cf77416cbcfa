// What the user is told when the mail server fails: plain words, then the
// server's reply on one line, for reading and sending alike.

#include "assistant/mail/MailFailure.h"

#include <QtTest>

// Checks how MailFailure turns reading and sending errors into one line for the user: a plain
// phrase chosen by the error's kind, then the server's reply tidied. IMAP replies lose their
// untagged lines and their tag. Multi-line SMTP replies are joined, with the code kept only once.
// MailFailure::text alone is tried on control characters, blank and very long replies. The
// metatype declarations let both error types serve as data columns.
Q_DECLARE_METATYPE(EmailReaderError)
Q_DECLARE_METATYPE(SMTPError)

class TestMailFailure : public QObject {
    Q_OBJECT

private slots:
    void reading_data()
    {
        QTest::addColumn<EmailReaderError>("error");
        QTest::addColumn<QString>("text");
        // The untagged CAPABILITY line and the "a1 " tag are dropped; only the rest of the tagged
        // line follows the phrase.
        QTest::newRow("wrong password") << EmailReaderError::login(QStringLiteral(
            "* CAPABILITY IMAP4rev1\r\na1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n"))
                                        << QStringLiteral("The mail server refused the password: NO "
                                                          "[AUTHENTICATIONFAILED] Invalid credentials (Failure)");
        // A login error whose text is not a server reply gets a different opening phrase from a
        // refused password.
        QTest::newRow("refused before sending")
            << EmailReaderError::login(QStringLiteral("the address or password holds a line break or NUL"))
            << QStringLiteral("The address or password cannot be sent: the address or password holds a line break or NUL");
        // A timeout and a closed connection each read as a fixed sentence, with no reply after it.
        QTest::newRow("silence") << EmailReaderError::badResponse(QStringLiteral("read timeout"))
                                 << QStringLiteral("The mail server did not answer in time.");
        QTest::newRow("closed") << EmailReaderError::badResponse(QStringLiteral("connection closed"))
                                << QStringLiteral("The mail server closed the connection.");
        // A tagged NO reads as a refusal of the inbox, shown without its tag.
        QTest::newRow("inbox refused") << EmailReaderError::badResponse(QStringLiteral("a2 NO Mailbox is locked"))
                                       << QStringLiteral("The mail server refused to read the inbox: NO Mailbox is locked");
        QTest::newRow("TLS") << EmailReaderError::network(QStringLiteral("The host name did not match"))
                             << QStringLiteral("The mail server could not be reached: The host name did not match");
        // Any other badResponse text follows a general phrase.
        QTest::newRow("a bound broken")
            << EmailReaderError::badResponse(QStringLiteral("the server's answer is larger than 64 MiB"))
            << QStringLiteral("The mail could not be read: the server's answer is larger than 64 MiB");
    }

    void reading()
    {
        QFETCH(EmailReaderError, error);
        QFETCH(QString, text);
        QCOMPARE(MailFailure::forReading(error), text);
    }

    void sending_data()
    {
        QTest::addColumn<SMTPError>("error");
        QTest::addColumn<QString>("text");
        // The continuation line's "535-" form and the last line's repeated code are reduced so the
        // code appears once; the lines join with a space.
        QTest::newRow("wrong password, multi-line reply")
            << SMTPError::rejected(535, QStringLiteral("535-5.7.8 Username and Password not accepted.\r\n"
                                                       "535 5.7.8 Learn more at https://support.example/answer\r\n"))
            << QStringLiteral("The mail server refused the password: 535 5.7.8 Username and Password not accepted. "
                              "5.7.8 Learn more at https://support.example/answer");
        QTest::newRow("one line") << SMTPError::rejected(535, QStringLiteral("535 5.7.8 Username and Password not accepted.\r\n"))
                                  << QStringLiteral("The mail server refused the password: 535 5.7.8 Username and "
                                                    "Password not accepted.");
        QTest::newRow("a recipient refused") << SMTPError::rejected(550, QStringLiteral("550 5.1.1 No such user\r\n"))
                                             << QStringLiteral("The mail server refused the message: 550 5.1.1 No such user");
        // When the reply lacks its code, the error's code is put in front.
        QTest::newRow("reply without its code") << SMTPError::rejected(554, QStringLiteral("rejected\r\n"))
                                                << QStringLiteral("The mail server refused the message: 554 rejected");
        QTest::newRow("no reply") << SMTPError::noReply() << QStringLiteral("The mail server did not answer.");
        QTest::newRow("network") << SMTPError::network(QStringLiteral("Connection refused"))
                                 << QStringLiteral("The mail server could not be reached: Connection refused");
    }

    void sending()
    {
        QFETCH(SMTPError, error);
        QFETCH(QString, text);
        QCOMPARE(MailFailure::forSending(error), text);
    }

    // Whatever the server sends, the text is one line of bounded length.
    void oneLineAndBounded_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("shown");
        // Runs of CR, LF, tabs, control characters and the Unicode line separator each collapse to
        // one space, and blanks at the ends are trimmed.
        QTest::newRow("bare CR and LF runs") << QStringLiteral("a\rb\n\n\r\nc") << QStringLiteral("x: a b c");
        QTest::newRow("tabs, NUL, separators") << QStringLiteral("\ta\x01" "b\u2028c ") << QStringLiteral("x: a b c");
        // A reply of only blanks leaves the phrase ending in a full stop, with no colon.
        QTest::newRow("nothing") << QStringLiteral(" \r\n") << QStringLiteral("x.");
        // 5000 characters are cut to the first 300 and marked with an ellipsis.
        QTest::newRow("very long") << QString(5000, u'z') << QStringLiteral("x: ") + QString(300, u'z') + QStringLiteral("…");
    }

    void oneLineAndBounded()
    {
        QFETCH(QString, reply);
        QFETCH(QString, shown);
        QCOMPARE(MailFailure::text(QStringLiteral("x"), reply), shown);
    }
};

QTEST_GUILESS_MAIN(TestMailFailure)
#include "tst_mailfailure.moc"
