// The draft reader and the outgoing message: pure functions, checked on
// whole texts.

#include "assistant/mail/EmailDraft.h"

#include <QtTest>

using DraftError = EmailDraft::DraftError;

// Registers the optional string and EmailDraft with Qt's meta-type system, so QTest data columns
// and QFETCH can hold them; addColumn for these types needs this declaration to compile.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(EmailDraft)

namespace {

// Marks a row whose draft parse must accept. -1 lies outside the DraftError values, which
// errorNames pins to 0 through 5.
constexpr int accepted = -1;

// Builds a draft in the reader's layout: an opening --- line, the front matter, a closing --- line
// with its line feed, then the body untouched. For front "to: a" and body "Hi" it gives "---\nto:
// a\n---\nHi".
QString draftText(const QString& front, const QString& body) { return QStringLiteral("---\n") + front + QStringLiteral("\n---\n") + body; }

// Returns n distinct addresses numbered from 'from'. For example, someAddresses(2, 25) gives
// person25 and person26, so two calls with ranges that do not overlap never repeat an address.
QStringList someAddresses(int n, int from = 0)
{
    QStringList out;
    for (int i = 0; i < n; ++i) out << QStringLiteral("person%1@example.com").arg(from + i);
    return out;
}

} // namespace

// Table-driven tests of EmailDraft. They cover the reader, the address check, the error names, the
// message writer and the choice of body encoding. Each *_data slot fills rows, and the slot of the
// same name runs once per row.
class TestEmailDraft : public QObject {
    Q_OBJECT

private slots:
    // Rows follow the reader's order of checks; where two faults meet in one
    // text, the earlier check names the error.
    void parse_data()
    {
        // Each row holds the whole draft text and the expected error as an int (accepted for
        // success). It also holds the fields a successful parse must produce. Error rows leave
        // those fields empty, and parse() never reads them.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("to");
        QTest::addColumn<QStringList>("cc");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<std::optional<QString>>("inReplyTo");

        // Adds a row that must parse. The reply argument defaults to no reference, so most rows
        // leave it out.
        const auto ok = [](const char* name, const QString& text, const QStringList& to, const QStringList& cc,
                           const QString& subject, const QString& body, std::optional<QString> reply = std::nullopt) {
            QTest::newRow(name) << text << accepted << to << cc << subject << body << reply;
        };
        // Adds a row that must fail with the given error. The field columns get empty values,
        // since a failing row returns before fetching them.
        const auto bad = [](const char* name, const QString& text, DraftError error) {
            QTest::newRow(name) << text << int(error) << QStringList() << QStringList() << QString() << QString()
                                << std::optional<QString>();
        };
        const QString ann = QStringLiteral("ann@example.com");
        const QString bob = QStringLiteral("bob@example.org");

        // 1. The opening line.
        bad("empty", QString(), DraftError::malformed);
        // The opening line must be exactly three dashes and a line feed at the very start. A
        // leading byte order mark, a trailing space, or a CR before the LF each make the draft
        // malformed.
        bad("byte order mark", QStringLiteral("\uFEFF---\nto: ann@example.com\n---\nHi"), DraftError::malformed);
        bad("dashes and a space", QStringLiteral("--- \nto: ann@example.com\n---\nHi"), DraftError::malformed);
        bad("crlf opening", QStringLiteral("---\r\nto: ann@example.com\r\n---\r\nHi"), DraftError::malformed);
        // 2. The closing line.
        bad("closing right after opening", QStringLiteral("---\n---\nto: ann@example.com\nHi"), DraftError::malformed);
        // A front matter needs a --- line after it, and "closing right after opening" shows that
        // the opening line cannot double as one.
        bad("no closing line", QStringLiteral("---\nto: ann@example.com\nHi"), DraftError::malformed);
        // A --- at the very end without its line feed is not a closing line, so this draft has
        // none. The next row shows that a closing line feed with nothing after it is enough,
        // giving an empty body.
        bad("closing without its line feed", QStringLiteral("---\nto: ann@example.com\n---"), DraftError::malformed);
        ok("empty body after the closing line", QStringLiteral("---\nto: ann@example.com\n---\n"), {ann}, {}, {}, {});
        // 3. Front-matter lines.
        ok("one address, one word", draftText(QStringLiteral("to: ann@example.com"), QStringLiteral("Hello")), {ann},
           {}, {}, QStringLiteral("Hello"));
        // The to value is split on commas, each piece is trimmed of spaces and tabs, and empty
        // pieces are dropped. The value " ann ,, \tbob\t, ," leaves exactly two addresses.
        ok("spaces and an empty piece",
           draftText(QStringLiteral("to:  ann@example.com ,, \tbob@example.org\t, ,"), QStringLiteral("x")), {ann, bob},
           {}, {}, QStringLiteral("x"));
        // Trimming covers Unicode space separators, such as the no-break, ideographic and em
        // spaces, not only ASCII blanks. A subject's inner space is kept.
        ok("unicode spaces trimmed",
           draftText(QStringLiteral("to:\u00A0ann@example.com\u3000\nsubject:\u2003Hi there\u00A0"), QStringLiteral("x")),
           {ann}, {}, QStringLiteral("Hi there"), QStringLiteral("x"));
        // Repeated keys overwrite earlier ones, so the reader keeps the last subject even with
        // another key between the two.
        ok("last subject wins",
           draftText(QStringLiteral("subject: first\nto: ann@example.com\nsubject: second"), QStringLiteral("x")), {ann},
           {}, QStringLiteral("second"), QStringLiteral("x"));
        // The earlier "to: nobody" is replaced, so its value, which is not an address, is never
        // checked.
        ok("last to wins", draftText(QStringLiteral("to: nobody\nto: bob@example.org"), QStringLiteral("x")), {bob}, {},
           {}, QStringLiteral("x"));
        // Keys match case-sensitively and only at the start of a line. Lines starting with "To:",
        // " to:" and "Subject:" are ignored rather than rejected.
        ok("keys only in lower case at the start of a line",
           draftText(QStringLiteral("to: ann@example.com\nTo: bob@example.org\n to: bob@example.org\nSubject: no"),
                     QStringLiteral("x")),
           {ann}, {}, {}, QStringLiteral("x"));
        // Unknown keys, blank lines and lines without a colon are skipped without an error.
        ok("other lines ignored",
           draftText(QStringLiteral("from: me@example.com\n\nto: ann@example.com\nnonsense"), QStringLiteral("x")), {ann},
           {}, {}, QStringLiteral("x"));
        // The space after the colon is optional; the value is whatever follows, trimmed.
        ok("key without a space", draftText(QStringLiteral("to:ann@example.com\nsubject:Hi"), QStringLiteral("x")), {ann},
           {}, QStringLiteral("Hi"), QStringLiteral("x"));
        // Shows all four keys together. Only the first colon ends the key, so "Re: plans" keeps
        // its colon. A body's trailing line feed is kept.
        ok("reply reference",
           draftText(QStringLiteral("to: ann@example.com\ncc: bob@example.org\nsubject: Re: plans\nin_reply_to: "
                                    "<m1@example.com>"),
                     QStringLiteral("Sure.\n")),
           {ann}, {bob}, QStringLiteral("Re: plans"), QStringLiteral("Sure.\n"), QStringLiteral("<m1@example.com>"));
        // An in_reply_to value that trims to nothing is stored as no reference at all, not as an
        // empty string.
        ok("empty reply reference is none",
           draftText(QStringLiteral("to: ann@example.com\nin_reply_to: \t"), QStringLiteral("x")), {ann}, {}, {},
           QStringLiteral("x"));
        // Everything after the closing line is the body, verbatim. A later --- line, lines that
        // look like keys and CR LF pairs in the body are neither read nor rejected.
        ok("body kept as written",
           draftText(QStringLiteral("to: ann@example.com"), QStringLiteral("a\r\n---\nto: evil@example.com\n\n.")),
           {ann}, {}, {}, QStringLiteral("a\r\n---\nto: evil@example.com\n\n."));
        // 4. Line breaks inside values.
        bad("lone CR in subject", draftText(QStringLiteral("to: ann@example.com\nsubject: Hi\rBcc: x@example.com"), "x"),
            DraftError::headerInjection);
        // Lines are split on LF only, so a CR stays inside a value. Any CR in a to, cc, subject or
        // in_reply_to value fails as headerInjection.
        bad("CR in to", draftText(QStringLiteral("to: ann@example.com\r"), "x"), DraftError::headerInjection);
        bad("CR in cc", draftText(QStringLiteral("to: ann@example.com\ncc: b\r@example.org"), "x"),
            DraftError::headerInjection);
        bad("CR in reply", draftText(QStringLiteral("to: ann@example.com\nin_reply_to: <a>\r"), "x"),
            DraftError::headerInjection);
        // After a proper LF opening, a front matter with CR LF ends fail the same way, because
        // each value keeps a trailing CR. Compare "crlf opening", where the opening check comes
        // first and says malformed.
        bad("crlf front matter", QStringLiteral("---\nto: ann@example.com\r\nsubject: Hi\r\n---\nx"),
            DraftError::headerInjection);
        // The draft has no to line and a CR in its subject. The CR check runs before the recipient
        // check, so it names the error.
        bad("injection before no recipient", draftText(QStringLiteral("subject: a\rb"), "x"), DraftError::headerInjection);
        // 5, 6. Recipients.
        bad("no to line", draftText(QStringLiteral("cc: bob@example.org"), "x"), DraftError::noRecipient);
        // A to line whose pieces are all empty counts as no recipient, just as a cc without any to
        // does.
        bad("only empty pieces", draftText(QStringLiteral("to: , ,\t,"), "x"), DraftError::noRecipient);
        // 7. The count, before the addresses are checked.
        ok("fifty", draftText(QStringLiteral("to: ") + someAddresses(25).join(u',') + QStringLiteral("\ncc: ")
                                  + someAddresses(25, 25).join(QStringLiteral(", ")),
                              QStringLiteral("x")),
           someAddresses(25), someAddresses(25, 25), {}, QStringLiteral("x"));
        // The limit counts to and cc together: the 25 + 25 row above passes, and 51 in to alone
        // fails.
        bad("fifty-one", draftText(QStringLiteral("to: ") + someAddresses(51).join(u','), "x"),
            DraftError::tooManyRecipients);
        // The to line has 1 + 40 pieces and cc has 1 + 9, making 51. The count is checked before
        // validity, so tooManyRecipients wins over the two invalid addresses.
        bad("fifty-one, some invalid",
            draftText(QStringLiteral("to: not-an-address, ") + someAddresses(40).join(u',')
                          + QStringLiteral("\ncc: x@y,") + someAddresses(9).join(u','),
                      "x"),
            DraftError::tooManyRecipients);
        // 8. Every address, to first.
        bad("domain without a dot", draftText(QStringLiteral("to: ann@example"), "x"), DraftError::invalidRecipient);
        // The domain needs a dot and a top-level label of at least two letters. A name with an
        // address in angle brackets is rejected, not unwrapped.
        bad("one-letter top level", draftText(QStringLiteral("to: ann@example.c"), "x"), DraftError::invalidRecipient);
        bad("display name", draftText(QStringLiteral("to: Ann <ann@example.com>"), "x"), DraftError::invalidRecipient);
        // A bad cc address fails even when every to address is valid.
        bad("invalid copy", draftText(QStringLiteral("to: ann@example.com\ncc: bob at example.org"), "x"),
            DraftError::invalidRecipient);
        // The body is one character past maxBodyBytes in ASCII, yet the address check comes first
        // and names the error.
        bad("invalid before too large",
            draftText(QStringLiteral("to: ann@"), QString(EmailDraft::maxBodyBytes + 1, u'a')),
            DraftError::invalidRecipient);
        // 9. The body's size in bytes of UTF-8.
        ok("body at the limit", draftText(QStringLiteral("to: ann@example.com"), QString(262144, u'a')), {ann}, {}, {},
           QString(262144, u'a'));
        // These rows put the limit at 262144 bytes: 262144 ASCII characters pass and 262145 fail.
        // The rows below show that the measure is UTF-8 bytes, not characters.
        bad("body one byte over", draftText(QStringLiteral("to: ann@example.com"), QString(262145, u'a')),
            DraftError::tooLarge);
        // Each é is two UTF-8 bytes, so 131072 of them make exactly 262144 bytes and pass. The
        // count here is only half the character count of the ASCII row.
        ok("two-byte characters at the limit", draftText(QStringLiteral("to: ann@example.com"), QString(131072, u'é')),
           {ann}, {}, {}, QString(131072, u'é'));
        // One ASCII letter more makes 262145 bytes while the string holds only 131073 characters,
        // far below the limit by character count.
        bad("two-byte characters over in bytes only",
            draftText(QStringLiteral("to: ann@example.com"), QString(131072, u'é') + u'a'), DraftError::tooLarge);
        // This character is a surrogate pair: two UTF-16 units and four UTF-8 bytes. So 65536 of
        // them make 262144 bytes, and the extra "a" makes it one byte over while the string holds
        // only 131073 units.
        bad("four-byte characters over in bytes only",
            draftText(QStringLiteral("to: ann@example.com"), QStringLiteral("\U0001F600").repeated(65536) + u'a'),
            DraftError::tooLarge);
    }

    // Runs EmailDraft::parse on each row. Error rows compare errorName strings, so a mismatch
    // prints readable names instead of integers.
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(int, error);
        const auto result = EmailDraft::parse(text);
        if (error != accepted) {
            QVERIFY2(!result, "accepted");
            QCOMPARE(EmailDraft::errorName(result.error()), EmailDraft::errorName(DraftError(error)));
            return;
        }
        // qPrintable is evaluated only when the result holds an error, so result.error() is never
        // called on a success.
        QVERIFY2(result, result ? "" : qPrintable(EmailDraft::errorName(result.error())));
        QFETCH(QStringList, to);
        QFETCH(QStringList, cc);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(std::optional<QString>, inReplyTo);
        QCOMPARE(result->to, to);
        QCOMPARE(result->cc, cc);
        QCOMPARE(result->subject, subject);
        // QVERIFY is used rather than QCOMPARE, so a mismatch between the bodies of up to 256 KB
        // is not printed.
        QVERIFY(result->body == body);
        QCOMPARE(result->inReplyTo, inReplyTo);
    }

    // Pins the enum order: DraftError(i) for i from 0 to 5 must give these six names in this
    // order. That order also fixes the ints stored in parse_data's error column.
    void errorNames()
    {
        const QStringList names{QStringLiteral("malformed"), QStringLiteral("headerInjection"),
                                QStringLiteral("invalidRecipient"), QStringLiteral("noRecipient"),
                                QStringLiteral("tooLarge"), QStringLiteral("tooManyRecipients")};
        // Loops over all six names.
        for (int i = 0; i < names.size(); ++i) QCOMPARE(EmailDraft::errorName(DraftError(i)), names[i]);
    }

    // Cases for isValidAddress on its own, with no trimming. The local part takes letters, digits
    // and . _ % + -, the domain takes letters, digits, dots and hyphens, and the top-level label
    // takes letters only, in any case.
    void addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "ann@example.com" << true;
        QTest::newRow("every allowed sign") << "A.b_c%d+e-f9@mail-1.Example.COM" << true;
        QTest::newRow("two-letter top level") << "a@b.io" << true;
        QTest::newRow("no local part") << "@example.com" << false;
        QTest::newRow("two at signs") << "a@b@example.com" << false;
        // A digit in the top-level label fails, just as a missing local part or a second @ does.
        QTest::newRow("digit top level") << "a@example.c0m" << false;
        // A trailing line feed or leading space fails, so the check covers the whole string, not a
        // prefix or a single line.
        QTest::newRow("trailing line feed") << "a@example.com\n" << false;
        QTest::newRow("leading space") << " a@example.com" << false;
        // A non-ASCII letter in the local part fails, as does a stray angle bracket.
        QTest::newRow("non-ASCII") << "ä@example.com" << false;
        QTest::newRow("angle bracket") << "a@example.com>" << false;
    }

    void addresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(EmailDraft::isValidAddress(address), valid);
    }

    // Reads only the reply reference, from a draft that may fail full parsing. The first
    // in_reply_to that trims to non-empty is returned, unlike the last-wins rule parse applies to
    // subject and to.
    void inReplyToFromRawDraft_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("expected");
        const std::optional<QString> none;
        // An empty value does not end the search; the later value is taken and trimmed of
        // surrounding spaces.
        QTest::newRow("first empty, second given")
            << draftText(QStringLiteral("in_reply_to:\nto: a@b.co\nin_reply_to:  <second@example.com> "), "x")
            << std::optional<QString>(QStringLiteral("<second@example.com>"));
        // Once a non-empty value is found, later ones are not read.
        QTest::newRow("first non-empty wins")
            << draftText(QStringLiteral("in_reply_to: <first@x.org>\nin_reply_to: <second@x.org>"), "x")
            << std::optional<QString>(QStringLiteral("<first@x.org>"));
        // An invalid to address and a CR in the subject do not stop the reference being read.
        QTest::newRow("no other check")
            << draftText(QStringLiteral("to: nobody\nsubject: a\rb\nin_reply_to: <r@x.org>"), "x")
            << std::optional<QString>(QStringLiteral("<r@x.org>"));
        // Text after the closing line is not searched.
        QTest::newRow("only in the front matter")
            << draftText(QStringLiteral("to: a@b.co"), QStringLiteral("in_reply_to: <body@x.org>\n")) << none;
        QTest::newRow("none given") << draftText(QStringLiteral("to: a@b.co"), "x") << none;
        // When every in_reply_to trims to empty, the result is none.
        QTest::newRow("all empty") << draftText(QStringLiteral("in_reply_to:\nin_reply_to: \t"), "x") << none;
        // Without a closing line there is no front matter, so nothing is returned even though the
        // key is present.
        QTest::newRow("malformed") << QStringLiteral("---\nin_reply_to: <r@x.org>\n") << none;
    }

    void inReplyToFromRawDraft()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(EmailDraft::inReplyToFromRawDraft(text), expected);
    }

    // Expected messages are built from fixed pieces. head holds From and To, date holds the Date
    // line, and mime holds the three MIME headers and the blank line ending the header block.
    // Headers come in this order: From, To, Cc if any, Subject, Date, In-Reply-To and References
    // if any, then MIME.
    void rfc5322_data()
    {
        QTest::addColumn<EmailDraft>("draft");
        QTest::addColumn<QString>("expected");
        const QString head = QStringLiteral("From: me@example.net\r\nTo: ann@example.com, bob@example.org\r\n");
        const QString date = QStringLiteral("Date: Tue, 02 Jun 2026 09:30:00 +0200\r\n");
        const QString mime = QStringLiteral("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                            "Content-Transfer-Encoding: 8bit\r\n\r\n");
        // Builds a draft with the same two to addresses every time, so every row shares head.
        const auto draft = [](QString subject, QString body, QStringList cc = {}, std::optional<QString> reply = {}) {
            return EmailDraft{{QStringLiteral("ann@example.com"), QStringLiteral("bob@example.org")},
                              std::move(cc),
                              std::move(subject),
                              std::move(body),
                              std::move(reply)};
        };

        // A one-line body gets a closing CR LF.
        QTest::newRow("no copy, one line") << draft(QStringLiteral("Plans"), QStringLiteral("Hello"))
                                           << head + QStringLiteral("Subject: Plans\r\n") + date + mime
                + QStringLiteral("Hello\r\n");
        // A reference writes both In-Reply-To and References with the same value. A body ending in
        // LF gets a CR LF for that line plus the closing CR LF, hence "Yes.\r\n\r\n".
        QTest::newRow("copy and reply")
            << draft(QStringLiteral("Re: Plans"), QStringLiteral("Yes.\n"),
                     {QStringLiteral("cy@example.com"), QStringLiteral("di@example.com")},
                     QStringLiteral("<m1@mail.example.com>"))
            << head + QStringLiteral("Cc: cy@example.com, di@example.com\r\nSubject: Re: Plans\r\n") + date
                + QStringLiteral("In-Reply-To: <m1@mail.example.com>\r\nReferences: <m1@mail.example.com>\r\n") + mime
                + QStringLiteral("Yes.\r\n\r\n");
        // A reference that is present but empty writes neither header, the same as none.
        QTest::newRow("empty reply reference") << draft(QStringLiteral("s"), QStringLiteral("b"), {}, QString())
                                               << head + QStringLiteral("Subject: s\r\n") + date + mime
                + QStringLiteral("b\r\n");
        // Every line starting with a dot gets one more dot, so ".", "..two" and ".end" become
        // "..", "...two" and "..end". A dot later in a line, as in " a .", is untouched. An empty
        // subject still writes "Subject: ".
        QTest::newRow("dot-stuffing") << draft(QString(), QStringLiteral(".\n..two\n a .\n.end"))
                                      << head + QStringLiteral("Subject: \r\n") + date + mime
                + QStringLiteral("..\r\n...two\r\n a .\r\n..end\r\n");
        // An existing CR LF is not doubled. "one\r\ntwo" stays two lines and gets the closing CR
        // LF, because it does not end in a line break.
        QTest::newRow("crlf body") << draft(QStringLiteral("s"), QStringLiteral("one\r\ntwo"))
                                   << head + QStringLiteral("Subject: s\r\n") + date + mime
                + QStringLiteral("one\r\ntwo\r\n");
        // An empty body is written as one CR LF after the header block.
        QTest::newRow("empty body") << draft(QStringLiteral("s"), QString())
                                    << head + QStringLiteral("Subject: s\r\n") + date + mime + QStringLiteral("\r\n");
        // "\n\na\n\n" has four LFs, and each becomes CR LF. One more ends the body, making five CR
        // LFs in all.
        QTest::newRow("blank lines kept") << draft(QStringLiteral("s"), QStringLiteral("\n\na\n\n"))
                                          << head + QStringLiteral("Subject: s\r\n") + date + mime
                + QStringLiteral("\r\n\r\na\r\n\r\n\r\n");
        // A non-ASCII subject is written as a single encoded word, while the 8bit body stays UTF-8
        // text as given.
        QTest::newRow("8-bit body, encoded subject")
            << draft(QStringLiteral("Café ☕"), QStringLiteral("naïve 🙂"))
            << head + QStringLiteral("Subject: =?UTF-8?B?Q2Fmw6kg4piV?=\r\n") + date + mime + QStringLiteral("naïve 🙂\r\n");
        // A lone CR ends a line like an LF, and CR LF counts once. "a\r.\rb\r\r\nc\r" gives a, a
        // stuffed "..", b, an empty line, c, then the closing CR LF.
        QTest::newRow("lone CRs end lines") << draft(QStringLiteral("s"), QStringLiteral("a\r.\rb\r\r\nc\r"))
                                            << head + QStringLiteral("Subject: s\r\n") + date + mime
                + QStringLiteral("a\r\n..\r\nb\r\n\r\nc\r\n\r\n");
    }

    // The date goes in as a string, so the output is fixed; the writer adds no Message-ID of its
    // own.
    void rfc5322()
    {
        QFETCH(EmailDraft, draft);
        QFETCH(QString, expected);
        const QString text = draft.rfc5322(QStringLiteral("me@example.net"), QStringLiteral("Tue, 02 Jun 2026 09:30:00 +0200"));
        QCOMPARE(text, expected);
        QVERIFY(!text.contains(QStringLiteral("Message-ID"), Qt::CaseInsensitive));
        // Every line ends with CR LF, and no line is a lone dot.
        QVERIFY(text.endsWith(QStringLiteral("\r\n")));
        // Equal counts of LF and CR LF mean every LF belongs to a CR LF, so no bare LF slipped
        // through.
        QCOMPARE(text.count(u'\n'), text.count(QStringLiteral("\r\n")));
        // A line holding only a dot ends the message in SMTP DATA, so after stuffing no such line
        // may remain.
        QVERIFY(!text.contains(QStringLiteral("\r\n.\r\n")));
    }

    // The body as quoted-printable: ASCII lines of at most 76 characters,
    // soft breaks that never split an escape, blanks at a line's end
    // escaped, and dot-stuffing on every line, soft-broken ones too.
    void rfc5322QuotedPrintable_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected"); // the body part of the message
        // Plain ASCII passes through; only the line ends become CR LF.
        QTest::newRow("ascii") << "Hello\nworld" << "Hello\r\nworld\r\n";
        // "=" is written as =3D, and each UTF-8 byte of a non-ASCII character is written as =XX in
        // upper-case hex.
        QTest::newRow("equals and non-ASCII") << "1 = 2 \u2014 caf\u00e9" << "1 =3D 2 =E2=80=94 caf=C3=A9\r\n";
        // A space or tab just before a line break or at the body's end is escaped as =20 or =09.
        QTest::newRow("blanks at the end") << "a \nb\t\n " << "a=20\r\nb=09\r\n=20\r\n";
        // A lone CR ends a line here too, and the dot line it starts is stuffed.
        QTest::newRow("lone CR") << "a\r.\rb" << "a\r\n..\r\nb\r\n";
        // Control characters and NUL are escaped like any byte outside printable ASCII.
        QTest::newRow("control and NUL") << QStringLiteral("x\x01y") + QChar(0) << "x=01y=00\r\n";
        // Of 80 characters, 75 stay on the first line, and the "=" soft break makes 76. The other
        // 5 follow on the next line.
        QTest::newRow("soft break") << QString(80, u'x') << QString(75, u'x') + "=\r\nxxxxx\r\n";
        // Adding the three-character =C3 after 74 x's would leave no room for the soft-break "="
        // within 76. The whole escape pair moves to the next line instead of being split.
        QTest::newRow("escape kept whole") << QString(74, u'x') + QStringLiteral("\u00e9")
                                           << QString(74, u'x') + "=\r\n=C3=A9\r\n";
        // The line after a soft break starts with "." and is stuffed like any line start.
        QTest::newRow("dot after a soft break") << QString(75, u'x') + QStringLiteral(".x")
                                                << QString(75, u'x') + "=\r\n..x\r\n";
    }

    void rfc5322QuotedPrintable()
    {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        // The only variable is the body; the one recipient and the subject "s" keep the headers
        // simple.
        const EmailDraft draft{{QStringLiteral("ann@example.com")}, {}, QStringLiteral("s"), body, std::nullopt};
        const QString text = draft.rfc5322(QStringLiteral("me@example.net"), QStringLiteral("Tue, 02 Jun 2026"),
                                           EmailDraft::BodyEncoding::quotedPrintable);
        // The first blank line ends the header block, and the body is everything after its four
        // bytes.
        const qsizetype split = text.indexOf(QStringLiteral("\r\n\r\n"));
        // The last header before the blank line must name the quoted-printable transfer encoding.
        QVERIFY(text.first(split).endsWith(QStringLiteral("\r\nContent-Transfer-Encoding: quoted-printable")));
        QCOMPARE(text.sliced(split + 4), expected);
        // Every character of the whole output, headers included, must be ASCII.
        for (const QChar c : text) QVERIFY(c.unicode() < 0x80);
        // split drops the CR LFs, so these sizes are of each line's content only.
        for (const QString& line : text.split(QStringLiteral("\r\n"))) QVERIFY2(line.size() <= 77, qPrintable(line));
    }

    // 8-bit only when offered, and only for a body that fits it.
    void bodyEncoding_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("eightBit");
        // A non-ASCII body that is offered 8-bit gets it, while a plain body not offered it does
        // not.
        QTest::newRow("offered") << "caf\u00e9" << true << true;
        QTest::newRow("not offered") << "plain" << false << false;
        // A line is 8-bit only up to 998 bytes: 499 é make 998 UTF-8 bytes and pass, and 500 make
        // 1000 and fall back.
        QTest::newRow("998 bytes") << QString(499, u'\u00e9') << true << true;
        QTest::newRow("1000 bytes") << QString(500, u'\u00e9') << true << false;
        // Two 900-byte lines split by a lone CR each stay within the bound, because the CR counts
        // as a line end.
        QTest::newRow("long over two lines") << QString(900, u'x') + QStringLiteral("\r") + QString(900, u'x') << true
                                             << true;
        // A NUL forces the other encoding even when 8-bit is offered.
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) << true << false;
    }

    void bodyEncoding()
    {
        QFETCH(QString, body);
        QFETCH(bool, offered);
        QFETCH(bool, eightBit);
        const EmailDraft draft{{QStringLiteral("ann@example.com")}, {}, QString(), body, std::nullopt};
        // Only checks whether eightBit was chosen, not which encoding is used otherwise.
        QCOMPARE(draft.bodyEncoding(offered) == EmailDraft::BodyEncoding::eightBit, eightBit);
    }

    // What the reader accepts is what goes out: parse, then write.
    void parsedDraftWritten()
    {
        // The signature line "-- " keeps its trailing space and the lone "." line is stuffed. The
        // body's final LF gives the extra closing CR LF.
        const auto draft = EmailDraft::parse(QStringLiteral(
            "---\nto: ann@example.com, bob@example.org\ncc: cy@example.com\nsubject: Re: Lunch\n"
            "in_reply_to: <abc@mail.example.com>\n---\nSee you at noon.\n.\n-- \nMe\n"));
        QVERIFY(draft);
        QCOMPARE(draft->rfc5322(QStringLiteral("me@example.net"), QStringLiteral("Mon, 01 Jun 2026 12:00:00 +0000")),
                 QStringLiteral("From: me@example.net\r\nTo: ann@example.com, bob@example.org\r\nCc: cy@example.com\r\n"
                                "Subject: Re: Lunch\r\nDate: Mon, 01 Jun 2026 12:00:00 +0000\r\n"
                                "In-Reply-To: <abc@mail.example.com>\r\nReferences: <abc@mail.example.com>\r\n"
                                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n"
                                "See you at noon.\r\n..\r\n-- \r\nMe\r\n\r\n"));
    }
};

// Runs the tests without creating an application object, since they use only core types.
QTEST_APPLESS_MAIN(TestEmailDraft)
#include "tst_emaildraft.moc"
