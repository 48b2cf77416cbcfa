// One raw message to a record (transfer encodings, charsets and encoded
// words decoded), HTML to text, and the cache's text for the record. The script and style step of the HTML conversion is checked
// against the expression it stands for on inputs small enough for that
// expression to be quick.

#include "FuzzSupport.h"

#include "assistant/mail/EmailCache.h"
#include "assistant/mail/EmailParsing.h"
#include "platform/Graphemes.h"

#include <QRegularExpression>

namespace {

QString referenceStripHTML(QString s)
{
    static const QRegularExpression elements(QStringLiteral("(?is)<(script|style)[^>]*>.*?</\\1>"));
    static const QRegularExpression lineBreak(QStringLiteral("(?i)<br\\s*/?>"));
    static const QRegularExpression paragraphEnd(QStringLiteral("(?i)</p>"));
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression spaces(QStringLiteral("[ \\t]+"));
    s.replace(elements, QStringLiteral(" "));
    s.replace(lineBreak, QStringLiteral("\n"));
    s.replace(paragraphEnd, QStringLiteral("\n"));
    s.replace(tag, QString());
    for (const auto& [from, to] : {std::pair{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                   {"&#39;", "'"}, {"&amp;", "&"}})
        s.replace(QLatin1StringView(from), QLatin1StringView(to));
    s.replace(spaces, QStringLiteral(" "));
    return s;
}

bool isTrimmed(const QString& s) { return s == s.trimmed(); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString text = QString::fromUtf8(input);

    const EmailRecord r = EmailParsing::parseRawMessage(QStringLiteral("1"), QByteArrayView(input));
    // A message already decoded as UTF-8 reads the same when it was valid UTF-8.
    if (text.toUtf8() == input)
        FUZZ_CHECK(EmailParsing::parseRawMessage(QStringLiteral("1"), text) == r, "bytes and text read differently");
    FUZZ_CHECK(isTrimmed(r.body), "body not trimmed");
    const auto isHeaderSpace = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    for (const QString& v : {r.from, r.subject, r.date}) {
        FUZZ_CHECK(!v.contains(u'\n'), "a header value spans lines");
        FUZZ_CHECK(v.isEmpty() || (!isHeaderSpace(v.front()) && !isHeaderSpace(v.back())), "a header value not trimmed");
    }
    FUZZ_CHECK(!r.messageID || !r.messageID->isEmpty(), "an empty Message-ID kept");
    FUZZ_CHECK(!r.references || !r.references->isEmpty(), "empty References kept");

    // Line endings do not matter: CR LF and LF give the same record.
    QByteArray lf = input;
    lf.replace("\r\n", "\n");
    if (!lf.contains('\r'))
        FUZZ_CHECK(EmailParsing::parseRawMessage(QStringLiteral("1"), QByteArrayView(lf)) == r,
                   "CR LF and LF give different records");

    // One line per message in the index; the preview at most 120 characters.
    const QString line = EmailCache::indexLine(r, QStringLiteral("email-0.md"));
    FUZZ_CHECK(line.count(u'\n') == 1 && line.endsWith(u'\n'), "an index line is not one line");
    FUZZ_CHECK(Graphemes::count(Graphemes::left(r.body, 120)) <= 120, "preview longer than 120 characters");
    const QString file = EmailCache::recordText(r);
    FUZZ_CHECK(file.startsWith(QStringLiteral("From: ")) && file.endsWith(r.body + u'\n'), "record file shape");

    // Encoded words: one line, trimmed, and text without any "=?" passes
    // through (bar control characters).
    const QString decoded = EmailParsing::decodeHeaderValue(text);
    for (QChar c : decoded) FUZZ_CHECK(c.unicode() >= 0x20 && c.unicode() != 0x7F, "a control character in a header value");
    FUZZ_CHECK(decoded.isEmpty() || (!isHeaderSpace(decoded.front()) && !isHeaderSpace(decoded.back())),
               "a decoded value not trimmed");
    const auto breaks = [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || u == 0x7F || u == 0x85 || u == 0x2028 || u == 0x2029;
    };
    if (!text.contains(QStringLiteral("=?")) && std::none_of(text.begin(), text.end(), breaks))
        FUZZ_CHECK(decoded == text.trimmed(), "plain text changed by the decoder");
    // Quoted-printable never grows; the charset decoder takes anything.
    FUZZ_CHECK(EmailParsing::decodeQuotedPrintable(input).size() <= input.size(), "quoted-printable grew");
    const QByteArray charset = input.left(input.indexOf('\n') < 0 ? 0 : input.indexOf('\n'));
    (void)EmailParsing::decodeText(input, QByteArrayView("base64"), charset);
    (void)EmailParsing::decodeText(input, QByteArrayView("quoted-printable"), charset);

    const QString plain = EmailParsing::stripHTML(text);
    FUZZ_CHECK(!plain.contains(QStringLiteral("  ")) && !plain.contains(u'\t'), "runs of spaces left");
    if (input.size() <= 2048) FUZZ_CHECK(plain == referenceStripHTML(text), "differs from the expressions");

    // From 32 KiB: below that the sanitizer's allocator serves the copies
    // from memory already mapped, and the change of regime looks like growth.
    FuzzSupport::checkLinearCost(input, [](const QByteArray& bytes) {
        const QString t = QString::fromUtf8(bytes);
        (void)EmailParsing::parseRawMessage(QStringLiteral("1"), QByteArrayView(bytes));
        (void)EmailParsing::stripHTML(t);
        (void)EmailParsing::decodeHeaderValue(t);
        (void)EmailParsing::decodeText(bytes, QByteArrayView("quoted-printable"), QByteArrayView("iso-8859-1"));
    }, "email messages", 256, 131072);
    return 0;
}
