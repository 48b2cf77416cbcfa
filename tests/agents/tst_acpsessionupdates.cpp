// Session updates applied to a runtime's transcript, and the rules behind
// them, without an agent process: notifications are handed in directly.
#include "common/TestSupport.h"
#include "common/DetachedSession.h"

#include "agents/ACPSession.h"
#include "agents/SessionUpdateRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {

// Feeds "session/update" notifications straight into ACPSession::handle() and checks what lands in
// the transcript, usage, agent title and mode, along with the pure SessionUpdateRules helpers
// those updates depend on. The anonymous-namespace helpers build notification params and reach
// into a tool-call card, so each test makes its own detached session, pushes JSON in and inspects
// messages(), usage() or signal counts. Data-driven tests pair a _data function with its test, and
// a row either names the expected result or marks that the input must leave the session untouched.
// The wire tests parse raw bytes with QJsonDocument first, so escapes and encoding are resolved
// before the session sees anything.
QJsonObject obj(std::initializer_list<QPair<QString, QJsonValue>> members) { return QJsonObject(members); }

// Wraps an update object as the params of a session/update notification, always with session id
// "s". Tests that omit, nullify or mistype the session id build params by hand instead.
AcpNotification note(const QJsonObject& update)
{
    return AcpNotification{QStringLiteral("session/update"), obj({{"sessionId", "s"}, {"update", update}})};
}

// Builds a chunk update whose content is one text item. The kind string picks the block it feeds,
// for example thinking for "agent_thought_chunk" and text for "agent_message_chunk".
QJsonObject chunk(const QString& kind, const QString& text)
{
    return obj({{"sessionUpdate", kind}, {"content", obj({{"type", "text"}, {"text", text}})}});
}

// Returns the snapshot in the given block of the given message. std::get throws
// std::bad_variant_access if that block is not a ToolCallBlock, so a wrong index makes the test
// error out instead of comparing the wrong block.
const ToolCallSnapshot& card(const ACPSession& s, int message, int block)
{
    return std::get<ChatMessage::ToolCallBlock>(s.messages()[message].blocks[block]).toolCall;
}

} // namespace

// Each test creates its own detached session, so no transcript, usage or signal state carries from
// one test to the next.
class TestACPSessionUpdates : public QObject {
    Q_OBJECT

private slots:
    // Each row maps a tool kind to the icon symbol and fallback title that a new card gets when no
    // title is sent. Only the first letter is capitalised, so "switch_mode" becomes "Switch_mode".
    // The last row omits kind and expects the generic wrench symbol with the title "Tool".
    void toolKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("title");
        QTest::newRow("read") << "read" << "doc.text" << "Read";
        QTest::newRow("edit") << "edit" << "pencil" << "Edit";
        QTest::newRow("delete") << "delete" << "trash" << "Delete";
        QTest::newRow("move") << "move" << "arrow.right.doc.on.clipboard" << "Move";
        QTest::newRow("search") << "search" << "magnifyingglass" << "Search";
        QTest::newRow("execute") << "execute" << "terminal" << "Execute";
        QTest::newRow("think") << "think" << "brain" << "Think";
        QTest::newRow("fetch") << "fetch" << "arrow.down.circle" << "Fetch";
        QTest::newRow("switch_mode") << "switch_mode" << "arrow.left.arrow.right" << "Switch_mode";
        QTest::newRow("plan") << "plan" << "list.bullet.clipboard" << "Plan";
        QTest::newRow("exit_plan_mode") << "exit_plan_mode" << "checkmark.circle" << "Exit_plan_mode";
        QTest::newRow("other") << "other" << "wrench.and.screwdriver" << "Other";
        // An empty kind here means the member is left out of the update, not sent as an empty
        // string; see toolKinds.
        QTest::newRow("none") << "" << "wrench.and.screwdriver" << "Tool";
    }

    void toolKinds()
    {
        QFETCH(QString, kind);
        QFETCH(QString, symbol);
        QFETCH(QString, title);
        // The tool_call carries only an id and maybe a kind, with no title, status or content. The
        // card therefore shows the derived defaults and starts out pending.
        QJsonObject call = obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}});
        // Leaving the member out is what gives the "none" row its generic symbol and "Tool" title.
        if (!kind.isEmpty()) call.insert("kind", kind);
        auto s = detachedSession();
        s->handle(note(call));
        // A single tool_call on an empty session creates exactly one message, and the card is its
        // first block.
        QCOMPARE(s->messages().size(), 1);
        const ToolCallSnapshot& t = card(*s, 0, 0);
        QCOMPARE(t.symbol, symbol);
        QCOMPARE(t.title, title);
        QCOMPARE(t.status, ToolCallSnapshot::Status::pending);
    }

    // Consecutive chunks of one kind merge into one block. A different kind or a tool call starts
    // a new block, and all of it stays in one message. Trace: thought "a" goes to block 0; "b"
    // then "c" give block 1 "bc"; the card is block 2; the empty chunk and "y" end up as block 3
    // reading "y"; the user chunk and the image content add nothing.
    void blocksGrowInPlace()
    {
        auto s = detachedSession();
        // messagesChanged counts structural changes such as a message being added. messageUpdated
        // counts growth of an existing message.
        QSignalSpy structure(s.get(), &ACPSession::messagesChanged);
        QSignalSpy updated(s.get(), &ACPSession::messageUpdated);
        s->handle(note(chunk("agent_thought_chunk", "a")));
        s->handle(note(chunk("agent_message_chunk", "b")));
        s->handle(note(chunk("agent_message_chunk", "c")));
        s->handle(note(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "T"}, {"title", ""}})));
        // Because the card broke the run of text, this chunk cannot extend block 1. Whatever
        // follows it starts at index 3.
        s->handle(note(chunk("agent_message_chunk", "")));
        s->handle(note(chunk("agent_message_chunk", "y")));
        // A user_message_chunk and non-text content produce no block, which keeps the count at 4.
        s->handle(note(chunk("user_message_chunk", "ignored")));
        s->handle(note(obj({{"sessionUpdate", "agent_message_chunk"}, {"content", obj({{"type", "image"}, {"data", ""}, {"mimeType", "image/png"}})}})));
        QCOMPARE(s->messages().size(), 1);
        const auto& blocks = s->messages()[0].blocks;
        QCOMPARE(blocks.size(), 4);
        QCOMPARE(blocks[0], ChatMessage::Block(ChatMessage::ThinkingBlock{"a"}));
        QCOMPARE(blocks[1], ChatMessage::Block(ChatMessage::TextBlock{"bc"}));
        QCOMPARE(card(*s, 0, 2).title, QString()); // an empty title stays empty
        QCOMPARE(blocks[3], ChatMessage::Block(ChatMessage::TextBlock{"y"}));
        // Only the first update creates a message, so messagesChanged fires once.
        QCOMPARE(structure.size(), 1); // one message made, the rest grew it
        // Five matches the updates after the first that reach the transcript: "b", "c", the card,
        // the empty chunk and "y". The user and image chunks add no emission.
        QCOMPARE(updated.size(), 5);
    }

    // A tool_call_update merges only the members it carries into an existing card. Absent or empty
    // members keep the card's earlier values, and an update that cannot be applied leaves the
    // transcript unchanged.
    void toolCallUpdates()
    {
        auto s = detachedSession();
        // The diff has a path and newText but no oldText, so the snapshot's old text stays
        // nullopt.
        const QJsonObject diff = obj({{"type", "diff"}, {"path", "/a"}, {"newText", "n"}});
        s->handle(note(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "T"}, {"title", "First"}, {"kind", "read"},
                            {"content", QJsonArray{obj({{"type", "content"}, {"content", obj({{"type", "text"}, {"text", "out"}})}})}}})));
        // A second tool_call with an id already shown does not replace the first card; it appends
        // another one.
        s->handle(note(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "T"}, {"title", "Second"}})));
        QCOMPARE(s->messages()[0].blocks.size(), 2); // the same id twice makes two cards

        // Only content with a diff: the text stays, the diff arrives; the kind
        // changes the icon but not the title; an empty title is no title.
        s->handle(note(obj({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "T"}, {"kind", "edit"}, {"title", ""},
                            {"status", "in_progress"}, {"content", QJsonArray{diff}}})));
        // The update went to the first card with id T in the message. The later card with the same
        // id stays pending.
        const ToolCallSnapshot& first = card(*s, 0, 0);
        QCOMPARE(first.title, QStringLiteral("First"));
        // A kind in an update swaps the symbol to the edit icon, but the title "First" survives
        // because the update's title is empty.
        QCOMPARE(first.symbol, QStringLiteral("pencil"));
        QCOMPARE(first.status, ToolCallSnapshot::Status::inProgress);
        // The update's content holds only a diff, which adds no text, so outputText still reads
        // "out" from the original call.
        QCOMPARE(first.outputText, QStringLiteral("out"));
        QCOMPARE(first.diff, std::optional<DiffSnapshot>(DiffSnapshot{"/a", std::nullopt, "n"}));
        QCOMPARE(card(*s, 0, 1).status, ToolCallSnapshot::Status::pending);

        // Snapshot of the messages, used to prove that the three updates below change nothing.
        const auto before = s->messages();
        // No card has this id, so the update is dropped rather than turned into a new card.
        s->handle(note(obj({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "unknown"}, {"status", "failed"}})));
        // The hyphenated status is rejected, and the update is ignored whole instead of being
        // partly applied.
        s->handle(note(obj({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "T"}, {"status", "in-progress"}}))); // not a protocol word
        // Without a toolCallId there is nothing to match, so the update is dropped.
        s->handle(note(obj({{"sessionUpdate", "tool_call_update"}})));                                                   // no id
        QCOMPARE(s->messages(), before);
    }

    // The card an update goes to, as cards and messages keep coming between
    // updates: the newest message that shows the call, its first card.
    void toolCallUpdatesFollowNewCards()
    {
        // Bare tool_call with only an id, so every card it makes starts pending.
        const auto call = [](const QString& id) { return note(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", id}})); };
        // An update that sets only the status, which lets each assertion show which card received
        // it.
        const auto progress = [](const QString& id, const QString& status) {
            return note(obj({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}}));
        };
        using S = ToolCallSnapshot::Status;
        auto s = detachedSession();
        // Message 0 gets card T at block 0 and card U at block 1.
        s->handle(call("T"));
        s->handle(call("U"));
        // Goes to block 0, the only T card so far.
        s->handle(progress("T", "in_progress"));
        s->handle(call("T")); // a second card of the same id, later in the message
        // Block 0 is still the first T card in the newest message showing T, so it becomes
        // completed and the later block 2 stays pending.
        s->handle(progress("T", "completed"));
        QCOMPARE(card(*s, 0, 0).status, S::completed);
        QCOMPARE(card(*s, 0, 2).status, S::pending);

        // A newer message showing the call takes its updates from then on,
        // also when the current message adds another card of that id.
        ToolCallSnapshot shown;
        shown.id = QStringLiteral("T");
        // appendTranscript adds message 1, holding a card with id T, which makes it the newest
        // message that shows T.
        s->appendTranscript({ChatMessage::make(ChatMessage::Role::assistant, {ChatMessage::ToolCallBlock{shown}})});
        // Updates to T now go to message 1's card and no longer to message 0.
        s->handle(progress("T", "failed"));
        QCOMPARE(card(*s, 1, 0).status, S::failed);
        // The new card lands in message 0, the message still being streamed, as block 3. It does
        // not go into the appended message.
        s->handle(call("T"));
        // Message index decides which card receives the update, not when the card was added, so
        // message 1 still wins over the new block 3 in message 0.
        s->handle(progress("T", "in_progress"));
        // U appears only in message 0, so its first card there, block 1, takes the update.
        s->handle(progress("U", "completed"));
        QCOMPARE(card(*s, 1, 0).status, S::inProgress);
        QCOMPARE(card(*s, 0, 0).status, S::completed);
        QCOMPARE(card(*s, 0, 1).status, S::completed);
        QCOMPARE(card(*s, 0, 3).status, S::pending);

        // A card the current message adds is newer than an earlier message's.
        auto t = detachedSession();
        t->appendTranscript({ChatMessage::make(ChatMessage::Role::assistant, {ChatMessage::ToolCallBlock{shown}})});
        t->handle(call("U"));
        // Message 0 is the only one showing T so far, so its card becomes inProgress.
        t->handle(progress("T", "in_progress"));
        t->handle(call("T"));
        // The streamed message 1 now shows T at block 1 and is newer, so it takes this update
        // while message 0 keeps inProgress.
        t->handle(progress("T", "completed"));
        QCOMPARE(card(*t, 0, 0).status, S::inProgress);
        QCOMPARE(card(*t, 1, 1).status, S::completed);
    }

    // A plan update replaces the entries of the existing PlanBlock in place, even after text
    // followed the plan, and never appends a second plan block. Replacement entries get fresh ids,
    // and an empty entries list empties the block but keeps it.
    void plansReplaceInPlace()
    {
        auto s = detachedSession();
        auto plan = [](const QString& content) {
            return obj({{"sessionUpdate", "plan"}, {"entries", QJsonArray{obj({{"content", content}, {"priority", "medium"}, {"status", "in_progress"}})}}});
        };
        s->handle(note(plan("one")));
        s->handle(note(chunk("agent_message_chunk", "x")));
        // The first entry's id is kept so the test can show that a replacement entry receives a
        // new QUuid rather than reusing the old one.
        const QUuid firstId = std::get<ChatMessage::PlanBlock>(s->messages()[0].blocks[0]).entries[0].id;
        s->handle(note(plan("two")));
        const auto& blocks = s->messages()[0].blocks;
        // Block 0 is the plan and block 1 is the text "x"; the second plan did not add a third
        // block.
        QCOMPARE(blocks.size(), 2);
        const auto& entries = std::get<ChatMessage::PlanBlock>(blocks[0]).entries;
        QCOMPARE(entries[0].content, QStringLiteral("two"));
        QCOMPARE(entries[0].status, PlanEntrySnapshot::Status::inProgress);
        QVERIFY(entries[0].id != firstId);
        s->handle(note(obj({{"sessionUpdate", "plan"}, {"entries", QJsonArray{}}})));
        // std::get would throw if block 0 were no longer a PlanBlock, so this also checks that the
        // block survives being emptied.
        QVERIFY(std::get<ChatMessage::PlanBlock>(s->messages()[0].blocks[0]).entries.isEmpty());
    }

    // Text chunks as a client reads them off the wire: escaped and non-ASCII
    // keys and values read the same as plain ones; anything malformed is
    // ignored whole.
    void textChunksFromWire_data()
    {
        // Each row holds the raw params bytes, the text expected in the single resulting block,
        // and whether that block should be a thinking block. A null QString for text marks a row
        // that must produce no message.
        QTest::addColumn<QByteArray>("params");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("thought");
        // The baseline accepted line; the next row reverses member order to show order does not
        // matter.
        QTest::newRow("plain") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})")
                               << "hi" << false;
        QTest::newRow("thought") << QByteArray(R"({"update":{"content":{"text":"hm","type":"text"},"sessionUpdate":"agent_thought_chunk"},"sessionId":"s"})")
                                 << "hm" << true;
        // JSON escapes in keys and values are resolved by QJsonDocument before the session reads
        // them, so this row matches the plain one apart from the quote character in the text.
        QTest::newRow("escaped") << QByteArray(R"({"session\u0049d":"s","update":{"sessionUpdate":"agent\u005fmessage_chunk","content":{"\u0074ype":"te\u0078t","text":"a\u0022b"}}})")
                                 << "a\"b" << false;
        // Raw UTF-8 bytes in the session id and text must come through unchanged as the same
        // characters.
        QTest::newRow("non-ASCII") << QByteArray("{\"sessionId\":\"\xc3\xa9\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"caf\xc3\xa9 \xe2\x9c\xb3 \xf0\x9f\x9a\x80\"}}}")
                                   << QString::fromUtf8("caf\xc3\xa9 \xe2\x9c\xb3 \xf0\x9f\x9a\x80") << false;
        // Unknown members such as _meta and annotations are ignored without rejecting the chunk.
        QTest::newRow("extra members") << QByteArray(R"({"sessionId":"s","_meta":{},"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","annotations":{}}}})")
                                       << "x" << false;
        // From here down, wrong types, changed case in keys or values, missing members and null
        // text each leave the session with no message at all.
        QTest::newRow("session id a number") << QByteArray(R"({"sessionId":1,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})")
                                             << QString() << false;
        QTest::newRow("no session id") << QByteArray(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})")
                                       << QString() << false;
        QTest::newRow("kind a number") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":7,"content":{"type":"text","text":"x"}}})")
                                       << QString() << false;
        QTest::newRow("kind in other case") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"Agent_message_chunk","content":{"type":"text","text":"x"}}})")
                                            << QString() << false;
        QTest::newRow("type in other case") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"Text","text":"x"}}})")
                                            << QString() << false;
        QTest::newRow("text a number") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}}})")
                                       << QString() << false;
        QTest::newRow("content an array") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":[]}})")
                                          << QString() << false;
        QTest::newRow("update a string") << QByteArray(R"({"sessionId":"s","update":"agent_message_chunk"})") << QString() << false;
        QTest::newRow("key in other case") << QByteArray(R"({"SessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})")
                                           << QString() << false;
        QTest::newRow("no update") << QByteArray(R"({"sessionId":"s","sessionUpdate":"agent_message_chunk"})") << QString() << false;
        QTest::newRow("no kind") << QByteArray(R"({"sessionId":"s","update":{"content":{"type":"text","text":"x"}}})") << QString() << false;
        QTest::newRow("no content") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","text":"x"}})")
                                    << QString() << false;
        QTest::newRow("no type") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}})")
                                 << QString() << false;
        QTest::newRow("no text") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}})")
                                 << QString() << false;
        // Text is required, so null is rejected here, whereas tool calls treat null optional
        // members as absent.
        QTest::newRow("text null") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":null}}})")
                                   << QString() << false;
        // "" is empty but not null, so this row expects one message holding an empty TextBlock
        // rather than no message.
        QTest::newRow("empty text") << QByteArray(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}})")
                                    << "" << false;
    }

    // Params are passed through unchanged rather than via note(), so rows can test missing or
    // ill-typed session ids.
    void textChunksFromWire()
    {
        QFETCH(QByteArray, params);
        QFETCH(QString, text);
        QFETCH(bool, thought);
        auto s = detachedSession();
        const QJsonDocument doc = QJsonDocument::fromJson(params);
        // Every row is valid JSON, so any rejection in this test comes from the session and never
        // from the parser.
        QVERIFY(doc.isObject());
        s->handle(AcpNotification{QStringLiteral("session/update"), doc.object()});
        // Rejected rows use QString(), which is null. The "empty text" row's "" is not null and
        // takes the branch below.
        if (text.isNull()) {
            QVERIFY(s->messages().isEmpty());
            return;
        }
        QCOMPARE(s->messages().size(), 1);
        const ChatMessage::Block expected = thought ? ChatMessage::Block(ChatMessage::ThinkingBlock{text})
                                                    : ChatMessage::Block(ChatMessage::TextBlock{text});
        // Comparing the whole block list checks both the block kind and that exactly one block
        // exists.
        QCOMPARE(s->messages()[0].blocks, QList<ChatMessage::Block>{expected});
    }

    // Tool calls and their updates as a client reads them off the wire: the
    // first line makes a card, the rest change it. Escaped and non-ASCII keys
    // and values read the same as plain ones; a line with a missing or
    // ill-typed member is ignored whole; null optional members are absent.
    void toolCallsFromWire_data()
    {
        // Each row is a sequence of notification lines. The expected card fields are compared
        // after all lines have been handled.
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<bool>("made"); // false: no card at all
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("symbol");
        // Status is stored as int and compared through an int cast of the enum.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("output");
        using S = ToolCallSnapshot::Status;
        // Every row built with `with` sends this call first. An update that is ignored therefore
        // leaves "Read file", the read icon, pending and empty output.
        const QByteArray call = R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"T","title":"Read file","kind":"read","status":"pending"}})";
        auto with = [&](const QByteArray& update) { return QList<QByteArray>{call, update}; };
        QTest::newRow("call") << QList<QByteArray>{call} << true << "Read file" << "doc.text" << int(S::pending) << "";
        // Escaped keys, values and kind read the same as plain ones. Status in_progress is
        // applied, and the text keeps its newline.
        QTest::newRow("call escaped")
            << QList<QByteArray>{R"({"session\u0049d":"s","update":{"session\u0055pdate":"tool\u005fcall","tool\u0043allId":"T","titl\u0065":"R\u00e9ad \u0022x\u0022","kind":"r\u0065ad","st\u0061tus":"in\u005fprogress","cont\u0065nt":[{"typ\u0065":"content","content":{"type":"t\u0065xt","text":"a\nb"}}]}})"}
            << true << QString::fromUtf8("R\xc3\xa9" "ad \"x\"") << "doc.text" << int(S::inProgress) << "a\nb";
        QTest::newRow("call non-ASCII")
            << QList<QByteArray>{"{\"sessionId\":\"\xc3\xa9\",\"update\":{\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"\xe2\x9c\xb3\",\"title\":\"caf\xc3\xa9 \xf0\x9f\x9a\x80\",\"kind\":\"edit\",\"content\":[{\"type\":\"content\",\"content\":{\"type\":\"text\",\"text\":\"\xc3\xa9t\xc3\xa9\"}}]}}"}
            << true << QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x9a\x80") << "pencil" << int(S::pending) << QString::fromUtf8("\xc3\xa9t\xc3\xa9");
        // A null title falls back to the kind's default "Edit", a null status leaves the card
        // pending, and null content gives empty output.
        QTest::newRow("call nulls")
            << QList<QByteArray>{R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"T","title":null,"kind":"edit","status":null,"content":null}})"}
            << true << "Edit" << "pencil" << int(S::pending) << "";
        // From here to the next group, each call line is rejected whole and no message is created.
        QTest::newRow("call title a number")
            << QList<QByteArray>{R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"T","title":1}})"} << false << "" << "" << 0 << "";
        // A kind in the wrong case counts as unknown and rejects the call, unlike an omitted kind,
        // which falls back to the generic card.
        QTest::newRow("call unknown kind")
            << QList<QByteArray>{R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"T","kind":"Read"}})"} << false << "" << "" << 0 << "";
        QTest::newRow("call no id")
            << QList<QByteArray>{R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","title":"x"}})"} << false << "" << "" << 0 << "";
        QTest::newRow("call id a number")
            << QList<QByteArray>{R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":7}})"} << false << "" << "" << 0 << "";
        QTest::newRow("call content not a list")
            << QList<QByteArray>{R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"T","content":{"type":"content"}}})"} << false << "" << "" << 0 << "";
        QTest::newRow("call content text a number")
            << QList<QByteArray>{R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"T","content":[{"type":"content","content":{"type":"text","text":5}}]}})"}
            << false << "" << "" << 0 << "";
        QTest::newRow("call no session id")
            << QList<QByteArray>{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"T"}})"} << false << "" << "" << 0 << "";

        // Output joins content items with a blank line, and a terminal item becomes a placeholder:
        // "out" + "\n\n" + "[terminal t1]".
        QTest::newRow("update")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","title":"New","kind":"execute","status":"completed","content":[{"type":"content","content":{"type":"text","text":"out"}},{"type":"terminal","terminalId":"t1"}]}})")
            << true << "New" << "terminal" << int(S::completed) << "out\n\n[terminal t1]";
        // Two text items give "one\n\ntwo". The title and kind from the update replace the call's
        // values.
        QTest::newRow("update text")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","title":"New","kind":"edit","status":"completed","content":[{"type":"content","content":{"type":"text","text":"one"}},{"type":"content","content":{"type":"text","text":"two"}}]}})")
            << true << "New" << "pencil" << int(S::completed) << "one\n\ntwo";
        // An escaped surrogate pair in the text decodes to a single character after the escaped
        // one.
        QTest::newRow("update escaped")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_upd\u0061te","tool\u0043allId":"\u0054","st\u0061tus":"f\u0061iled","content":[{"type":"content","content":{"type":"text","text":"\u00e9\ud83d\ude80"}}]}})")
            << true << "Read file" << "doc.text" << int(S::failed) << QString::fromUtf8("\xc3\xa9\xf0\x9f\x9a\x80");
        QTest::newRow("update extra members")
            << with(R"({"sessionId":"s","_meta":{"a":1},"update":{"_meta":{},"sessionUpdate":"tool_call_update","rawInput":{"path":"/x"},"toolCallId":"T","status":"in_progress","locations":[]}})")
            << true << "Read file" << "doc.text" << int(S::inProgress) << "";
        // Every member is null, so nulls count as absent and the card keeps all of the call's
        // values.
        QTest::newRow("update nulls")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","title":null,"kind":null,"status":null,"content":null}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        // From here down, each update carries one bad member. The card keeps pending even where
        // the same line also sends "completed", because the line is ignored whole.
        QTest::newRow("update status a number")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","status":3}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        QTest::newRow("update kind in other case")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","kind":"Edit","status":"completed"}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        // Image content is accepted as a content item but contributes no text, so the status still
        // applies and the output stays empty.
        QTest::newRow("update image content")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","status":"completed","content":[{"type":"content","content":{"type":"image","data":"","mimeType":"image/png"}}]}})")
            << true << "Read file" << "doc.text" << int(S::completed) << "";
        QTest::newRow("update empty content")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","status":"completed","content":[]}})")
            << true << "Read file" << "doc.text" << int(S::completed) << "";
        // No status is sent, so the card stays pending. The diff adds nothing to the output, which
        // is just "a".
        QTest::newRow("update text then diff")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff","path":"/p","newText":"n"}]}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "a";
        QTest::newRow("update content an object")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","status":"completed","content":{"type":"content"}}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        // A content item that is a plain string rather than an object rejects the whole update,
        // unlike the image item above.
        QTest::newRow("update content item text")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","status":"completed","content":["out"]}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        QTest::newRow("update content text missing")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","status":"completed","content":[{"type":"content","content":{"type":"text"}}]}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        QTest::newRow("update title a list")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","title":[],"status":"completed"}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        QTest::newRow("update content item unknown")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"T","status":"completed","content":[{"type":"picture"}]}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        QTest::newRow("update id in other case")
            << with(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallID":"T","status":"completed"}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
        // A null session id rejects the update even though the call line was accepted.
        QTest::newRow("update session id null")
            << with(R"({"sessionId":null,"update":{"sessionUpdate":"tool_call_update","toolCallId":"T","status":"completed"}})")
            << true << "Read file" << "doc.text" << int(S::pending) << "";
    }

    void toolCallsFromWire()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(bool, made);
        QFETCH(QString, title);
        QFETCH(QString, symbol);
        QFETCH(int, status);
        QFETCH(QString, output);
        auto s = detachedSession();
        // Lines are handled in order, so the call always exists before any update that targets it.
        for (const QByteArray& line : lines) {
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            QVERIFY2(doc.isObject(), line.constData());
            s->handle(AcpNotification{QStringLiteral("session/update"), doc.object()});
        }
        if (!made) {
            QVERIFY(s->messages().isEmpty());
            return;
        }
        QCOMPARE(s->messages().size(), 1);
        // Exactly one block confirms that an update never adds a second card.
        QCOMPARE(s->messages()[0].blocks.size(), 1);
        const ToolCallSnapshot& t = card(*s, 0, 0);
        QCOMPARE(t.title, title);
        QCOMPARE(t.symbol, symbol);
        QCOMPARE(int(t.status), status);
        QCOMPARE(t.outputText, output);
    }

    // Usage numbers read through the same decoding stay range-checked.
    void usageFromWire_data()
    {
        // Each row is a bare update wrapped by note(). recorded says whether usage() ends up set,
        // and an empty currency means no cost is expected.
        QTest::addColumn<QByteArray>("update");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<QString>("currency"); // empty: no cost
        QTest::newRow("plain") << QByteArray(R"({"sessionUpdate":"usage_update","used":5,"size":10})") << true << qint64(5) << "";
        QTest::newRow("escaped keys") << QByteArray(R"({"sessionUpdate":"usage_update","us\u0065d":6,"siz\u0065":10,"cost":{"amount":0.5,"curr\u0065ncy":"\u20ac"}})")
                                      << true << qint64(6) << QString::fromUtf8("\xe2\x82\xac");
        // The largest qint64 must come through as that exact value.
        QTest::newRow("largest") << QByteArray(R"({"sessionUpdate":"usage_update","used":9223372036854775807,"size":10})")
                                 << true << std::numeric_limits<qint64>::max() << "";
        // Out of range, fractional, string, missing size or a string cost amount: each drops the
        // update whole, and usage() stays nullopt.
        QTest::newRow("past range") << QByteArray(R"({"sessionUpdate":"usage_update","used":1e300,"size":10})") << false << qint64(0) << "";
        QTest::newRow("fraction") << QByteArray(R"({"sessionUpdate":"usage_update","used":5.5,"size":10})") << false << qint64(0) << "";
        QTest::newRow("text") << QByteArray(R"({"sessionUpdate":"usage_update","used":"5","size":10})") << false << qint64(0) << "";
        QTest::newRow("no size") << QByteArray(R"({"sessionUpdate":"usage_update","used":5})") << false << qint64(0) << "";
        QTest::newRow("cost amount text") << QByteArray(R"({"sessionUpdate":"usage_update","used":5,"size":10,"cost":{"amount":"1","currency":"USD"}})")
                                          << false << qint64(0) << "";
    }

    void usageFromWire()
    {
        QFETCH(QByteArray, update);
        QFETCH(bool, recorded);
        QFETCH(qint64, used);
        QFETCH(QString, currency);
        auto s = detachedSession();
        const QJsonDocument doc = QJsonDocument::fromJson(update);
        QVERIFY(doc.isObject());
        // The update goes through note(), so the session id is always valid here.
        s->handle(note(doc.object()));
        QCOMPARE(s->usage().has_value(), recorded);
        if (!recorded) return;
        QCOMPARE(s->usage()->used, used);
        QCOMPARE(s->usage()->size, qint64(10));
        // A cost exists only in rows that name a currency, and its currency must match the decoded
        // string.
        QCOMPARE(s->usage()->cost.has_value(), !currency.isEmpty());
        if (!currency.isEmpty()) QCOMPARE(s->usage()->cost->currency, currency);
    }

    // Checks which field updates change state and emit signals, and that unrelated or empty
    // updates do neither.
    void fieldUpdates()
    {
        auto s = detachedSession();
        QSignalSpy usage(s.get(), &ACPSession::usageChanged);
        QSignalSpy title(s.get(), &ACPSession::agentTitleChanged);
        s->handle(note(obj({{"sessionUpdate", "session_info_update"}, {"title", "T"}})));
        s->handle(note(obj({{"sessionUpdate", "session_info_update"}, {"title", ""}})));
        s->handle(note(obj({{"sessionUpdate", "session_info_update"}, {"title", QJsonValue::Null}})));
        s->handle(note(obj({{"sessionUpdate", "session_info_update"}, {"updatedAt", "2024-01-01T00:00:00Z"}})));
        QCOMPARE(s->agentTitle(), std::optional<QString>("T"));
        QCOMPARE(title.size(), 1);
        const QJsonObject u = obj({{"sessionUpdate", "usage_update"}, {"used", 5}, {"size", 10}});
        s->handle(note(u));
        s->handle(note(u));
        // The second write is identical to the first yet still emits, so usageChanged does not
        // compare old and new values.
        QCOMPARE(usage.size(), 2); // every write notifies
        QCOMPARE(s->usage()->cost, std::optional<UsageCost>());
        // A cost with an amount but no currency rejects the update. The previous usage stays and
        // no signal fires.
        s->handle(note(obj({{"sessionUpdate", "usage_update"}, {"used", 5}, {"size", 10}, {"cost", obj({{"amount", 1}})}})));
        QCOMPARE(usage.size(), 2); // a cost without currency is no usage record
        s->handle(note(obj({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}})));
        QCOMPARE(s->currentModeId(), std::optional<QString>("plan"));
        // Not "session/update", or no parameters: nothing.
        s->handle(AcpNotification{"session/other", obj({{"sessionId", "s"}, {"update", chunk("agent_message_chunk", "x")}})});
        // Params that are not an object are ignored.
        s->handle(AcpNotification{"session/update", QJsonValue()});
        QVERIFY(s->messages().isEmpty());
    }

    // Checks flatten and firstDiff directly on decoded content, without a session.
    void flatten()
    {
        const QJsonArray items{
            obj({{"type", "content"}, {"content", obj({{"type", "text"}, {"text", "A"}})}}),
            obj({{"type", "diff"}, {"path", "/x"}, {"oldText", "o"}, {"newText", "n"}}),
            obj({{"type", "terminal"}, {"terminalId", "t1"}}),
            obj({{"type", "content"}, {"content", obj({{"type", "image"}, {"data", ""}, {"mimeType", "image/png"}})}}),
            obj({{"type", "content"}, {"content", obj({{"type", "text"}, {"text", "B"}})}}),
        };
        // ToolCall::fromJson returns an optional, so the content can only be inspected once
        // parsing succeeds.
        auto call = acp::ToolCall::fromJson(obj({{"toolCallId", "t"}, {"content", items}}));
        QVERIFY(call.has_value());
        // Text items and the terminal placeholder are joined with blank lines. The diff and the
        // image are skipped.
        QCOMPARE(SessionUpdateRules::flatten(call->content), QStringLiteral("A\n\n[terminal t1]\n\nB"));
        // firstDiff returns the diff item with its oldText, which is absent when the item has none
        // (see toolCallUpdates).
        QCOMPARE(SessionUpdateRules::firstDiff(call->content), std::optional<DiffSnapshot>(DiffSnapshot{"/x", QStringLiteral("o"), "n"}));
        // An empty content list flattens to an empty string.
        QCOMPARE(SessionUpdateRules::flatten({}), QString());
    }

    // Each row gives a prompt and the title derived from it: whitespace trimmed and collapsed, the
    // first non-empty line used, slash commands handled, and a cap of 40 graphemes with an
    // ellipsis. An empty expected title means no title.
    void derivedTitle_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("title"); // empty: no title
        QTest::newRow("trimmed") << "  fix the bug \n" << "fix the bug";
        QTest::newRow("slash command with words") << "/review    the  parser" << "the parser";
        QTest::newRow("slash command alone") << "/compact" << "/compact";
        QTest::newRow("slash then next line") << "/init\nmake it so now" << "it so now";
        QTest::newRow("first line of two") << "one\ntwo" << "one";
        QTest::newRow("crlf and empty first line") << "\r\n\r\nsecond" << "second";
        QTest::newRow("tabs collapse") << "a\t\tb" << "a b";
        QTest::newRow("blanks only") << " \t \n " << "";
        // Exactly 40 characters are kept untouched.
        const QString forty = QString(39, u'x') + u'y';
        QTest::newRow("exactly 40") << forty << forty;
        // 41 characters: cutting to 40 leaves 39 x plus a space, the space is trimmed, and U+2026
        // is appended.
        QTest::newRow("41 with a space at 40") << QString(39, u'x') + QStringLiteral(" z") << QString(39, u'x') + QChar(0x2026);
        // A multi-code-point sequence joined by U+200D counts as one grapheme. 41 copies exceed
        // the limit and are cut to 40 plus the ellipsis, whereas counting code units would cut far
        // earlier.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        QString emoji;
        for (int i = 0; i < 41; ++i) emoji += family;
        QString emoji40;
        for (int i = 0; i < 40; ++i) emoji40 += family;
        QTest::newRow("graphemes, not code units") << emoji << emoji40 + QChar(0x2026);
    }

    void derivedTitle()
    {
        QFETCH(QString, prompt);
        QFETCH(QString, title);
        const auto got = SessionUpdateRules::derivedTitle(prompt);
        // value_or supplies a placeholder, so a missing title fails the comparison visibly instead
        // of throwing.
        if (title.isEmpty()) QVERIFY(!got.has_value());
        else QCOMPARE(got.value_or("<none>"), title);
    }
};

// Builds a test runner without a GUI application, since nothing here needs widgets.
QTEST_GUILESS_MAIN(TestACPSessionUpdates)
#include "tst_acpsessionupdates.moc"
