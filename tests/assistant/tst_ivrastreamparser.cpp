/*
 * Tests IvraStreamParser, which consume feeds one output line at a time and which answers with the
 * text to show now, if any, plus any new citations, while keeping the reaction, all citations and
 * the success flag as members. The helpers build compact JSON lines in the two shapes the parser
 * reads: streamed text deltas, and whole assistant messages whose content may hold a text block
 * and Read tool calls. The table rows feed line sequences and check after each line whether text
 * is held back, released or suppressed, then check the reaction once at the end.
 */
#include "assistant/IvraStreamParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// One stream_event line carrying a content_block_delta whose text_delta holds text.
QString delta(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{
        {"type", "stream_event"},
        {"event", QJsonObject{{"type", "content_block_delta"},
                              {"delta", QJsonObject{{"type", "text_delta"}, {"text", text}}}}}}).toJson(QJsonDocument::Compact));
}

// An assistant line whose content is a text block, left out when text is empty, followed by one
// Read tool_use per path, each carrying its file_path.
QString message(const QString& text, const QStringList& reads = {})
{
    QJsonArray content;
    if (!text.isEmpty()) content.append(QJsonObject{{"type", "text"}, {"text", text}});
    for (const QString& r : reads)
        content.append(QJsonObject{{"type", "tool_use"}, {"name", "Read"}, {"input", QJsonObject{{"file_path", r}}}});
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "assistant"}, {"message", QJsonObject{{"content", content}}}})
                                 .toJson(QJsonDocument::Compact));
}

// A successful result line, used to mark the end of an answer.
const QString kResult = QStringLiteral("{\"type\":\"result\",\"is_error\":false}");

} // namespace

using Outputs = QList<QVariant>; // one entry per line: the text, or an invalid QVariant for none

class TestIvraStreamParser : public QObject {
    Q_OBJECT

private slots:
    // A leading [[react:X]] marker, with spaces around it trimmed, becomes the reaction and leaves
    // the text; an empty marker gives an empty reaction. Text at the start is held until a
    // newline, until more than 40 characters, or until the result line, and after that each delta
    // is shown at once. A marker after earlier text stays text, and a whole message repeating text
    // already streamed shows nothing.
    void text_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<Outputs>("texts");
        QTest::addColumn<QVariant>("reaction");
        const QVariant none;
        const QString forty(40, u'x');
        QTest::newRow("marker then answer") << QStringList{delta("[[react:👍]]\nHello")} << Outputs{"Hello"} << QVariant("👍");
        QTest::newRow("held until newline") << QStringList{delta("Hel"), delta("lo\nworld")} << Outputs{none, "Hello\nworld"} << none;
        QTest::newRow("40 held, then released at 41")
            << QStringList{delta(forty), delta("y"), delta("\n[[react:🎯]]\n")}
            << Outputs{none, forty + "y", "\n[[react:🎯]]\n"} << none;
        QTest::newRow("41 at once") << QStringList{delta(forty + "y")} << Outputs{forty + "y"} << none;
        // 40 of these emoji are 160 UTF-16 units yet are still held, so the 40 limit counts
        // grapheme clusters, and the 41st releases them.
        QTest::newRow("41 emoji clusters") << QStringList{delta(QString("👍🏽").repeated(40)), delta("👍🏽")}
                                           << Outputs{none, QString("👍🏽").repeated(41)} << none;
        QTest::newRow("marker after earlier text is text")
            << QStringList{message("Let me look.\n"), message("[[react:👍]]\nok")}
            << Outputs{"Let me look.\n", "[[react:👍]]\nok"} << none;
        QTest::newRow("marker alone before the result") << QStringList{delta("[[react:🎯]]"), kResult} << Outputs{none, none} << QVariant("🎯");
        QTest::newRow("short answer released at the result") << QStringList{delta("Yes."), kResult} << Outputs{none, "Yes."} << none;
        QTest::newRow("marker with spaces, empty marker")
            << QStringList{delta("  [[react:]]  \nA")} << Outputs{"A"} << QVariant("");
        QTest::newRow("first line kept with trimmed spaces") << QStringList{delta("  Hi  \nthere")} << Outputs{"Hi\nthere"} << none;
        QTest::newRow("partial deltas then the message shown once")
            << QStringList{delta("Hello\n"), delta("world"), message("Hello\nworld"), kResult}
            << Outputs{"Hello\n", "world", none, none} << none;
        // A trailing CR on the JSON line is ignored.
        QTest::newRow("CR LF line") << QStringList{delta("Hi\nthere") + "\r"} << Outputs{"Hi\nthere"} << none;
        // Blank, non-JSON, non-object, non-string type, system, empty delta text and non-array
        // content lines all give no text.
        QTest::newRow("ignored lines")
            << QStringList{"", "   ", "not json", "[1,2]", "{\"type\":5}", "{\"type\":\"system\"}",
                           "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}}",
                           "{\"type\":\"assistant\",\"message\":{\"content\":\"x\"}}"}
            << Outputs{none, none, none, none, none, none, none, none} << none;
    }
    void text()
    {
        QFETCH(QStringList, lines);
        QFETCH(Outputs, texts);
        QFETCH(QVariant, reaction);
        IvraStreamParser p(QStringLiteral("/v"));
        QCOMPARE(lines.size(), texts.size());
        // A valid QVariant requires exactly that text, and an invalid one requires none; the row
        // index appears in each failure message.
        for (int i = 0; i < lines.size(); ++i) {
            const auto out = p.consume(lines[i]);
            if (texts[i].isValid()) {
                QVERIFY2(out.text.has_value(), qPrintable(QString::number(i)));
                QCOMPARE(*out.text, texts[i].toString());
            } else {
                QVERIFY2(!out.text.has_value(), qPrintable(QString::number(i) + ": " + out.text.value_or(QString())));
            }
        }
        QCOMPARE(p.ivraReaction.has_value(), reaction.isValid());
        if (reaction.isValid()) QCOMPARE(*p.ivraReaction, reaction.toString());
    }

    void citations_data()
    {
        QTest::addColumn<QString>("vault");
        QTest::addColumn<QStringList>("reads");
        QTest::addColumn<QStringList>("expected");
        // Paths inside the vault become relative to it whether or not the vault ends in a slash, a
        // path in /x/wiki beside it is cut to its file name, and other paths stay as given;
        // /x/vault2 is not inside /x/vault, since matching is on whole folder names.
        QTest::newRow("top of vault, once") << "/x/vault" << QStringList{"/x/vault/a.md", "/x/vault/a.md"} << QStringList{"a.md"};
        QTest::newRow("vault with slash") << "/x/vault/" << QStringList{"/x/vault/people/ann.md"} << QStringList{"people/ann.md"};
        QTest::newRow("wiki outside vault") << "/x/vault" << QStringList{"/x/wiki/p.md"} << QStringList{"p.md"};
        QTest::newRow("other absolute and relative stay")
            << "/x/vault" << QStringList{"/home/u/.cache/mail/1.txt", "notes/b.md"}
            << QStringList{"/home/u/.cache/mail/1.txt", "notes/b.md"};
        QTest::newRow("prefix is not the vault") << "/x/vault" << QStringList{"/x/vault2/c.md"} << QStringList{"/x/vault2/c.md"};
    }
    void citations()
    {
        QFETCH(QString, vault);
        QFETCH(QStringList, reads);
        QFETCH(QStringList, expected);
        IvraStreamParser p(vault);
        // Duplicates collapse within one line and across lines: the second identical message
        // yields no new citations, while the citations member keeps the full list.
        const auto first = p.consume(message(QString(), reads));
        QCOMPARE(first.citations, expected);
        QCOMPARE(p.consume(message(QString(), reads)).citations, QStringList{});
        QCOMPARE(p.citations, expected);
    }

    void readsAfterStreamedTextStillCite()
    {
        IvraStreamParser p(QStringLiteral("/v"));
        // 50 characters exceed the 40 limit, so this delta is shown at once and the repeating
        // message yields no text, yet its Read calls still become citations.
        p.consume(delta(QString(50, u'a')));
        const auto out = p.consume(message(QString(50, u'a'), {"/v/a.md", "/v/b.md"}));
        QVERIFY(!out.text);
        QCOMPARE(out.citations, (QStringList{"a.md", "b.md"}));
    }

    void result_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("succeeded");
        // succeeded is false only when is_error is the boolean true; a missing or non-boolean
        // is_error counts as success.
        QTest::newRow("no is_error") << "{\"type\":\"result\"}" << true;
        QTest::newRow("is_error false") << "{\"type\":\"result\",\"is_error\":false}" << true;
        QTest::newRow("is_error true") << "{\"type\":\"result\",\"is_error\":true}" << false;
        QTest::newRow("is_error not a boolean") << "{\"type\":\"result\",\"is_error\":\"yes\"}" << true;
    }
    void result()
    {
        QFETCH(QString, line);
        QFETCH(bool, succeeded);
        IvraStreamParser p(QStringLiteral("/v"));
        // succeeded stays empty until a result line is consumed.
        QVERIFY(!p.succeeded.has_value());
        p.consume(line);
        QCOMPARE(p.succeeded, std::optional<bool>(succeeded));
    }
};

QTEST_GUILESS_MAIN(TestIvraStreamParser)
#include "tst_ivrastreamparser.moc"
