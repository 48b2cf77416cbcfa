// The chat pane driven end to end against the scripted agent of tests/peers
// (built on the protocol's own SDK): every check reads what the agent got.

#include "common/TestSupport.h"

#include "agents/ACPSession.h"
#include "composer/ChatInputBar.h"
#include "composer/DropAnimationOverlay.h"
#include "composer/SlashCommandPopover.h"
#include "composer/ComposerController.h"
#include "composer/ChatTextView.h"
#include "composer/RichChatInput.h"
#include "model/AgentSession.h"
#include "model/AppearanceManager.h"
#include "platform/ShellEnvironment.h"
#include "platform/UserDefaults.h"
#include "transcript/ChatView.h"
#include "transcript/CardParts.h"
#include "transcript/CodeBlockView.h"
#include "transcript/MessageBubble.h"
#include "transcript/MessageTextView.h"
#include "transcript/ThinkingBlock.h"
#include "transcript/CollapsedToolCallGroup.h"
#include "transcript/PlanCard.h"
#include "transcript/ReclaimView.h"
#include "transcript/ThinkingIndicator.h"
#include "transcript/ToolCallCard.h"
#include "transcript/ToolCallHeader.h"
#include "transcript/PermissionSheet.h"
#include "transcript/PickerPill.h"
#include "transcript/TranscriptStack.h"
#include "transcript/UsagePill.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include <tuple>

#include <csignal>

using namespace TestSupport;

namespace {

// Builds a QJsonObject from a brace list of key and value pairs, so the scripts below can be
// nested inline.
QJsonObject obj(std::initializer_list<QPair<QString, QJsonValue>> members) { return QJsonObject(members); }

// One script step that has the agent send an agent_message_chunk update carrying the given text as
// a single text content item.
QJsonObject chunk(const QString& text)
{
    return obj({{"update", obj({{"sessionUpdate", "agent_message_chunk"},
                                {"content", obj({{"type", "text"}, {"text", text}})}})}});
}

// A script step that makes the scripted agent wait the given number of milliseconds before the
// next step.
QJsonObject sleepStep(int ms) { return obj({{"sleepMs", ms}}); }

// One permission option. Its name is "Choose " plus the id, so a1 becomes "Choose a1"; the kind is
// passed through unchanged, whatever its case.
QJsonObject option(const QString& id, const QString& kind)
{
    return obj({{"optionId", id}, {"name", "Choose " + id}, {"kind", kind}});
}

// A step that has the agent send session/request_permission. The "as" tag names the request, so
// answer(as) and events("result", "as", as) can find the reply in the log. The tool call id is
// "call-" plus the tag.
QJsonObject permission(const QString& as, const QJsonArray& options, const QJsonValue& title, const QJsonArray& locations)
{
    QJsonObject toolCall{{"toolCallId", "call-" + as}};
    // An undefined title leaves the key out altogether, which is how permissionSheet reaches the
    // "Tool call" fallback. An empty string would still be sent as a title.
    if (!title.isUndefined()) toolCall.insert("title", title);
    // An empty locations array is also left out, and the sheet then hides its locations area.
    if (!locations.isEmpty()) toolCall.insert("locations", locations);
    return obj({{"request", obj({{"method", "session/request_permission"}, {"as", as},
                                 {"params", obj({{"toolCall", toolCall}, {"options", options}})}})}});
}

// Returns five options, not four: the four lower-case kinds plus A3 with the upper-case kind
// ALLOW_ONCE. permissionSheet expects only a1 and a2 to be drawn strong.
QJsonArray fourOptions()
{
    return {option("a1", "allow_once"), option("a2", "allow_always"), option("r1", "reject_once"),
            option("r2", "reject_always"), option("A3", "ALLOW_ONCE")};
}

// A newSession reply with three modes and two models, starting at default and sonnet. The order
// default, plan, auto is the order that Shift+Tab cycles through in pickersAndKeys.
QJsonObject modesAndModels()
{
    return obj({{"sessionId", "s-1"},
                {"modes", obj({{"currentModeId", "default"},
                               {"availableModes", QJsonArray{obj({{"id", "default"}, {"name", "Default"}}),
                                                             obj({{"id", "plan"}, {"name", "Plan"}, {"description", "Plan first"}}),
                                                             obj({{"id", "auto"}, {"name", "Auto"}})}}})},
                {"models", obj({{"currentModelId", "sonnet"},
                                {"availableModels", QJsonArray{obj({{"modelId", "sonnet"}, {"name", "Sonnet"}}),
                                                               obj({{"modelId", "opus"}, {"name", "Opus"}})}}})}});
}

// Reads the agent's log as one JSON object per line. Blank lines are skipped. A line that does not
// parse gives an empty object, which no events() filter matches.
QList<QJsonObject> readLog(const QString& path)
{
    QList<QJsonObject> out;
    for (const QByteArray& line : readFile(path).split('\n'))
        if (!line.trimmed().isEmpty()) out.append(QJsonDocument::fromJson(line).object());
    return out;
}

// How many pixels of the area are within `tolerance` (summed over the
// channels) of the colour.
int pixelsNear(const QImage& image, const QRect& area, const QColor& color, int tolerance = 60)
{
    // Counts the pixels whose summed channel distance is at most the tolerance. For example,
    // colour (230, 77, 77) against pixel (200, 80, 90) gives 30 + 3 + 13 = 46, which counts at
    // tolerance 60.
    int n = 0;
    // Clipping to the image means an area that runs past the picture's edge reads only the pixels
    // that exist.
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) + std::abs(c.blue() - color.blue())
                <= tolerance)
                ++n;
        }
    return n;
}

// Mean difference per channel of two equally sized pictures.
double meanDifference(const QImage& a, const QImage& b)
{
    // On a size mismatch or a null picture it returns 255, the largest possible mean, so every "<
    // 8" check below fails instead of reading out of range.
    if (a.size() != b.size() || a.isNull())
        return 255;
    // The sum is 64-bit because a full window can add up to 765 per pixel over millions of pixels.
    qint64 sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
        }
    // The sum is divided by three channels times the pixel count. For a 2 by 1 picture whose
    // differences add to 12, the mean is 12 / 6 = 2.
    return double(sum) / (3.0 * a.width() * a.height());
}

// The largest difference of one channel between two equally sized pictures.
int maxDifference(const QImage& a, const QImage& b)
{
    // Same guard as meanDifference: 255 is the worst possible value, so threshold checks fail.
    if (a.size() != b.size() || a.isNull())
        return 255;
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            // Keeps the single largest channel difference seen. One pixel off by 10 in red gives
            // 10, even if every other pixel matches.
            most = std::max({most, std::abs(p.red() - q.red()), std::abs(p.green() - q.green()), std::abs(p.blue() - q.blue())});
        }
    return most;
}

// The reference colour that pixelsNear looks for when checking that the error notices are drawn in
// the error colour.
QColor errorInk() { return QColor::fromRgbF(0.9f, 0.3f, 0.3f); }

// A long finished conversation of prose of many lengths.
QList<ChatMessage> longConversation(int count)
{
    // Even indexes are user turns and odd ones assistant turns. Turn i repeats "turn i " 6 + (i*7)
    // % 60 times, so i = 0 gives 6, i = 9 gives 9 and i = 10 gives 16. Lengths range from 6 to 65
    // repeats.
    QList<ChatMessage> out;
    for (int i = 0; i < count; ++i)
        out << ChatMessage::make(i % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user,
                                 {ChatMessage::TextBlock{QStringLiteral("turn %1 ").arg(i).repeated(6 + (i * 7) % 60)}});
    return out;
}

} // namespace

// Each slot builds a session on the scripted agent or on a finished transcript, shows a ChatView
// over it, drives it with keys, clicks and the composer, and checks the pane's widgets and the
// agent's log.
class TestChatView : public QObject {
    Q_OBJECT

    QString m_dir, m_log, m_script;
    // The defaults file and appearance manager live for the whole run. They are installed as the
    // shared appearance in initTestCase and removed in cleanupTestCase.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    // The session under test. cleanup terminates it and then resets it.
    std::unique_ptr<AgentSession> m_session;
    std::unique_ptr<QWidget> m_window;
    // The pane is a child of m_window, so resetting the window would also destroy it. closePane
    // deletes it first and clears the pointer so it is never left dangling.
    ChatView* m_pane = nullptr;

    // The environment and timings for every ACPSession here.
    ACPSessionOptions options() const
    {
        // The fakes directory goes in front of PATH so that its programs are found before the
        // system's.
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
        base.insert("PATH", fakesDir() + u':' + base.value("PATH"));
        base.insert("ACP_SCRIPT", m_script);
        base.insert("ACP_LOG", m_log);
        // The npx record is written next to the agent log, in the test's own temporary directory.
        base.insert("ACP_NPX_RECORD", QFileInfo(m_log).absolutePath() + "/npx.json");
        const QProcessEnvironment env = ShellEnvironment::enriched(base);
        ACPSessionOptions o;
        // The lambda captures its own copy of the enriched environment, so it stays valid after
        // options() returns.
        o.environment = [env] { return env; };
        o.mcpServers = [] { return QList<acp::McpServerStdio>{}; };
        // Short title polls and a 500 ms termination grace keep each test quick.
        o.titlePollDelaysMs = {10, 10, 10};
        o.terminateGraceMs = 500;
        return o;
    }

    // qobject_cast gives nullptr when the session's runtime is not an ACPSession. Only sessions
    // built with an ACPSession in init call this; sessionWithoutRuntime never does.
    ACPSession* runtime() const { return qobject_cast<ACPSession*>(m_session->acp()); }

    // A chat-style session on the scripted agent, shown in a window.
    void start(const QJsonObject& script, QSize size = {900, 700})
    {
        // The script is written before the session is built, so it is already in place when the
        // agent the session starts looks for it.
        writeFile(m_script, QJsonDocument(script).toJson());
        AgentSession::Init init;
        init.name = QStringLiteral("project");
        init.workingDirectory = m_dir;
        init.style = ChatStyle::acp;
        init.acp = new ACPSession(AgentKind::claude, m_dir, std::nullopt, options());
        m_session = std::make_unique<AgentSession>(init);
        m_window = std::make_unique<QWidget>();
        m_window->resize(size);
        openPane();
        m_window->show();
        // Waits until the window is on screen, then for the agent to report a session id and go
        // idle, each for up to 20 s, so the slot starts from an idle session.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(runtime()->sessionId().has_value(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::idle, 20000);
    }

    // A session whose agent cannot start, holding a finished transcript,
    // shown in a window: the transcript alone, with no agent to wait for.
    void showFinished(const QString& name, const QList<ChatMessage>& messages, QSize size)
    {
        // Builds a session whose agent cannot be launched, so the transcript can be tested with no
        // turn running.
        AgentSession::Init init;
        init.name = name;
        init.workingDirectory = m_dir;
        init.style = ChatStyle::acp;
        ACPSessionOptions o = options();
        // The process environment holds only a PATH that does not exist, so the agent program
        // cannot be found and the session never starts it.
        QProcessEnvironment none;
        none.insert("PATH", "/nonexistent");
        o.environment = [none] { return none; };
        init.acp = new ACPSession(AgentKind::claude, m_dir, std::nullopt, o);
        m_session = std::make_unique<AgentSession>(init);
        // The messages are put straight into the runtime before the pane opens, so the pane builds
        // them as its first contents.
        runtime()->appendTranscript(messages);
        m_window = std::make_unique<QWidget>();
        m_window->resize(size);
        openPane();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void openPane()
    {
        // A new pane over the same session. closePane followed by openPane is how these tests act
        // out selecting another session and coming back.
        m_pane = new ChatView(m_session.get(), m_window.get());
        // Sizes the pane to fill the window.
        m_pane->setGeometry(m_window->rect());
        m_pane->show();
    }

    void closePane()
    {
        // Deleting a null pointer does nothing, so cleanup can call this even when a slot never
        // opened a pane.
        delete m_pane;
        m_pane = nullptr;
    }

    // Rereads the whole log on each call, so the QTRY loops that call it see lines the agent has
    // appended since. An empty key matches every event of the given kind.
    QList<QJsonObject> events(const QString& event, const QString& key = {}, const QString& value = {}) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& o : readLog(m_log))
            if (o.value(u"event").toString() == event && (key.isEmpty() || o.value(key).toString() == value))
                out.append(o);
        return out;
    }
    // The requests the agent received for one method, in log order.
    QList<QJsonObject> requests(const QString& method) const { return events("request", "method", method); }
    // The outcome object of the first result logged under the tag. It is empty until the reply
    // arrives, so QTRY_COMPARE keeps polling instead of failing early.
    QJsonObject answer(const QString& as) const
    {
        const auto r = events("result", "as", as);
        return r.isEmpty() ? QJsonObject() : r.first().value("result").toObject().value("outcome").toObject();
    }

    void type(const QString& text)
    {
        // Focus comes first, so keys typed next reach the editor's text view and not whatever held
        // focus before.
        editorTarget()->setFocus();
        QTest::keyClicks(editorTarget(), text);
    }
    QWidget* editorTarget() const
    {
        // The widget that actually takes the composer's keystrokes, several layers inside the
        // input bar.
        return m_pane->inputBar()->editor()->textView();
    }

    QWidget* row(const QString& key) const
    {
        // Looks up the row's index by key and returns its widget. Tests treat a null result as the
        // row being absent or not built yet.
        return m_pane->transcript()->widgetAt(m_pane->transcript()->indexOf(key));
    }

private slots:
    void initTestCase()
    {
        // The scripted agent needs the protocol SDK that npm installs under tests/peers; without
        // it every start() would time out.
        QVERIFY2(QFileInfo::exists(peersDir() + "/node_modules/@agentclientprotocol/sdk"), "run npm ci in tests/peers");
        m_defaults = std::make_unique<UserDefaults>(makeTempDir() + QStringLiteral("/defaults.ini"));
        m_appearance = std::make_unique<AppearanceManager>(*m_defaults);
        // One shared appearance manager for all slots. The screenshot and colour slots switch its
        // mode and set it back to dark at their end.
        AppearanceManager::setShared(m_appearance.get());
    }
    void cleanupTestCase() { AppearanceManager::setShared(nullptr); }

    void init()
    {
        // Each test gets its own project directory, log and script file, so one test's logged
        // events never show up in the next test's checks.
        const QString root = makeTempDir("chat");
        m_dir = root + "/project";
        QDir().mkpath(m_dir);
        m_log = root + "/agent.log";
        m_script = root + "/script.json";
        // Reduce Motion is on by default, so scrolling and indicators jump instead of animating.
        // motionFollowsTheSetting overrides this per row.
        ShellTheme::setReduceMotionOverride(true);
    }

    void cleanup()
    {
        // The pane goes before the window and the session, so it never outlives the session it
        // watches.
        closePane();
        m_window.reset();
        if (m_session) {
            // Ends the agent, and the short wait lets its exit be handled before the session
            // object is destroyed.
            m_session->terminate();
            QTest::qWait(50);
        }
        m_session.reset();
        // Clears the override, so the next init starts from the same state.
        ShellTheme::setReduceMotionOverride(std::nullopt);
    }

    void turnStreamsIntoOneBubble()
    {
        // The first turn sleeps 400 ms and then sends 8 chunks of about 308 characters each,
        // enough to overflow the 700 by 420 window so the scroll bar has a range.
        QJsonArray steps{sleepStep(400)};
        for (int i = 0; i < 8; ++i)
            steps.append(chunk(QStringLiteral("part %1 ").arg(i) + QString(300, u'x') + u'\n'));
        QJsonArray second{chunk("second answer")};
        start(obj({{"newSession", obj({{"sessionId", "s-1"}})},
                   {"prompts", QJsonArray{obj({{"steps", steps}, {"delayMs", 2000}}), obj({{"steps", second}})}}}),
              {700, 420});
        ACPSession* rt = runtime();
        QScrollBar* bar = m_pane->transcript()->verticalScrollBar();
        int chunks = 0, notAtBottom = 0;
        // Each chunk is counted. The bottom check is queued so it runs after the pane has handled
        // the same update.
        connect(rt, &ACPSession::messageUpdated, this, [&] {
            ++chunks;
            // After the pane's own queued scroll.
            QMetaObject::invokeMethod(this, [&] {
                if (bar->value() != bar->maximum()) ++notAtBottom;
            }, Qt::QueuedConnection);
        });

        type(QStringLiteral("hello"));
        QTest::keyClick(editorTarget(), Qt::Key_Return);
        // Two messages means the user's message and the still empty assistant reply. The user's
        // row must already exist.
        QTRY_COMPARE(rt->messages().size(), 2);
        QCOMPARE(rt->messages()[0].role, ChatMessage::Role::user);
        QVERIFY(row(rt->messages()[0].id.toString(QUuid::WithoutBraces)));
        // Busy with an empty assistant message: the working indicator shows.
        QTRY_VERIFY(m_pane->shouldShowThinking());
        QVERIFY(m_pane->transcript()->indexOf(ChatView::thinkingKey()) >= 0);
        // Sending cleared the composer's draft.
        QCOMPARE(m_pane->composer()->draft(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(chunks == 8, 20000);
        // The indicator is gone once the text has arrived, and no chunk left the view above the
        // bottom.
        QVERIFY(!m_pane->shouldShowThinking());
        QCOMPARE(notAtBottom, 0);
        // Sent while busy: queued, answered in order.
        QCOMPARE(m_session->status(), AgentStatus::busy);
        m_pane->composer()->setDraft(QStringLiteral("again"));
        m_pane->composer()->submit();
        // Idle with two prompts sent and four messages means the queued prompt ran after the first
        // turn ended, not alongside it.
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::idle && requests("session/prompt").size() == 2
                                     && rt->messages().size() == 4, 20000);
        // Runs the queued bottom checks still pending from the last chunks before they are
        // counted.
        QCoreApplication::processEvents();
        QCOMPARE(notAtBottom, 0);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // One assistant bubble took every chunk of the first turn.
        const QList<ChatMessage>& m = rt->messages();
        QCOMPARE(m[1].role, ChatMessage::Role::assistant);
        // Eight chunks ended up in a single text block of one assistant message.
        QCOMPARE(m[1].blocks.size(), 1);
        QVERIFY(std::get<ChatMessage::TextBlock>(m[1].blocks[0]).text.startsWith("part 0"));
        QCOMPARE(m[2].role, ChatMessage::Role::user);
        const auto prompts = requests("session/prompt");
        // The agent got "hello" first and "again" second, in the order they were sent.
        QCOMPARE(prompts[0]["params"].toObject()["prompt"].toArray()[0].toObject()["text"].toString(), QStringLiteral("hello"));
        QCOMPARE(prompts[1]["params"].toObject()["prompt"].toArray()[0].toObject()["text"].toString(), QStringLiteral("again"));
        QVERIFY(!m_pane->shouldShowThinking());
        QCOMPARE(m_pane->transcript()->indexOf(ChatView::thinkingKey()), -1);
        // No live assistant message remains once both turns are over.
        QVERIFY(!m_pane->liveAssistantMessageID());
    }

    void indicatorFollowsTheLastMessage()
    {
        // The thinking row hides at the first chunk, not before.
        QJsonArray steps{sleepStep(300), chunk("first"), sleepStep(300)};
        // Sleep, one chunk, sleep: the turn stays busy both before and after the first text.
        start(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}));
        ACPSession* rt = runtime();
        bool sawIndicatorWithEmptyText = false, sawIndicatorWithText = false;
        connect(rt, &ACPSession::messageUpdated, this, [&] {
            const ChatMessage& last = rt->messages().last();
            const auto* t = last.blocks.isEmpty() ? nullptr : std::get_if<ChatMessage::TextBlock>(&last.blocks[0]);
            // Whether the message has text is captured at signal time, but the indicator is
            // checked only after the pane has handled the update, so the check sees the pane's
            // response.
            QMetaObject::invokeMethod(this, [&, hasText = t && !t->text.isEmpty()] {
                const bool shown = m_pane->transcript()->indexOf(ChatView::thinkingKey()) >= 0;
                if (shown && hasText) sawIndicatorWithText = true;
            }, Qt::QueuedConnection);
        });
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY(m_session->status() == AgentStatus::busy && rt->messages().size() == 2);
        // Right after sending, the reply is still empty and the indicator row is present.
        sawIndicatorWithEmptyText = m_pane->transcript()->indexOf(ChatView::thinkingKey()) >= 0;
        QVERIFY(sawIndicatorWithEmptyText);
        // The pane tracks the new assistant message as the live one.
        QCOMPARE(m_pane->liveAssistantMessageID(), std::optional<QUuid>(rt->messages()[1].id));
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::idle, 20000);
        // The indicator was never seen together with text in the last message.
        QVERIFY(!sawIndicatorWithText);
        // Under Reduce Motion the indicator does not slide in.
    }

    void motionFollowsTheSetting_data()
    {
        QTest::addColumn<bool>("reduce");
        QTest::newRow("motion") << false;
        QTest::newRow("reduce motion") << true;
    }
    // Each row runs a turn of six long chunks 250 ms apart in a small window, then counts whether
    // each update scrolled with an animation or jumped straight to the bottom.
    void motionFollowsTheSetting()
    {
        QFETCH(bool, reduce);
        // Overrides the default set in init for this row only; cleanup clears it.
        ShellTheme::setReduceMotionOverride(reduce);
        QJsonArray steps{sleepStep(300)};
        for (int i = 0; i < 6; ++i) {
            steps.append(chunk(QString(400, u'y') + u'\n'));
            steps.append(sleepStep(250));
        }
        start(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}), {700, 420});
        ACPSession* rt = runtime();
        int animated = 0, jumped = 0;
        // Queued so each sample is taken after the pane reacts to the chunk.
        connect(rt, &ACPSession::messageUpdated, this, [&] {
            QMetaObject::invokeMethod(this, [&] {
                QScrollBar* bar = m_pane->transcript()->verticalScrollBar();
                if (m_pane->transcript()->isAnimatingScroll()) ++animated;
                else if (bar->value() == bar->maximum()) ++jumped;
            }, Qt::QueuedConnection);
        });
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY(row(ChatView::thinkingKey()));
        auto* indicator = row(ChatView::thinkingKey())->findChild<ThinkingIndicator*>();
        QVERIFY(indicator);
        // It slides in from the leading edge, or under Reduce Motion only fades.
        if (reduce)
            QCOMPARE(indicator->x(), 0);
        else
            QVERIFY(indicator->x() < 0);
        // Whatever the motion setting, the view ends at the bottom, and the bottom is a real
        // scroll position.
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::idle, 20000);
        QScrollBar* bar = m_pane->transcript()->verticalScrollBar();
        QTRY_COMPARE(bar->value(), bar->maximum());
        QVERIFY(bar->maximum() > 0);
        // Under Reduce Motion no update may animate, and at least one must have landed at the
        // bottom. With motion on, at least one animation must have been seen.
        if (reduce) {
            QCOMPARE(animated, 0);
            QVERIFY(jumped > 0);
        } else {
            QVERIFY(animated > 0);
        }
    }

    void usagePillAppearsWithTheFirstReport()
    {
        // Two completed tool calls, a three-entry plan and a usage report, all in one turn.
        QJsonArray steps{
            obj({{"update", obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", "edit"}, {"status", "completed"},
                                 {"content", QJsonArray{obj({{"type", "diff"}, {"path", "/tmp/a.txt"}, {"oldText", "a"}, {"newText", "b"}})}}})}}),
            obj({{"update", obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "t2"}, {"title", "Read b.txt"}, {"kind", "read"}, {"status", "completed"}})}}),
            obj({{"update", obj({{"sessionUpdate", "plan"}, {"entries", QJsonArray{
                obj({{"content", "one"}, {"priority", "high"}, {"status", "completed"}}),
                obj({{"content", "two"}, {"priority", "low"}, {"status", "in_progress"}}),
                obj({{"content", "three"}, {"priority", "low"}, {"status", "pending"}})}}})}}),
            obj({{"update", obj({{"sessionUpdate", "usage_update"}, {"used", 160000}, {"size", 200000},
                                 {"cost", obj({{"amount", 0.005}, {"currency", "USD"}})}})}})};
        start(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}));
        // The usage pill stays hidden until the first usage report.
        QVERIFY(m_pane->usagePill()->isHidden());
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY_WITH_TIMEOUT(runtime()->usage().has_value(), 20000);
        QTRY_VERIFY(m_pane->usagePill()->isVisible());
        // 160000 used of 200000 is 80%.
        QCOMPARE(m_pane->usagePill()->percentText(), QStringLiteral("80%"));
        // 0.005 USD is shown with four decimals, as "$0.0050".
        QCOMPARE(m_pane->usagePill()->costText(), QStringLiteral("$0.0050"));
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::idle, 20000);
        // The tool calls and the plan are rows of the one assistant bubble.
        QCOMPARE(runtime()->messages().size(), 2);
        QWidget* bubble = row(runtime()->messages()[1].id.toString(QUuid::WithoutBraces));
        QVERIFY(bubble);
        auto* group = bubble->findChild<CollapsedToolCallGroup*>();
        QVERIFY(group);
        QVERIFY(group->compactRow() && group->compactRow()->countBadge());
        // The two calls fold into one compact row whose badge counts the one call beyond the
        // first.
        QCOMPARE(group->compactRow()->countBadge()->text(), QStringLiteral("+1"));
        auto* plan = bubble->findChild<PlanCard*>();
        QVERIFY(plan);
        // One of the three plan entries is completed.
        QCOMPARE(plan->countLabel()->text(), QStringLiteral("1 / 3"));
        // Unfolding the run shows the edit's card; unfolding that, its diff.
        const int folded = m_pane->transcript()->rowHeight(m_pane->transcript()->indexOf(
            runtime()->messages()[1].id.toString(QUuid::WithoutBraces)));
        group->setExpanded(true);
        QTRY_COMPARE(group->cards().size(), 2);
        ToolCallCard* edit = group->cards()[0];
        edit->toggle();
        QTRY_VERIFY(edit->diffView() && edit->diffView()->isVisible());
        // The row grew with it, and the rows below moved.
        QTRY_VERIFY(m_pane->transcript()->rowHeight(m_pane->transcript()->indexOf(
                        runtime()->messages()[1].id.toString(QUuid::WithoutBraces))) > folded);
    }

    void pickersAndKeys()
    {
        // The turn sends one chunk and then waits for session/cancel, ending with stopReason
        // cancelled.
        start(obj({{"newSession", modesAndModels()},
                   {"prompts", QJsonArray{obj({{"steps", QJsonArray{chunk("working"), obj({{"waitCancel", true}})}},
                                               {"stopReason", "cancelled"}})}}}));
        // The newSession reply carried modes and models, so both pills show, with the current
        // names.
        QTRY_VERIFY(m_pane->modePill()->isVisible() && m_pane->modelPill()->isVisible());
        QVERIFY(m_pane->usagePill()->isHidden());
        QCOMPARE(m_pane->modePill()->label(), QStringLiteral("Default"));
        QCOMPARE(m_pane->modelPill()->label(), QStringLiteral("Sonnet"));
        QCOMPARE(m_pane->nameLabel()->text(), m_session->displayName());

        // The current entry chosen again still reaches the agent.
        QList<QAction*> modeActions = m_pane->modePill()->entryMenu()->actions();
        // The checked entry is the current mode. Triggering it still sends set_mode.
        QVERIFY(modeActions[0]->isChecked());
        modeActions[0]->trigger();
        QTRY_COMPARE(requests("session/set_mode").size(), 1);
        // The second entry is Plan, and the pill's label follows.
        m_pane->modePill()->entryMenu()->actions()[1]->trigger();
        QTRY_COMPARE(requests("session/set_mode").size(), 2);
        QCOMPARE(m_pane->modePill()->label(), QStringLiteral("Plan"));
        // The second model entry is opus, which reaches the agent as modelId.
        m_pane->modelPill()->entryMenu()->actions()[1]->trigger();
        QTRY_COMPARE(requests("session/set_model").size(), 1);
        QCOMPARE(requests("session/set_model")[0]["params"].toObject()["modelId"].toString(), QStringLiteral("opus"));
        QTRY_COMPARE(m_pane->modelPill()->label(), QStringLiteral("Opus"));

        // Shift+Tab in the composer: the next mode.
        editorTarget()->setFocus();
        // Shift+Tab arrives as Key_Backtab. From Plan it moves to the next mode, auto.
        QTest::keyClick(editorTarget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_COMPARE(requests("session/set_mode").size(), 3);
        QStringList modeIds;
        for (const QJsonObject& r : requests("session/set_mode")) modeIds << r["params"].toObject()["modeId"].toString();
        // The ids in order: the re-chosen default, Plan from the menu, and auto from the key.
        QCOMPARE(modeIds, (QStringList{"default", "plan", "auto"}));

        // Escape while busy: one cancel.
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY(m_session->status() == AgentStatus::busy);
        // Waits until the "working" chunk has hidden the indicator, so the turn is mid-stream when
        // Escape comes.
        QTRY_VERIFY(!m_pane->shouldShowThinking());
        QTest::keyClick(editorTarget(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::idle, 20000);
        // The pause gives a second cancel time to reach the log before the count is checked.
        QTest::qWait(100);
        QCOMPARE(events("notification", "method", "session/cancel").size(), 1);
    }

    void permissionSheet()
    {
        // The third location has a line but no path, and the sheet shows only the two with paths.
        // The first shows as path:line.
        const QJsonArray locations{obj({{"path", "/tmp/a.txt"}, {"line", 42}}), obj({{"path", "/tmp/b.txt"}}), obj({{"line", 3}})};
        // Three requests in a row: one with a markup title and locations, one with no title, and
        // one to be dismissed with Escape.
        QJsonArray steps{permission("ask", fourOptions(), "<b>Write</b> files", locations),
                         permission("cancel", fourOptions(), QJsonValue::Undefined, {}),
                         permission("escape", fourOptions(), "Escape me", {})};
        start(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}));
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY_WITH_TIMEOUT(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible(), 20000);
        PermissionSheet* sheet = m_pane->permissionSheet();
        QCOMPARE(sheet->captionLabel()->text(), QStringLiteral("PERMISSION REQUESTED"));
        // The markup is shown as literal characters because the label uses plain text.
        QCOMPARE(sheet->titleLabel()->text(), QStringLiteral("<b>Write</b> files"));
        QCOMPARE(sheet->titleLabel()->textFormat(), Qt::PlainText);
        QStringList shown;
        for (QLabel* l : sheet->locationLabels()) shown << l->text();
        QCOMPARE(shown, (QStringList{"/tmp/a.txt:42", "/tmp/b.txt"}));
        QCOMPARE(sheet->width(), PermissionSheet::sheetWidth);
        QStringList kinds;
        QList<bool> strong;
        for (PermissionOptionButton* b : sheet->optionButtons()) {
            kinds << b->option().kind;
            strong << b->isStrong();
        }
        QCOMPARE(kinds, (QStringList{"allow_once", "allow_always", "reject_once", "reject_always", "ALLOW_ONCE"}));
        // Only the lower-case allow kinds are drawn strong; the upper-case ALLOW_ONCE is not.
        QCOMPARE(strong, (QList<bool>{true, true, false, false, false}));
        // Keys pressed as the sheet appears answer nothing.
        QTest::keyClick(sheet, Qt::Key_Return);
        QTest::keyClick(sheet, Qt::Key_Space);
        // Return goes to whatever holds focus, falling back to the sheet. None of these keys may
        // answer the request.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet, Qt::Key_Return);
        QTest::qWait(200);
        QVERIFY(events("result", "as", "ask").isEmpty());
        QVERIFY(runtime()->pendingPermission().has_value());
        // A click on an option answers with it, once.
        QTest::mouseClick(sheet->optionButtons()[1], Qt::LeftButton);
        QTRY_COMPARE(answer("ask"), obj({{"outcome", "selected"}, {"optionId", "a2"}}));
        // The next request: its title falls back, "Cancel" answers cancelled.
        QTRY_VERIFY(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible()
                    && m_pane->permissionSheet()->titleLabel()->text() == QStringLiteral("Tool call"));
        QVERIFY(m_pane->permissionSheet()->locationsArea()->isHidden());
        QTest::mouseClick(m_pane->permissionSheet()->cancelButton(), Qt::LeftButton);
        QTRY_COMPARE(answer("cancel"), obj({{"outcome", "cancelled"}}));
        QTRY_VERIFY(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible()
                    && m_pane->permissionSheet()->titleLabel()->text() == QStringLiteral("Escape me"));
        // Escape answers cancelled, the same as the Cancel button.
        QTest::keyClick(m_pane->permissionSheet(), Qt::Key_Escape);
        QTRY_COMPARE(answer("escape"), obj({{"outcome", "cancelled"}}));
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::idle, 20000);
        QTest::qWait(100);
        QCOMPARE(events("result", "as", "ask").size(), 1);
        QCOMPARE(events("result", "as", "cancel").size(), 1);
        QCOMPARE(events("result", "as", "escape").size(), 1);
        // After the last answer the pane keeps no sheet.
        QVERIFY(!m_pane->permissionSheet());
    }

    void secondRequestReplacesTheFirst()
    {
        // Two branches run in parallel. The first asks at once; the second asks 400 ms later.
        QJsonArray first, second, branches;
        first.append(permission("first", fourOptions(), "First", QJsonArray()));
        second.append(sleepStep(400));
        second.append(permission("second", fourOptions(), "Second", QJsonArray()));
        branches.append(first);
        branches.append(second);
        QJsonObject parallel;
        parallel.insert("parallel", branches);
        const QJsonArray steps{parallel};
        start(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}));
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY_WITH_TIMEOUT(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible(), 20000);
        PermissionSheet* sheet = m_pane->permissionSheet();
        // The later request takes over the sheet, and the earlier one is answered cancelled, once.
        QTRY_COMPARE(sheet->titleLabel()->text(), QStringLiteral("Second"));
        QTRY_COMPARE(answer("first"), obj({{"outcome", "cancelled"}}));
        // The same sheet widget is reused, not replaced.
        QCOMPARE(m_pane->permissionSheet(), sheet);
        QVERIFY(sheet->isVisible());
        QTest::qWait(200);
        QCOMPARE(events("result", "as", "first").size(), 1);
        QVERIFY(events("result", "as", "second").isEmpty());
        QVERIFY(runtime()->pendingPermission().has_value());

        // Another session selected and back: nothing answered, the sheet again.
        closePane();
        QTest::qWait(200);
        QVERIFY(events("result", "as", "second").isEmpty());
        openPane();
        QTRY_VERIFY(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible());
        QCOMPARE(m_pane->permissionSheet()->titleLabel()->text(), QStringLiteral("Second"));
        // The reopened pane has an empty draft.
        QCOMPARE(m_pane->composer()->draft(), QString());
        QTest::mouseClick(m_pane->permissionSheet()->optionButtons()[0], Qt::LeftButton);
        QTRY_COMPARE(answer("second"), obj({{"outcome", "selected"}, {"optionId", "a1"}}));
    }

    void longRequestsStayAnswerable_data()
    {
        // Each row makes a very long request: many locations, many options, or both.
        QTest::addColumn<int>("locations");
        QTest::addColumn<int>("options");
        QTest::newRow("300 locations") << 300 << 5;
        QTest::newRow("100 options") << 3 << 100;
        QTest::newRow("both") << 300 << 100;
    }
    void longRequestsStayAnswerable()
    {
        QFETCH(int, locations);
        QFETCH(int, options);
        QJsonArray locs, opts;
        for (int i = 0; i < locations; ++i) locs.append(obj({{"path", QStringLiteral("/tmp/file%1.txt").arg(i)}, {"line", i}}));
        // Options alternate allow_once and reject_once, with ids o0, o1 and so on.
        for (int i = 0; i < options; ++i) opts.append(option(QStringLiteral("o%1").arg(i), i % 2 ? "reject_once" : "allow_once"));
        start(obj({{"prompts", QJsonArray{obj({{"steps", QJsonArray{permission("big", opts, "Big", locs)}}})}}}), {900, 700});
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY_WITH_TIMEOUT(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible(), 20000);
        PermissionSheet* sheet = m_pane->permissionSheet();
        // Lets the sheet finish laying out before its height is measured.
        QTest::qWait(50);
        QVERIFY2(sheet->height() <= m_window->height(), qPrintable(QString::number(sheet->height())));
        // True when the widget is visible and lies entirely within the sheet's rectangle.
        const auto onSheet = [sheet](QWidget* w) {
            const QRect r(w->mapTo(sheet, QPoint(0, 0)), w->size());
            return w->isVisible() && sheet->rect().contains(r);
        };
        QVERIFY(onSheet(sheet->cancelButton()));
        // Every option button has to be reachable only when there are few of them. With 100
        // options, just the Cancel button is checked.
        if (options < 10)
            for (PermissionOptionButton* b : sheet->optionButtons()) QVERIFY(onSheet(b));
        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        QTRY_COMPARE(answer("big"), obj({{"outcome", "cancelled"}}));
    }

    void paneRules()
    {
        // The prompt fails with a JSON-RPC error whose message contains markup.
        start(obj({{"prompts", QJsonArray{obj({{"error", obj({{"code", -32000}, {"message", "<b>quota</b> exceeded"}})}})}}}));
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY_WITH_TIMEOUT(runtime()->errorText().has_value(), 20000);
        // The error banner is the first row of the transcript.
        QTRY_COMPARE(m_pane->transcript()->keys().value(0), ChatView::errorKey());
        QWidget* banner = row(ChatView::errorKey());
        QVERIFY(banner);
        QLabel* text = banner->findChild<QLabel*>();
        QCOMPARE(text->textFormat(), Qt::PlainText);
        // The markup is shown as text, not rendered.
        QVERIFY(text->text().contains(QStringLiteral("<b>quota</b>")));
        // The last row is the bottom key.
        QCOMPARE(m_pane->transcript()->keys().last(), ChatView::bottomKey());
        // Coming back: empty draft, at the bottom.
        m_pane->composer()->setDraft("half typed");
        closePane();
        openPane();
        QCOMPARE(m_pane->composer()->draft(), QString());
        QScrollBar* bar = m_pane->transcript()->verticalScrollBar();
        QTRY_COMPARE(bar->value(), bar->maximum());
    }

    // Pictures for a person to look at, dark and light: the pane with every
    // kind of block, the banner and the pills; the sheet; the reclaim view.
    void screenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void screenshots()
    {
        // Each row sets the mode, runs the same session and saves PNGs named with the mode's
        // suffix under artifacts.
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        const QString suffix = dark ? QStringLiteral("dark") : QStringLiteral("light");
        const QString dir = binaryDir() + QStringLiteral("/artifacts");
        QDir().mkpath(dir);
        const auto update = [](const QJsonObject& u) { return obj({{"update", u}}); };
        // One turn with a thought, prose with a code block, a finished edit with a diff, a running
        // call, a plan and a usage report with a cost.
        QJsonArray steps{
            update(obj({{"sessionUpdate", "agent_thought_chunk"}, {"content", obj({{"type", "text"}, {"text", "Looking at the parser first."}})}})),
            chunk("The parser drops `\\r` before the line ends. Here is the fix:\n\n```cpp\nif (c == '\\r') continue;\n```\n"),
            update(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Edit src/parser.cpp"}, {"kind", "edit"}, {"status", "completed"},
                        {"content", QJsonArray{obj({{"type", "diff"}, {"path", "/src/parser.cpp"}, {"oldText", "a\nb"}, {"newText", "a\nc"}})}}})),
            update(obj({{"sessionUpdate", "tool_call"}, {"toolCallId", "t2"}, {"title", "Run tests"}, {"kind", "execute"}, {"status", "in_progress"}})),
            update(obj({{"sessionUpdate", "plan"}, {"entries", QJsonArray{
                obj({{"content", "Find the fault"}, {"priority", "high"}, {"status", "completed"}}),
                obj({{"content", "Fix it"}, {"priority", "medium"}, {"status", "in_progress"}}),
                obj({{"content", "Add a test"}, {"priority", "low"}, {"status", "pending"}})}}})),
            update(obj({{"sessionUpdate", "usage_update"}, {"used", 160000}, {"size", 200000}, {"cost", obj({{"amount", 1.234}, {"currency", "EUR"}})}}))};
        const QJsonArray locations{obj({{"path", "/tmp/a.txt"}, {"line", 42}}), obj({{"path", "/tmp/b.txt"}}), obj({{"path", "/home/me/project/src/main.cpp"}, {"line", 7}})};
        const QJsonArray four{option("a1", "allow_once"), option("a2", "allow_always"), option("r1", "reject_once"), option("r2", "reject_always")};
        // Prompt one streams those steps, prompt two fails with an error, and prompt three asks
        // permission. They run in that order as the slot sends prompts.
        start(obj({{"newSession", modesAndModels()},
                   {"prompts", QJsonArray{obj({{"steps", steps}}),
                                          obj({{"error", obj({{"code", -32000}, {"message", "Rate limit reached; try again later."}})}}),
                                          obj({{"steps", QJsonArray{permission("shot", four, "Write three files", locations)}}})}}}),
              {1000, 760});
        // Each prompt is sent only after the previous turn has started and ended, so the two turns
        // never overlap.
        for (const QString& prompt : {QStringLiteral("Why does the parser fail on Windows files?"), QStringLiteral("And now?")}) {
            m_pane->composer()->setDraft(prompt);
            m_pane->composer()->submit();
            QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::busy, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(m_session->status() != AgentStatus::busy, 20000);
        }
        QTRY_VERIFY(runtime()->errorText().has_value());
        QTest::qWait(300);
        // Scrolls to the top, so the saved picture shows the banner and the first blocks.
        m_pane->transcript()->verticalScrollBar()->setValue(0);
        QTest::qWait(100);
        QVERIFY(m_window->grab().save(dir + "/chat-pane-" + suffix + ".png"));

        // The three colours of the usage figure.
        QWidget strip;
        auto* row = new QHBoxLayout(&strip);
        // 99999, 100000 and 160000 of 200000, just under 50%, exactly 50% and 80%, one pill each.
        for (qint64 used : {qint64(99999), qint64(100000), qint64(160000)}) {
            auto* pill = new UsagePill(&strip);
            pill->setUsage({used, 200000, std::nullopt, {}});
            row->addWidget(pill);
        }
        // The strip is filled with the theme background so the pills are shown against the colour
        // they sit on in the pane.
        QPalette pal = strip.palette();
        pal.setColor(QPalette::Window, ShellTheme::background());
        strip.setPalette(pal);
        strip.setAutoFillBackground(true);
        strip.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));
        QVERIFY(strip.grab().save(dir + "/usage-pills-" + suffix + ".png"));

        m_pane->composer()->setDraft("write them");
        m_pane->composer()->submit();
        QTRY_VERIFY_WITH_TIMEOUT(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible(), 20000);
        QTest::qWait(100);
        QVERIFY(m_pane->permissionSheet()->grab().save(dir + "/permission-sheet-" + suffix + ".png"));
        // Cancelling answers the third request, so the agent is not left waiting.
        QTest::mouseClick(m_pane->permissionSheet()->cancelButton(), Qt::LeftButton);

        QWidget host;
        host.resize(900, 600);
        // Shown with no session and a callback that does nothing, just to be drawn.
        auto* reclaim = new ReclaimView(nullptr, [] {}, &host);
        reclaim->setGeometry(host.rect());
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QVERIFY(host.grab().save(dir + "/reclaim-view-" + suffix + ".png"));
        // Back to dark so the mode does not carry over into later slots.
        m_appearance->setMode(AppearanceMode::dark);
    }

    // A row far out of view gives its widgets back; built again, it shows
    // what the user left unfolded and scrolled: thinking text, the run of
    // calls and a card in it, a code block scrolled sideways.
    void rowKeepsItsStateOffScreen()
    {
        // Same unstartable session as showFinished, built inline so the messages can be made first
        // and their ids kept.
        AgentSession::Init init;
        init.name = QStringLiteral("project");
        init.workingDirectory = m_dir;
        init.style = ChatStyle::acp;
        ACPSessionOptions o = options();
        QProcessEnvironment none;
        none.insert("PATH", "/nonexistent");
        o.environment = [none] { return none; };
        init.acp = new ACPSession(AgentKind::claude, m_dir, std::nullopt, o);
        m_session = std::make_unique<AgentSession>(init);
        QString thought;
        // Sixty lines of thought, enough for the thinking text to scroll vertically.
        for (int i = 0; i < 60; ++i) thought += QStringLiteral("thought line %1\n").arg(i);
        const auto call = [](const QString& id) {
            return ChatMessage::ToolCallBlock{ToolCallSnapshot{id, "Read " + id, "doc.text", ToolCallSnapshot::Status::completed,
                                                               QStringLiteral("out\n").repeated(40), {}}};
        };
        // One code line of 60 repeats, enough for the code block to scroll sideways.
        const QString code = QStringLiteral("```cpp\nint x = ") + QStringLiteral("value + ").repeated(60) + QStringLiteral("0;\n```");
        QList<ChatMessage> messages;
        messages << ChatMessage::make(ChatMessage::Role::user, {ChatMessage::TextBlock{"go"}});
        messages << ChatMessage::make(ChatMessage::Role::assistant,
                                      {ChatMessage::ThinkingBlock{thought}, call("a"), call("b"), call("c"),
                                       ChatMessage::TextBlock{"Here:\n\n" + code}});
        // 120 more messages below, enough for scrolling to the bottom to take the bubble far out
        // of view.
        for (int i = 0; i < 120; ++i)
            messages << ChatMessage::make(i % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user,
                                          {ChatMessage::TextBlock{QStringLiteral("message %1 ").arg(i).repeated(30)}});
        runtime()->appendTranscript(messages);
        m_window = std::make_unique<QWidget>();
        m_window->resize(900, 700);
        openPane();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        TranscriptStack* stack = m_pane->transcript();
        QScrollBar* bar = stack->verticalScrollBar();
        const QString key = messages[1].id.toString(QUuid::WithoutBraces);
        // The agent cannot start here: its error banner comes, and the pane
        // goes to its bottom once, before the test scrolls.
        QTRY_VERIFY(runtime()->errorText().has_value());
        QTest::qWait(300);
        bar->setValue(0);
        QTRY_VERIFY(row(key));

        const auto parts = [&](MessageBubble* bubble) {
            // In this bubble the first group is the thinking block and the second the run of three
            // calls.
            auto* block = qobject_cast<ThinkingBlock*>(bubble->groupView(0));
            auto* group = qobject_cast<CollapsedToolCallGroup*>(bubble->groupView(1));
            const QList<CodeBlockView*> codes = bubble->findChildren<CodeBlockView*>();
            return std::tuple{block, group, codes.isEmpty() ? nullptr : codes.first()};
        };
        auto* bubble = qobject_cast<MessageBubble*>(row(key));
        QVERIFY(bubble);
        auto [block, group, codeView] = parts(bubble);
        QVERIFY(block && group && codeView);
        QVERIFY(!block->isExpanded());
        QVERIFY(!group->isExpanded());
        // Unfolds the thinking, the run and only the middle card.
        block->setExpanded(true, false);
        group->setExpanded(true, false);
        QCOMPARE(group->cards().size(), 3);
        group->cards().at(1)->setExpanded(true, false);
        QTest::qWait(50);
        // Unfolding did not rebuild the row.
        QVERIFY(row(key) == bubble);
        QScrollBar* thinkingBar = block->textView()->verticalScrollBar();
        // The scroll ranges come after layout, so the test waits for them before setting
        // positions.
        QTRY_VERIFY(thinkingBar->maximum() >= 40);
        thinkingBar->setValue(40);
        QScrollBar* codeBar = codeView->scrollArea()->horizontalScrollBar();
        QTRY_VERIFY(codeBar->maximum() >= 70);
        codeBar->setValue(70);

        // Far away and back: the row is built anew, as it was left.
        QPointer<MessageBubble> old = bubble;
        bar->setValue(bar->maximum());
        QTRY_VERIFY(!old);
        // The view must have settled at the bottom before jumping back to the top.
        QTRY_COMPARE(bar->value(), bar->maximum());
        bar->setValue(0);
        QTRY_VERIFY(row(key));
        bubble = qobject_cast<MessageBubble*>(row(key));
        std::tie(block, group, codeView) = parts(bubble);
        QVERIFY(block && group && codeView);
        QVERIFY(block->isExpanded());
        QVERIFY(group->isExpanded());
        QCOMPARE(group->cards().size(), 3);
        // Only the middle card came back unfolded; the other two stayed folded.
        QVERIFY(!group->cards().at(0)->isExpanded());
        QVERIFY(group->cards().at(1)->isExpanded());
        QVERIFY(!group->cards().at(2)->isExpanded());
        // Both scroll positions come back, which can take a turn or two after layout.
        QTRY_COMPARE(block->textView()->verticalScrollBar()->value(), 40);
        QTRY_COMPARE(codeView->scrollArea()->horizontalScrollBar()->value(), 70);

        // Folded again before it goes: it comes back folded.
        block->setExpanded(false, false);
        group->setExpanded(false, false);
        codeView->scrollArea()->horizontalScrollBar()->setValue(0);
        old = bubble;
        bar->setValue(bar->maximum());
        QTRY_VERIFY(!old);
        bar->setValue(0);
        QTRY_VERIFY(row(key));
        std::tie(block, group, codeView) = parts(qobject_cast<MessageBubble*>(row(key)));
        QVERIFY(!block->isExpanded());
        QVERIFY(!group->isExpanded());
        QCOMPARE(codeView->scrollArea()->horizontalScrollBar()->value(), 0);
    }

    // Rows scrolled a few screens away and back are moved into place as
    // they were laid out: a second pass over them lays out no text.
    void scrollingBackLaysOutNothing()
    {
        AgentSession::Init init;
        init.name = QStringLiteral("project");
        init.workingDirectory = m_dir;
        init.style = ChatStyle::acp;
        ACPSessionOptions o = options();
        QProcessEnvironment none;
        none.insert("PATH", "/nonexistent");
        o.environment = [none] { return none; };
        init.acp = new ACPSession(AgentKind::claude, m_dir, std::nullopt, o);
        m_session = std::make_unique<AgentSession>(init);
        QList<ChatMessage> messages;
        // 100 messages with inline code, so each row lays out formatted text.
        for (int i = 0; i < 100; ++i)
            messages << ChatMessage::make(i % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user,
                                          {ChatMessage::TextBlock{QStringLiteral("message %1 keeps `value_%1` ").arg(i).repeated(12)}});
        runtime()->appendTranscript(messages);
        m_window = std::make_unique<QWidget>();
        m_window->resize(900, 700);
        openPane();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        TranscriptStack* stack = m_pane->transcript();
        QScrollBar* bar = stack->verticalScrollBar();
        QTRY_VERIFY(runtime()->errorText().has_value());
        QTest::qWait(300);
        const QString first = messages[0].id.toString(QUuid::WithoutBraces);
        bar->setValue(0);
        QTRY_VERIFY(row(first));
        const int page = stack->viewport()->height();
        // The transcript must be more than ten pages tall for the passes to go well beyond the
        // first screen.
        QVERIFY(bar->maximum() > 10 * page);
        // Scrolls down six pages in half-page steps and back up again, 13 positions each way,
        // pausing 10 ms at each.
        const auto pass = [&] {
            for (int y = 0; y <= 6 * page; y += page / 2) {
                bar->setValue(y);
                QTest::qWait(10);
            }
            for (int y = 6 * page; y >= 0; y -= page / 2) {
                bar->setValue(y);
                QTest::qWait(10);
            }
            QTest::qWait(50);
        };
        // Rows are built a few per turn: on a slow build the first pass may
        // leave some for later. Passes go on until one builds nothing new.
        int laidOut = -1;
        // Runs at most eight passes, stopping after one that makes no new text layouts.
        for (int i = 0; i < 8 && laidOut != MessageTextView::layoutsMade(); ++i) {
            laidOut = MessageTextView::layoutsMade();
            pass();
        }
        // The first rows left the view far enough to be given back.
        QPointer<QWidget> top = row(first);
        QVERIFY(top);
        laidOut = MessageTextView::layoutsMade();
        pass();
        pass();
        // Two more passes lay out no text, and the first row is still the same widget.
        QCOMPARE(MessageTextView::layoutsMade(), laidOut);
        QCOMPARE(row(first), top.data());

        // Another width lays the rows out again.
        m_window->resize(700, 700);
        m_pane->setGeometry(m_window->rect());
        QTRY_VERIFY(MessageTextView::layoutsMade() > laidOut);
    }

    // Stop reaches the turn while the agent waits on the sheet: the request
    // is answered "cancelled", the turn cancelled once, the sheet goes. The
    // sheet blocks nothing and has no minimize button.
    void stopWithTheSheetOpen_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void stopWithTheSheetOpen()
    {
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        const QJsonArray steps{chunk("I will run the suite."),
                               permission("stop", fourOptions(), "Run the whole test suite", {})};
        // The turn sends one chunk and then waits on a permission request; it ends with stopReason
        // cancelled.
        start(obj({{"prompts", QJsonArray{obj({{"steps", steps}, {"stopReason", "cancelled"}})}}}), {900, 700});
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY_WITH_TIMEOUT(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible(), 20000);
        PermissionSheet* sheet = m_pane->permissionSheet();
        // The sheet has neither a minimize nor a maximize button, and no modal widget is active
        // while it shows.
        QVERIFY(!(sheet->windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(sheet->windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QAbstractButton* stop = m_pane->inputBar()->stopButton();
        QTRY_VERIFY(stop->isVisible());

        // Only on X11 can the real screen be grabbed and compared with what each window draws on
        // its own.
        if (QGuiApplication::platformName() == u"xcb") {
            // On the screen: the sheet is drawn, and the stop button is not
            // covered: both read as their own windows draw them.
            QTest::qWait(300);
            // The grab covers the union of the window and the sheet, in screen coordinates.
            const QRect frame = m_window->geometry().united(sheet->geometry());
            const QImage shot = m_window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage()
                                    .convertToFormat(QImage::Format_RGB32);
            const QString dir = binaryDir() + QStringLiteral("/artifacts");
            QDir().mkpath(dir);
            QVERIFY(shot.save(dir + QStringLiteral("/permission-sheet-stop-%1.png").arg(dark ? "dark" : "light")));
            const QImage window = m_window->grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QImage ownSheet = sheet->grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QRect stopInWindow(stop->mapTo(m_window.get(), QPoint(0, 0)), stop->size());
            // Moves the stop button's rectangle from window coordinates into the grab's
            // coordinates.
            const QRect stopOnShot = stopInWindow.translated(m_window->geometry().topLeft() - frame.topLeft());
            // A mean difference under 8 per channel counts as the same picture. The sheet is
            // checked the same way against its own grab.
            QVERIFY2(meanDifference(shot.copy(stopOnShot), window.copy(stopInWindow)) < 8,
                     "the stop button is covered on the screen");
            const QRect sheetOnShot(sheet->geometry().topLeft() - frame.topLeft(), sheet->size());
            QVERIFY2(meanDifference(shot.copy(sheetOnShot), ownSheet.copy(QRect(QPoint(0, 0), sheet->size()))) < 8,
                     "the sheet is not drawn on the screen");
        }

        // Stop answers the pending request cancelled, sends exactly one session/cancel and closes
        // the sheet.
        QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answer("stop"), obj({{"outcome", "cancelled"}}), 20000);
        QTRY_VERIFY(!m_pane->permissionSheet());
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status() == AgentStatus::idle, 20000);
        QTest::qWait(200);
        QCOMPARE(events("notification", "method", "session/cancel").size(), 1);
        QCOMPARE(events("result", "as", "stop").size(), 1);
        m_appearance->setMode(AppearanceMode::dark);
    }

    // An agent that dies mid-turn says so at the end of a long transcript,
    // where the user reads, in the error colour; not as the top banner.
    void agentEndsMidTurn_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("first");
        QTest::newRow("exits, dark") << false << true << "The agent exited with code 1.";
        QTest::newRow("killed, light") << true << false << "The agent stopped (killed by signal 9).";
    }
    void agentEndsMidTurn()
    {
        QFETCH(bool, kill);
        QFETCH(bool, dark);
        QFETCH(QString, first);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        const QString logLine = QStringLiteral("[idle-compaction] skip: cache TTL is unknown, not 1h");
        // The agent writes one stderr line after its chunk. That line is quoted as the last output
        // in the notice.
        QJsonArray steps{chunk("Working on it."), obj({{"stderr", logLine}})};
        // In the kill row the agent waits on a permission request so it can be killed mid-turn.
        // Otherwise it exits with code 1.
        steps.append(kill ? permission("last", fourOptions(), "Edit files", {}) : obj({{"exit", 1}}));
        start(obj({{"prompts", QJsonArray{obj({{"steps", steps}})}}}), {900, 700});
        // Adds 120 earlier turns after start, so the notice lands at the end of a long transcript.
        runtime()->appendTranscript(longConversation(120));
        m_pane->composer()->setDraft("go on");
        m_pane->composer()->submit();
        if (kill) {
            QTRY_VERIFY_WITH_TIMEOUT(m_pane->permissionSheet() && m_pane->permissionSheet()->isVisible(), 20000);
            // SIGKILL goes straight to the agent's process id, so the session sees signal 9.
            QVERIFY(::kill(pid_t(runtime()->agentProcessId()), SIGKILL) == 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(), AgentStatus::exited, 20000);
        // The sheet goes away once the agent has exited.
        QVERIFY(!m_pane->permissionSheet());
        // The notice is the row's expected first sentence, the quoted last output and a fixed
        // hint, on three lines.
        const QString expected = first + "\nLast output: " + logLine
                                 + "\nTo go on, close this chat and choose Reopen Closed Chat to resume the conversation, "
                                   "or Clear Conversation to start a new one.";
        TranscriptStack* stack = m_pane->transcript();
        // The ended notice is the second to last row, and there is no error banner.
        QTRY_COMPARE(stack->keys().value(stack->rowCount() - 2), ChatView::endedKey());
        QVERIFY(!stack->keys().contains(ChatView::errorKey()));
        QWidget* notice = nullptr;
        QTRY_VERIFY((notice = row(ChatView::endedKey())) != nullptr);
        QLabel* text = notice->findChild<QLabel*>();
        QCOMPARE(text->text(), expected);
        // In view, at the bottom, above the composer.
        QScrollBar* bar = stack->verticalScrollBar();
        QTRY_COMPARE(bar->value(), bar->maximum());
        // Still at the bottom after a pause, so no late scroll moved the view away.
        QTest::qWait(200);
        QCOMPARE(bar->value(), bar->maximum());
        const QRect inWindow(notice->mapTo(m_window.get(), QPoint(0, 0)), notice->size());
        QVERIFY(notice->isVisible());
        // The notice lies inside the visible viewport and ends above the input bar.
        QVERIFY(QRect(stack->viewport()->mapTo(m_window.get(), QPoint(0, 0)), stack->viewport()->size()).contains(inWindow));
        QVERIFY(inWindow.bottom() < m_pane->inputBar()->mapTo(m_window.get(), QPoint(0, 0)).y());
        const QImage shot = m_window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QString dir = binaryDir() + QStringLiteral("/artifacts");
        QDir().mkpath(dir);
        QVERIFY(shot.save(dir + QStringLiteral("/agent-ended-%1.png").arg(dark ? "dark" : "light")));
        // More than 40 pixels of the notice are near the error colour.
        QVERIFY2(pixelsNear(shot, inWindow, errorInk()) > 40, "the notice is not in the error colour");
        m_appearance->setMode(AppearanceMode::dark);
    }

    // Other errors keep the banner at the top, drawn in the error colour.
    void errorBannerInTheErrorColour_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void errorBannerInTheErrorColour()
    {
        QFETCH(bool, dark);
        m_appearance->setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        // A plain error, not an exit, so the top banner is used and endText stays unset.
        start(obj({{"prompts", QJsonArray{obj({{"error", obj({{"code", -32000}, {"message", "Rate limit reached"}})}})}}}));
        m_pane->composer()->setDraft("go");
        m_pane->composer()->submit();
        QTRY_VERIFY_WITH_TIMEOUT(row(ChatView::errorKey()), 20000);
        QCOMPARE(m_pane->transcript()->keys().value(0), ChatView::errorKey());
        QVERIFY(!runtime()->endText());
        QTest::qWait(100);
        QWidget* banner = row(ChatView::errorKey());
        const QImage shot = m_window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect inWindow(banner->mapTo(m_window.get(), QPoint(0, 0)), banner->size());
        // More than 20 pixels near the error colour inside the banner's rectangle.
        QVERIFY2(pixelsNear(shot, inWindow, errorInk()) > 20, "the banner is not in the error colour");
        m_appearance->setMode(AppearanceMode::dark);
    }

    // A width change keeps the reader's place: the bottom when it was in
    // view, else the message at the top of the view.
    void widthChangeKeepsThePlace_data()
    {
        QTest::addColumn<bool>("atBottom");
        QTest::newRow("at the bottom") << true;
        QTest::newRow("in the middle") << false;
    }
    void widthChangeKeepsThePlace()
    {
        QFETCH(bool, atBottom);
        // 400 finished turns in a 1000 by 700 window; the pane opens at the bottom.
        showFinished(QStringLiteral("project"), longConversation(400), {1000, 700});
        // If showFinished failed a check, the rest would run against a half-built window.
        if (QTest::currentTestFailed())
            return;
        TranscriptStack* stack = m_pane->transcript();
        QScrollBar* bar = stack->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
        QTest::qWait(100);
        // The key of the row spanning the scroll position. The extra 10 px also catches a position
        // in the gap just below a row.
        const auto topKey = [&] {
            const int top = bar->value();
            for (int i = 0; i < stack->rowCount(); ++i)
                if (stack->rowTop(i) <= top && top < stack->rowTop(i) + stack->rowHeight(i) + 10)
                    return stack->keys().value(i);
            return QString();
        };
        QString kept;
        if (!atBottom) {
            // Message 200, 5 px into its row, is the place to keep.
            const int middle = stack->indexOf(runtime()->messages().at(200).id.toString(QUuid::WithoutBraces));
            bar->setValue(stack->rowTop(middle) + 5);
            QTest::qWait(200);
            kept = topKey();
            QVERIFY(!kept.isEmpty());
        }
        // Narrow, wide, then in between, each checked at once and again after 300 ms.
        for (int width : {520, 1300, 760}) {
            m_window->resize(width, 700);
            m_pane->setGeometry(m_window->rect());
            const auto placeKept = [&] { return atBottom ? bar->value() == bar->maximum() : topKey() == kept; };
            QTRY_VERIFY2(placeKept(), qPrintable(QStringLiteral("width %1: at %2 of %3, top row %4")
                                                     .arg(width).arg(bar->value()).arg(bar->maximum()).arg(topKey())));
            // Still there once the rows around the view are built.
            QTest::qWait(300);
            QVERIFY2(placeKept(), qPrintable(QStringLiteral("width %1 later: at %2 of %3, top row %4")
                                                 .arg(width).arg(bar->value()).arg(bar->maximum()).arg(topKey())));
        }
    }

    // The header card is opaque: the text scrolling under it never shows
    // through, so its middle reads the same wherever the transcript is.
    void headerIsOpaque()
    {
        // A finished 60-turn transcript, long enough to scroll well past 400 px.
        showFinished(QStringLiteral("p"), longConversation(60), {900, 600});
        if (QTest::currentTestFailed())
            return;
        QScrollBar* bar = m_pane->transcript()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 400);
        QWidget* header = m_pane->headerCard();
        // Shrinks the header rectangle by 14 px on each side, 12 px at the top and 20 px at the
        // bottom, then takes its middle third across, 3 px in from top and bottom.
        const QRect card = QRect(header->mapTo(m_window.get(), QPoint(0, 0)), header->size()).adjusted(14, 12, -14, -20);
        const QRect middle(card.left() + card.width() / 3, card.top() + 3, card.width() / 3, card.height() - 6);
        QList<QImage> shots;
        // Three positions near the middle, 23 and 61 px apart, so different text passes under the
        // card.
        for (int value : {bar->maximum() / 2, bar->maximum() / 2 + 23, bar->maximum() / 2 + 61}) {
            bar->setValue(value);
            QTest::qWait(100);
            shots << m_window->grab(middle).toImage().convertToFormat(QImage::Format_RGB32);
        }
        // Text under a see-through card would move the pixels by tens of levels.
        QVERIFY2(maxDifference(shots[1], shots[0]) <= 4, qPrintable(QString::number(maxDifference(shots[1], shots[0]))));
        QVERIFY2(maxDifference(shots[2], shots[0]) <= 4, qPrintable(QString::number(maxDifference(shots[2], shots[0]))));
    }

    // An AgentSession with no runtime at all: the pane must still show and ignore every command.
    void sessionWithoutRuntime()
    {
        AgentSession::Init init;
        init.name = QStringLiteral("bare");
        init.workingDirectory = m_dir;
        init.style = ChatStyle::acp;
        m_session = std::make_unique<AgentSession>(init);
        m_window = std::make_unique<QWidget>();
        m_window->resize(700, 500);
        openPane();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QCOMPARE(m_pane->nameLabel()->text(), m_session->displayName());
        QVERIFY(m_pane->modePill()->isHidden() && m_pane->modelPill()->isHidden() && m_pane->usagePill()->isHidden());
        // Only the bottom row exists, before and after the commands.
        QCOMPARE(m_pane->transcript()->keys(), QStringList{ChatView::bottomKey()});
        QVERIFY(!m_pane->composer()->isBusy());
        QVERIFY(m_pane->composer()->availableCommands().isEmpty());
        m_pane->composer()->setDraft("hello");
        m_pane->composer()->submit();
        // Submit, cancel and mode cycling add no rows and open no sheet.
        m_pane->composer()->onCancel();
        m_pane->composer()->onCycleMode();
        QVERIFY(!m_pane->permissionSheet());
        QCOMPARE(m_pane->transcript()->keys(), QStringList{ChatView::bottomKey()});
    }
};

// Creates the QApplication and runs every private slot of TestChatView, with init and cleanup
// around each test and each data row.
QTEST_MAIN(TestChatView)
#include "tst_chatview.moc"
