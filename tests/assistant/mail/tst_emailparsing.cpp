// Reading mail without a server: the SEARCH and FETCH answers, one raw
// message, HTML to text, the SEARCH date, where a tagged answer ends, and
// the reader's dialogue over a scripted transport.

#include "assistant/mail/EmailParsing.h"
#include "assistant/mail/EmailReader.h"
#include "assistant/mail/IMAPAnswerScanner.h"

#include <QLocale>
#include <QRegularExpression>
#include <QtTest>

#include <ctime>
#include <limits>

using namespace EmailParsing;

// Lets EmailRecord be a data column and a QFETCH type in rawMessage_data.
Q_DECLARE_METATYPE(EmailRecord)

namespace {

// Wraps bytes as an IMAP literal: "{", the byte count, an optional "+" for the non-synchronising
// form, "}", CR LF, then the bytes. For example, literal("abc") gives "{3}\r\nabc". The count is
// QByteArray::size, so multi-byte UTF-8 is counted in bytes.
QByteArray literal(const QByteArray& text, bool nonSynchronising = false)
{
    return '{' + QByteArray::number(text.size()) + (nonSynchronising ? "+" : "") + "}\r\n" + text;
}

// Builds a record in field order: id, from, subject, date, body, messageID, references. The last
// two default to absent.
EmailRecord record(QString id, QString from, QString subject, QString date, QString body,
                   std::optional<QString> messageID = {}, std::optional<QString> references = {})
{
    return {std::move(id), std::move(from), std::move(subject), std::move(date), std::move(body),
            std::move(messageID), std::move(references)};
}

// The conversion written out as the five expressions and six replacements,
// to hold the hand-written first step to the same results.
QString referenceStripHTML(QString s)
{
    // (?is) makes the match case-insensitive and lets "." cross newlines. \1 makes the closing tag
    // name the same element, and .*? stops at the first such close. Each removed element leaves
    // one space.
    s.replace(QRegularExpression(QStringLiteral("(?is)<(script|style)[^>]*>.*?</\\1>")), QStringLiteral(" "));
    // Every <br>, <br/> and <br  /> becomes a newline, as does each </p> on the next line.
    s.replace(QRegularExpression(QStringLiteral("(?i)<br\\s*/?>")), QStringLiteral("\n"));
    s.replace(QRegularExpression(QStringLiteral("(?i)</p>")), QStringLiteral("\n"));
    // Then any run from "<" to the next ">" is removed, whatever it holds.
    s.replace(QRegularExpression(QStringLiteral("<[^>]+>")), QString());
    // &amp; is replaced last, so "&amp;lt;" gives "&lt;" and not "<".
    for (const auto& [from, to] : {std::pair{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                   {"&#39;", "'"}, {"&amp;", "&"}})
        s.replace(QLatin1StringView(from), QLatin1StringView(to));
    // Runs of spaces and tabs collapse to one space, and newlines are left alone.
    s.replace(QRegularExpression(QStringLiteral("[ \\t]+")), QStringLiteral(" "));
    return s;
}

// A transport that answers each tag from a script and records what was sent.
class ScriptedTransport : public IMAPTransport {
public:
    // Canned answer bytes keyed by command tag. A tag with no entry reads as a timeout.
    QHash<QByteArray, QByteArray> answers; // by tag
    // When set, connect fails with this error and nothing else happens.
    std::optional<EmailReaderError> connectError;
    // Every line passed to send, in order, with its CR LF.
    QList<QByteArray> sent;
    int connects = 0;
    int closes = 0;

    Result<void> connect() override
    {
        ++connects;
        if (connectError) return std::unexpected(*connectError);
        return {};
    }
    Result<void> send(const QByteArray& line) override
    {
        sent << line;
        return {};
    }
    using IMAPTransport::readResponse;
    // The canned answer goes through the scanner as the live transport's bytes do.
    Result<QByteArray> readResponse(const QByteArray& tag, const IMAPAnswerScanner::LiteralSink& sink) override
    {
        // An unscripted tag fails with the text "read timeout", which dialogueFailures expects for
        // its "no answer" row.
        if (!answers.contains(tag)) return std::unexpected(EmailReaderError::badResponse(QStringLiteral("read timeout")));
        // The scanner gets default limits and the caller's sink, so a canned answer is bounded the
        // way live bytes are.
        IMAPAnswerScanner scanner(tag, {}, sink);
        scanner.feed(answers.value(tag));
        // A tooLarge status passes the scanner's failure text on. Any other status short of
        // complete, such as more on a script cut short, is reported as a timeout.
        if (scanner.status() == IMAPAnswerScanner::Status::tooLarge)
            return std::unexpected(EmailReaderError::badResponse(scanner.failure()));
        if (scanner.status() != IMAPAnswerScanner::Status::complete)
            return std::unexpected(EmailReaderError::badResponse(QStringLiteral("read timeout")));
        // Hands over the text the scanner kept as the response.
        return scanner.takeText();
    }
    void close() override { ++closes; }

    // Gives the second space-separated word of each sent line, the command after its tag: "a1
    // LOGIN ..." gives LOGIN.
    QByteArrayList commands() const
    {
        QByteArrayList out;
        for (const QByteArray& l : sent) out << l.split(' ').value(1);
        return out;
    }
};

// A fixed clock handed to EmailReader, so the SINCE date it sends is known.
QDateTime fixedNow() { return QDateTime(QDate(2026, 6, 3), QTime(20, 0), Qt::UTC); }

// Scripts successful answers for tags a1 to a3, which the dialogue uses for LOGIN, EXAMINE and
// SEARCH. searchLine is placed before a3's tagged OK, so it must end in CR LF itself.
void answerUpToSearch(ScriptedTransport& t, const QByteArray& searchLine)
{
    t.answers["a1"] = "a1 OK [CAPABILITY IMAP4rev1] Logged in\r\n";
    t.answers["a2"] = "* 250 EXISTS\r\n* OK [READ-ONLY] ok\r\na2 OK [READ-ONLY] Examine completed\r\n";
    t.answers["a3"] = searchLine + "a3 OK Search completed\r\n";
}

} // namespace

// Offline tests of the parsing functions, of IMAPAnswerScanner, and of the command sequence
// EmailReader sends over a ScriptedTransport.
class TestEmailParsing : public QObject {
    Q_OBJECT

private slots:
    // tzset makes the C library reread TZ at once. This fixes the local zone for every test after
    // this one, including the SEARCH dates the dialogue tests expect.
    void initTestCase()
    {
        // The search date is a local one; a zone east of UTC moves the day.
        qputenv("TZ", "Asia/Tokyo");
        ::tzset();
    }

    // MARK: SEARCH

    void searchNumbers_data()
    {
        // parseSearchUIDs reads only the first line that starts with "* SEARCH". It splits the
        // line on runs of spaces and keeps a piece only if the whole piece parses as a 64-bit
        // number.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QList<qint64>>("numbers");
        QTest::newRow("three") << QStringLiteral("* SEARCH 3 7 12\r\na3 OK done\r\n") << QList<qint64>{3, 7, 12};
        QTest::newRow("no search line") << QStringLiteral("* OK still here\r\na3 OK done\r\n") << QList<qint64>{};
        QTest::newRow("empty search") << QStringLiteral("* SEARCH\r\na3 OK\r\n") << QList<qint64>{};
        // Only the first SEARCH line counts; the numbers of the second are not added.
        QTest::newRow("later search lines ignored")
            << QStringLiteral("* SEARCH 1\r\n* SEARCH 2 3\r\na3 OK\r\n") << QList<qint64>{1};
        // "x5" is not a number while "+7" is. A value past the 64-bit range is dropped, not
        // clamped.
        QTest::newRow("runs of spaces, junk left out")
            << QStringLiteral("* SEARCH  4   x5 6 +7 99999999999999999999 8\r\n") << QList<qint64>{4, 6, 7, 8};
        QTest::newRow("after untagged lines") << QStringLiteral("* 5 EXISTS\r\n* SEARCH 9\r\n") << QList<qint64>{9};
        // "* SEARCH" must open a line; text before it on the line means no match.
        QTest::newRow("must begin the line") << QStringLiteral("x * SEARCH 1\r\n") << QList<qint64>{};
    }

    void searchNumbers()
    {
        QFETCH(QString, answer);
        QFETCH(QList<qint64>, numbers);
        QCOMPARE(parseSearchUIDs(answer), numbers);
    }

    // Checks that fetchList keeps the last 200 numbers as given, not sorted, joined by commas
    // without spaces.
    void fetchListKeepsTheLast200InServerOrder()
    {
        QList<qint64> numbers;
        // Odd i gives i and even i gives 1000 - i, so the list runs 1, 998, 3, 996, … and is not
        // sorted. The kept ones are those at indices 50 to 249.
        for (int i = 1; i <= 250; ++i) numbers << (i % 2 ? i : 1000 - i); // not sorted
        const QByteArrayList list = EmailReader::fetchList(numbers).split(',');
        QCOMPARE(list.size(), 200);
        for (int i = 0; i < 200; ++i) QCOMPARE(list[i], QByteArray::number(numbers[50 + i]));
        QCOMPARE(EmailReader::fetchList({3, 7, 12}), QByteArray("3,7,12"));
    }

    // MARK: FETCH

    void fetchBodies_data()
    {
        // parseFetchBodies scans for literal announcements and parses each literal's bytes as one
        // raw message. Records are numbered 1, 2, … in the order found, which fetchBodies checks.
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("subjects");
        const QByteArray one = "Subject: one\r\n\r\nfirst body\r\n";
        const QByteArray two = "Subject: two\r\n\r\nsecond";
        // Both the {n} and the non-synchronising {n+} forms are read.
        QTest::newRow("{n} and {n+}") << "* 1 FETCH (BODY[] " + literal(one) + ")\r\n* 2 FETCH (BODY[] "
                                             + literal(two, true) + ")\r\na4 OK Fetch completed\r\n"
                                      << QStringList{"one", "two"};
        // None of these braces holds only digits with an optional "+" followed by CR LF. A "{3}"
        // followed by a bare LF or a bare CR does not count either. Scanning goes on to the real
        // literal at the end.
        QTest::newRow("braces that announce nothing are skipped")
            << "{x}\r\n{12 {3}\n{3}\r {} {+}\r\n{" + literal(one) << QStringList{"one"};
        QTest::newRow("no literal") << QByteArray("* SEARCH 1 2\r\na4 OK\r\n") << QStringList{};
        // After a literal is taken, scanning resumes past its counted bytes. An announcement
        // inside it stays message text, and the next real literal is still found.
        QTest::newRow("a literal inside a literal is message text")
            << literal("Subject: outer\r\n\r\n" + literal(two)) + literal(one) << QStringList{"outer", "one"};
        // The announced count is in bytes. Two-byte and three-byte characters must be counted as
        // bytes, or the first literal would end in the wrong place and the second would be missed.
        QTest::newRow("counted in bytes, not characters")
            << literal("Subject: \xc3\xa9t\xc3\xa9\r\n\r\n\xe2\x9c\x93") + literal(one) << QStringList{"été", "one"};
        // A count past the end of the answer takes the bytes that are there.
        QTest::newRow("announced longer than the answer") << "* 1 FETCH (BODY[] {500}\r\n" + one
                                                          << QStringList{"one"};
        // A count too large for 64 bits is still taken as a literal, and the rest of the answer
        // becomes its text.
        QTest::newRow("a count beyond 64 bits") << "{99999999999999999999999999}\r\n" + one << QStringList{"one"};
        // A tagged OK line inside a literal is skipped by count, so it stays in the body.
        QTest::newRow("a tagged line inside a body stays in it")
            << literal("Subject: tricky\r\n\r\nline\r\na4 OK not the end\r\n") + literal(one)
            << QStringList{"tricky", "one"};
    }

    void fetchBodies()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, subjects);
        const QList<EmailRecord> records = parseFetchBodies(answer);
        QStringList got;
        for (qsizetype i = 0; i < records.size(); ++i) {
            // The id is the record's position counted from 1, not the message number in the FETCH
            // line.
            QCOMPARE(records[i].id, QString::number(i + 1));
            got << records[i].subject;
        }
        QCOMPARE(got, subjects);
    }

    void fetchBodiesKeepWhatFollowsALiteralAndCutAtTheEnd()
    {
        // A literal cut short by the end of the answer still gives a record, and its body is
        // trimmed of surrounding blanks.
        const QList<EmailRecord> cut = parseFetchBodies("{500}\r\nSubject: s\r\n\r\n  the rest  \r\n");
        QCOMPARE(cut.size(), 1);
        QCOMPARE(cut[0].body, QStringLiteral("the rest"));
        // A "{3}" inside a body is plain text there; the body's CR LF comes out as LF.
        const QList<EmailRecord> inner = parseFetchBodies(literal("Subject: outer\r\n\r\nsee {3}\r\nabc"));
        QCOMPARE(inner.size(), 1);
        QCOMPARE(inner[0].body, QStringLiteral("see {3}\nabc"));
    }

    // Each literal is decoded alone: 8-bit bytes spoil only their own message.
    void eightBitBytesSpoilOnlyTheirMessage()
    {
        // These high bytes are not valid UTF-8 and no charset is named, so each one becomes
        // U+FFFD. The messages before and after decode normally.
        const QByteArray latin1 = "Subject: caf\xe9\r\n\r\nna\xefve r\xe9sum\xe9";
        const QList<EmailRecord> records =
            parseFetchBodies(literal("Subject: a\r\n\r\nA") + literal(latin1) + literal("Subject: c\r\n\r\nC"));
        QCOMPARE(records.size(), 3);
        QCOMPARE(records[0].body, QStringLiteral("A"));
        QCOMPARE(records[1].subject, QStringLiteral("caf\uFFFD"));
        QCOMPARE(records[1].body, QStringLiteral("na\uFFFDve r\uFFFDsum\uFFFD"));
        QCOMPARE(records[2].body, QStringLiteral("C"));
    }

    // MARK: one message

    void rawMessage_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<EmailRecord>("expected");

        // Shared headers. Most rows expect from, subject and date taken from these.
        const QString top = QStringLiteral("From: Ann <ann@example.com>\r\nSubject: Hi\r\nDate: Tue, 3 Mar 2026 "
                                           "10:00:00 +0000\r\n");
        const QString from = QStringLiteral("Ann <ann@example.com>");
        const QString date = QStringLiteral("Tue, 3 Mar 2026 10:00:00 +0000");
        // A two-part body, plain text then HTML, closed by the --XYZ-- line.
        const QString alternative = QStringLiteral(
            "--XYZ\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello plain\r\nsecond line\r\n"
            "--XYZ\r\nContent-Type: text/html\r\n\r\n<p>Hello <b>html</b></p>\r\n--XYZ--\r\n");

        // When a plain part exists it wins over HTML. Its CR LFs become LFs, and the trailing one
        // before the boundary is dropped.
        QTest::newRow("multipart/alternative gives the plain part")
            << top + QStringLiteral("Message-ID: <m1@example.com>\r\nContent-Type: multipart/alternative; "
                                    "boundary=XYZ\r\n\r\n")
                   + alternative
            << record("7", from, "Hi", date, "Hello plain\nsecond line", "<m1@example.com>");
        // With only HTML, the stripped text is used, and &nbsp; becomes a space.
        QTest::newRow("only HTML gives the stripped text")
            << top + QStringLiteral("Content-Type: multipart/alternative; boundary=XYZ\r\n\r\n--XYZ\r\n"
                                    "Content-Type: text/html\r\n\r\n<p>Hello&nbsp;<b>html</b></p>\r\n--XYZ--\r\n")
            << record("7", from, "Hi", date, "Hello html");
        // A part counts only if its headers end in a blank line. The text/plain part here has
        // none, so the HTML part is used, even though there is no closing boundary.
        QTest::newRow("a plain part without a blank line falls to the HTML one")
            << top + QStringLiteral("Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n--XYZ\r\n"
                                    "Content-Type: text/plain\r\n--XYZ\r\nContent-Type: text/html\r\n\r\n<i>h</i>\r\n")
            << record("7", from, "Hi", date, "h");
        // Real mail folds its parameters onto continuation lines.
        QTest::newRow("a boundary on a continuation line is found")
            << top + QStringLiteral("Content-Type: multipart/alternative;\r\n\tboundary=\"XYZ\"\r\n\r\n") + alternative
            << record("7", from, "Hi", date, "Hello plain\nsecond line");
        // Type and parameter names match in any case. A quoted boundary loses its quotes and ends
        // at the closing quote, before "; charset".
        QTest::newRow("quoted boundary followed by another parameter")
            << top + QStringLiteral("Content-Type: Multipart/Alternative; BOUNDARY=\"b1\"; charset=x\r\n\r\n--b1\r\n"
                                    "Content-Type: text/plain\r\n\r\nquoted works\r\n--b1--\r\n")
            << record("7", from, "Hi", date, "quoted works");
        // When no part is text/plain or text/html, the body is the multipart text itself, with CR
        // LF as LF.
        QTest::newRow("neither kind of part keeps the multipart body")
            << top + QStringLiteral("Content-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\nContent-Type: "
                                    "image/png\r\n\r\niVBOR\r\n--Q--")
            << record("7", from, "Hi", date, "--Q\nContent-Type: image/png\n\niVBOR\n--Q--");
        // With no blank line after the headers, everything is headers and the body is empty.
        QTest::newRow("CR LF without a blank line: headers only")
            << QStringLiteral("From: a@b\r\nSubject: s\r\nDate: d\r\nMessage-ID: <x@y>\r\n")
            << record("7", "a@b", "s", "d", QString(), "<x@y>");
        // Header names match case-insensitively.
        QTest::newRow("header names in capitals")
            << QStringLiteral("FROM: Big\r\nSUBJECT: Loud\r\ndate: quiet\r\nmessage-id: <id>\r\n\r\nbody")
            << record("7", "Big", "Loud", "quiet", "body", "<id>");
        // For repeated headers only the first is used.
        QTest::newRow("the first matching line wins")
            << QStringLiteral("Subject: first\r\nSubject: second\r\nFrom: one\r\nFrom: two\r\n\r\nb")
            << record("7", "one", "first", QString(), "b");
        // Lines starting with a space or tab continue Subject and are joined with one space each.
        // References keeps only its first line.
        QTest::newRow("a folded Subject is unfolded; References keeps its first line")
            << QStringLiteral("Subject: the start\r\n of a long\r\n\tsubject\r\nReferences: <a@x>\r\n <b@x>\r\n\r\nb")
            << record("7", QString(), "the start of a long subject", QString(), "b", std::nullopt, "<a@x>");
        // A Message-ID or References value that trims to nothing is absent, not an empty string.
        QTest::newRow("an empty Message-ID is absent")
            << QStringLiteral("Message-ID:   \r\nReferences:\r\nSubject: s\r\n\r\nb")
            << record("7", QString(), "s", QString(), "b");
        // A base64 transfer encoding on the plain part is decoded before the text is used.
        QTest::newRow("a base64 part is decoded")
            << top + QStringLiteral("Content-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\nContent-Type: "
                                    "text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                    "SGVsbG8gd29ybGQ=\r\n--B--\r\n")
            << record("7", from, "Hi", date, "Hello world");
        // A message that is not multipart, with its text/html type written in any case, is
        // converted to text; <br> gives the line break.
        QTest::newRow("an HTML message is turned into text")
            << QStringLiteral("Content-Type: text/HTML; charset=utf-8\r\n\r\n<div>one<br>two</div>")
            << record("7", QString(), QString(), QString(), "one\ntwo");
        // Values are trimmed of tabs and Unicode space separators at both ends, but the inner
        // double space is kept. The body loses its surrounding blank lines and spaces.
        QTest::newRow("values trimmed of tabs and space separators, not inner spaces")
            << QStringLiteral("Subject:\t\u00A0 two  words\u2003\r\nFrom:x\r\n\r\n\r\n  body  \r\n\r\n")
            << record("7", "x", "two  words", QString(), "body");
        // The name must be followed directly by its colon, so "Subjective:" and "Subject :" are
        // not Subject. No space is needed after the colon.
        QTest::newRow("a header name must be followed by its colon")
            << QStringLiteral("Subjective: no\r\nSubject : no\r\nSubject:yes\r\n\r\n")
            << record("7", QString(), "yes", QString(), QString());
    }

    void rawMessage()
    {
        QFETCH(QString, raw);
        QFETCH(EmailRecord, expected);
        // The id "7" is passed through unchanged into the record.
        const EmailRecord got = parseRawMessage(QStringLiteral("7"), raw);
        QCOMPARE(got.from, expected.from);
        QCOMPARE(got.subject, expected.subject);
        QCOMPARE(got.date, expected.date);
        QCOMPARE(got.body, expected.body);
        QCOMPARE(got.messageID, expected.messageID);
        QCOMPARE(got.references, expected.references);
        // The field-by-field checks first show which field differs; the whole-record comparison
        // also covers id.
        QCOMPARE(got, expected);
    }

    // Bytes as they come from the server: each text part decoded by its
    // transfer encoding, then by its charset (UTF-8 when none or an unknown
    // one is named); From and Subject unfolded and their encoded words decoded.
    void decoding_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");

        // A quoted charset parameter is honoured, and the body's high byte is decoded by it.
        QTest::newRow("Latin-1 text")
            << QByteArray("Subject: x\r\nContent-Type: text/plain; charset=\"ISO-8859-1\"\r\n\r\nCaf\xe9 demain")
            << QString() << QStringLiteral("x") << QStringLiteral("Caf\u00e9 demain");
        // windows-1252 differs from Latin-1 in the 0x80–0x9F range, which all three high bytes
        // here use.
        QTest::newRow("windows-1252 quotes") << QByteArray("Content-Type: text/plain; charset=windows-1252\r\n\r\n\x93hi\x94 \x80")
                                             << QString() << QString() << QStringLiteral("\u201chi\u201d \u20ac");
        // The transfer-encoding name matches in any case. An "=" at a line's end is a soft break
        // that joins the lines, and a final soft break leaves nothing.
        QTest::newRow("quoted-printable UTF-8 with a soft line break")
            << QByteArray("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n"
                          "Caf=C3=A9 d=\r\nemain =3D ok=\r\n")
            << QString() << QString() << QStringLiteral("Caf\u00e9 demain = ok");
        // Both boundary and charset sit on folded lines. The preamble and the PDF part are
        // ignored, and base64 split across lines is joined before it is decoded.
        QTest::newRow("base64 Latin-1 in a folded multipart")
            << QByteArray("Content-Type: multipart/mixed;\r\n boundary=\"=_b\"\r\n\r\npreamble\r\n--=_b\r\n"
                          "Content-Type: text/plain;\r\n\tcharset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                          "Q2Fm6SBk\r\nZW1haW4=\r\n--=_b\r\nContent-Type: application/pdf\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--=_b--\r\n")
            << QString() << QString() << QStringLiteral("Caf\u00e9 demain");
        // An HTML part is decoded by its transfer encoding and charset first, then stripped.
        QTest::newRow("quoted-printable HTML part")
            << QByteArray("Content-Type: multipart/alternative; boundary=H\r\n\r\n--H\r\nContent-Type: text/html; "
                          "charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<p>Gr=C3=BC=C3=9Fe</p>\r\n--H--")
            << QString() << QString() << QStringLiteral("Gr\u00fc\u00dfe");
        // A charset the decoder does not know falls back to UTF-8 rather than failing.
        QTest::newRow("an unknown charset reads as UTF-8")
            << QByteArray("Content-Type: text/plain; charset=x-no-such\r\n\r\nna\xc3\xafve") << QString() << QString()
            << QStringLiteral("na\u00efve");
        // Encoded words come in Q and B forms, in either case and two charsets. The fold between
        // two adjacent encoded words disappears, plain text between them is kept, and "_" in a Q
        // word is a space.
        QTest::newRow("encoded words, folded, in two charsets")
            << QByteArray("From: =?ISO-8859-1?Q?Andr=E9_Lef=E8vre?=\r\n <andre@example.com>\r\n"
                          "Subject: =?utf-8?B?Q2Fmw6k=?=\r\n =?utf-8?q?_demain?= (plain) =?utf-8?Q?=E2=80=94?=\r\n\r\nb")
            << QStringLiteral("Andr\u00e9 Lef\u00e8vre <andre@example.com>") << QStringLiteral("Caf\u00e9 demain (plain) \u2014")
            << QStringLiteral("b");
        // The space between two adjacent encoded words is dropped, and their decoded texts join
        // into one string.
        QTest::newRow("a character split across two encoded words")
            << QByteArray("Subject: =?UTF-8?B?w6k=?= =?UTF-8?B?w6nDqQ==?=\r\n\r\n") << QString()
            << QStringLiteral("\u00e9\u00e9\u00e9") << QString();
        // The unknown encoding letter x, a space inside a Q word and a bare "=?" do not form
        // encoded words, so they stay as written.
        QTest::newRow("not encoded words: kept as they stand")
            << QByteArray("Subject: =?utf-8?x?abc?= and =?utf-8?q?a b?= =?\r\n\r\n") << QString()
            << QStringLiteral("=?utf-8?x?abc?= and =?utf-8?q?a b?= =?") << QString();
        // A CR LF that comes out of decoding becomes two spaces, keeping Subject on one line.
        QTest::newRow("a decoded line break stays one line")
            << QByteArray("Subject: =?utf-8?q?one=0D=0Atwo?=\r\n\r\n") << QString() << QStringLiteral("one  two") << QString();
        // A "*language" suffix after the charset is ignored when choosing the decoder.
        QTest::newRow("a language tag after the charset")
            << QByteArray("Subject: =?iso-8859-1*fr?Q?=E9t=E9?=\r\n\r\n") << QString() << QStringLiteral("\u00e9t\u00e9")
            << QString();
    }

    void decoding()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, from);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        // Passed as bytes through QByteArrayView, so the per-part charset decoding applies.
        const EmailRecord got = parseRawMessage(QStringLiteral("1"), QByteArrayView(raw));
        QCOMPARE(got.from, from);
        QCOMPARE(got.subject, subject);
        QCOMPARE(got.body, body);
        // The same message inside a FETCH answer.
        const QList<EmailRecord> fetched = parseFetchBodies("* 1 FETCH (BODY[] " + literal(raw) + ")\r\na4 OK\r\n");
        QCOMPARE(fetched.size(), 1);
        QCOMPARE(fetched[0], got);
    }

    // MARK: HTML

    void htmlToText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // </p> gives a newline, and the script element, which comes after it, gives one space,
        // hence "a & b\n ".
        QTest::newRow("the paragraph and script example")
            << QStringLiteral("<p>a&nbsp;&amp;&nbsp;b</p><script>x</script>") << QStringLiteral("a & b\n ");
        // Only spaces and tabs collapse, so "\n\n\tc" keeps both newlines and turns the tab into
        // one space.
        QTest::newRow("runs of spaces and tabs, newlines kept")
            << QStringLiteral("a \t  b\n\n\tc") << QStringLiteral("a b\n\n c");
        // <br> with or without a slash or spaces, in any case, and </P> each give one newline.
        QTest::newRow("line breaks") << QStringLiteral("1<br>2<BR/>3<br  />4</P>5") << QStringLiteral("1\n2\n3\n4\n5");
        // An opening tag with attributes and a closing tag in capitals, with content across lines,
        // go as one element.
        QTest::newRow("style with attributes, closed in capitals, across lines")
            << QStringLiteral("<STYLE type=\"text/css\">\np { x: 1 }\n</style>after")
            << QStringLiteral(" after");
        // A </style> inside a script does not close it, so the text up to </script> goes too.
        QTest::newRow("each element closes only its own kind")
            << QStringLiteral("<script>a</style>b</script>c") << QStringLiteral(" c");
        // Without its closing tag the element is not removed; only the tag itself goes, in the
        // later tag pass.
        QTest::newRow("an open script that never closes only loses its tag")
            << QStringLiteral("<script>never closed") << QStringLiteral("never closed");
        QTest::newRow("two elements") << QStringLiteral("1<script>x</script>2<style>y</style>3")
                                      << QStringLiteral("1 2 3");
        QTest::newRow("entities") << QStringLiteral("&lt;b&gt; &quot;q&quot; &#39;s&#39;")
                                  << QStringLiteral("<b> \"q\" 's'");
        // &amp; is decoded last, so its result never starts another entity.
        QTest::newRow("an escaped ampersand starts no other entity")
            << QStringLiteral("&amp;lt; &amp;amp;") << QStringLiteral("&lt; &amp;");
        // Everything from "<" to the next ">" is removed as a tag, even plain comparison text.
        QTest::newRow("text between angle brackets is taken for a tag") << QStringLiteral("1 < 2 and 3 > 2")
                                                    << QStringLiteral("1 2");
    }

    void htmlToText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(stripHTML(html), text);
        // Each row is also checked against the regular-expression version.
        QCOMPARE(stripHTML(html), referenceStripHTML(html));
    }

    // The first step is done by hand; on these it must agree with the
    // expression it stands for, letter case included.
    void htmlToTextMatchesTheExpressions_data()
    {
        QTest::addColumn<QString>("html");
        for (const char* s : {"<scripts>x</scripts>y", "<script>x</scripts>y</script>z", "<sCrIpT a=1>x</ScRiPt>y",
                              "<\u017Fcript>x</SCRIPT>y", "<script>x</\u017Fcript>y", "<script x</script>y",
                              "<style>a<script>b</style>c</script>d", "<script>a<script>b</script>c",
                              "<<script>>x</script>>", "<script></script></script>", "<style", "<script>",
                              "</script>", "<script>x</script", "<scrip>t</scrip>", "<Style\n>\n</STYLE\n>x",
                              "a<script>1</script><script>2</script>b", "<script>\u212A</script>"})
            QTest::newRow(s) << QString::fromUtf8(s);
    }

    void htmlToTextMatchesTheExpressions()
    {
        QFETCH(QString, html);
        QCOMPARE(stripHTML(html), referenceStripHTML(html));
    }

    // MARK: the search date

    void sinceDateIsEnglishAndLocal()
    {
        // Sets the default locale to German to show that month names stay English. The old default
        // is restored before any check, so a failing comparison cannot leave the default changed.
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QDateTime now = fixedNow();
        // Counts 90 days back from the fixed instant, which is 7,776,000 seconds.
        const QString got = imapSinceDate(90, now);
        QLocale::setDefault(before);
        // 7,776,000 s before 2026-06-03 20:00 UTC is 2026-03-05 20:00 UTC,
        // already the 6th in Tokyo.
        QCOMPARE(now.addSecs(-7776000), QDateTime(QDate(2026, 3, 5), QTime(20, 0), Qt::UTC));
        QCOMPARE(got, QStringLiteral("06-Mar-2026"));
        // Zero days gives the local day of now itself, written with a two-digit day.
        QCOMPARE(imapSinceDate(0, QDateTime(QDate(2026, 12, 1), QTime(1, 0), Qt::UTC)),
                 QStringLiteral("01-Dec-2026"));
    }

    // MARK: where an answer ends

    void answerEnd_data()
    {
        // end is the offset just past the tagged line's CR LF, which equals what feed reports it
        // consumed when the answer completes.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qsizetype>("end"); // -1: not yet complete
        const QByteArray ok = "a4 OK Fetch completed\r\n";
        QTest::newRow("tagged OK") << ok << ok.size();
        // "* BYE\r\n" is 7 bytes and "a4 NO nope\r\n" is 12, so the answer ends at 19.
        QTest::newRow("tagged NO") << QByteArray("* BYE\r\na4 NO nope\r\n") << qsizetype(19);
        QTest::newRow("tagged BAD") << QByteArray("a4 BAD what\r\n") << qsizetype(13);
        // 22 is the length of the untagged FETCH line before the tagged one.
        QTest::newRow("after untagged lines") << "* 1 FETCH (FLAGS ())\r\n" + ok << 22 + ok.size();
        QTest::newRow("not without its CR LF") << QByteArray("a4 OK done") << qsizetype(-1);
        // Only a line starting with exactly "a4 " counts, so "a40", "a3", "* a4" and " x a4" do
        // not end the answer.
        QTest::newRow("another tag") << QByteArray("a40 OK\r\na3 OK\r\n* a4 OK\r\n x a4 OK\r\n") << qsizetype(-1);
        // The tag must be followed by OK, NO or BAD; "MAYBE", or nothing, does not end it.
        QTest::newRow("status must follow") << QByteArray("a4 MAYBE\r\na4 \r\n") << qsizetype(-1);
        // A literal whose text holds a tagged OK line.
        const QByteArray trap = literal("Subject: x\r\n\r\na4 OK inside\r\n");
        QTest::newRow("a tagged line inside a literal") << "* 1 FETCH (BODY[] " + trap + ")\r\n" << qsizetype(-1);
        // 18 is the length of "* 1 FETCH (BODY[] ", and 3 is ")\r\n" after the literal.
        QTest::newRow("then the real one") << "* 1 FETCH (BODY[] " + trap + ")\r\n" + ok
                                           << 18 + trap.size() + 3 + ok.size();
        QTest::newRow("{n+} literals") << "* 1 FETCH (BODY[] " + literal("a4 OK\r\n", true) + ")\r\n" + ok
                                       << 18 + literal("a4 OK\r\n", true).size() + 3 + ok.size();
        // After a literal's bytes the same line goes on. "a4 OK glued\r\n" (13 bytes) is not at a
        // line start, so it does not end the answer.
        QTest::newRow("a literal ending the line, the line going on")
            << "* 1 FETCH (BODY[] " + literal("x") + "a4 OK glued\r\n" + ok
            << 18 + literal("x").size() + 13 + ok.size();
        // {100} is announced but fewer bytes follow, so the tagged line still lies inside the
        // literal.
        QTest::newRow("a literal still arriving") << QByteArray("* 1 FETCH (BODY[] {100}\r\na4 OK\r\n") << qsizetype(-1);
        // "* 1 FETCH (BODY[] {0}\r\n" is 23 bytes and ")\r\n" is 3, making 26 before the tagged
        // line.
        QTest::newRow("an empty literal") << "* 1 FETCH (BODY[] {0}\r\n)\r\n" + ok << 26 + ok.size();
    }

    void answerEnd()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qsizetype, end);
        const auto ended = [](const IMAPAnswerScanner& s, qsizetype used) {
            return s.status() == IMAPAnswerScanner::Status::complete ? used : qsizetype(-1);
        };
        IMAPAnswerScanner whole("a4");
        const qsizetype used = whole.feed(bytes);
        QCOMPARE(ended(whole, used), end);
        // bytesSearched never exceeds the bytes consumed.
        QVERIFY(whole.bytesSearched() <= used);
        // Fed a byte at a time, it ends at the same place and searches no byte twice.
        IMAPAnswerScanner pieces("a4");
        qsizetype fed = 0;
        // Feeding stops at the first status other than more, so bytes after the tagged line are
        // not offered.
        for (qsizetype n = 0; n < bytes.size() && pieces.status() == IMAPAnswerScanner::Status::more; ++n)
            fed += pieces.feed(QByteArrayView(bytes).sliced(n, 1));
        QCOMPARE(ended(pieces, fed), end);
        QVERIFY(pieces.bytesSearched() <= fed);
        // The kept text is the same however the bytes were cut.
        QCOMPARE(pieces.text(), whole.text());
    }

    // What is kept of an answer is bounded, whatever is read: of each
    // message its headers and the start of its text, each line outside
    // literals, and the whole.
    void boundsOfWhatIsKept_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status"); // IMAPAnswerScanner::Status
        QTest::addColumn<QByteArrayList>("literals"); // what the sink got
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("cut"); // the literals' text was cut
        using S = IMAPAnswerScanner::Status;
        const QByteArray ok = "a4 OK done\r\n";
        const QByteArray head = "Subject: s\r\n\r\n";
        // The failure text for passing the 1 MiB total, built the same way the scanner builds it.
        const QString tooLarge = IMAPAnswerScanner::answerTooLarge(1024 * 1024);
        // A literal with 5000 bytes of text past its headers gives the sink the headers plus the
        // first 100 bytes, flagged as cut. The scanner still reads on to the tagged OK.
        QTest::newRow("text past the bound dropped, the answer read on")
            << "* 1 FETCH (BODY[] " + literal(head + QByteArray(5000, 'x')) + ")\r\n" + ok << int(S::complete)
            << QByteArrayList{head + QByteArray(100, 'x')} << QString() << true;
        // Headers may end with LF LF as well as CR LF CR LF, and the 100 bytes are counted after
        // that end.
        QTest::newRow("an LF LF header end")
            << "* 1 FETCH (BODY[] " + literal("A: b\n\n" + QByteArray(300, 'y')) + ")\r\n" + ok << int(S::complete)
            << QByteArrayList{"A: b\n\n" + QByteArray(100, 'y')} << QString() << true;
        // The tagged OK inside the literal's dropped text is skipped by count.
        QTest::newRow("a tagged line in the dropped text does not end the answer")
            << "* 1 FETCH (BODY[] " + literal(head + QByteArray(200, 'x') + "\r\n" + ok) + ")\r\n" + ok
            << int(S::complete) << QByteArrayList{head + QByteArray(100, 'x')} << QString() << true;
        // 3 << 20 is 3 MiB of header with no end. It fails as tooLarge before the sink is called.
        QTest::newRow("headers that never end") << "* 1 FETCH (BODY[] " + literal(QByteArray(3 << 20, 'h')) + ")\r\n" + ok
                                                << int(S::tooLarge) << QByteArrayList{} << tooLarge << false;
        // Outside literals, a line over 2048 bytes fails whether or not its CR LF has arrived;
        // 2049 fails and exactly 2048 passes.
        QTest::newRow("a line without an end") << QByteArray(5000, 'z') << int(S::tooLarge) << QByteArrayList{}
                                               << IMAPAnswerScanner::lineTooLong(2048) << false;
        QTest::newRow("a long line with its CR LF") << QByteArray(2049, 'z') + "\r\n" << int(S::tooLarge)
                                                    << QByteArrayList{} << IMAPAnswerScanner::lineTooLong(2048) << false;
        QTest::newRow("a line at the bound") << QByteArray(2048, 'z') + "\r\n" + ok << int(S::complete)
                                             << QByteArrayList{} << QString() << false;
        // 200,000 lines of 6 bytes make 1,200,000 bytes. Each line is under the line bound, but
        // the total passes 1,048,576 and fails.
        QByteArray endless;
        for (int i = 0; i < 200000; ++i) endless += "* OK\r\n";
        QTest::newRow("short lines without end") << endless + ok << int(S::tooLarge) << QByteArrayList{} << tooLarge << false;
        QTest::newRow("a short message whole") << "* 1 FETCH (BODY[] " + literal(head + "short") + ")\r\n" + ok
                                               << int(S::complete) << QByteArrayList{head + "short"} << QString() << false;
        // Each of five literals is cut on its own to its headers plus 100 bytes.
        QByteArray many;
        for (int i = 0; i < 5; ++i) many += "* 1 FETCH (BODY[] " + literal(head + QByteArray(500, 'm')) + ")\r\n";
        QTest::newRow("what the sink keeps counts") << many + ok << int(S::complete)
                                                    << QByteArrayList(5, head + QByteArray(100, 'm')) << QString() << true;
    }

    void boundsOfWhatIsKept()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QByteArrayList, literals);
        QFETCH(QString, failure);
        QFETCH(bool, cut);
        // The limits in order are a 2048-byte line bound, 100 bytes of text kept after each
        // literal's headers, and 1 MiB kept in all, compared below as maxKept.
        const IMAPAnswerScanner::Limits limits{2048, 100, 1024 * 1024};
        // Each row runs twice: in one 1 GiB piece, so all at once, and in 7-byte pieces that split
        // lines, counts and CR LFs in many places.
        for (const qsizetype piece : {qsizetype(1) << 30, qsizetype(7)}) {
            QByteArrayList got;
            QList<bool> cuts;
            // Records each literal passed to the sink and whether it was cut.
            IMAPAnswerScanner scanner("a4", limits, [&](QByteArray literal, bool cut) -> qint64 {
                got << literal;
                cuts << cut;
                return literal.size();
            });
            qsizetype fed = 0;
            while (fed < answer.size() && scanner.status() == IMAPAnswerScanner::Status::more) {
                const qsizetype n = std::min(piece, answer.size() - fed);
                fed += scanner.feed(QByteArrayView(answer).sliced(fed, n));
            }
            QCOMPARE(int(scanner.status()), status);
            QCOMPARE(scanner.failure(), failure);
            QCOMPARE(got, literals);
            // kept stays within maxKept unless the scanner has already failed as tooLarge.
            QVERIFY(scanner.kept() <= limits.maxKept || scanner.status() == IMAPAnswerScanner::Status::tooLarge);
            QVERIFY(scanner.bytesSearched() <= fed);
            // These answers end with the tagged line, so a complete one has consumed every byte.
            if (scanner.status() == IMAPAnswerScanner::Status::complete) QCOMPARE(fed, answer.size());
            QCOMPARE(cuts, QList<bool>(got.size(), cut));
        }
    }

    // A literal announced as 4 GB is read through: what is kept stays at its
    // headers and the bound of its text however much arrives.
    void aHugeLiteralIsReadThrough()
    {
        // The limits are a 64 KiB line bound, 1 MiB of kept text per literal and 64 MiB in all.
        const IMAPAnswerScanner::Limits limits{64 * 1024, 1024 * 1024, 64 * 1024 * 1024};
        qint64 keptOfIt = -1;
        IMAPAnswerScanner scanner("a4", limits, [&](QByteArray literal, bool cut) -> qint64 {
            keptOfIt = literal.size();
            return cut ? literal.size() : -1;
        });
        // The literal is announced as 2^32 bytes, a count that does not fit in 32 bits.
        const QByteArray start = "* 1 FETCH (BODY[] {4294967296}\r\nSubject: big\r\n\r\n";
        QCOMPARE(scanner.feed(start), start.size());
        const QByteArray chunk(1 << 20, 'b');
        // 200 MiB of body are consumed in full while the status stays more, since the literal is
        // far from its end.
        for (int i = 0; i < 200; ++i) QCOMPARE(scanner.feed(chunk), chunk.size());
        QCOMPARE(scanner.status(), IMAPAnswerScanner::Status::more);
        QVERIFY(scanner.kept() < 4096);
        QCOMPARE(keptOfIt, -1); // not over yet
        // Bytes inside the literal are skipped by count, not searched for a tagged line.
        QVERIFY(scanner.bytesSearched() < 4096);
    }

    // A SEARCH line longer than the line bound is read as it comes: only its
    // last numbers are kept, and they are the ones the whole line would
    // give, however the bytes are cut. Its own bound still ends one that
    // never ends.
    void longSearchLines_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status"); // IMAPAnswerScanner::Status
        QTest::addColumn<QList<qint64>>("numbers");
        QTest::addColumn<QString>("failure");
        using S = IMAPAnswerScanner::Status;
        const QByteArray ok = "a3 OK Search completed\r\n";
        const auto counting = [](int from, int to) {
            QByteArray out;
            for (int i = from; i <= to; ++i) out += ' ' + QByteArray::number(i);
            return out;
        };
        // 300 numbers make a line of 1100 bytes, over the 1024-byte line bound but under the 4096
        // search bound. Only the last five are kept.
        QTest::newRow("many numbers") << "* SEARCH" + counting(1, 300) + "\r\n" + ok << int(S::complete)
                                      << QList<qint64>{296, 297, 298, 299, 300} << QString();
        // The 3000 spaces push the line past 1024. The pieces that parse whole are 7, +9, -10 and
        // 11, fewer than five, so all are kept. The 100-digit piece overflows and is dropped.
        QTest::newRow("fewer numbers than kept, much junk")
            << "* SEARCH 7" + QByteArray(3000, ' ') + "x8 +9 -10 " + QByteArray(100, '1') + " 3a 11\r\n" + ok
            << int(S::complete) << QList<qint64>{7, 9, -10, 11} << QString();
        // The qint64 maximum and minimum are kept, while one past either is dropped and the lone
        // signs are not numbers. That leaves 299, 300, the maximum, the minimum and 5 as the last
        // five.
        QTest::newRow("64-bit edges")
            << "* SEARCH" + counting(1, 300) + " 9223372036854775807 9223372036854775808 -9223372036854775808 "
                   "-9223372036854775809 + - 5\r\n" + ok
            << int(S::complete) << QList<qint64>{299, 300, 9223372036854775807, std::numeric_limits<qint64>::min(), 5}
            << QString();
        // A lone CR or LF does not split pieces. "1\r2", "3\n4" and "5\r\r6" are single pieces
        // that are not numbers, which leaves 297 to 300 and 7.
        QTest::newRow("a lone CR or LF is part of a piece")
            << "* SEARCH" + counting(1, 300) + " 1\r2 3\n4 5\r\r6 7\r\n" + ok << int(S::complete)
            << QList<qint64>{297, 298, 299, 300, 7} << QString();
        // The CR just before the CR LF makes "8\r" a piece that is not a number, so the last five
        // stay 296 to 300.
        QTest::newRow("the line's end after a CR at its end")
            << "* SEARCH" + counting(1, 300) + " 8\r\r\n" + ok << int(S::complete)
            << QList<qint64>{296, 297, 298, 299, 300} << QString();
        // A line starting with "* SEARCHING" is read as a SEARCH line, by both the scanner and
        // parseSearchUIDs.
        QTest::newRow("SEARCHING") << "* SEARCHING" + counting(1, 300) + "\r\n" + ok << int(S::complete)
                                   << QList<qint64>{296, 297, 298, 299, 300} << QString();
        // The line ends in a {12} literal, whose 12 bytes "a3 OK inside" are read by count.
        // "x{12}" itself is not a number.
        QTest::newRow("ending in a literal, read by its count")
            << "* SEARCH" + counting(1, 300) + " x{12}\r\n" + "a3 OK inside" + ")\r\n" + ok << int(S::complete)
            << QList<qint64>{296, 297, 298, 299, 300} << QString();
        // A {12+} literal has only 7 bytes after it, so the tagged line lies inside it and the
        // answer stays incomplete.
        QTest::newRow("a literal still arriving") << "* SEARCH" + counting(1, 300) + " {12+}\r\na3 OK\r\n"
                                                  << int(S::more) << QList<qint64>{296, 297, 298, 299, 300} << QString();
        // "* SEARCH" (8) plus 4086 spaces plus "12" is 4096 bytes before the CR LF, which is at
        // the bound and accepted. One more space makes 4097 and fails.
        QTest::newRow("at its bound") << "* SEARCH" + QByteArray(4096 - 10, ' ') + "12\r\n" + ok << int(S::complete)
                                      << QList<qint64>{12} << QString();
        QTest::newRow("over its bound") << "* SEARCH" + QByteArray(4096 - 9, ' ') + "12\r\n" + ok << int(S::tooLarge)
                                        << QList<qint64>{} << IMAPAnswerScanner::searchLineTooLong(4096);
        // A SEARCH line that never ends fails once it passes 4096 bytes, even though only five
        // numbers would be kept.
        QTest::newRow("never ending") << "* SEARCH" + counting(1, 100000) << int(S::tooLarge) << QList<qint64>{}
                                      << IMAPAnswerScanner::searchLineTooLong(4096);
        // Any other untagged line over 1024 bytes fails by the ordinary line bound.
        QTest::newRow("another long line") << "* 5 EXISTS" + QByteArray(3000, ' ') + "\r\n" + ok << int(S::tooLarge)
                                           << QList<qint64>{} << IMAPAnswerScanner::lineTooLong(1024);
        // After a one-byte literal, the "x" continues the FETCH line. "* SEARCH" is therefore not
        // at a line start, and the 1024 bound applies.
        QTest::newRow("not at a line's start")
            << "* 1 FETCH (BODY[] {1}\r\nx* SEARCH" + counting(1, 300) + "\r\n" + ok << int(S::tooLarge)
            << QList<qint64>{} << IMAPAnswerScanner::lineTooLong(1024);
    }

    void longSearchLines()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QList<qint64>, numbers);
        QFETCH(QString, failure);
        // The limits are a 1024-byte line bound, a 4096-byte bound for SEARCH lines, and five
        // numbers kept from a long SEARCH line.
        IMAPAnswerScanner::Limits limits;
        limits.maxLine = 1024;
        limits.maxSearchLine = 4096;
        limits.searchNumbers = 5;
        QByteArray first;
        // Four cuttings: all at once, byte by byte, 7-byte pieces and 1000-byte pieces.
        for (const qsizetype piece : {qsizetype(1) << 30, qsizetype(1), qsizetype(7), qsizetype(1000)}) {
            IMAPAnswerScanner scanner("a3", limits);
            qsizetype fed = 0;
            while (fed < answer.size() && scanner.status() == IMAPAnswerScanner::Status::more)
                fed += scanner.feed(QByteArrayView(answer).sliced(fed, std::min(piece, answer.size() - fed)));
            QCOMPARE(int(scanner.status()), status);
            QCOMPARE(scanner.failure(), failure);
            QVERIFY(scanner.bytesSearched() <= fed);
            // Failed rows check only the status and the failure text.
            if (scanner.status() == IMAPAnswerScanner::Status::tooLarge) continue;
            QCOMPARE(fed, answer.size());
            // The kept text, read as an answer, gives the expected last numbers.
            QCOMPARE(parseSearchUIDs(QString::fromUtf8(scanner.text())), numbers);
            // What is kept stays under the line bound even when the line read was longer.
            QVERIFY(scanner.text().size() < 1024);
            if (first.isNull()) first = scanner.text();
            // All four cuttings keep the same text, byte for byte.
            QCOMPARE(scanner.text(), first);
        }
        // What the whole line gives ends with the numbers kept.
        if (status != int(IMAPAnswerScanner::Status::tooLarge)) {
            // parseSearchUIDs on the whole raw answer gives every number. Its last five, or all of
            // them if there are fewer, must equal what the scanner kept.
            const QList<qint64> all = parseSearchUIDs(QString::fromUtf8(answer));
            QCOMPARE(all.mid(std::max<qsizetype>(0, all.size() - 5)), numbers);
        }
    }

    void literalAnnouncements_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<qint64>("count"); // -1: none
        // literalAtEnd finds "{digits}" or "{digits+}" only at the very end of the line. A count
        // past 64 bits saturates at the qint64 maximum.
        QTest::newRow("plain") << QByteArray("* 1 FETCH (BODY[] {12}") << qint64(12);
        QTest::newRow("non-synchronising") << QByteArray("x {3+}") << qint64(3);
        QTest::newRow("zero") << QByteArray("{0}") << qint64(0);
        QTest::newRow("no digits") << QByteArray("{}") << qint64(-1);
        QTest::newRow("plus alone") << QByteArray("{+}") << qint64(-1);
        // A space after "}" means the announcement is not at the end.
        QTest::newRow("not at the end") << QByteArray("{3} ") << qint64(-1);
        QTest::newRow("no brace") << QByteArray("3}") << qint64(-1);
        QTest::newRow("letters") << QByteArray("{3a}") << qint64(-1);
        QTest::newRow("beyond 64 bits") << QByteArray("{123456789012345678901234567890}")
                                        << std::numeric_limits<qint64>::max();
    }

    void literalAnnouncements()
    {
        QFETCH(QByteArray, line);
        QFETCH(qint64, count);
        // value_or(-1) maps no announcement to -1 for the comparison.
        QCOMPARE(IMAPAnswerScanner::literalAtEnd(line).value_or(-1), count);
    }

    // MARK: the dialogue

    void dialogueSendsTheCommandsInOrder()
    {
        ScriptedTransport t;
        answerUpToSearch(t, "* SEARCH 3 7 12\r\n");
        // Only messages 3 and 7 return bodies, so the two records are numbered 1 and 2 by order,
        // not by message number.
        t.answers["a4"] = "* 3 FETCH (BODY[] " + literal("Subject: s3\r\n\r\nb3") + ")\r\n* 7 FETCH (BODY[] "
            + literal("Subject: s7\r\nMessage-ID: <7@x>\r\n\r\nb7") + ")\r\na4 OK Fetch completed\r\n";
        EmailReader reader(t, QStringLiteral("me@gmail.com"), QStringLiteral("pass word"), fixedNow);
        const auto got = reader.fetchRecent();
        QVERIFY(got.has_value());
        QCOMPARE(*got, (QList<EmailRecord>{record("1", QString(), "s3", QString(), "b3"),
                                           record("2", QString(), "s7", QString(), "b7", "<7@x>")}));
        // Commands go out tagged a1 to a4 in order. LOGIN sends both strings quoted, EXAMINE opens
        // INBOX read-only, and SEARCH SINCE uses the date 90 days back in local time. FETCH asks
        // for the found numbers with BODY.PEEK[], which leaves messages unseen.
        QCOMPARE(t.sent, (QList<QByteArray>{"a1 LOGIN \"me@gmail.com\" \"pass word\"\r\n", "a2 EXAMINE INBOX\r\n",
                                            "a3 SEARCH SINCE 06-Mar-2026\r\n", "a4 FETCH 3,7,12 BODY.PEEK[]\r\n"}));
        // One connect and one close cover the whole dialogue.
        QCOMPARE(t.connects, 1);
        QCOMPARE(t.closes, 1);
    }

    void dialogueFetchesTheLast200()
    {
        ScriptedTransport t;
        QByteArray search = "* SEARCH";
        for (int i = 1; i <= 250; ++i) search += ' ' + QByteArray::number(i);
        answerUpToSearch(t, search + "\r\n");
        t.answers["a4"] = "a4 OK\r\n";
        EmailReader reader(t, QStringLiteral("a"), QStringLiteral("b"), fixedNow);
        QVERIFY(reader.fetchRecent().has_value());
        // With 250 found, numbers 51 through 250 are fetched, in the server's order.
        QByteArray expected = "a4 FETCH 51";
        for (int i = 52; i <= 250; ++i) expected += ',' + QByteArray::number(i);
        QCOMPARE(t.sent.last(), expected + " BODY.PEEK[]\r\n");
    }

    // A busy mailbox: the SEARCH answer of 50,000 numbers is one line of
    // about 290 KB; the last 200 of them are fetched, and the answer kept
    // holds only those.
    void dialogueReadsABusyInbox()
    {
        ScriptedTransport t;
        QByteArray search = "* SEARCH";
        for (int i = 1; i <= 50000; ++i) search += ' ' + QByteArray::number(i);
        // The line is far longer than 64 KB, yet the dialogue must still succeed.
        QVERIFY(search.size() > 64 * 1024);
        answerUpToSearch(t, search + "\r\n");
        t.answers["a4"] = "a4 OK\r\n";
        EmailReader reader(t, QStringLiteral("a"), QStringLiteral("b"), fixedNow);
        const auto got = reader.fetchRecent();
        QVERIFY2(got.has_value(), got ? "" : qPrintable(got.error().description()));
        // 49801 to 50000 are the last 200 numbers.
        QByteArray expected = "a4 FETCH 49801";
        for (int i = 49802; i <= 50000; ++i) expected += ',' + QByteArray::number(i);
        QCOMPARE(t.sent.last(), expected + " BODY.PEEK[]\r\n");

        // The same a3 answer, fed to a scanner with default limits, completes and keeps under 4096
        // bytes although the line read was about 290 KB.
        IMAPAnswerScanner scanner("a3");
        QCOMPARE(scanner.feed(t.answers["a3"]), t.answers["a3"].size());
        QCOMPARE(scanner.status(), IMAPAnswerScanner::Status::complete);
        QVERIFY2(scanner.kept() < 4096, qPrintable(QString::number(scanner.kept())));
    }

    void dialogueWithNothingFoundFetchesNothing()
    {
        ScriptedTransport t;
        // An answer with no SEARCH line gives no numbers. No FETCH is sent, and the result is an
        // empty list, not an error.
        answerUpToSearch(t, "* OK nothing to see\r\n");
        EmailReader reader(t, QStringLiteral("a"), QStringLiteral("b"), fixedNow);
        const auto got = reader.fetchRecent();
        QVERIFY(got.has_value());
        QVERIFY(got->isEmpty());
        QCOMPARE(t.commands(), (QByteArrayList{"LOGIN", "EXAMINE", "SEARCH"}));
        QCOMPARE(t.closes, 1);
    }

    void dialogueFailures_data()
    {
        QTest::addColumn<QByteArray>("failingTag");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArrayList>("sent");
        // The untagged line holds "a1 OK" but not at a line start, so only the tagged NO ends the
        // answer.
        const QByteArray no = "a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
        QTest::newRow("login refused") << QByteArray("a1") << "* OK a1 OK lookalike\r\n" + no
                                       << int(EmailReaderError::Kind::login)
                                       << QString::fromUtf8("* OK a1 OK lookalike\r\n" + no)
                                       << QByteArrayList{"LOGIN"};
        QTest::newRow("examine refused")
            << QByteArray("a2") << QByteArray("a2 NO Mailbox doesn't exist: INBOX\r\n")
            << int(EmailReaderError::Kind::badResponse) << QStringLiteral("a2 NO Mailbox doesn't exist: INBOX")
            << QByteArrayList{"LOGIN", "EXAMINE"};
        QTest::newRow("search refused") << QByteArray("a3") << QByteArray("* SEARCH 1\r\na3 BAD Error in IMAP command\r\n")
                                        << int(EmailReaderError::Kind::badResponse)
                                        << QStringLiteral("a3 BAD Error in IMAP command")
                                        << QByteArrayList{"LOGIN", "EXAMINE", "SEARCH"};
        // Records parsed before a tagged NO are discarded, and the refusal becomes the result.
        QTest::newRow("fetch refused") << QByteArray("a4") << "* 1 FETCH (BODY[] " + literal("Subject: x\r\n\r\ny") + ")\r\na4 NO Some messages could not be FETCHed\r\n"
                                       << int(EmailReaderError::Kind::badResponse)
                                       << QStringLiteral("a4 NO Some messages could not be FETCHed")
                                       << QByteArrayList{"LOGIN", "EXAMINE", "SEARCH", "FETCH"};
        // An empty answer column means the tag is left unscripted, which ScriptedTransport reads
        // as a timeout.
        QTest::newRow("no answer") << QByteArray("a3") << QByteArray() << int(EmailReaderError::Kind::badResponse)
                                   << QStringLiteral("read timeout") << QByteArrayList{"LOGIN", "EXAMINE", "SEARCH"};
    }

    // Every failure after connecting closes the connection and gives no records.
    void dialogueFailures()
    {
        QFETCH(QByteArray, failingTag);
        QFETCH(QByteArray, answer);
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QByteArrayList, sent);
        ScriptedTransport t;
        answerUpToSearch(t, "* SEARCH 1\r\n");
        t.answers["a4"] = "a4 OK\r\n";
        if (answer.isEmpty())
            t.answers.remove(failingTag);
        else
            t.answers[failingTag] = answer;
        EmailReader reader(t, QStringLiteral("a"), QStringLiteral("b"), fixedNow);
        const auto got = reader.fetchRecent();
        QVERIFY(!got.has_value());
        QCOMPARE(int(got.error().kind), kind);
        QCOMPARE(got.error().text, text);
        // Commands stop at the failing one; nothing further is sent.
        QCOMPARE(t.commands(), sent);
        QCOMPARE(t.closes, 1);
    }

    void aFailedConnectIsPassedOn()
    {
        ScriptedTransport t;
        t.connectError = EmailReaderError::network(QStringLiteral("Connection refused"));
        EmailReader reader(t, QStringLiteral("a"), QStringLiteral("b"), fixedNow);
        const auto got = reader.fetchRecent();
        QVERIFY(!got);
        // The transport's connect error is returned unchanged; nothing is sent and close is never
        // called.
        QCOMPARE(got.error(), *t.connectError);
        QVERIFY(t.sent.isEmpty());
        QCOMPARE(t.closes, 0);
    }

    void loginQuoting_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("command"); // empty: refused
        // Each argument is sent as a quoted string. '"' and '\' get a backslash in front, and
        // other characters pass as they are, non-ASCII as UTF-8.
        QTest::newRow("plain") << QStringLiteral("me@gmail.com") << QStringLiteral("abcd efgh ijkl mnop")
                               << QByteArray("a1 LOGIN \"me@gmail.com\" \"abcd efgh ijkl mnop\"\r\n");
        QTest::newRow("quote and backslash") << QStringLiteral("a\"b") << QStringLiteral("p\"w\\d\\")
                                             << QByteArray("a1 LOGIN \"a\\\"b\" \"p\\\"w\\\\d\\\\\"\r\n");
        QTest::newRow("not ASCII") << QStringLiteral("ü@x") << QStringLiteral("pässwörd")
                                   << QByteArray("a1 LOGIN \"\xc3\xbc@x\" \"p\xc3\xa4ssw\xc3\xb6rd\"\r\n");
        // A CR, LF or NUL in either argument is refused with a login error before connecting.
        // Nothing is sent, and connect is never called.
        QTest::newRow("line feed in the password") << QStringLiteral("a") << QStringLiteral("x\na2 DELETE INBOX")
                                                   << QByteArray();
        QTest::newRow("carriage return in the address") << QStringLiteral("a\r") << QStringLiteral("x") << QByteArray();
        QTest::newRow("NUL") << QStringLiteral("a") << QStringLiteral("x") + QChar(0) << QByteArray();
    }

    void loginQuoting()
    {
        QFETCH(QString, address);
        QFETCH(QString, password);
        QFETCH(QByteArray, command);
        ScriptedTransport t;
        answerUpToSearch(t, "* SEARCH\r\n");
        EmailReader reader(t, address, password, fixedNow);
        const auto got = reader.fetchRecent();
        // An empty expected command marks a row that must be refused.
        if (command.isEmpty()) {
            QVERIFY(!got);
            QCOMPARE(got.error().kind, EmailReaderError::Kind::login);
            QCOMPARE(t.connects, 0);
            QVERIFY(t.sent.isEmpty());
        } else {
            QVERIFY(got.has_value());
            QCOMPARE(t.sent.first(), command);
        }
    }
};

// Creates a QCoreApplication, with no GUI, for the tests.
QTEST_GUILESS_MAIN(TestEmailParsing)
#include "tst_emailparsing.moc"
