/*
 * Checks readTextChunkLine against a table of lines it must read and lines it must leave. The
 * reference is parsed, which decodes the same line with QJsonDocument and then the acp schema.
 * chunkLine builds the usual session/update line around a given text and update kind. lines checks
 * each row's outcome, and for any line that is read, also checks that the reference reads it with
 * the same text and thought flag. longChunk makes the same comparison on a text of several
 * megabytes.
 */
#include "platform/acp/AcpSchema.h"
#include "platform/acp/AcpTextChunkLine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The text is spliced in without escaping, so it must already be in JSON string syntax. Rows such
// as "simple escapes" rely on this, and rows with raw control bytes or a lone backslash use it to
// build invalid JSON on purpose.
QByteArray chunkLine(const QByteArray& text, const QByteArray& kind = "agent_message_chunk")
{
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":")" + kind
        + R"(","content":{"type":"text","text":")" + text + R"("}}}})";
}

// What the client made of the line before: Qt's parser, then the schema's
// decoding of a "session/update" notification without an id.
std::optional<AcpTextChunk> parsed(const QByteArray& line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject msg = doc.object();
    // Any id member, even null, makes the message a request rather than a notification, so the
    // reference refuses it too.
    if (msg.value(u"method") != QJsonValue(QStringLiteral("session/update")) || msg.contains(u"id")) return std::nullopt;
    const auto n = acp::SessionNotification::fromJson(msg.value(u"params"));
    if (!n || n->update.content.type != acp::ContentBlock::Type::text) return std::nullopt;
    using K = acp::SessionUpdate::Kind;
    // Only agent message and thought chunks count; user_message_chunk and tool_call_update end
    // here with nullopt.
    if (n->update.kind != K::agentMessageChunk && n->update.kind != K::agentThoughtChunk) return std::nullopt;
    // The thought flag is true only for agentThoughtChunk; the text is taken as the schema decoded
    // it.
    return AcpTextChunk{n->update.kind == K::agentThoughtChunk, n->update.content.text};
}

} // namespace

class TestAcpTextChunkLine : public QObject {
    Q_OBJECT

private slots:
    // Read: the text exactly as the parser decodes it. Left: the line goes to
    // the parser, whatever it makes of it.
    void lines_data()
    {
        QTest::addColumn<QByteArray>("line");
        // Only when read is true are text and thought compared; left rows leave them at
        // placeholder values.
        QTest::addColumn<bool>("read");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("thought");

        // thought defaults to false, so only the "thought" row sets it.
        const auto read = [](const char* name, const QByteArray& line, const QString& text, bool thought = false) {
            QTest::newRow(name) << line << true << text << thought;
        };
        const auto left = [](const char* name, const QByteArray& line) {
            QTest::newRow(name) << line << false << QString() << false;
        };

        read("reply", chunkLine("Hello, world"), QStringLiteral("Hello, world"));
        read("thought", chunkLine("hmm", "agent_thought_chunk"), QStringLiteral("hmm"), true);
        // The expected value is a null QString, which QString equality treats as equal to the
        // empty text that is read.
        read("empty text", chunkLine(""), QString());
        read("members in any order",
             R"({"params":{"update":{"content":{"text":"x","type":"text"},"sessionUpdate":"agent_message_chunk"},"sessionId":"s"},"method":"session/update","jsonrpc":"2.0"})",
             QStringLiteral("x"));
        read("whitespace everywhere",
             " \t{ \"jsonrpc\" : \"2.0\" ,\r\n\"method\":\"session/update\", \"params\" : { \"sessionId\" : \"s\" , \"update\" : "
             "{ \"sessionUpdate\" : \"agent_message_chunk\" , \"content\" : { \"type\" : \"text\" , \"text\" : \" a \" } } } } \r\n ",
             QStringLiteral(" a "));
        read("no jsonrpc member",
             R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"y"}}}})",
             QStringLiteral("y"));
        read("simple escapes", chunkLine(R"(q\"b\\s\/n\nr\rt\tb\bf\f)"), QStringLiteral("q\"b\\s/n\nr\rt\tb\bf\f"));
        // The length 10 keeps the embedded NUL: é is 2 bytes, 中 is 3, the NUL is 1 and 😀 is 4.
        read("unicode escapes", chunkLine(R"(\u00e9\u4e2d\u0000\uD83D\uDE00)"), QString::fromUtf8("é中\0😀", 10));
        read("UTF-8 text", chunkLine("d\xC3\xA9j\xC3\xA0 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"), QStringLiteral("déjà 中文 😀"));
        // The last valid four-byte sequence must still be read; one step past it, in the "past
        // U+10FFFF" row, must not.
        read("highest code point", chunkLine("\xF4\x8F\xBF\xBF"), QString::fromUcs4(U"\U0010FFFF", 1));
        // Noncharacters are valid scalar values, so they are read like any other text.
        read("noncharacters", chunkLine("\xEF\xBF\xBE\xEF\xB7\x90"), QString::fromUcs4(U"\uFFFE\uFDD0", 2));
        // A string messageId is tolerated, while a repeated one or a null one, in the rows below,
        // leaves the line.
        read("message id, as agents stream",
             R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"w"},"messageId":"msg_01\u00e9"}}})",
             QStringLiteral("w"));
        read("escaped session id",
             R"({"method":"session/update","params":{"sessionId":"s\u00e9\n","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"z"}}}})",
             QStringLiteral("z"));

        // Other notifications and shapes.
        left("tool call update", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"t"}}})");
        left("user chunk", chunkLine("x", "user_message_chunk"));
        left("other method", R"({"method":"session/other","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");
        left("image content", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA=="}}}})");
        // A numeric id is refused, and so is the null id on the next row.
        left("a request (id)", R"({"id":1,"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");
        left("null id", R"({"id":null,"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");
        left("annotations", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","annotations":{}}}}})");
        left("message id twice", R"({"method":"session/update","params":{"sessionId":"s","update":{"messageId":"a","sessionUpdate":"agent_message_chunk","messageId":"b","content":{"type":"text","text":"x"}}}})");
        left("message id not a string", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"},"messageId":null}}})");
        left("meta in update", R"({"method":"session/update","params":{"sessionId":"s","update":{"_meta":{},"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");
        left("no session id", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");
        left("numeric session id", R"({"method":"session/update","params":{"sessionId":7,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");
        left("no text", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}}})");
        left("text not a string", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}}}})");
        left("no method", R"({"params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");
        left("jsonrpc a number", R"({"jsonrpc":2,"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");

        // What JSON allows but is rare: the parser decides.
        left("duplicate text", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a","text":"b"}}}})");
        left("duplicate method", R"({"method":"x","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}}})");
        left("escaped key", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","te\u0078t":"a"}}}})");
        left("escaped word", R"({"method":"session\/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}}})");
        // A high surrogate escape followed by a plain character does not form a pair.
        left("lone high surrogate", chunkLine(R"(\uD83Dx)"));
        left("lone low surrogate", chunkLine(R"(\uDE00)"));
        left("high surrogate then high", chunkLine(R"(\uD83D\uD83D)"));
        left("raw control character", chunkLine("a\x01z"));
        left("raw tab", chunkLine("a\tz"));
        left("byte order mark", "\xEF\xBB\xBF" + chunkLine("x"));

        // Not JSON, or not whole: the parser refuses these too.
        left("empty line", "");
        // chopped(1) drops the final closing brace, leaving the object unfinished.
        left("truncated", chunkLine("x").chopped(1));
        // Replacing x followed by a quote with a plain x removes the quote that closes the text
        // string.
        left("unterminated string", chunkLine("x").replace("x\"", "x"));
        left("trailing garbage", chunkLine("x") + "x");
        left("two objects", chunkLine("x") + chunkLine("y"));
        left("trailing comma", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a",}}}})");
        left("unknown escape", chunkLine(R"(\x41)"));
        left("short unicode escape", chunkLine(R"(\u12)"));
        left("bad hex digit", chunkLine(R"(\u12G4)"));
        left("backslash at the end", chunkLine("\\"));
        left("overlong slash", chunkLine("\xC0\xAF"));
        left("overlong three bytes", chunkLine("\xE0\x80\xAF"));
        left("encoded surrogate", chunkLine("\xED\xA0\x80"));
        left("past U+10FFFF", chunkLine("\xF4\x90\x80\x80"));
        left("lone continuation byte", chunkLine("\x80"));
        left("cut sequence", chunkLine("\xE4\xB8"));
        left("latin-1 byte", chunkLine("caf\xE9"));
        // A NUL after an otherwise whole object counts as trailing data.
        left("NUL after the object", chunkLine("x") + QByteArray(1, '\0'));
    }

    void lines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, read);
        QFETCH(QString, text);
        QFETCH(bool, thought);
        // An empty optional means the line is left for the parser.
        const auto got = readTextChunkLine(line);
        QCOMPARE(got.has_value(), read);
        // got is dereferenced only when a value is expected, because it is empty otherwise.
        if (read) {
            QCOMPARE(got->text, text);
            QCOMPARE(got->thought, thought);
        }
        // Whatever is read is what the parser and the schema make of the line.
        if (got) {
            const auto expected = parsed(line);
            // A read line that the reference refuses would mean readTextChunkLine accepts
            // something Qt and the schema do not.
            QVERIFY(expected.has_value());
            QCOMPARE(got->text, expected->text);
            QCOMPARE(got->thought, expected->thought);
        }
    }

    // A chunk of megabytes, as an agent may print a whole file in one: read
    // in one pass, the same as the parser makes of it.
    void longChunk()
    {
        QByteArray text;
        // Each pass appends escaped quotes, an escaped newline and a two-byte UTF-8 character. For
        // i = 199999 that is 7 + 6 + 3 + 2 + 2 = 20 bytes, so the line grows to several megabytes.
        for (int i = 0; i < 200000; ++i) text += "line \\\"" + QByteArray::number(i) + "\\\" \xC3\xA9\\n";
        const QByteArray line = chunkLine(text);
        const auto got = readTextChunkLine(line);
        QVERIFY(got.has_value());
        const auto expected = parsed(line);
        QVERIFY(expected.has_value());
        // Comparing sizes first reports a length mismatch as two numbers. The QVERIFY below then
        // only reports whether the whole texts are equal.
        QCOMPARE(got->text.size(), expected->text.size());
        QVERIFY(got->text == expected->text);
    }
};

// The test needs no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(TestAcpTextChunkLine)
#include "tst_acptextchunkline.moc"
