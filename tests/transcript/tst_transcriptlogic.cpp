// The pure rules of the transcript views: grouping of a message's blocks,
// fence splitting, diff rows, the plan's count and texts, the pulse.

#include "transcript/CardRules.h"
#include "transcript/DisplayGroup.h"
#include "transcript/MessageSegment.h"

#include <QTest>

#include <cmath>

// Registers the segment list with the meta-type system so QTest::addColumn and QFETCH in
// fences_data and fences can carry it as a column type.
Q_DECLARE_METATYPE(QList<MessageSegment>)

namespace {

using Block = ChatMessage::Block;
using Kind = DisplayGroup::Kind;

// Builders for the four block kinds; grouping_data reads each test's input as a plain list of
// these calls.
Block text(const QString& s) { return ChatMessage::TextBlock{s}; }
Block thinking(const QString& s) { return ChatMessage::ThinkingBlock{s}; }
// The id fills the snapshot's first two fields and the rest stay empty, so describe can name the
// call by id alone.
Block tool(const QString& id) { return ChatMessage::ToolCallBlock{ToolCallSnapshot{id, id, {}, {}, {}, {}}}; }
Block plan(const QString& content)
{
    // One pending, medium-priority entry with no active form; describe shows only the first
    // entry's content, so the status and priority play no part in the expected strings.
    return ChatMessage::PlanBlock{{PlanEntrySnapshot::make(content, std::nullopt, PlanEntrySnapshot::Status::pending,
                                                           PlanEntrySnapshot::Priority::medium)}};
}

// A group written as kind letter and payload: "t:x" text, "k:x" thinking,
// "c:A,B" tool calls by id, "p:x" plan by its first entry.
QString describe(const DisplayGroup& g)
{
    // Every group becomes one string so that a whole message's grouping is checked with a single
    // QStringList comparison, and a failure prints it readably.
    switch (g.kind) {
    case Kind::text: return QStringLiteral("%1 t:%2").arg(g.id).arg(g.text);
    case Kind::thinking: return QStringLiteral("%1 k:%2").arg(g.id).arg(g.text);
    case Kind::plan: return QStringLiteral("%1 p:%2").arg(g.id).arg(g.entries.value(0).content);
    case Kind::toolCalls: {
        QStringList ids;
        for (const ToolCallSnapshot& c : g.calls) ids << c.id;
        return QStringLiteral("%1 c:%2").arg(g.id).arg(ids.join(QLatin1Char(',')));
    }
    }
    // Reached only for a kind value outside the four cases handled above.
    return {};
}

QList<MessageSegment> segs(std::initializer_list<MessageSegment> list) { return QList<MessageSegment>(list); }
MessageSegment prose(const QString& s) { return MessageSegment::prose(s); }
MessageSegment code(const std::optional<QString>& language, const QString& source)
{
    return MessageSegment::code(language, source);
}

} // namespace

class TestTranscriptLogic : public QObject {
    Q_OBJECT

private slots:
    void grouping_data()
    {
        QTest::addColumn<QList<Block>>("blocks");
        QTest::addColumn<QStringList>("groups");
        // Traced: "t" opens group 0; tools A and B merge into 1; the empty thinking after them is
        // dropped; the empty text still makes group 2; C is 3, P is 4, and thinking "x" and "y"
        // join into 5 as "xy".
        QTest::newRow("the nine-block example")
            << QList<Block>{text("t"), tool("A"), tool("B"), thinking(""), text(""), tool("C"), plan("P"),
                            thinking("x"), thinking("y")}
            << QStringList{"0 t:t", "1 c:A,B", "2 t:", "3 c:C", "4 p:P", "5 k:xy"};
        QTest::newRow("no blocks") << QList<Block>{} << QStringList{};
        QTest::newRow("empty thinking extends a thinking run")
            << QList<Block>{thinking("a"), thinking("")} << QStringList{"0 k:a"};
        QTest::newRow("empty thinking before text is dropped")
            << QList<Block>{thinking(""), text("b")} << QStringList{"0 t:b"};
        QTest::newRow("empty thinking after tool calls is dropped")
            << QList<Block>{tool("A"), thinking(""), tool("B")} << QStringList{"0 c:A,B"};
        // The empty thinking sits between two thinking blocks, so the run is not broken and "a"
        // and "b" end in one group.
        QTest::newRow("empty thinking then text joins later thinking")
            << QList<Block>{thinking("a"), thinking(""), thinking("b")} << QStringList{"0 k:ab"};
        QTest::newRow("two texts never merge") << QList<Block>{text("a"), text("b")} << QStringList{"0 t:a", "1 t:b"};
        QTest::newRow("an empty text splits tool calls")
            << QList<Block>{tool("A"), text(""), tool("B")} << QStringList{"0 c:A", "1 t:", "2 c:B"};
        QTest::newRow("a plan splits thinking")
            << QList<Block>{thinking("a"), plan("P"), thinking("b")} << QStringList{"0 k:a", "1 p:P", "2 k:b"};
        QTest::newRow("plans never merge") << QList<Block>{plan("P"), plan("Q")} << QStringList{"0 p:P", "1 p:Q"};
        // The texts are concatenated as they are, so the line feed in the first block is the only
        // break between them.
        QTest::newRow("thinking joined without separator")
            << QList<Block>{thinking("line one\n"), thinking("line two")} << QStringList{"0 k:line one\nline two"};
    }
    void grouping()
    {
        QFETCH(QList<Block>, blocks);
        QFETCH(QStringList, groups);
        QStringList got;
        // The blocks are wrapped in an assistant message, because displayGroups takes a whole
        // message rather than a bare block list.
        for (const DisplayGroup& g : displayGroups(ChatMessage::make(ChatMessage::Role::assistant, blocks)))
            got << describe(g);
        QCOMPARE(got, groups);
    }

    // Appending blocks never changes the id of an earlier group.
    void groupIdsAreStableWhileStreaming()
    {
        const QList<Block> all{text("t"), tool("A"), tool("B"), thinking(""), text(""), tool("C"), plan("P"),
                               thinking("x"), thinking("y")};
        const QList<DisplayGroup> final = displayGroups(ChatMessage::make(ChatMessage::Role::assistant, all));
        // n runs from 0 to the full size inclusive, so both the empty prefix and the complete
        // message are checked.
        for (qsizetype n = 0; n <= all.size(); ++n) {
            const QList<DisplayGroup> partial =
                displayGroups(ChatMessage::make(ChatMessage::Role::assistant, all.mid(0, n)));
            // Every group but the last of a prefix must already equal its final form, for example
            // group 0 "t:t" once the tool A block has arrived.
            for (qsizetype i = 0; i + 1 < partial.size(); ++i) QCOMPARE(partial.at(i), final.at(i));
            if (!partial.isEmpty()) {
                // The last group may still grow (with two blocks it is "c:A", later "c:A,B"), so
                // only its id and kind must already match.
                QCOMPARE(partial.last().id, final.at(partial.size() - 1).id);
                QCOMPARE(partial.last().kind, final.at(partial.size() - 1).kind);
            }
        }
    }

    void callKeys()
    {
        const QList<ToolCallSnapshot> calls{{"a", {}, {}, {}, {}, {}}, {"b", {}, {}, {}, {}, {}},
                                            {"a", {}, {}, {}, {}, {}}, {"", {}, {}, {}, {}, {}}};
        // Each key is the id, "#", and how many times that id has appeared before: the second "a"
        // becomes "a#1", and an empty id still gets "#0".
        QCOMPARE(toolCallKeys(calls), (QStringList{"a#0", "b#0", "a#1", "#0"}));
    }

    void fences_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QList<MessageSegment>>("segments");
        QTest::newRow("prose, sh block, prose")
            << "Intro\n```sh\nls -la\n```\nDone" << segs({prose("Intro"), code("sh", "ls -la"), prose("Done")});
        QTest::newRow("block without language") << "```\nx\n```" << segs({code(std::nullopt, "x")});
        QTest::newRow("trailing line feed gives empty prose")
            << "```\nx\n```\n" << segs({code(std::nullopt, "x"), prose("")});
        // An opening fence with no closing fence does not make a code segment; the whole input
        // comes back as a single prose segment.
        QTest::newRow("never closed turns back into prose")
            << "See:\n```py\nprint(1)" << segs({prose("See:\n```py\nprint(1)")});
        QTest::newRow("never closed after a closed block")
            << "a\n```x\n1\n```\nb\n```y\n2" << segs({prose("a"), code("x", "1"), prose("b\n```y\n2")});
        // With no closing fence, the fence line comes back without its indent and without the
        // spaces around the language, rebuilt as "```py".
        QTest::newRow("never closed, indented fence rebuilt")
            << "  ```  py  \nx" << segs({prose("```py\nx")});
        QTest::newRow("spaces around the language")
            << "  ```  py  \nprint(1)\n```" << segs({code("py", "print(1)")});
        // Everything after the opening backticks, trimmed, is taken as the language, including
        // further backticks.
        QTest::newRow("language runs to the end of the line")
            << "```x```\ny\n```" << segs({code("x```", "y")});
        QTest::newRow("indented closing fence") << "```\nx\n \t```" << segs({code(std::nullopt, "x")});
        // Text after the closing backticks does not stop the line from closing the block, and that
        // text is not kept.
        QTest::newRow("closing fence with text after it")
            << "```a\nx\n```b c\nafter" << segs({code("a", "x"), prose("after")});
        QTest::newRow("only spaces after the backticks") << "```   \nx\n```" << segs({code(std::nullopt, "x")});
        QTest::newRow("empty block") << "```\n```" << segs({code(std::nullopt, "")});
        QTest::newRow("code lines kept untrimmed")
            << "```\n  a\n\tb  \n```" << segs({code(std::nullopt, "  a\n\tb  ")});
        QTest::newRow("no fence") << "just text\n" << segs({prose("just text\n")});
        QTest::newRow("empty text") << "" << segs({prose("")});
        // Two backticks do not open a block, so the input stays one prose segment.
        QTest::newRow("two backticks are no fence") << "``\nx\n``" << segs({prose("``\nx\n``")});
        QTest::newRow("two blocks")
            << "```a\n1\n```\nmid\n```b\n2\n```"
            << segs({code("a", "1"), prose("mid"), code("b", "2")});
    }
    void fences()
    {
        QFETCH(QString, input);
        QFETCH(QList<MessageSegment>, segments);
        const QList<MessageSegment> got = splitFencedCode(input);
        QCOMPARE(got.size(), segments.size());
        // Compares field by field, so a failure names the field that differs rather than only the
        // segment.
        for (qsizetype i = 0; i < got.size(); ++i) {
            QCOMPARE(got.at(i).kind, segments.at(i).kind);
            QCOMPARE(got.at(i).text, segments.at(i).text);
            QCOMPARE(got.at(i).language, segments.at(i).language);
            QCOMPARE(got.at(i).source, segments.at(i).source);
        }
    }

    void diffRows_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("rows");
        // An empty input still gives one row, holding just the prefix.
        QTest::newRow("empty text is one row") << "" << QStringList{"+ "};
        QTest::newRow("one line") << "a" << QStringList{"+ a"};
        QTest::newRow("ending in a line feed") << "a\nb\n" << QStringList{"+ a", "+ b", "+ "};
        QTest::newRow("empty lines kept") << "\n\na" << QStringList{"+ ", "+ ", "+ a"};
        // CR LF ends a line like LF does; a trailing line end gives a final empty row, as in the
        // LF case above.
        QTest::newRow("CR LF line ends") << "a\r\nb\r\n" << QStringList{"+ a", "+ b", "+ "};
        QTest::newRow("a lone CR inside a line stays") << "a\rb" << QStringList{"+ a\rb"};
    }
    void diffRows()
    {
        QFETCH(QString, input);
        QFETCH(QStringList, rows);
        const QColor green = QColor::fromRgbF(0.3f, 0.7f, 0.4f);
        const QList<DiffRow> got = diffLines(input, QStringLiteral("+ "), green);
        QStringList texts;
        for (qsizetype i = 0; i < got.size(); ++i) {
            texts << got.at(i).text;
            // Each row's id is its index, and each row carries the colour that was passed in.
            QCOMPARE(got.at(i).id, int(i));
            QCOMPARE(got.at(i).color, green);
        }
        QCOMPARE(texts, rows);
    }

    void planCount()
    {
        using S = PlanEntrySnapshot::Status;
        auto entry = [](S s) { return PlanEntrySnapshot::make("x", std::nullopt, s, PlanEntrySnapshot::Priority::low); };
        QCOMPARE(planCountText({}), QStringLiteral("0 / 0"));
        // Only completed entries count toward the first number; in progress and cancelled do not,
        // so four entries with one completed read "1 / 4".
        QCOMPARE(planCountText({entry(S::pending), entry(S::inProgress), entry(S::completed), entry(S::cancelled)}),
                 QStringLiteral("1 / 4"));
        QCOMPARE(planCountText({entry(S::completed), entry(S::completed)}), QStringLiteral("2 / 2"));
    }

    void planText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<std::optional<QString>>("activeForm");
        QTest::addColumn<QString>("shown");
        using S = PlanEntrySnapshot::Status;
        // The status is stored as int in the data table and turned back into the enum in planText.
        QTest::newRow("in progress with active form") << int(S::inProgress) << std::optional<QString>("Fixing") << "Fixing";
        // The active form is shown only when the entry is in progress and the form is present and
        // non-empty; every other case falls back to the content "Fix".
        QTest::newRow("in progress, empty active form") << int(S::inProgress) << std::optional<QString>("") << "Fix";
        QTest::newRow("in progress, no active form") << int(S::inProgress) << std::optional<QString>() << "Fix";
        QTest::newRow("pending with active form") << int(S::pending) << std::optional<QString>("Fixing") << "Fix";
        QTest::newRow("completed with active form") << int(S::completed) << std::optional<QString>("Fixing") << "Fix";
    }
    void planText()
    {
        QFETCH(int, status);
        QFETCH(std::optional<QString>, activeForm);
        QFETCH(QString, shown);
        const auto entry = PlanEntrySnapshot::make("Fix", activeForm, PlanEntrySnapshot::Status(status),
                                                   PlanEntrySnapshot::Priority::high);
        QCOMPARE(planEntryText(entry), shown);
    }

    void pulse()
    {
        QCOMPARE(secondsSinceReferenceDate(978307200000), 0.0);
        // Opacity is a fixed 1.0 unless the first flag is set; with both flags set it is a fixed
        // 0.7, and only the first flag alone makes it pulse.
        QCOMPARE(pulseOpacity(false, false, 1), 1.0);
        QCOMPARE(pulseOpacity(false, true, 1), 1.0);
        QCOMPARE(pulseOpacity(true, true, 1), 0.7);
        // At the reference date sin(0) = 0: halfway.
        QCOMPARE(pulseOpacity(true, false, 978307200000), 0.775);
        // A quarter period later: the top.
        const qint64 quarter = 978307200000 + qint64(std::llround(M_PI / 2 / 2.6 * 1000));
        QVERIFY(std::abs(pulseOpacity(true, false, quarter) - 1.0) < 1e-6);
        // Samples every 37 ms over three seconds, 82 points in all, checking that each lies within
        // [0.55, 1] and matches 0.55 + 0.45 × (sin(2.6 t) + 1) / 2.
        for (qint64 ms = 1'700'000'000'000; ms < 1'700'000'003'000; ms += 37) {
            const double o = pulseOpacity(true, false, ms);
            QVERIFY(o >= 0.55 - 1e-9 && o <= 1.0 + 1e-9);
            const double t = ms / 1000.0 - 978307200.0;
            QVERIFY(std::abs(o - (0.55 + 0.45 * (std::sin(2.6 * t) + 1) / 2)) < 1e-9);
        }
    }
};

// These rules need no QApplication, unlike the widget tests, so the appless main is enough.
QTEST_APPLESS_MAIN(TestTranscriptLogic)
#include "tst_transcriptlogic.moc"
