// Header values as encoded words and body lines as quoted-printable, read
// back the way a mail reader reads them.

#include "assistant/mail/MailEncoding.h"

#include <QtTest>

#include <optional>

// Checks MailEncoding by round trip. headerLine must give ASCII lines within length limits, each
// encoded word must hold whole UTF-8 characters, and decodeHeaderValue must give the value back.
// decodeHeaderValue is also tried alone on folded, foreign and broken input, where nullopt means
// refusal. quotedPrintable's lines are joined back by a small reader here and must equal the input
// bytes. The metatype declaration lets std::optional<QString> serve as a data column.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The words of a header value, unfolded.
QStringList words(const QString& line)
{
    // Drops everything up to the first ": " (the header name), then unfolds each CRLF-plus-space
    // into a single space, so splitting on spaces gives the value's words.
    QString value = line.section(QStringLiteral(": "), 1);
    value.replace(QStringLiteral("\r\n "), QStringLiteral(" "));
    return value.split(u' ', Qt::SkipEmptyParts);
}

} // namespace

class TestMailEncoding : public QObject {
    Q_OBJECT

private slots:
    void headerLine_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // empty: only the properties are checked
        QTest::newRow("plain ASCII stays") << "Re: Lunch at 12:30" << "Subject: Re: Lunch at 12:30";
        QTest::newRow("empty") << "" << "Subject: ";
        QTest::newRow("one dash") << "Lunch \u2014 Thursday" << "Subject: =?UTF-8?B?THVuY2gg4oCUIFRodXJzZGF5?=";
        // A plain value that merely looks like an encoded word is itself encoded, so a reader
        // cannot mistake it for one.
        QTest::newRow("looks like an encoded word") << "=?UTF-8?B?QQ==?=" << "Subject: =?UTF-8?B?PT9VVEYtOD9CP1FRPT0/PQ==?=";
        // The literal is split after \x01 so the hex escape does not swallow the following "b".
        QTest::newRow("control character") << "a\x01" "b" << "Subject: =?UTF-8?B?YQFi?=";
        // 40 repeats of four characters make 160 characters, more than one 75-character word can
        // hold, so the value must be cut into several words.
        QTest::newRow("long non-ASCII") << QStringLiteral("\u00e9t\u00e9 ").repeated(40) << "";
        // Sixty four-byte characters: every cut between words must fall between whole characters.
        QTest::newRow("astral characters at every cut") << QStringLiteral("\U0001F642").repeated(60) << "";
        QTest::newRow("mixed widths") << QStringLiteral("a\u00e9\u2014\U0001F642").repeated(30) << "";
        QTest::newRow("over-long ASCII") << QString(1200, u'x') << "";
        QTest::newRow("spaces kept") << QStringLiteral("  two  spaces \u00e9  ") << "";
    }

    // Every encoded word is at most 75 characters and holds whole UTF-8
    // characters, lines stay within 76, the output is ASCII, and a reader
    // gets the value back.
    void headerLine()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        const QString line = MailEncoding::headerLine(QLatin1StringView("Subject"), value);
        if (!expected.isEmpty()) QCOMPARE(line, expected);
        for (const QChar c : line) QVERIFY(c.unicode() < 0x80);
        // Only an encoded result starts with "=?" right after the name, since even a plain "=?"
        // value comes out encoded.
        const bool encoded = line.startsWith(QStringLiteral("Subject: =?"));
        for (const QString& l : line.split(QStringLiteral("\r\n"))) {
            // Encoded lines must fit 76 characters; a plain line is held only to the 998-character
            // line limit, so the 1200-character row cannot pass as one plain line.
            QVERIFY2(l.size() <= (encoded ? 76 : 998), qPrintable(l));
            QVERIFY(!l.contains(u'\r') && !l.contains(u'\n'));
        }
        if (encoded) {
            for (const QString& word : words(line)) {
                QVERIFY2(word.size() <= 75, qPrintable(word));
                QVERIFY(word.startsWith(QStringLiteral("=?UTF-8?B?")) && word.endsWith(QStringLiteral("?=")));
                // 10 and 12 strip the "=?UTF-8?B?" prefix and the "?=" suffix, leaving only the
                // Base64 text.
                const QByteArray bytes = QByteArray::fromBase64(word.mid(10, word.size() - 12).toLatin1());
                // Stateless, so each word's bytes are judged alone: a character cut between two
                // words leaves a partial sequence and sets hasError.
                QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                (void)QString(decoder(bytes));
                QVERIFY2(!decoder.hasError(), qPrintable(word));
            }
        }
        const auto back = MailEncoding::decodeHeaderValue(line.section(QStringLiteral(": "), 1));
        QVERIFY(back);
        QCOMPARE(*back, value);
    }

    void decodeHeaderValue_data()
    {
        QTest::addColumn<QString>("folded");
        QTest::addColumn<std::optional<QString>>("value");
        const std::optional<QString> none;
        QTest::newRow("plain") << "Hello there" << std::optional<QString>(QStringLiteral("Hello there"));
        QTest::newRow("folded plain") << "Hello\r\n there" << std::optional<QString>(QStringLiteral("Hello there"));
        QTest::newRow("words across a fold") << "=?UTF-8?B?Q2Fm?=\r\n =?utf-8?b?w6k=?="
                                             << std::optional<QString>(QStringLiteral("Caf\u00e9"));
        QTest::newRow("Q form") << "=?UTF-8?Q?caf=C3=A9_au_lait?="
                                << std::optional<QString>(QStringLiteral("caf\u00e9 au lait"));
        QTest::newRow("text beside a word stays text")
            << "Re: =?UTF-8?B?QQ==?=" << std::optional<QString>(QStringLiteral("Re: =?UTF-8?B?QQ==?="));
        // Only UTF-8 words are decoded; a word in another charset is kept as its literal text.
        QTest::newRow("another charset stays text")
            << "=?ISO-8859-1?Q?caf=E9?=" << std::optional<QString>(QStringLiteral("=?ISO-8859-1?Q?caf=E9?="));
        // A character split across two words makes the whole value nullopt rather than a
        // replacement character.
        QTest::newRow("a character split between words") << "=?UTF-8?B?w6nD?= =?UTF-8?B?qQ==?=" << none;
        QTest::newRow("not UTF-8") << "=?UTF-8?B?/w==?=" << none;
    }

    void decodeHeaderValue()
    {
        QFETCH(QString, folded);
        QFETCH(std::optional<QString>, value);
        QCOMPARE(MailEncoding::decodeHeaderValue(folded), value);
    }

    // Lines within 76 characters that a quoted-printable reader joins back
    // into the same bytes.
    void quotedPrintable_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("long UTF-8") << QStringLiteral("\u00e9\u2014\U0001F642 ").repeated(50).toUtf8();
        // All 254 byte values except CR and LF, built by an immediately called lambda.
        QTest::newRow("every byte") << [] {
            QByteArray all;
            for (int i = 0; i < 256; ++i)
                if (i != '\r' && i != '\n') all += char(i);
            return all;
        }();
        // 74 x's put the blanks at the 76-column cut, where a line may not end in a blank; the
        // value also ends in a space.
        QTest::newRow("blanks before a break") << QByteArray(74, 'x') + "  \t" + QByteArray(10, 'y') + " ";
    }

    void quotedPrintable()
    {
        QFETCH(QByteArray, bytes);
        const QStringList lines = MailEncoding::quotedPrintable(bytes);
        // Even empty input gives one line, the last, which carries no soft break.
        QVERIFY(!lines.isEmpty());
        QByteArray back;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString& line = lines[i];
            QVERIFY2(line.size() <= 76, qPrintable(line));
            for (const QChar c : line) QVERIFY(c == u'\t' || (c.unicode() >= 0x20 && c.unicode() < 0x7f));
            QVERIFY(!line.endsWith(u' ') && !line.endsWith(u'\t'));
            const bool soft = i + 1 < lines.size();
            QCOMPARE(line.endsWith(u'='), soft); // an escape never ends in "="
            const QString content = soft ? line.chopped(1) : line;
            for (qsizetype j = 0; j < content.size(); ++j) {
                if (content[j] != u'=') {
                    back += char(content[j].unicode());
                    continue;
                }
                // Each "=" must have two hex digits after it on the same line, so an escape is
                // never split by a soft break.
                QVERIFY(j + 2 < content.size());
                back += char(content.mid(j + 1, 2).toInt(nullptr, 16));
                j += 2;
            }
        }
        QCOMPARE(back, bytes);
    }
};

QTEST_APPLESS_MAIN(TestMailEncoding)
#include "tst_mailencoding.moc"
