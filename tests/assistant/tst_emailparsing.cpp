// Reading mail without a server: the SEARCH and FETCH answers, one raw
// message, HTML to text, the SEARCH date, where a tagged answer ends, and
// the reader's dialogue over a scripted transport.

#include "assistant/EmailParsing.h"
#include "assistant/EmailReader.h"
#include "assistant/IMAPAnswerScanner.h"

#include <QLocale>
#include <QRegularExpression>
#include <QtTest>

#include <ctime>

using namespace EmailParsing;

// Lets EmailRecord be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(EmailRecord)

namespace {

// Builds an IMAP literal: a byte count in braces, CR LF, then the bytes. For example,
// literal("abc") is "{3}\r\nabc" and literal("abc", true) is "{3+}\r\nabc". The count is
// QByteArray::size(), so it is in bytes, not characters.
QByteArray literal(const QByteArray& text, bool nonSynchronising = false)
{
    return '{' + QByteArray::number(text.size()) + (nonSynchronising ? "+" : "") + "}\r\n" + text;
}

// Builds an EmailRecord in field order; the Message-ID and References fields are absent unless
// given.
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
    // The expression is case-insensitive and lets "." cross newlines. The back-reference \1 makes
    // only a closing tag of the same kind end the element, and the lazy .*? stops at the first
    // such tag. The whole element becomes one space, which is why "<style>…</style>after" gives "
    // after".
    s.replace(QRegularExpression(QStringLiteral("(?is)<(script|style)[^>]*>.*?</\\1>")), QStringLiteral(" "));
    s.replace(QRegularExpression(QStringLiteral("(?i)<br\\s*/?>")), QStringLiteral("\n"));
    s.replace(QRegularExpression(QStringLiteral("(?i)</p>")), QStringLiteral("\n"));
    // Runs after the element step, so an unclosed <script> loses only its tag and keeps its text.
    // Any "<…>" span, even ordinary text, is removed.
    s.replace(QRegularExpression(QStringLiteral("<[^>]+>")), QString());
    // &amp; is replaced last, so "&amp;lt;" ends as "&lt;" and not "<". Doing it first would turn
    // escaped text into a second entity.
    for (const auto& [from, to] : {std::pair{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                   {"&#39;", "'"}, {"&amp;", "&"}})
        s.replace(QLatin1StringView(from), QLatin1StringView(to));
    // Collapses runs of spaces and tabs only; newlines survive, so "a \t  b\n\n\tc" becomes "a
    // b\n\n c".
    s.replace(QRegularExpression(QStringLiteral("[ \\t]+")), QStringLiteral(" "));
    return s;
}

// A transport that answers each tag from a script and records what was sent.
class ScriptedTransport : public IMAPTransport {
public:
    // Answers are keyed by tag. A tag with no entry makes readResponse fail with a badResponse
    // "read timeout" error, which stands for the server not answering.
    QHash<QByteArray, QByteArray> answers; // by tag
    // When set, connect() fails with this error and nothing else is attempted.
    std::optional<EmailReaderError> connectError;
    QList<QByteArray> sent;
    // Counted so tests can assert one connect per dialogue and exactly one close after a
    // successful connect.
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
    Result<QByteArray> readResponse(const QByteArray& tag) override
    {
        if (!answers.contains(tag)) return std::unexpected(EmailReaderError::badResponse(QStringLiteral("read timeout")));
        return answers.value(tag);
    }
    void close() override { ++closes; }

    // Takes the second space-separated word of each sent line, e.g. "a2 EXAMINE INBOX\r\n" gives
    // "EXAMINE". A one-word line gives an empty entry.
    QByteArrayList commands() const
    {
        QByteArrayList out;
        for (const QByteArray& l : sent) out << l.split(' ').value(1);
        return out;
    }
};

// A fixed clock passed to EmailReader, so the SEARCH SINCE date in the dialogue is known.
QDateTime fixedNow() { return QDateTime(QDate(2026, 6, 3), QTime(20, 0), Qt::UTC); }

// Scripts tags a1 to a3: a login OK, an EXAMINE answer with untagged lines before its tagged OK,
// and the given search line followed by a tagged OK. Tag a4 is left to each test.
void answerUpToSearch(ScriptedTransport& t, const QByteArray& searchLine)
{
    t.answers["a1"] = "a1 OK [CAPABILITY IMAP4rev1] Logged in\r\n";
    t.answers["a2"] = "* 250 EXISTS\r\n* OK [READ-ONLY] ok\r\na2 OK [READ-ONLY] Examine completed\r\n";
    t.answers["a3"] = searchLine + "a3 OK Search completed\r\n";
}

} // namespace

class TestEmailParsing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The search date is a local one; a zone east of UTC moves the day.
        qputenv("TZ", "Asia/Tokyo");
        ::tzset();
    }

    // MARK: SEARCH

    void searchNumbers_data()
    {
        // parseSearchUIDs takes only the first line that begins with "* SEARCH". Tokens that are
        // not plain numbers, or that do not fit 64 bits, are dropped; "+7" counts as 7.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QList<qint64>>("numbers");
        QTest::newRow("three") << QStringLiteral("* SEARCH 3 7 12\r\na3 OK done\r\n") << QList<qint64>{3, 7, 12};
        QTest::newRow("no search line") << QStringLiteral("* OK still here\r\na3 OK done\r\n") << QList<qint64>{};
        QTest::newRow("empty search") << QStringLiteral("* SEARCH\r\na3 OK\r\n") << QList<qint64>{};
        QTest::newRow("later search lines ignored")
            << QStringLiteral("* SEARCH 1\r\n* SEARCH 2 3\r\na3 OK\r\n") << QList<qint64>{1};
        QTest::newRow("runs of spaces, junk left out")
            << QStringLiteral("* SEARCH  4   x5 6 +7 99999999999999999999 8\r\n") << QList<qint64>{4, 6, 7, 8};
        QTest::newRow("after untagged lines") << QStringLiteral("* 5 EXISTS\r\n* SEARCH 9\r\n") << QList<qint64>{9};
        QTest::newRow("must begin the line") << QStringLiteral("x * SEARCH 1\r\n") << QList<qint64>{};
    }

    void searchNumbers()
    {
        QFETCH(QString, answer);
        QFETCH(QList<qint64>, numbers);
        QCOMPARE(parseSearchUIDs(answer), numbers);
    }

    void fetchListKeepsTheLast200InServerOrder()
    {
        QList<qint64> numbers;
        // Odd i keep their value and even i become 1000 - i, so the list runs 1, 998, 3, 996, ….
        // Any sorting by fetchList would then show.
        for (int i = 1; i <= 250; ++i) numbers << (i % 2 ? i : 1000 - i); // not sorted
        const QByteArrayList list = EmailReader::fetchList(numbers).split(',');
        QCOMPARE(list.size(), 200);
        // From 250 numbers, only the last 200 (indices 50 to 249) are kept, in the order given.
        for (int i = 0; i < 200; ++i) QCOMPARE(list[i], QByteArray::number(numbers[50 + i]));
        QCOMPARE(EmailReader::fetchList({3, 7, 12}), QByteArray("3,7,12"));
    }

    // MARK: FETCH

    void fetchBodies_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("subjects");
        const QByteArray one = "Subject: one\r\n\r\nfirst body\r\n";
        const QByteArray two = "Subject: two\r\n\r\nsecond";
        // Both literal forms, {n} and {n+}, give a record. The untagged and tagged text around the
        // literals is ignored.
        QTest::newRow("{n} and {n+}") << "* 1 FETCH (BODY[] " + literal(one) + ")\r\n* 2 FETCH (BODY[] "
                                             + literal(two, true) + ")\r\na4 OK Fetch completed\r\n"
                                      << QStringList{"one", "two"};
        QTest::newRow("braces that announce nothing are skipped")
            << "{x}\r\n{12 {3}\n{3}\r {} {+}\r\n{" + literal(one) << QStringList{"one"};
        QTest::newRow("no literal") << QByteArray("* SEARCH 1 2\r\na4 OK\r\n") << QStringList{};
        // The outer count covers the inner announcement, so the inner literal is just part of the
        // outer message's text. The next record is the following literal.
        QTest::newRow("a literal inside a literal is message text")
            << literal("Subject: outer\r\n\r\n" + literal(two)) + literal(one) << QStringList{"outer", "one"};
        // "é" is two bytes in UTF-8 and the check mark three. A count taken in characters would
        // cut the message short and misplace the next literal.
        QTest::newRow("counted in bytes, not characters")
            << literal("Subject: \xc3\xa9t\xc3\xa9\r\n\r\n\xe2\x9c\x93") + literal(one) << QStringList{"été", "one"};
        // A count larger than the remaining bytes takes what is there instead of dropping the
        // message.
        QTest::newRow("announced longer than the answer") << "* 1 FETCH (BODY[] {500}\r\n" + one
                                                          << QStringList{"one"};
        // A count that overflows 64 bits is still read. It clamps, as literalAnnouncements shows,
        // so the rest of the input becomes the message.
        QTest::newRow("a count beyond 64 bits") << "{99999999999999999999999999}\r\n" + one << QStringList{"one"};
        // A line inside a literal that looks like the tagged ending does not end the body, because
        // literal bytes are taken by count and not by line.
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
            // Records are numbered 1, 2, … in the order their literals appear, not by server
            // message number.
            QCOMPARE(records[i].id, QString::number(i + 1));
            got << records[i].subject;
        }
        QCOMPARE(got, subjects);
    }

    void fetchBodiesKeepWhatFollowsALiteralAndCutAtTheEnd()
    {
        // The announced 500 bytes run past the end, so the message is cut at the end. Its body is
        // trimmed of the surrounding spaces and line breaks.
        const QList<EmailRecord> cut = parseFetchBodies("{500}\r\nSubject: s\r\n\r\n  the rest  \r\n");
        QCOMPARE(cut.size(), 1);
        QCOMPARE(cut[0].body, QStringLiteral("the rest"));
        // An announcement inside a literal's text is left alone; the body keeps "{3}", and CR LF
        // becomes LF.
        const QList<EmailRecord> inner = parseFetchBodies(literal("Subject: outer\r\n\r\nsee {3}\r\nabc"));
        QCOMPARE(inner.size(), 1);
        QCOMPARE(inner[0].body, QStringLiteral("see {3}\nabc"));
    }

    // Each literal is decoded alone: 8-bit bytes spoil only their own message.
    void eightBitBytesSpoilOnlyTheirMessage()
    {
        // Latin-1 bytes that are not valid UTF-8; each one decodes to U+FFFD, and the records on
        // either side stay intact.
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

        const QString top = QStringLiteral("From: Ann <ann@example.com>\r\nSubject: Hi\r\nDate: Tue, 3 Mar 2026 "
                                           "10:00:00 +0000\r\n");
        const QString from = QStringLiteral("Ann <ann@example.com>");
        const QString date = QStringLiteral("Tue, 3 Mar 2026 10:00:00 +0000");
        // A multipart body with a plain part and an HTML part, shared by several rows below.
        const QString alternative = QStringLiteral(
            "--XYZ\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello plain\r\nsecond line\r\n"
            "--XYZ\r\nContent-Type: text/html\r\n\r\n<p>Hello <b>html</b></p>\r\n--XYZ--\r\n");

        // The plain part wins over the HTML one, and its CR LF line breaks become LF.
        QTest::newRow("multipart/alternative gives the plain part")
            << top + QStringLiteral("Message-ID: <m1@example.com>\r\nContent-Type: multipart/alternative; "
                                    "boundary=XYZ\r\n\r\n")
                   + alternative
            << record("7", from, "Hi", date, "Hello plain\nsecond line", "<m1@example.com>");
        // With only an HTML part, its text goes through stripHTML. Here &nbsp; becomes a space and
        // the tags are dropped, leaving "Hello html".
        QTest::newRow("only HTML gives the stripped text")
            << top + QStringLiteral("Content-Type: multipart/alternative; boundary=XYZ\r\n\r\n--XYZ\r\n"
                                    "Content-Type: text/html\r\n\r\n<p>Hello&nbsp;<b>html</b></p>\r\n--XYZ--\r\n")
            << record("7", from, "Hi", date, "Hello html");
        // The plain part lacks the blank line that ends its headers, so it gives no text and the
        // HTML part is used. A missing closing boundary is accepted.
        QTest::newRow("a plain part without a blank line falls to the HTML one")
            << top + QStringLiteral("Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n--XYZ\r\n"
                                    "Content-Type: text/plain\r\n--XYZ\r\nContent-Type: text/html\r\n\r\n<i>h</i>\r\n")
            << record("7", from, "Hi", date, "h");
        // Headers are read one line at a time, so a boundary only on the folded line is not found.
        // The body is kept raw, with LF line breaks and trimmed.
        QTest::newRow("boundary only on a continuation line leaves the raw body")
            << top + QStringLiteral("Content-Type: multipart/alternative;\r\n\tboundary=\"XYZ\"\r\n\r\n") + alternative
            << record("7", from, "Hi", date, QString(alternative).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).trimmed());
        // The type and the parameter name match in any letter case, the quotes are removed, and
        // the boundary ends at the ';'.
        QTest::newRow("quoted boundary followed by another parameter")
            << top + QStringLiteral("Content-Type: Multipart/Alternative; BOUNDARY=\"b1\"; charset=x\r\n\r\n--b1\r\n"
                                    "Content-Type: text/plain\r\n\r\nquoted works\r\n--b1--\r\n")
            << record("7", from, "Hi", date, "quoted works");
        // With no text part, the whole multipart body is kept as it is, apart from LF line breaks.
        QTest::newRow("neither kind of part keeps the multipart body")
            << top + QStringLiteral("Content-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\nContent-Type: "
                                    "image/png\r\n\r\niVBOR\r\n--Q--")
            << record("7", from, "Hi", date, "--Q\nContent-Type: image/png\n\niVBOR\n--Q--");
        // Without a blank line everything counts as headers, and the body is empty.
        QTest::newRow("CR LF without a blank line: headers only")
            << QStringLiteral("From: a@b\r\nSubject: s\r\nDate: d\r\nMessage-ID: <x@y>\r\n")
            << record("7", "a@b", "s", "d", QString(), "<x@y>");
        // Header names match in any letter case.
        QTest::newRow("header names in capitals")
            << QStringLiteral("FROM: Big\r\nSUBJECT: Loud\r\ndate: quiet\r\nmessage-id: <id>\r\n\r\nbody")
            << record("7", "Big", "Loud", "quiet", "body", "<id>");
        QTest::newRow("the first matching line wins")
            << QStringLiteral("Subject: first\r\nSubject: second\r\nFrom: one\r\nFrom: two\r\n\r\nb")
            << record("7", "one", "first", QString(), "b");
        // Continuation lines are not joined, so Subject and References keep only their first line.
        QTest::newRow("a folded Subject keeps its first line")
            << QStringLiteral("Subject: the start\r\n of a long subject\r\nReferences: <a@x>\r\n <b@x>\r\n\r\nb")
            << record("7", QString(), "the start", QString(), "b", std::nullopt, "<a@x>");
        // A value that is empty or only whitespace makes the optional field absent, not an empty
        // string.
        QTest::newRow("an empty Message-ID is absent")
            << QStringLiteral("Message-ID:   \r\nReferences:\r\nSubject: s\r\n\r\nb")
            << record("7", QString(), "s", QString(), "b");
        // No transfer decoding is done; base64 text is returned as received.
        QTest::newRow("a base64 part stays base64")
            << top + QStringLiteral("Content-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\nContent-Type: "
                                    "text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                    "SGVsbG8gd29ybGQ=\r\n--B--\r\n")
            << record("7", from, "Hi", date, "SGVsbG8gd29ybGQ=");
        // The type "text/HTML" matches in any letter case. <br> becomes a newline and the div tags
        // are removed.
        QTest::newRow("an HTML message is turned into text")
            << QStringLiteral("Content-Type: text/HTML; charset=utf-8\r\n\r\n<div>one<br>two</div>")
            << record("7", QString(), QString(), QString(), "one\ntwo");
        // Tab, no-break space and em space are trimmed at both ends, while the double space inside
        // is kept. Blank lines around the body are trimmed as well.
        QTest::newRow("values trimmed of tabs and space separators, not inner spaces")
            << QStringLiteral("Subject:\t\u00A0 two  words\u2003\r\nFrom:x\r\n\r\n\r\n  body  \r\n\r\n")
            << record("7", "x", "two  words", QString(), "body");
        // The colon must follow the name directly, so "Subjective:" and "Subject :" are rejected.
        QTest::newRow("a header name must be followed by its colon")
            << QStringLiteral("Subjective: no\r\nSubject : no\r\nSubject:yes\r\n\r\n")
            << record("7", QString(), "yes", QString(), QString());
    }

    void rawMessage()
    {
        QFETCH(QString, raw);
        QFETCH(EmailRecord, expected);
        const EmailRecord got = parseRawMessage(QStringLiteral("7"), raw);
        // Comparing field by field first makes a failure name the field. The final whole-record
        // comparison also covers the id.
        QCOMPARE(got.from, expected.from);
        QCOMPARE(got.subject, expected.subject);
        QCOMPARE(got.date, expected.date);
        QCOMPARE(got.body, expected.body);
        QCOMPARE(got.messageID, expected.messageID);
        QCOMPARE(got.references, expected.references);
        QCOMPARE(got, expected);
    }

    // MARK: HTML

    void htmlToText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // The script becomes a space and each &nbsp; a space, so the result ends in "\n ".
        QTest::newRow("the paragraph and script example")
            << QStringLiteral("<p>a&nbsp;&amp;&nbsp;b</p><script>x</script>") << QStringLiteral("a & b\n ");
        QTest::newRow("runs of spaces and tabs, newlines kept")
            << QStringLiteral("a \t  b\n\n\tc") << QStringLiteral("a b\n\n c");
        QTest::newRow("line breaks") << QStringLiteral("1<br>2<BR/>3<br  />4</P>5") << QStringLiteral("1\n2\n3\n4\n5");
        QTest::newRow("style with attributes, closed in capitals, across lines")
            << QStringLiteral("<STYLE type=\"text/css\">\np { x: 1 }\n</style>after")
            << QStringLiteral(" after");
        QTest::newRow("each element closes only its own kind")
            << QStringLiteral("<script>a</style>b</script>c") << QStringLiteral(" c");
        QTest::newRow("an open script that never closes only loses its tag")
            << QStringLiteral("<script>never closed") << QStringLiteral("never closed");
        QTest::newRow("two elements") << QStringLiteral("1<script>x</script>2<style>y</style>3")
                                      << QStringLiteral("1 2 3");
        QTest::newRow("entities") << QStringLiteral("&lt;b&gt; &quot;q&quot; &#39;s&#39;")
                                  << QStringLiteral("<b> \"q\" 's'");
        QTest::newRow("an escaped ampersand starts no other entity")
            << QStringLiteral("&amp;lt; &amp;amp;") << QStringLiteral("&lt; &amp;");
        // "< 2 and 3 >" is removed as a tag, leaving "1 " and " 2", which collapse to "1 2".
        QTest::newRow("text between angle brackets is taken for a tag") << QStringLiteral("1 < 2 and 3 > 2")
                                                    << QStringLiteral("1 2");
    }

    void htmlToText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(stripHTML(html), text);
        // Every row must also match the six-step reference, not only the written expectation.
        QCOMPARE(stripHTML(html), referenceStripHTML(html));
    }

    // The first step is done by hand; on these it must agree with the
    // expression it stands for, letter case included.
    void htmlToTextMatchesTheExpressions_data()
    {
        QTest::addColumn<QString>("html");
        // These rows cover near-miss tag names, nesting, unclosed tags, mixed letter case,
        // newlines inside tags, and the long s and Kelvin sign. The last two are Unicode case
        // variants of s and k. Whatever the expression does with them, the hand-written step must
        // do the same.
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
        const QLocale before;
        // A German default locale checks that the month abbreviation stays English. The default is
        // restored before any comparison, so a failure cannot leave it changed for later tests.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QDateTime now = fixedNow();
        const QString got = imapSinceDate(90, now);
        QLocale::setDefault(before);
        // 7,776,000 s before 2026-06-03 20:00 UTC is 2026-03-05 20:00 UTC,
        // already the 6th in Tokyo.
        QCOMPARE(now.addSecs(-7776000), QDateTime(QDate(2026, 3, 5), QTime(20, 0), Qt::UTC));
        QCOMPARE(got, QStringLiteral("06-Mar-2026"));
        // Zero days gives the local day of "now"; 01:00 UTC is already 10:00 that same day in
        // Tokyo.
        QCOMPARE(imapSinceDate(0, QDateTime(QDate(2026, 12, 1), QTime(1, 0), Qt::UTC)),
                 QStringLiteral("01-Dec-2026"));
    }

    // MARK: where an answer ends

    void answerEnd_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The expected end is the offset just past the CR LF of the tagged line for "a4".
        QTest::addColumn<qsizetype>("end"); // -1: not yet complete
        const QByteArray ok = "a4 OK Fetch completed\r\n";
        QTest::newRow("tagged OK") << ok << ok.size();
        // "* BYE\r\n" is 7 bytes and "a4 NO nope\r\n" is 12, so the end is at 19.
        QTest::newRow("tagged NO") << QByteArray("* BYE\r\na4 NO nope\r\n") << qsizetype(19);
        QTest::newRow("tagged BAD") << QByteArray("a4 BAD what\r\n") << qsizetype(13);
        // The untagged line "* 1 FETCH (FLAGS ())\r\n" is 22 bytes.
        QTest::newRow("after untagged lines") << "* 1 FETCH (FLAGS ())\r\n" + ok << 22 + ok.size();
        QTest::newRow("not without its CR LF") << QByteArray("a4 OK done") << qsizetype(-1);
        // None of these ends the answer: "a40" is a different tag, "* a4 OK" is untagged, and " x
        // a4 OK" does not begin the line.
        QTest::newRow("another tag") << QByteArray("a40 OK\r\na3 OK\r\n* a4 OK\r\n x a4 OK\r\n") << qsizetype(-1);
        // Only OK, NO or BAD after the tag completes an answer.
        QTest::newRow("status must follow") << QByteArray("a4 MAYBE\r\na4 \r\n") << qsizetype(-1);
        const QByteArray trap = literal("Subject: x\r\n\r\na4 OK inside\r\n");
        QTest::newRow("a tagged line inside a literal") << "* 1 FETCH (BODY[] " + trap + ")\r\n" << qsizetype(-1);
        QTest::newRow("then the real one") << "* 1 FETCH (BODY[] " + trap + ")\r\n" + ok
                                           << 18 + trap.size() + 3 + ok.size();
        QTest::newRow("{n+} literals") << "* 1 FETCH (BODY[] " + literal("a4 OK\r\n", true) + ")\r\n" + ok
                                       << 18 + literal("a4 OK\r\n", true).size() + 3 + ok.size();
        QTest::newRow("a literal ending the line, the line going on")
            << "* 1 FETCH (BODY[] " + literal("x") + "a4 OK glued\r\n" + ok
            << 18 + literal("x").size() + 13 + ok.size();
        // Fewer than 100 bytes follow the announcement, so the tagged-looking text is still
        // literal data.
        QTest::newRow("a literal still arriving") << QByteArray("* 1 FETCH (BODY[] {100}\r\na4 OK\r\n") << qsizetype(-1);
        // "* 1 FETCH (BODY[] {0}\r\n" is 23 bytes and ")\r\n" adds 3, giving 26.
        QTest::newRow("an empty literal") << "* 1 FETCH (BODY[] {0}\r\n)\r\n" + ok << 26 + ok.size();
    }

    void answerEnd()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qsizetype, end);
        IMAPAnswerScanner whole("a4");
        QCOMPARE(whole.scan(bytes).value_or(-1), end);
        // Fed a byte at a time, it ends at the same place.
        IMAPAnswerScanner pieces("a4");
        std::optional<qsizetype> found;
        // The same scanner gets growing prefixes, so any state it keeps between calls must still
        // lead to the same end. The loop stops at the first prefix that completes.
        for (qsizetype n = 1; n <= bytes.size() && !found; ++n) found = pieces.scan(QByteArrayView(bytes).first(n));
        QCOMPARE(found.value_or(-1), end);
    }

    void literalAnnouncements_data()
    {
        QTest::addColumn<QByteArray>("line");
        // literalAtEnd accepts only digits, with an optional "+", in braces that end the line. A
        // count that overflows 64 bits clamps to the largest qint64.
        QTest::addColumn<qint64>("count"); // -1: none
        QTest::newRow("plain") << QByteArray("* 1 FETCH (BODY[] {12}") << qint64(12);
        QTest::newRow("non-synchronising") << QByteArray("x {3+}") << qint64(3);
        QTest::newRow("zero") << QByteArray("{0}") << qint64(0);
        QTest::newRow("no digits") << QByteArray("{}") << qint64(-1);
        QTest::newRow("plus alone") << QByteArray("{+}") << qint64(-1);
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
        QCOMPARE(IMAPAnswerScanner::literalAtEnd(line).value_or(-1), count);
    }

    // MARK: the dialogue

    void dialogueSendsTheCommandsInOrder()
    {
        ScriptedTransport t;
        answerUpToSearch(t, "* SEARCH 3 7 12\r\n");
        t.answers["a4"] = "* 3 FETCH (BODY[] " + literal("Subject: s3\r\n\r\nb3") + ")\r\n* 7 FETCH (BODY[] "
            + literal("Subject: s7\r\nMessage-ID: <7@x>\r\n\r\nb7") + ")\r\na4 OK Fetch completed\r\n";
        // The reader gets the transport, the address, the password and a clock function, so the
        // date sent with SEARCH is fixed.
        EmailReader reader(t, QStringLiteral("me@gmail.com"), QStringLiteral("pass word"), fixedNow);
        const auto got = reader.fetchRecent();
        QVERIFY(got.has_value());
        // Twelve was searched but only two messages came back, so there are two records, numbered
        // in answer order.
        QCOMPARE(*got, (QList<EmailRecord>{record("1", QString(), "s3", QString(), "b3"),
                                           record("2", QString(), "s7", QString(), "b7", "<7@x>")}));
        // Tags rise a1 to a4 in command order. The SEARCH date equals imapSinceDate(90,
        // fixedNow()) above. BODY.PEEK[] fetches whole messages without setting the \Seen flag.
        QCOMPARE(t.sent, (QList<QByteArray>{"a1 LOGIN \"me@gmail.com\" \"pass word\"\r\n", "a2 EXAMINE INBOX\r\n",
                                            "a3 SEARCH SINCE 06-Mar-2026\r\n", "a4 FETCH 3,7,12 BODY.PEEK[]\r\n"}));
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
        // 250 numbers were found, so FETCH asks only for the last 200, 51 to 250.
        QByteArray expected = "a4 FETCH 51";
        for (int i = 52; i <= 250; ++i) expected += ',' + QByteArray::number(i);
        QCOMPARE(t.sent.last(), expected + " BODY.PEEK[]\r\n");
    }

    void dialogueWithNothingFoundFetchesNothing()
    {
        ScriptedTransport t;
        // No SEARCH line means nothing was found. No FETCH is sent, and the connection is still
        // closed.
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
        const QByteArray no = "a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
        // The untagged "a1 OK" lookalike does not count. A refused login is of kind login, and its
        // text is the whole answer with CR LF kept.
        QTest::newRow("login refused") << QByteArray("a1") << "* OK a1 OK lookalike\r\n" + no
                                       << int(EmailReaderError::Kind::login)
                                       << QString::fromUtf8("* OK a1 OK lookalike\r\n" + no)
                                       << QByteArrayList{"LOGIN"};
        // Other refusals are of kind badResponse, with the tagged line as text without its CR LF.
        QTest::newRow("examine refused")
            << QByteArray("a2") << QByteArray("a2 NO Mailbox doesn't exist: INBOX\r\n")
            << int(EmailReaderError::Kind::badResponse) << QStringLiteral("a2 NO Mailbox doesn't exist: INBOX")
            << QByteArrayList{"LOGIN", "EXAMINE"};
        QTest::newRow("search refused") << QByteArray("a3") << QByteArray("* SEARCH 1\r\na3 BAD Error in IMAP command\r\n")
                                        << int(EmailReaderError::Kind::badResponse)
                                        << QStringLiteral("a3 BAD Error in IMAP command")
                                        << QByteArrayList{"LOGIN", "EXAMINE", "SEARCH"};
        // A FETCH answered with NO fails even though one literal arrived; no partial records are
        // returned.
        QTest::newRow("fetch refused") << QByteArray("a4") << "* 1 FETCH (BODY[] " + literal("Subject: x\r\n\r\ny") + ")\r\na4 NO Some messages could not be FETCHed\r\n"
                                       << int(EmailReaderError::Kind::badResponse)
                                       << QStringLiteral("a4 NO Some messages could not be FETCHed")
                                       << QByteArrayList{"LOGIN", "EXAMINE", "SEARCH", "FETCH"};
        // An empty answer removes the tag, so the transport reports its "read timeout".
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
        // Every tag is first answered successfully; then only the failing tag is replaced or
        // removed.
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
        QCOMPARE(t.commands(), sent);
        QCOMPARE(t.closes, 1);
    }

    void aFailedConnectIsPassedOn()
    {
        ScriptedTransport t;
        t.connectError = EmailReaderError::network(QStringLiteral("Connection refused"));
        EmailReader reader(t, QStringLiteral("a"), QStringLiteral("b"), fixedNow);
        const auto got = reader.fetchRecent();
        // A failed connect is passed on unchanged. Nothing is sent, and close() is never called
        // because no connection was opened.
        QVERIFY(!got);
        QCOMPARE(got.error(), *t.connectError);
        QVERIFY(t.sent.isEmpty());
        QCOMPARE(t.closes, 0);
    }

    void loginQuoting_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("command"); // empty: refused
        // Both values are sent as quoted strings. A quote or backslash gets a backslash in front,
        // and non-ASCII text is sent as UTF-8 bytes.
        QTest::newRow("plain") << QStringLiteral("me@gmail.com") << QStringLiteral("abcd efgh ijkl mnop")
                               << QByteArray("a1 LOGIN \"me@gmail.com\" \"abcd efgh ijkl mnop\"\r\n");
        QTest::newRow("quote and backslash") << QStringLiteral("a\"b") << QStringLiteral("p\"w\\d\\")
                                             << QByteArray("a1 LOGIN \"a\\\"b\" \"p\\\"w\\\\d\\\\\"\r\n");
        QTest::newRow("not ASCII") << QStringLiteral("ü@x") << QStringLiteral("pässwörd")
                                   << QByteArray("a1 LOGIN \"\xc3\xbc@x\" \"p\xc3\xa4ssw\xc3\xb6rd\"\r\n");
        // A line feed would end the LOGIN line and start another command, so CR, LF and NUL are
        // refused before any connection.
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
        // An empty expected command means refusal: a login error with no connect and nothing sent.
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

// The tests use no widgets, so a GUI-less application object is enough.
QTEST_GUILESS_MAIN(TestEmailParsing)
#include "tst_emailparsing.moc"
