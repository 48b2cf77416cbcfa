// A chat-style session end to end: started through a fake npx that runs the
// scripted agent of tests/peers (built on the official protocol SDK).
#include "common/TestSupport.h"

#include "agents/ACPSession.h"
#include "agents/AgentRuntimes.h"
#include "model/RuntimeHooks.h"
#include "platform/NpxPackage.h"
#include "platform/ShellEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <QTimer>

using namespace TestSupport;

namespace {

// The time the fake agent has to answer "initialize": node's start on a
// loaded machine, not the application's 30 s.
constexpr int kInitializeMs = 120000;

// Builds a QJsonObject from a brace list of key/value pairs, so that nested script literals read
// almost like the JSON they become.
QJsonObject obj(std::initializer_list<QPair<QString, QJsonValue>> members) { return QJsonObject(members); }

// Wraps one session update as a script step. Steps that must reach the session in a shape these
// helpers cannot build use "raw" instead.
QJsonObject update(const QJsonObject& u) { return obj({{"update", u}}); }

// Update body for a text chunk. For example, textChunk("agent_message_chunk", "one") gives
// {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"one"}}.
QJsonObject textChunk(const QString& kind, const QString& text)
{
    return obj({{"sessionUpdate", kind}, {"content", obj({{"type", "text"}, {"text", text}})}});
}

// A step that makes the agent send a request to the session. "as" labels the logged result or
// error, so a check can find it with events(m_log, "result", "as", label). "save" maps a name to a
// field of the result, and later params refer to it as "$name". For example, save
// {"t1":"terminalId"} lets "$t1" stand for the created terminal. "save" is only added when it is
// non-empty.
QJsonObject request(const QString& method, const QJsonObject& params, const QString& as, const QJsonObject& save = {})
{
    QJsonObject r{{"method", method}, {"params", params}, {"as", as}};
    if (!save.isEmpty()) r.insert("save", save);
    return obj({{"request", r}});
}

// The log holds one JSON object per line. Blank lines, such as the one after the final newline,
// are skipped. A line that does not parse becomes an empty object and matches no event.
QList<QJsonObject> readLog(const QString& path)
{
    QList<QJsonObject> out;
    for (const QByteArray& line : readFile(path).split('\n'))
        if (!line.trimmed().isEmpty()) out.append(QJsonDocument::fromJson(line).object());
    return out;
}

// Keeps the entries whose "event" matches. When a key is given, the entry's string value under
// that key must also equal the value. With an empty key, every entry of the event matches. The
// whole file is re-read on each call, so QTRY polls see the latest state.
QList<QJsonObject> events(const QString& path, const QString& event, const QString& key = {}, const QString& value = {})
{
    QList<QJsonObject> out;
    for (const QJsonObject& o : readLog(path))
        if (o.value(u"event").toString() == event && (key.isEmpty() || o.value(key).toString() == value)) out.append(o);
    return out;
}

} // namespace

// Each test function, and each data row, gets a fresh temporary folder from init(). Sessions are
// built through options(), so they start the scripted agent through the fake npx. The agent's log
// and the fake npx's record are the only view the checks have of what crossed the wire.
class TestACPSession : public QObject {
    Q_OBJECT

    QString m_dir;    // the session's project folder
    // File where the scripted agent appends one JSON line per message it sends or receives. It is
    // read back with readLog() and events().
    QString m_log;
    // JSON script the scripted agent follows. setScript() rewrites it before the session is made.
    QString m_script;
    // Written by the fake npx with its argv, cwd, PATH and pid. When the file is absent, the
    // checks take it that npx was never run.
    QString m_record; // what the fake npx saw

    // init() writes an empty script, so a test that sets none still has a script file for the
    // agent to read.
    void setScript(const QJsonObject& script)
    {
        writeFile(m_script, QJsonDocument(script).toJson());
    }

    // Puts the fakes folder first on PATH so its npx is found before any real one. Hands the agent
    // the three file paths through variables, then enriches the result as the application would.
    // With withFakeNpx false, nothing shadows npx, which lets a caller replace PATH outright.
    QProcessEnvironment agentEnvironment(bool withFakeNpx = true) const
    {
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
        if (withFakeNpx) base.insert("PATH", fakesDir() + u':' + base.value("PATH"));
        base.insert("ACP_SCRIPT", m_script);
        base.insert("ACP_LOG", m_log);
        base.insert("ACP_NPX_RECORD", m_record);
        return ShellEnvironment::enriched(base);
    }

    // The environment is computed once and the lambda returns that copy on each call. There are no
    // MCP servers. The three title polls come 10 ms apart, which is why modesModelsAndTitle sees
    // exactly three session/list requests. The grace and poll values are short so no test waits
    // long on them.
    ACPSessionOptions options()
    {
        ACPSessionOptions o;
        const QProcessEnvironment env = agentEnvironment();
        o.environment = [env] { return env; };
        o.mcpServers = [] { return QList<acp::McpServerStdio>{}; };
        o.titlePollDelaysMs = {10, 10, 10};
        o.terminateGraceMs = 500;
        o.initializeTimeoutMs = kInitializeMs;
        return o;
    }

    // Passing an existing id makes the session load that conversation with session/load instead of
    // creating one with session/new, as the replay tests check.
    std::unique_ptr<ACPSession> makeSession(const std::optional<QString>& existing = std::nullopt)
    {
        return std::make_unique<ACPSession>(AgentKind::claude, m_dir, existing, options());
    }

    // Waits up to 20 s for the session to stop being busy. It then fails with the session's error
    // text, or "?" when there is none, if the session settled anywhere but idle, so a failed start
    // shows its reason.
    void waitIdle(ACPSession& s)
    {
        QTRY_VERIFY_WITH_TIMEOUT(s.status() != AgentStatus::busy, 20000);
        QVERIFY2(s.status() == AgentStatus::idle, qPrintable(s.errorText().value_or("?")));
    }

private slots:
    // The scripted agent needs the protocol SDK installed under tests/peers. Without it every test
    // would fail on start, so the run stops here with the hint.
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(peersDir() + "/node_modules/@agentclientprotocol/sdk"), "run npm ci in tests/peers");
    }

    // The project folder must exist because the agent is started in it, as the cwd check of the
    // npx record shows. The other three paths are only names until the agent or the fake npx
    // writes them.
    void init()
    {
        const QString root = makeTempDir("acps");
        m_dir = root + "/project";
        QDir().mkpath(m_dir);
        m_log = root + "/agent.log";
        m_script = root + "/script.json";
        m_record = root + "/npx.json";
        setScript({});
    }

    // Default-constructed options have no environment hook, so the session uses this process's own
    // environment. The fake npx and its variables are therefore put into the process environment
    // itself.
    void startsTheAgentThroughNpx()
    {
        // The real defaults: the enriched environment of this process, with
        // the fake npx first on its search path.
        const QByteArray oldPath = qgetenv("PATH");
        // Prepends the fakes folder and keeps the old value, which is restored once the session
        // has started.
        qputenv("PATH", (fakesDir() + u':').toUtf8() + oldPath);
        qputenv("ACP_SCRIPT", m_script.toUtf8());
        qputenv("ACP_LOG", m_log.toUtf8());
        qputenv("ACP_NPX_RECORD", m_record.toUtf8());
        setScript(obj({{"newSession", obj({{"sessionId", "s-1"},
            {"modes", obj({{"currentModeId", "default"}, {"availableModes", QJsonArray{obj({{"id", "default"}, {"name", "Default"}}), obj({{"id", "plan"}, {"name", "Plan"}, {"description", "Plan first"}})}}})},
            {"models", obj({{"currentModelId", "sonnet"}, {"availableModels", QJsonArray{obj({{"modelId", "sonnet"}, {"name", "Sonnet"}})}}})}})}}));
        ACPSessionOptions o;
        // One MCP server with an argument and one variable. It must come out in session/new with
        // the env map turned into a list of name/value pairs, as checked at the end.
        o.mcpServers = [] { return QList<acp::McpServerStdio>{{"notes", "/opt/mcp/notes", {"--ro"}, {{"KEY", "v"}}}}; };
        o.initializeTimeoutMs = kInitializeMs;
        ACPSession session(AgentKind::claude, m_dir, std::nullopt, o);
        // The list starts with the status right after construction. The comparison below therefore
        // also proves that a new session starts busy.
        QList<AgentStatus> seen{session.status()};
        connect(&session, &ACPSession::statusChanged, this, [&] { seen.append(session.status()); });
        waitIdle(session);
        // Taken while the modified PATH is still set, so it is exactly the enriched path the fake
        // npx should have seen. Only after that is PATH restored.
        const QString expectedPath = ShellEnvironment::enriched().value("PATH");
        qputenv("PATH", oldPath);

        // Exactly one change, from busy to idle, with no intermediate state during start.
        QCOMPARE(seen, (QList<AgentStatus>{AgentStatus::busy, AgentStatus::idle}));
        QCOMPARE(session.sessionId(), std::optional<QString>("s-1"));
        QCOMPARE(session.availableModes().size(), 2);
        QCOMPARE(session.availableModes()[1].description, std::optional<QString>("Plan first"));
        QCOMPARE(session.currentModeId(), std::optional<QString>("default"));
        QCOMPARE(session.currentModelId(), std::optional<QString>("sonnet"));

        const QJsonObject record = QJsonDocument::fromJson(readFile(m_record)).object();
        // npx runs the agent package with -y and nothing else.
        QCOMPARE(record.value("argv").toArray(), (QJsonArray{"-y", kClaudeAgentPackage}));
        // Both sides are canonicalised, so two spellings of the same folder compare equal.
        QCOMPARE(QFileInfo(record.value("cwd").toString()).canonicalFilePath(), QFileInfo(m_dir).canonicalFilePath());
        QCOMPARE(record.value("path").toString(), expectedPath);

        const auto news = events(m_log, "request", "method", "session/new");
        QCOMPARE(news.size(), 1);
        const QJsonObject params = news[0].value("params").toObject();
        QCOMPARE(params.value("cwd").toString(), m_dir);
        QCOMPARE(params.value("mcpServers").toArray(), (QJsonArray{obj({{"name", "notes"}, {"command", "/opt/mcp/notes"},
            {"args", QJsonArray{"--ro"}}, {"env", QJsonArray{obj({{"name", "KEY"}, {"value", "v"}})}}})}));
        // A session started without an existing id never asks to load one.
        QVERIFY(events(m_log, "request", "method", "session/load").isEmpty());
    }

    // With no npx reachable, the session must fail before launching anything and still accept
    // prompts in a defined way.
    void missingNpxStartsNothing()
    {
        ACPSessionOptions o = options();
        // The fake npx is left off PATH; PATH itself is replaced just below.
        QProcessEnvironment env = agentEnvironment(false);
        const QString empty = makeTempDir("nonpx");
        env.insert("PATH", empty); // /usr/bin is always on the enriched path, so no enriching here
        o.environment = [env] { return env; };
        ACPSession session(AgentKind::claude, m_dir, std::nullopt, o);
        // The failure is reported asynchronously, so the status is polled.
        QTRY_COMPARE(session.status(), AgentStatus::errored);
        QCOMPARE(session.errorText(), std::optional<QString>(QStringLiteral(
            "`npx` not found on PATH. Install Node (which provides `npx`) \u2014 same prerequisite as the `claude` CLI.")));
        // No agent process id and no npx record: nothing was launched.
        QCOMPARE(session.agentProcessId(), 0);
        QVERIFY(!QFile::exists(m_record));

        // A prompt now is kept in the transcript and said not to be sent.
        session.send("hello there");
        QTRY_COMPARE(session.messages().size(), 1);
        QCOMPARE(session.messages()[0].role, ChatMessage::Role::user);
        QVERIFY(session.errorText()->contains(ACPSession::notRunningText()));
        QCOMPARE(session.status(), AgentStatus::errored);
        QVERIFY(session.pendingPrompts().isEmpty());
    }

    void promptsGoOneAtATime()
    {
        // Script for three turns. The first streams "one" and then takes 200 ms. The second
        // returns empty after 50 ms. The third fails with a protocol error whose message becomes
        // the error text.
        setScript(obj({{"prompts", QJsonArray{
            obj({{"steps", QJsonArray{update(textChunk("agent_message_chunk", "one"))}}, {"delayMs", 200}}),
            obj({{"delayMs", 50}}),
            obj({{"error", obj({{"code", -32000}, {"message", "turn failed"}})}}),
        }}}));
        auto session = makeSession();
        waitIdle(*session);
        // Sent back to back. The second and third must wait for the first to return.
        session->send("first");
        session->send("second");
        session->send("third");
        // Queued prompts appear in the transcript at once. That gives four messages: user "first",
        // the first turn's assistant placeholder, then the two queued user messages.
        QTRY_COMPARE(session->messages().size(), 4);
        // Three user messages at once, the first turn's placeholder after the first.
        QCOMPARE(session->messages()[0].role, ChatMessage::Role::user);
        QCOMPARE(session->messages()[1].role, ChatMessage::Role::assistant);
        QCOMPARE(session->messages()[2].blocks, (QList<ChatMessage::Block>{ChatMessage::TextBlock{"second"}}));
        QCOMPARE(session->messages()[3].blocks, (QList<ChatMessage::Block>{ChatMessage::TextBlock{"third"}}));
        QCOMPARE(session->status(), AgentStatus::busy);
        // The title comes from the first prompt's text before any listing is polled.
        QCOMPARE(session->agentTitle(), std::optional<QString>("first"));

        // Waits until all three prompt responses are logged and nothing is in flight or queued.
        QTRY_VERIFY_WITH_TIMEOUT(!session->inFlight() && session->pendingPrompts().isEmpty()
                                     && events(m_log, "response", "method", "session/prompt").size() == 3, 20000);
        // Each prompt reached the agent only after the previous one returned.
        QStringList order;
        // Turns the session/prompt entries into a sequence. Each request becomes "send:" plus its
        // first text block, and every other event with that method becomes "return".
        for (const QJsonObject& o : readLog(m_log)) {
            const QString method = o.value("method").toString();
            if (method != "session/prompt") continue;
            order.append(o.value("event").toString() == "request"
                             ? "send:" + o.value("params").toObject().value("prompt").toArray()[0].toObject().value("text").toString()
                             : QStringLiteral("return"));
        }
        // Strict alternation proves that no prompt was sent while another was outstanding.
        QCOMPARE(order, (QStringList{"send:first", "return", "send:second", "return", "send:third", "return"}));
        // The prompt goes out as a single text content block.
        QCOMPARE(events(m_log, "request", "method", "session/prompt")[0].value("params").toObject().value("prompt").toArray(),
                 (QJsonArray{obj({{"type", "text"}, {"text", "first"}})}));

        // The empty turn lost its placeholder; the failed one kept it.
        const auto& m = session->messages();
        // Five messages: the second, empty turn left none of its own. The failed third turn keeps
        // its placeholder as an empty text block at index 4, after the two queued user messages.
        QCOMPARE(m.size(), 5);
        QCOMPARE(m[1].blocks, (QList<ChatMessage::Block>{ChatMessage::TextBlock{"one"}}));
        QCOMPARE(m[4].role, ChatMessage::Role::assistant);
        QCOMPARE(m[4].blocks, (QList<ChatMessage::Block>{ChatMessage::TextBlock{}}));
        // A failed turn leaves the session errored, with the agent's message as the error text.
        QCOMPARE(session->status(), AgentStatus::errored);
        QCOMPARE(session->errorText(), std::optional<QString>("turn failed"));
    }

    void cancelSendsOneNotification()
    {
        // The single scripted turn blocks until a cancel arrives, then ends with stop reason
        // "cancelled".
        setScript(obj({{"prompts", QJsonArray{obj({{"steps", QJsonArray{obj({{"waitCancel", true}})}}, {"stopReason", "cancelled"}})}}}));
        auto session = makeSession();
        waitIdle(*session);
        session->send("a");
        session->send("b");
        session->send("c");
        // Only "a" reaches the agent, while "b" and "c" wait in the queue.
        QTRY_COMPARE(events(m_log, "request", "method", "session/prompt").size(), 1);
        QCOMPARE(session->pendingPrompts(), (QStringList{"b", "c"}));
        // Cancelling returns the session to idle. The 200 ms pause gives a second notification or
        // a dequeued prompt time to appear in the log if one were sent.
        session->cancel();
        QTRY_COMPARE(session->status(), AgentStatus::idle);
        QTest::qWait(200);
        QCOMPARE(events(m_log, "notification", "method", "session/cancel").size(), 1);
        // The notification carries the session id. "sess-1" is what the agent answers when the
        // script has no newSession entry, as factoryMakesAnACPSession also relies on.
        QCOMPARE(events(m_log, "notification", "method", "session/cancel")[0].value("params").toObject(), obj({{"sessionId", "sess-1"}}));
        // The queued "b" and "c" were dropped by the cancel, never sent.
        QCOMPARE(events(m_log, "request", "method", "session/prompt").size(), 1);
        QVERIFY(session->pendingPrompts().isEmpty());
        QCOMPARE(session->messages().size(), 3); // the user messages stay; the empty turn left nothing
    }

    void aTurnBecomesTheTranscript()
    {
        const QJsonObject diff = obj({{"type", "diff"}, {"path", "/p/a.txt"}, {"oldText", "old"}, {"newText", "new"}});
        // One turn covering every update kind. The user chunk is ignored. Thought and message
        // chunks merge into single blocks, and the image chunk adds no block. Tool calls map their
        // kind to an icon name and their content to text and a diff. An update with an empty title
        // keeps the old title, and one for an unknown id changes nothing. A null session title
        // keeps the held one. Unknown kinds and a chunk without content are ignored, and the final
        // "!" opens a new text block.
        const QJsonArray steps{
            update(textChunk("user_message_chunk", "ignored")),
            update(textChunk("agent_thought_chunk", "think ")),
            update(textChunk("agent_thought_chunk", "more")),
            update(textChunk("agent_message_chunk", "Hello ")),
            update(textChunk("agent_message_chunk", "world")),
            update(obj({{"sessionUpdate", "agent_message_chunk"}, {"content", obj({{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}})}})),
            update(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", "edit"}, {"status", "pending"},
                        {"content", QJsonArray{obj({{"type", "content"}, {"content", obj({{"type", "text"}, {"text", "editing"}})}}), diff}}})),
            update(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "t2"}, {"title", "Run tests"}, {"kind", "execute"},
                        {"content", QJsonArray{obj({{"type", "terminal"}, {"terminalId", "term-9"}})}}})),
            update(obj({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}, {"title", ""}})),
            update(obj({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "nobody"}, {"status", "failed"}})),
            obj({{"raw", obj({{"sessionUpdate", "plan"}, {"entries", QJsonArray{
                obj({{"content", "Read"}, {"priority", "high"}, {"status", "completed"}}),
                obj({{"content", "Fix"}, {"activeForm", "Fixing"}, {"priority", "low"}, {"status", "cancelled"}})}}})}}),
            update(obj({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}})),
            update(obj({{"sessionUpdate", "available_commands_update"}, {"availableCommands", QJsonArray{
                obj({{"name", "review"}, {"description", "Review"}, {"input", obj({{"hint", "what"}})}})}}})),
            update(obj({{"sessionUpdate", "config_option_update"}, {"configOptions", QJsonArray{}}})),
            update(obj({{"sessionUpdate", "session_info_update"}, {"title", "Agent title"}})),
            update(obj({{"sessionUpdate", "session_info_update"}, {"title", QJsonValue::Null}})),
            obj({{"raw", obj({{"sessionUpdate", "usage_update"}, {"used", 1200}, {"size", 200000}, {"cost", obj({{"amount", 0.5}, {"currency", "USD"}})}})}}),
            obj({{"raw", obj({{"sessionUpdate", "no_such_kind"}, {"x", 1}})}}),
            obj({{"raw", obj({{"sessionUpdate", "agent_message_chunk"}})}}), // no content: ignored whole
            update(textChunk("agent_message_chunk", "!")),
        };
        // The whole sequence is the steps of the only prompt.
        setScript(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}));
        auto session = makeSession();
        waitIdle(*session);
        // Connected after the start, so only the turn's own command update is counted.
        QSignalSpy commands(session.get(), &ACPSession::availableCommandsChanged);
        session->send("go");
        // One user message for "go" and one assistant message for the turn.
        QTRY_VERIFY(session->messages().size() == 2 && !session->inFlight());

        const ChatMessage& a = session->messages()[1];
        QCOMPARE(a.role, ChatMessage::Role::assistant);
        // Seven blocks in order: placeholder, thinking, text, two tool calls, plan, and the
        // closing text.
        QCOMPARE(a.blocks.size(), 7);
        // The turn's empty text placeholder stays first, because a thought chunk came before any
        // message text.
        QCOMPARE(a.blocks[0], ChatMessage::Block(ChatMessage::TextBlock{}));
        QCOMPARE(a.blocks[1], ChatMessage::Block(ChatMessage::ThinkingBlock{"think more"}));
        QCOMPARE(a.blocks[2], ChatMessage::Block(ChatMessage::TextBlock{"Hello world"}));
        // Kind "edit" gives icon "pencil". The text content gives "editing" and the diff content
        // gives the DiffSnapshot. The later update set "completed" and kept the title, because its
        // title was empty.
        const ToolCallSnapshot t1{"t1", "Edit a.txt", "pencil", ToolCallSnapshot::Status::completed, "editing", DiffSnapshot{"/p/a.txt", "old", "new"}};
        QCOMPARE(a.blocks[3], ChatMessage::Block(ChatMessage::ToolCallBlock{t1}));
        // Kind "execute" gives icon "terminal". Terminal content shows as "[terminal term-9]". No
        // status was given, so the call is pending.
        const ToolCallSnapshot t2{"t2", "Run tests", "terminal", ToolCallSnapshot::Status::pending, "[terminal term-9]", std::nullopt};
        QCOMPARE(a.blocks[4], ChatMessage::Block(ChatMessage::ToolCallBlock{t2}));
        // The plan arrives as a raw update, and its entries keep content, status, priority and the
        // optional activeForm.
        const auto* plan = std::get_if<ChatMessage::PlanBlock>(&a.blocks[5]);
        QVERIFY(plan);
        QCOMPARE(plan->entries.size(), 2);
        QCOMPARE(plan->entries[0].content, QStringLiteral("Read"));
        QCOMPARE(plan->entries[0].status, PlanEntrySnapshot::Status::completed);
        QCOMPARE(plan->entries[0].priority, PlanEntrySnapshot::Priority::high);
        QCOMPARE(plan->entries[1].activeForm, std::optional<QString>("Fixing"));
        QCOMPARE(plan->entries[1].status, PlanEntrySnapshot::Status::cancelled);
        // Text after the tool calls and the plan starts a new block instead of appending to "Hello
        // world".
        QCOMPARE(a.blocks[6], ChatMessage::Block(ChatMessage::TextBlock{"!"}));

        // Mode, commands, title and usage are session state, not transcript blocks.
        QCOMPARE(session->currentModeId(), std::optional<QString>("plan"));
        QCOMPARE(session->availableCommands().size(), 1);
        QCOMPARE(session->availableCommands()[0].inputHint, std::optional<QString>("what"));
        // One emission for the single available_commands_update. The empty config_option_update
        // did not emit this signal.
        QCOMPARE(commands.size(), 1);
        // The later session_info_update with a null title left the first title in place.
        QCOMPARE(session->agentTitle(), std::optional<QString>("Agent title"));
        // Usage carries used and size, plus an optional cost with amount and currency.
        QVERIFY(session->usage().has_value());
        QCOMPARE(session->usage()->used, 1200);
        QCOMPARE(session->usage()->size, 200000);
        QCOMPARE(session->usage()->cost->currency, QStringLiteral("USD"));
        QCOMPARE(session->usage()->cost->amount, 0.5);
    }

    void replayOfAStoredSessionThenAnEarlyPrompt()
    {
        // initialize is delayed by 300 ms, so the prompt below is sent while the agent is still
        // starting. The load replays two user/agent exchanges.
        setScript(obj({
            {"initialize", obj({{"delayMs", 300}})},
            {"loadSession", obj({{"replay", QJsonArray{
                update(textChunk("user_message_chunk", "q1")), update(textChunk("agent_message_chunk", "Hello")),
                update(textChunk("user_message_chunk", "q2")), update(textChunk("agent_message_chunk", "World"))}}})},
        }));
        // Resuming "stored-7" makes the session call session/load instead of session/new.
        auto session = makeSession(QStringLiteral("stored-7"));
        // Typed while the agent is still starting: not lost, sent after the replay.
        session->send("early");
        // Fifty ms in, the start is not done, and the early prompt is not yet in the transcript.
        QTest::qWait(50);
        QVERIFY(session->messages().isEmpty());
        // Waits for the early prompt's response once the replay is done.
        QTRY_VERIFY_WITH_TIMEOUT(events(m_log, "response", "method", "session/prompt").size() == 1 && !session->inFlight(), 20000);
        QCOMPARE(session->sessionId(), std::optional<QString>("stored-7"));
        QVERIFY(events(m_log, "request", "method", "session/new").isEmpty());
        QCOMPARE(events(m_log, "request", "method", "session/load")[0].value("params").toObject().value("sessionId").toString(), "stored-7");
        const auto& m = session->messages();
        QCOMPARE(m.size(), 2); // the empty turn's placeholder is gone
        // Replayed user chunks add no messages, and both agent chunks join into one assistant
        // message, "HelloWorld".
        QCOMPARE(m[0].role, ChatMessage::Role::assistant);
        QCOMPARE(m[0].blocks, (QList<ChatMessage::Block>{ChatMessage::TextBlock{"HelloWorld"}}));
        // The early prompt follows the replay.
        QCOMPARE(m[1].blocks, (QList<ChatMessage::Block>{ChatMessage::TextBlock{"early"}}));
    }

    // A call the replay leaves pending or running would spin for ever: once
    // the load is done it shows as failed; finished ones keep their status,
    // and the replay stays one assistant message.
    void replayedCallsLeftOpenFail()
    {
        // A tool_call update that opens a call with the given id and status.
        const auto call = [](const QString& id, const QString& status) {
            return update(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "Step " + id},
                               {"kind", "execute"}, {"status", status}}));
        };
        // A tool_call_update that moves an existing call to a new status.
        const auto progress = [](const QString& id, const QString& status) {
            return update(obj({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}}));
        };
        // Replay with four calls. "pending" stays pending, "running" moves to in_progress, "done"
        // moves from in_progress to completed, and "broke" opens as failed.
        setScript(obj({{"loadSession", obj({{"replay", QJsonArray{
            update(textChunk("user_message_chunk", "run it")), update(textChunk("agent_message_chunk", "Running")),
            call("pending", "pending"), call("running", "pending"), progress("running", "in_progress"),
            call("done", "in_progress"), progress("done", "completed"), call("broke", "failed")}}})}}));
        auto session = makeSession(QStringLiteral("stored-9"));
        waitIdle(*session);
        const auto& m = session->messages();
        // The user chunk adds nothing, so the whole replay is one assistant message.
        QCOMPARE(m.size(), 1);
        QCOMPARE(m[0].role, ChatMessage::Role::assistant);
        // Maps each tool call block's id to its final status.
        QHash<QString, ToolCallSnapshot::Status> status;
        for (const ChatMessage::Block& b : m[0].blocks)
            if (const auto* t = std::get_if<ChatMessage::ToolCallBlock>(&b)) status.insert(t->toolCall.id, t->toolCall.status);
        QCOMPARE(status.value("pending"), ToolCallSnapshot::Status::failed);
        QCOMPARE(status.value("running"), ToolCallSnapshot::Status::failed);
        QCOMPARE(status.value("done"), ToolCallSnapshot::Status::completed);
        QCOMPARE(status.value("broke"), ToolCallSnapshot::Status::failed);
        // Four distinct ids: the updates changed existing blocks and added none.
        QCOMPARE(status.size(), 4);
    }

    void loadOfAnUnknownConversation_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("startsNew");
        // The row names give the meaning of each code: one means the conversation was not found,
        // the other is any other error.
        QTest::newRow("not found: a new conversation") << -32002 << true;
        QTest::newRow("any other error: failed") << -32603 << false;
    }

    void loadOfAnUnknownConversation()
    {
        QFETCH(int, code);
        QFETCH(bool, startsNew);
        // Loading "gone" fails with the row's code. A new session, if one is made, gets id
        // "fresh-1".
        setScript(obj({{"loadSession", obj({{"error", obj({{"code", code}, {"message", "Session not found"}})}})},
                       {"newSession", obj({{"sessionId", "fresh-1"}})}}));
        auto session = makeSession(QStringLiteral("gone"));
        QList<std::optional<QString>> ids;
        // Records every id the session announces.
        connect(session.get(), &ACPSession::sessionIdChanged, this, [&] { ids.append(session->sessionId()); });
        // Sent before the load has resolved, so it has to survive either outcome.
        session->send("still there?");
        // Waits until the start has settled: either the session is no longer busy, or it already
        // has the prompt in flight.
        QTRY_VERIFY_WITH_TIMEOUT(session->status() != AgentStatus::busy || session->inFlight(), 20000);
        if (startsNew) {
            // Same folder, and the early prompt goes to the new conversation.
            QTRY_VERIFY_WITH_TIMEOUT(events(m_log, "response", "method", "session/prompt").size() == 1 && !session->inFlight(), 20000);
            QCOMPARE(session->status(), AgentStatus::idle);
            // A single announcement, of the new id, while resumedSessionId still reports the id
            // that was asked for.
            QCOMPARE(ids, (QList<std::optional<QString>>{QStringLiteral("fresh-1")}));
            QCOMPARE(session->resumedSessionId(), std::optional<QString>("gone"));
            const auto news = events(m_log, "request", "method", "session/new");
            QCOMPARE(news.size(), 1);
            // The new conversation is made in the same project folder.
            QCOMPARE(news[0].value("params").toObject().value("cwd").toString(), m_dir);
            QVERIFY(!session->errorText());
            // The early prompt went to the new conversation as the first message.
            QCOMPARE(session->messages()[0].blocks, (QList<ChatMessage::Block>{ChatMessage::TextBlock{"still there?"}}));
            return;
        }
        // Any other load error ends the start as a failure.
        QTRY_COMPARE_WITH_TIMEOUT(session->status(), AgentStatus::errored, 20000);
        QVERIFY(session->errorText()->startsWith("Failed to start Claude: Session not found"));
        QVERIFY(session->errorText()->contains(ACPSession::notRunningText()));
        QVERIFY(events(m_log, "request", "method", "session/new").isEmpty());
        // The prompt stays in the transcript, and the error says it was not sent.
        QCOMPARE(session->messages().size(), 1);
        QCOMPARE(session->messages()[0].role, ChatMessage::Role::user);
        // No session id was ever set, and no change was announced.
        QVERIFY(!session->sessionId());
        QVERIFY(ids.isEmpty());
        // The agent process must go away after the failed start. When the record is empty, pid 0
        // is passed instead.
        QTRY_VERIFY(!processAlive(readFile(m_record).isEmpty() ? 0 : QJsonDocument::fromJson(readFile(m_record)).object().value("pid").toInteger()));
    }

    // npx downloads the agent package on its first start. The download runs on
    // its own and is not counted in the time the agent has to answer
    // "initialize" (a minute here, room enough for node on a loaded machine; a
    // download of 70 s stands for the 40 s of a slow link against 30 s).
    void firstStartDownloadsThePackage_data()
    {
        // Whether the package is in npx's cache before the start.
        QTest::addColumn<bool>("cached");
        // How long the fake npx's download takes, read through ACP_NPX_INSTALL_SECONDS.
        QTest::addColumn<int>("downloadSeconds");
        QTest::addColumn<QString>("failure");   // the download's npm error, if any
        // The session's limit for the download, passed as installTimeoutMs.
        QTest::addColumn<int>("installLimitMs");
        QTest::addColumn<QString>("errorText"); // empty: the session works
        const QString package = QString::fromLatin1(kClaudeAgentPackage);
        // Cached: no download happens, and the session starts normally.
        QTest::newRow("already downloaded") << true << 0 << QString() << 60000 << QString();
        // The install's limit is not what this row tests: far off.
        QTest::newRow("slower than the initialize time-out") << false << 70 << QString() << 600000 << QString();
        // The npm error is passed through at the end of the start error.
        QTest::newRow("download fails")
            << false << 0 << "code ENOTFOUND" << 60000
            << "Failed to start Claude: Installing " + package + " with npx failed: code ENOTFOUND";
        // A 30 s download against a 1000 ms limit. The limit appears in the error as "1 second".
        QTest::newRow("download outlasts its limit")
            << false << 30 << QString() << 1000
            << "Failed to start Claude: Installing " + package + " with npx did not finish within 1 second";
    }

    void firstStartDownloadsThePackage()
    {
        QFETCH(bool, cached);
        QFETCH(int, downloadSeconds);
        QFETCH(QString, failure);
        QFETCH(int, installLimitMs);
        QFETCH(QString, errorText);
        const QString package = QString::fromLatin1(kClaudeAgentPackage);
        ACPSessionOptions o = options();
        QProcessEnvironment env = agentEnvironment();
        // A private npm cache in the test's temporary folder, so the package starts out uncached.
        env.insert("npm_config_cache", QFileInfo(m_log).absolutePath() + "/npm-cache");
        env.insert("ACP_NPX_INSTALL_SECONDS", QString::number(downloadSeconds));
        // Only set for the failing row.
        if (!failure.isEmpty()) env.insert("ACP_NPX_INSTALL_ERROR", failure);
        o.environment = [env] { return env; };
        // One minute for initialize, far below the slow row's 70 s download, which must not count
        // against it.
        o.initializeTimeoutMs = 60000;
        o.installTimeoutMs = installLimitMs;
        // The fake npx appends one line per install to this file, counted after the start.
        const QString installs = m_record + ".installs";
        // Precondition: the private cache starts empty.
        QVERIFY(!NpxPackage::isCached(package, env));
        if (cached) {
            // What an earlier start left in npx's cache.
            const QString manifest = NpxPackage::cacheFolder(package, env) + "/node_modules/@agentclientprotocol/claude-agent-acp/package.json";
            QDir().mkpath(QFileInfo(manifest).absolutePath());
            writeFile(manifest, R"({"name":"@agentclientprotocol/claude-agent-acp","version":"0.101.0"})");
            QVERIFY(NpxPackage::isCached(package, env));
        }
        ACPSession session(AgentKind::claude, m_dir, std::nullopt, o);
        QList<AgentStatus> seen{session.status()};
        connect(&session, &ACPSession::statusChanged, this, [&] { seen.append(session.status()); });
        // Only a download that lasts can be caught with a process id. It is kept to check its
        // process group afterwards.
        qint64 installPid = 0;
        if (!cached && downloadSeconds > 0) {
            QTRY_VERIFY(session.installProcessId() != 0);
            installPid = session.installProcessId();
        }
        // The download's own time, then a whole event wait for the start.
        QTRY_VERIFY_WITH_TIMEOUT(session.status() != AgentStatus::busy, EventWaits::minimumMs + downloadSeconds * 1000);
        if (errorText.isEmpty()) {
            QVERIFY2(session.status() == AgentStatus::idle, qPrintable(session.errorText().value_or("?")));
            QCOMPARE(seen, (QList<AgentStatus>{AgentStatus::busy, AgentStatus::idle}));
            // A cached start installs nothing. Otherwise exactly one install ran.
            QCOMPARE(readFile(installs).count('\n'), cached ? 0 : 1);
            QVERIFY(NpxPackage::isCached(package, env));
            // The agent itself was started as before.
            QCOMPARE(QJsonDocument::fromJson(readFile(m_record)).object().value("argv").toArray(), (QJsonArray{"-y", package}));
            // The session also answers a prompt after a first start that downloaded.
            session.send("hi");
            QTRY_VERIFY_WITH_TIMEOUT(events(m_log, "response", "method", "session/prompt").size() == 1 && !session.inFlight(), 20000);
        } else {
            QCOMPARE(session.status(), AgentStatus::errored);
            QCOMPARE(session.errorText(), std::optional<QString>(errorText));
            // On a failed or timed-out download, npx never ran the agent and the cache stays
            // empty.
            QVERIFY(!QFile::exists(m_record)); // the agent was never started
            QVERIFY(!NpxPackage::isCached(package, env));
        }
        // The install process id is cleared after either outcome.
        QCOMPARE(session.installProcessId(), 0);
        // Everything the download started is gone, not just the process that was waited for.
        if (installPid) QTRY_VERIFY(processGroupMembers(installPid).isEmpty());
    }

    void queuedPromptsWhenTheAgentDies()
    {
        // The first prompt sleeps 300 ms, then the agent exits with code 1 mid-turn.
        setScript(obj({{"prompts", QJsonArray{obj({{"steps", QJsonArray{obj({{"sleepMs", 300}}), obj({{"exit", 1}})}}})}}}));
        auto session = makeSession();
        waitIdle(*session);
        session->send("first");
        session->send("second");
        session->send("third");
        // The second and third prompts are queued behind the running first.
        QTRY_COMPARE(session->pendingPrompts(), (QStringList{"second", "third"}));
        QTRY_COMPARE_WITH_TIMEOUT(session->status(), AgentStatus::exited, 20000);
        // The exit empties the queue, and only the first prompt ever reached the agent.
        QVERIFY(session->pendingPrompts().isEmpty());
        QCOMPARE(events(m_log, "request", "method", "session/prompt").size(), 1);
        // Still in the transcript, and said not to be sent.
        QStringList users;
        for (const ChatMessage& m : session->messages())
            if (m.role == ChatMessage::Role::user) users.append(std::get<ChatMessage::TextBlock>(m.blocks[0]).text);
        QCOMPARE(users, (QStringList{"first", "second", "third"}));
        // Told at the end of the transcript, not as the banner.
        QVERIFY(!session->errorText());
        QVERIFY(session->endText().has_value());
        // The first line names how the agent ended. The last line counts the two queued prompts.
        QVERIFY2(session->endText()->startsWith("The agent exited with code 1.\n"), qPrintable(*session->endText()));
        QVERIFY2(session->endText()->endsWith("The agent is not running, so 2 messages were not sent."), qPrintable(*session->endText()));
        // A short wait confirms that nothing after the exit moves the status away from exited.
        QTest::qWait(100);
        QCOMPARE(session->status(), AgentStatus::exited);
    }

    void endNoticeInWords_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<QString>("lastOutput");
        QTest::addColumn<QString>("first");
        // For a crash the code is the signal number. The last output line follows on its own line
        // after "Last output: ".
        QTest::newRow("killed") << 9 << true << "[idle-compaction] skip: cache TTL is unknown, not 1h"
                                << "The agent stopped (killed by signal 9).\nLast output: [idle-compaction] skip: cache TTL is unknown, not 1h";
        QTest::newRow("exit code") << 1 << false << "Error: boom" << "The agent exited with code 1.\nLast output: Error: boom";
        // Empty output adds no "Last output" line.
        QTest::newRow("no output") << 0 << false << "" << "The agent exited with code 0.";
    }
    // Every notice ends with the same two-sentence advice after a newline.
    void endNoticeInWords()
    {
        QFETCH(int, code);
        QFETCH(bool, crashed);
        QFETCH(QString, lastOutput);
        QFETCH(QString, first);
        QCOMPARE(ACPSession::endNoticeText(code, crashed, lastOutput),
                 first + "\nTo go on, close this chat and choose Reopen Closed Chat to resume the conversation, "
                         "or Clear Conversation to start a new one.");
    }

    // The real end of an agent that leaves mid-turn after a line of its log.
    void agentEndsMidTurn_data()
    {
        // Whether the agent is killed from outside or exits by itself.
        QTest::addColumn<bool>("kill");
        QTest::addColumn<QString>("first");
        QTest::newRow("exits") << false << "The agent exited with code 1.";
        QTest::newRow("killed") << true << "The agent stopped (killed by signal 9).";
    }
    void agentEndsMidTurn()
    {
        QFETCH(bool, kill);
        QFETCH(QString, first);
        // The only stderr line expected in the end text.
        const QString logLine = QStringLiteral("[idle-compaction] skip: cache TTL is unknown, not 1h");
        QJsonArray steps;
        steps.append(update(textChunk("agent_message_chunk", "Working")));
        // An earlier stderr line, which must not be the one quoted.
        steps.append(obj({{"stderr", "an earlier line"}}));
        steps.append(obj({{"stderr", logLine}}));
        const QJsonObject ask{{"method", "session/request_permission"}, {"as", "ask"},
                              {"params", obj({{"toolCall", obj({{"toolCallId", "c1"}})}, {"options", QJsonArray()}})}};
        if (kill) steps.append(obj({{"request", ask}}));
        else steps.append(obj({{"exit", 1}}));
        setScript(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}));
        auto session = makeSession();
        waitIdle(*session);
        session->send("go");
        // Once the permission is pending, both stderr lines have been written, and the agent is
        // killed with SIGKILL.
        if (kill) {
            // Its log lines are out once it asks for permission.
            QTRY_VERIFY_WITH_TIMEOUT(session->pendingPermission().has_value(), 20000);
            QVERIFY(::kill(pid_t(session->agentProcessId()), SIGKILL) == 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(session->status(), AgentStatus::exited, 20000);
        // A mid-turn end is told in the end text, not as an error banner.
        QVERIFY2(!session->errorText(), qPrintable(session->errorText().value_or(QString())));
        QVERIFY(session->endText().has_value());
        // The first two lines: how it ended, and only the last stderr line.
        QCOMPARE(session->endText()->section(u'\n', 0, 1), first + "\nLast output: " + logLine);
        // The pending permission is withdrawn when the agent ends.
        QVERIFY(!session->pendingPermission());
    }

    void cancelAnswersAWaitingPermission()
    {
        const QJsonObject ask = request("session/request_permission", obj({
            {"toolCall", obj({{"toolCallId", "t1"}, {"title", "rm -rf build"}})},
            {"options", QJsonArray{obj({{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}})}}}), "ask");
        // The prompt asks for permission and then ends with "cancelled" once answered.
        setScript(obj({{"prompts", QJsonArray{obj({{"steps", QJsonArray{ask}}, {"stopReason", "cancelled"}})}}}));
        auto session = makeSession();
        waitIdle(*session);
        session->send("clean up");
        QTRY_VERIFY_WITH_TIMEOUT(session->pendingPermission().has_value(), 20000);
        // Connected after the permission was shown, so it counts only the change that clears it.
        QSignalSpy cleared(session.get(), &ACPSession::pendingPermissionChanged);
        // Cancelling answers the waiting permission with outcome "cancelled" and sends one
        // session/cancel.
        session->cancel();
        QTRY_VERIFY(!session->pendingPermission());
        QTRY_COMPARE(events(m_log, "result", "as", "ask").size(), 1);
        QCOMPARE(events(m_log, "result", "as", "ask")[0].value("result").toObject(), obj({{"outcome", obj({{"outcome", "cancelled"}})}}));
        QTRY_VERIFY(!session->inFlight());
        QCOMPARE(session->status(), AgentStatus::idle);
        QCOMPARE(events(m_log, "notification", "method", "session/cancel").size(), 1);
        QCOMPARE(cleared.size(), 1);
        session->resolvePermission(std::nullopt); // nothing left to answer
        QTest::qWait(100);
        // Exactly one answer reached the agent, as a result or as an error.
        QCOMPARE(events(m_log, "result", "as", "ask").size() + events(m_log, "error", "as", "ask").size(), 1);
    }

    void agentWithdrawsItsRequests()
    {
        // A permission request the agent withdraws after 400 ms.
        const QJsonObject permission = obj({{"request", obj({{"method", "session/request_permission"}, {"as", "ask"}, {"cancelAfterMs", 400},
            {"params", obj({{"toolCall", obj({{"toolCallId", "t1"}, {"title", "edit"}})},
                            {"options", QJsonArray{obj({{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}})}}})}})}});
        // Waits on the terminal created just before, which runs sleep 100 and so does not exit by
        // itself. The agent withdraws the wait after 200 ms.
        const QJsonObject wait = obj({{"request", obj({{"method", "terminal/wait_for_exit"}, {"as", "wait"}, {"cancelAfterMs", 200},
            {"params", obj({{"terminalId", "$t"}})}})}});
        const QJsonArray steps{
            // Notifications nobody knows, and a withdrawal of no request of ours, change nothing.
            obj({{"raw", obj({{"jsonrpc", "2.0"}, {"method", "$/progress"}, {"params", obj({{"token", 1}})}})}}),
            obj({{"raw", obj({{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", obj({{"requestId", 4242}})}})}}),
            permission,
            request("terminal/create", obj({{"command", "sleep"}, {"args", QJsonArray{"100"}}}), "create", obj({{"t", "terminalId"}})),
            wait,
            update(textChunk("agent_message_chunk", "done")),
        };
        setScript(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}));
        auto session = makeSession();
        waitIdle(*session);
        QList<bool> shown;
        // Records each time a permission is shown (true) or removed (false).
        connect(session.get(), &ACPSession::pendingPermissionChanged, this, [&] { shown.append(session->pendingPermission().has_value()); });
        session->send("go");
        QTRY_VERIFY_WITH_TIMEOUT(events(m_log, "response", "method", "session/prompt").size() == 1 && !session->inFlight(), 20000);
        // The prompt came up and went away again without the user.
        QCOMPARE(shown, (QList<bool>{true, false}));
        QVERIFY(!session->pendingPermission());
        // The withdrawn permission is still answered, with "cancelled".
        QCOMPARE(events(m_log, "result", "as", "ask")[0].value("result").toObject(), obj({{"outcome", obj({{"outcome", "cancelled"}})}}));
        const auto waited = events(m_log, "error", "as", "wait");
        QCOMPARE(waited.size(), 1);
        // The withdrawn wait is answered with an error carrying the code checked here.
        QCOMPARE(waited[0].value("error").toObject().value("code").toInt(), -32800);
        QCOMPARE(session->status(), AgentStatus::idle);
        // After both withdrawals the turn finishes normally with its text.
        QCOMPARE(session->messages().last().blocks, (QList<ChatMessage::Block>{ChatMessage::TextBlock{"done"}}));
    }

    void modesModelsAndTitle()
    {
        // set_mode fails, and the three session/list answers come back in order. The first holds
        // another session plus a blank title for this one. The second holds the title the session
        // already has. The third holds a padded title.
        setScript(obj({
            {"setMode", obj({{"error", obj({{"code", -32603}, {"message", "no such mode"}})}})},
            {"list", QJsonArray{
                obj({{"sessions", QJsonArray{obj({{"sessionId", "other"}, {"cwd", m_dir}, {"title", "Not mine"}}),
                                             obj({{"sessionId", "sess-1"}, {"cwd", m_dir}, {"title", " \t "}})}}}),
                obj({{"sessions", QJsonArray{obj({{"sessionId", "sess-1"}, {"cwd", m_dir}, {"title", "fix the bug"}})}}}),
                obj({{"sessions", QJsonArray{obj({{"sessionId", "sess-1"}, {"cwd", m_dir}, {"title", "  My Title  "}})}}}),
            }},
        }));
        auto session = makeSession();
        session->selectMode("early"); // before the protocol session: nothing
        waitIdle(*session);
        // The early selection left no mode set.
        QVERIFY(!session->currentModeId());

        // The selection shows at once, even though the agent will reject it.
        session->selectMode("plan");
        QCOMPARE(session->currentModeId(), std::optional<QString>("plan"));
        // The failure comes as error text, and the chosen mode id is kept.
        QTRY_COMPARE(session->errorText(), std::optional<QString>("Set mode failed: no such mode"));
        QCOMPARE(session->currentModeId(), std::optional<QString>("plan"));
        session->selectModel("opus");
        QTRY_COMPARE(events(m_log, "request", "method", "session/set_model").size(), 1);
        // set_model carries the session id and the chosen model.
        QCOMPARE(events(m_log, "request", "method", "session/set_model")[0].value("params").toObject(), obj({{"sessionId", "sess-1"}, {"modelId", "opus"}}));
        QCOMPARE(session->currentModelId(), std::optional<QString>("opus"));

        // The title from the prompt is its first line with runs of whitespace collapsed and the
        // ends trimmed: "fix the bug".
        session->send("  fix   the\tbug  \nsecond line");
        QTRY_COMPARE(session->agentTitle(), std::optional<QString>("fix the bug"));
        // Blanks and the title already held are passed over; the third listing wins, untrimmed.
        QTRY_COMPARE(session->agentTitle(), std::optional<QString>("  My Title  "));
        // One listing per titlePollDelaysMs entry, each filtered by the project folder.
        QCOMPARE(events(m_log, "request", "method", "session/list").size(), 3);
        QCOMPARE(events(m_log, "request", "method", "session/list")[0].value("params").toObject(), obj({{"cwd", m_dir}}));
    }

    void agentRequestsAndPermissions()
    {
        // Four lines, so the read below can take a middle range.
        writeFile(m_dir + "/lines.txt", "l1\nl2\nl3\nl4\n");
        // Two options. Answers pick the first, "allow".
        const QJsonObject options{{"options", QJsonArray{obj({{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}),
                                                         obj({{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}})}}};
        // The tool call id doubles as the label its answer is logged under.
        auto permission = [&](const QString& title, const QString& as) {
            QJsonObject p = options;
            p.insert("toolCall", obj({{"toolCallId", as}, {"title", title}}));
            return request("session/request_permission", p, as);
        };
        const QJsonArray steps{
            request("fs/write_text_file", obj({{"path", m_dir + "/out/new.txt"}, {"content", "written ✓"}}), "write"),
            request("fs/read_text_file", obj({{"path", m_dir + "/lines.txt"}, {"line", 2}, {"limit", 2}}), "read"),
            request("terminal/create", obj({{"command", "sh"}, {"args", QJsonArray{"-c", "printf 0123456789; exit 3"}}, {"outputByteLimit", 4}}), "create", obj({{"t1", "terminalId"}})),
            request("terminal/wait_for_exit", obj({{"terminalId", "$t1"}}), "wait"),
            request("terminal/output", obj({{"terminalId", "$t1"}}), "output"),
            request("terminal/release", obj({{"terminalId", "$t1"}}), "release"),
            request("terminal/output", obj({{"terminalId", "$t1"}}), "released-output"),
            request("terminal/create", obj({{"command", "sleep"}, {"args", QJsonArray{"100"}}, {"cwd", m_dir}}), "create2", obj({{"t2", "terminalId"}})),
            request("terminal/kill", obj({{"terminalId", "$t2"}}), "kill"),
            request("terminal/wait_for_exit", obj({{"terminalId", "$t2"}}), "wait2"),
            permission("pick", "p-pick"),
            permission("dismiss", "p-dismiss"),
            obj({{"parallel", QJsonArray{QJsonArray{permission("older", "p-older")},
                                         QJsonArray{obj({{"sleepMs", 150}}), permission("newer", "p-newer")}}}}),
        };
        setScript(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}));
        auto session = makeSession();
        waitIdle(*session);
        QStringList shown;
        // Each permission shown is recorded by title. All but "older" are answered 20 ms later.
        connect(session.get(), &ACPSession::pendingPermissionChanged, this, [&] {
            const auto& p = session->pendingPermission();
            if (!p) return;
            const QString title = p->request.toolCall.title.value_or(QString());
            shown.append(title);
            // "older" is left waiting while "newer" takes its place, so "older" must be answered
            // by the replacement.
            if (title == "older") return; // left waiting: the newer one replaces it
            // Uses the session as context, so the answer is not delivered after the session is
            // gone.
            QTimer::singleShot(20, session.get(), [s = session.get(), title] {
                if (title == "dismiss") s->resolvePermission(std::nullopt);
                else s->resolvePermission(s->pendingPermission()->request.options[0]);
                // A second answer to the same request sends nothing, as the single result per
                // label shows.
                s->resolvePermission(std::nullopt); // a second answer sends nothing
            });
        });
        session->send("work");
        QTRY_VERIFY_WITH_TIMEOUT(events(m_log, "response", "method", "session/prompt").size() == 1, 20000);

        // Returns the first logged result for a label, or an empty object when there is none.
        auto result = [&](const QString& as) {
            const auto r = events(m_log, "result", "as", as);
            return r.isEmpty() ? QJsonObject() : r[0].value("result").toObject();
        };
        // The missing folder was created and the UTF-8 text written as given.
        QCOMPARE(readFile(m_dir + "/out/new.txt"), QStringLiteral("written ✓").toUtf8());
        QCOMPARE(result("read"), obj({{"content", "l2\nl3\n"}}));
        QCOMPARE(result("wait").value("exitCode").toInt(), 3);
        // Over the 4-byte limit, the last four bytes are kept and the output is marked truncated,
        // with the exit code attached.
        QCOMPARE(result("output").value("output").toString(), QStringLiteral("6789"));
        QCOMPARE(result("output").value("truncated").toBool(), true);
        QCOMPARE(result("output").value("exitStatus").toObject().value("exitCode").toInt(), 3);
        // A released terminal's output request gets an error, not a result.
        QCOMPARE(events(m_log, "error", "as", "released-output").size(), 1);
        // The killed sleep reports the signal by name.
        QCOMPARE(result("wait2").value("signal").toString(), QStringLiteral("SIGKILL"));
        QCOMPARE(result("p-pick"), obj({{"outcome", obj({{"outcome", "selected"}, {"optionId", "allow"}})}}));
        QCOMPARE(result("p-dismiss"), obj({{"outcome", obj({{"outcome", "cancelled"}})}}));
        // The replaced "older" permission was answered "cancelled", and only once.
        QCOMPARE(result("p-older"), obj({{"outcome", obj({{"outcome", "cancelled"}})}}));
        QCOMPARE(result("p-newer"), obj({{"outcome", obj({{"outcome", "selected"}, {"optionId", "allow"}})}}));
        QCOMPARE(events(m_log, "result", "as", "p-older").size() + events(m_log, "error", "as", "p-older").size(), 1);
        // All four were shown, "older" included, in order.
        QCOMPARE(shown, (QStringList{"pick", "dismiss", "older", "newer"}));
        QVERIFY(!session->pendingPermission());
    }

    void closingLeavesNoAgentBehind_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("before launch") << "before launch";
        QTest::newRow("while installing") << "while installing";
        QTest::newRow("while starting") << "while starting";
        QTest::newRow("after a crash") << "after a crash";
        QTest::newRow("during a turn") << "during a turn";
    }

    void closingLeavesNoAgentBehind()
    {
        QFETCH(QString, when);
        // A command the agent runs in a terminal has a process group of its
        // own, so it goes only when the session ends its terminals.
        const QString termPidFile = QFileInfo(m_log).absolutePath() + "/term.pid";
        const QJsonObject runsCommand = request("terminal/create",
            obj({{"command", "sh"}, {"args", QJsonArray{"-c", "echo $$ > '" + termPidFile + "'; exec sleep 100"}}}), "child");
        // initialize waits 5 s only for "while starting". The prompt starts the command, then
        // either exits with code 3 ("after a crash") or hangs.
        setScript(obj({
            {"initialize", obj({{"delayMs", when == "while starting" ? 5000 : 0}})},
            {"prompts", QJsonArray{obj({{"steps", QJsonArray{runsCommand, when == "after a crash" ? obj({{"exit", 3}}) : obj({{"hang", true}})}}})}},
        }));
        ACPSessionOptions o = options();
        // A 100 s download in a private cache keeps the session in the install step.
        if (when == "while installing") {
            QProcessEnvironment env = agentEnvironment();
            env.insert("ACP_NPX_INSTALL_SECONDS", "100");
            env.insert("npm_config_cache", QFileInfo(m_log).absolutePath() + "/npm-cache");
            o.environment = [env] { return env; };
        }
        auto session = std::make_unique<ACPSession>(AgentKind::claude, m_dir, std::nullopt, o);
        if (when == "while installing") {
            QTRY_VERIFY(session->installProcessId() != 0);
            const qint64 installPid = session->installProcessId();
            // Waits for the download's group to have members before terminating.
            QTRY_VERIFY(!processGroupMembers(installPid).isEmpty());
            session->terminate();
            QTRY_COMPARE(session->status(), AgentStatus::exited);
            // The download with everything it started; members other than the
            // one waited for may take a moment to go after the signal.
            QTRY_VERIFY_WITH_TIMEOUT(processGroupMembers(installPid).isEmpty(), 10000);
            // The agent was never started, and terminating during the download is not an error.
            QVERIFY(!QFile::exists(m_record));
            QVERIFY(!session->errorText());
            return;
        }
        if (when == "before launch") {
            session->terminate();
            QTRY_COMPARE(session->status(), AgentStatus::exited);
            // Gives a late launch time to leave a record if one were going to happen.
            QTest::qWait(300);
            QVERIFY(!QFile::exists(m_record)); // nothing was started
            return;
        }
        qint64 pid = 0;
        qint64 termPid = 0;
        if (when == "while starting") {
            // The agent has launched and received initialize but not yet answered it, because of
            // the 5 s delay.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record) && !events(m_log, "request", "method", "initialize").isEmpty(), 20000);
            pid = session->agentProcessId();
            QVERIFY(processAlive(pid));
            session->terminate();
            QTRY_COMPARE(session->status(), AgentStatus::exited);
            // No id was ever received.
            QVERIFY(!session->sessionId());
        } else {
            // The remaining rows start fully, then send a prompt that runs the command.
            waitIdle(*session);
            pid = session->agentProcessId();
            session->send("work");
            QTRY_VERIFY_WITH_TIMEOUT(!readFile(termPidFile).trimmed().isEmpty(), 20000);
            // The sleeping command's pid, from the file the shell wrote.
            termPid = readFile(termPidFile).trimmed().toLongLong();
            if (when == "after a crash") {
                QTRY_COMPARE_WITH_TIMEOUT(session->status(), AgentStatus::exited, 20000);
                // The agent left by itself: said so, not shown idle; its
                // command went with it.
                QVERIFY2(session->endText() && session->endText()->startsWith("The agent exited with code 3."),
                         qPrintable(session->endText().value_or(QString())));
                QTRY_VERIFY(!processAlive(termPid));
            }
            // The agent is still alive only in the hung turn. After the crash it is gone already.
            QVERIFY(processAlive(pid) == (when == "during a turn"));
            session->terminate();
            QTRY_COMPARE(session->status(), AgentStatus::exited);
        }
        // After terminate, the agent and its whole process group must be gone.
        QTRY_VERIFY(!processAlive(pid));
        QTRY_VERIFY(processGroupMembers(pid).isEmpty());
        // The terminal command must be gone while the session still exists.
        if (termPid) QTRY_VERIFY(!processAlive(termPid)); // before the runtime goes away
        // Destroying the session afterwards starts nothing new.
        session.reset();
        QTRY_VERIFY(processGroupMembers(pid).isEmpty());
    }

    void factoryMakesAnACPSession()
    {
        // Registers the factory that RuntimeHooks uses to make chat runtimes.
        installChatRuntimeFactory();
        // The factory builds sessions with the default options, so those are pointed at the fake
        // npx.
        ACPSession::defaultOptions() = options();
        std::unique_ptr<ChatRuntime> runtime(RuntimeHooks::shared().makeChatRuntime(AgentKind::claude, m_dir, std::nullopt));
        QVERIFY(qobject_cast<ACPSession*>(runtime.get()));
        QTRY_COMPARE_WITH_TIMEOUT(runtime->status(), AgentStatus::idle, 20000);
        // "sess-1" is the agent's answer when the script has no newSession entry.
        QCOMPARE(runtime->sessionId(), std::optional<QString>("sess-1"));
        // Restores the default options so later runs in the same process start from plain
        // defaults.
        ACPSession::defaultOptions() = ACPSessionOptions{};
    }
};

// A core application without a GUI is enough for the session's processes and timers.
QTEST_GUILESS_MAIN(TestACPSession)
#include "tst_acpsession.moc"
