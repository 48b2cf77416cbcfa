/*
 * Tests the value rules of the transcript types. Parsing role, tool status and agent kind from raw
 * text must match the text exactly and give it back unchanged. Equality must cover each field of
 * messages, blocks, diffs and plan entries, and the make factories must draw fresh UUIDs and the
 * current time. ChatMessage::Block is a variant of text, thinking, tool call and plan blocks.
 * Registering it as a metatype lets data-driven tests pass whole blocks through QTest columns.
 */
#include "model/AgentKind.h"
#include "model/ChatMessage.h"
#include "model/DiffSnapshot.h"
#include "model/PlanEntrySnapshot.h"
#include "model/ToolCallSnapshot.h"

#include <QHash>
#include <QSet>
#include <QTest>

// Without this, QTest::addColumn<ChatMessage::Block> and QFETCH cannot store the variant in a test
// row.
Q_DECLARE_METATYPE(ChatMessage::Block)

namespace {

// Built anew on each call with the same values, so two calls compare equal and a test can change
// one field to see equality fail.
ToolCallSnapshot toolCall()
{
    return {QStringLiteral("toolu_1"), QStringLiteral("Read file"), QStringLiteral("doc.text"),
            ToolCallSnapshot::Status::inProgress, QStringLiteral("out"),
            DiffSnapshot{QStringLiteral("a.txt"), QStringLiteral("old"), QStringLiteral("new")}};
}

} // namespace

class TestTranscript : public QObject {
    Q_OBJECT
private slots:
    void rawValuesAreExact_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<bool>("accepted");
        // Parsing is case- and whitespace-sensitive. Status uses the camelCase spelling
        // "inProgress", so "in_progress" is rejected.
        QTest::newRow("role user") << "role" << "user" << true;
        QTest::newRow("role assistant") << "role" << "assistant" << true;
        QTest::newRow("role system") << "role" << "system" << true;
        QTest::newRow("role capital") << "role" << "User" << false;
        QTest::newRow("role padded") << "role" << " user" << false;
        QTest::newRow("role empty") << "role" << "" << false;
        QTest::newRow("status pending") << "status" << "pending" << true;
        QTest::newRow("status inProgress") << "status" << "inProgress" << true;
        QTest::newRow("status completed") << "status" << "completed" << true;
        QTest::newRow("status failed") << "status" << "failed" << true;
        QTest::newRow("status wire word") << "status" << "in_progress" << false;
        QTest::newRow("status lower") << "status" << "inprogress" << false;
        QTest::newRow("kind claude") << "agentKind" << "claude" << true;
        QTest::newRow("kind capital") << "agentKind" << "Claude" << false;
        // agentKindFromRaw rejects "codex" here, even though PersistedSession keeps the same text
        // as a raw kindRaw string.
        QTest::newRow("kind other") << "agentKind" << "codex" << false;
    }

    void rawValuesAreExact()
    {
        QFETCH(QString, kind);
        QFETCH(QString, raw);
        QFETCH(bool, accepted);
        // A value that parses gives back exactly the text it came from.
        if (kind == u"role") {
            const auto r = ChatMessage::roleFromRaw(raw);
            QCOMPARE(r.has_value(), accepted);
            // rawValue is overloaded per enum type, so the same check works in all three branches.
            if (r) QCOMPARE(rawValue(*r), raw);
        } else if (kind == u"status") {
            const auto s = ToolCallSnapshot::statusFromRaw(raw);
            QCOMPARE(s.has_value(), accepted);
            if (s) QCOMPARE(rawValue(*s), raw);
        } else {
            const auto k = agentKindFromRaw(raw);
            QCOMPARE(k.has_value(), accepted);
            if (k) QCOMPARE(rawValue(*k), raw);
        }
    }

    void blockEquality_data()
    {
        QTest::addColumn<ChatMessage::Block>("a");
        QTest::addColumn<ChatMessage::Block>("b");
        QTest::addColumn<bool>("equal");
        using M = ChatMessage;
        const QString s = QStringLiteral("same");
        QTest::newRow("text = text") << M::Block(M::TextBlock{s}) << M::Block(M::TextBlock{s}) << true;
        // Blocks holding different alternatives are unequal even when their text matches, so
        // equality compares which alternative is held before the contents.
        QTest::newRow("text != thinking of same text") << M::Block(M::TextBlock{s}) << M::Block(M::ThinkingBlock{s}) << false;
        QTest::newRow("text differs") << M::Block(M::TextBlock{s}) << M::Block(M::TextBlock{s + u'!'}) << false;
        QTest::newRow("tool call = copy") << M::Block(M::ToolCallBlock{toolCall()}) << M::Block(M::ToolCallBlock{toolCall()}) << true;

        ToolCallSnapshot other = toolCall();
        other.status = ToolCallSnapshot::Status::completed;
        QTest::newRow("tool call status differs") << M::Block(M::ToolCallBlock{toolCall()}) << M::Block(M::ToolCallBlock{other}) << false;
        other = toolCall();
        // The diff is optional and part of tool call equality; removing it alone makes the blocks
        // differ.
        other.diff.reset();
        QTest::newRow("tool call without diff") << M::Block(M::ToolCallBlock{toolCall()}) << M::Block(M::ToolCallBlock{other}) << false;

        const auto entry = PlanEntrySnapshot::make(s, std::nullopt, PlanEntrySnapshot::Status::pending,
                                                   PlanEntrySnapshot::Priority::high);
        QTest::newRow("plan = same entries") << M::Block(M::PlanBlock{{entry}}) << M::Block(M::PlanBlock{{entry}}) << true;
        // Same wording, new ids: plans made at two updates differ.
        const auto again = PlanEntrySnapshot::make(s, std::nullopt, PlanEntrySnapshot::Status::pending,
                                                   PlanEntrySnapshot::Priority::high);
        QTest::newRow("plan entries remade") << M::Block(M::PlanBlock{{entry}}) << M::Block(M::PlanBlock{{again}}) << false;
        // Both blocks are empty, but they hold different alternatives, so they still compare
        // unequal.
        QTest::newRow("empty plan != empty text") << M::Block(M::PlanBlock{}) << M::Block(M::TextBlock{}) << false;
    }

    void blockEquality()
    {
        QFETCH(ChatMessage::Block, a);
        QFETCH(ChatMessage::Block, b);
        QFETCH(bool, equal);
        QCOMPARE(a == b, equal);
        // Checked in both orders so an operator that is not symmetric would fail.
        QCOMPARE(b == a, equal);
    }

    void diffWithoutOldTextDiffersFromEmptyOldText()
    {
        // oldText is optional: nullopt marks a file with no previous content, which must differ
        // from a previous content that was empty.
        const DiffSnapshot created{QStringLiteral("new.txt"), std::nullopt, QStringLiteral("x")};
        const DiffSnapshot emptied{QStringLiteral("new.txt"), QString(), QStringLiteral("x")};
        const DiffSnapshot emptyLiteral{QStringLiteral("new.txt"), QStringLiteral(""), QStringLiteral("x")};
        QVERIFY(created != emptied);
        // A null and an empty text are both "the empty text".
        QVERIFY(emptied == emptyLiteral);
        QVERIFY(created == (DiffSnapshot{QStringLiteral("new.txt"), std::nullopt, QStringLiteral("x")}));
    }

    void messagesCompareAllFields()
    {
        const QList<ChatMessage::Block> blocks{ChatMessage::TextBlock{QStringLiteral("hi")}};
        const ChatMessage a = ChatMessage::make(ChatMessage::Role::user, blocks);
        ChatMessage b = a;
        QCOMPARE(a, b);

        // Identical content, different id: unequal.
        b.id = QUuid::createUuid();
        QVERIFY(a != b);

        b = a;
        // A one-millisecond shift is enough, so timestamps are compared exactly.
        b.timestamp = a.timestamp.addMSecs(1);
        QVERIFY(a != b);
        b = a;
        b.role = ChatMessage::Role::assistant;
        QVERIFY(a != b);
        b = a;
        b.blocks.append(ChatMessage::ThinkingBlock{});
        QVERIFY(a != b);

        // Copies are independent values.
        ChatMessage c = a;
        // The non-const operator[] detaches c's shared list before the write, which is why a still
        // reads "hi".
        std::get<ChatMessage::TextBlock>(c.blocks[0]).text += u'!';
        QCOMPARE(std::get<ChatMessage::TextBlock>(a.blocks[0]).text, QStringLiteral("hi"));
    }

    void makeDrawsFreshIdsAndTheCurrentTime()
    {
        const QDateTime before = QDateTime::currentDateTime();
        QSet<QUuid> ids;
        for (int i = 0; i < 100; ++i) {
            // When make is given only a role, it leaves blocks empty and stamps the message with a
            // time between before and the current time.
            const ChatMessage m = ChatMessage::make(ChatMessage::Role::assistant);
            QVERIFY(!m.id.isNull());
            ids.insert(m.id);
            QVERIFY(m.timestamp >= before && m.timestamp <= QDateTime::currentDateTime());
            QVERIFY(m.blocks.isEmpty());
            ids.insert(PlanEntrySnapshot::make({}, {}, PlanEntrySnapshot::Status::pending,
                                               PlanEntrySnapshot::Priority::low).id);
        }
        // 100 messages and 100 plan entries must give 200 distinct ids, so no id repeats within or
        // across the two types.
        QCOMPARE(ids.size(), 200);
    }

    void planEntriesCompareAllFields()
    {
        const auto e = PlanEntrySnapshot::make(QStringLiteral("Write tests"), QStringLiteral("Writing tests"),
                                               PlanEntrySnapshot::Status::inProgress, PlanEntrySnapshot::Priority::medium);
        auto f = e;
        QCOMPARE(e, f);
        // activeForm is optional, and making it absent alone breaks equality, as do priority and
        // status below.
        f.activeForm.reset();
        QVERIFY(e != f);
        f = e;
        f.priority = PlanEntrySnapshot::Priority::low;
        QVERIFY(e != f);
        f = e;
        f.status = PlanEntrySnapshot::Status::cancelled;
        QVERIFY(e != f);
    }

    void enumsAreHashable()
    {
        // These containers need a qHash overload for each enum class to compile.
        QHash<ChatMessage::Role, int> roles{{ChatMessage::Role::user, 1}, {ChatMessage::Role::system, 2}};
        QCOMPARE(roles.value(ChatMessage::Role::system), 2);
        QSet<ToolCallSnapshot::Status> statuses{ToolCallSnapshot::Status::failed, ToolCallSnapshot::Status::failed};
        // Inserting the same enum value twice leaves one entry, so equal enum values hash and
        // compare equal.
        QCOMPARE(statuses.size(), 1);
        QSet<PlanEntrySnapshot::Priority> priorities{PlanEntrySnapshot::Priority::low, PlanEntrySnapshot::Priority::high};
        QCOMPARE(priorities.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestTranscript)
#include "tst_transcript.moc"
