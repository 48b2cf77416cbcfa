// The chat pane with a long transcript, against plain Qt views of the same
// texts, in a 1200 × 800 window (run under a display; Xvfb is fine):
// - first paint: creation to the first paint of the pane, against a QListView
//   over a QStringListModel with word wrap;
// - scrolling top to bottom in 200 wheel-sized steps: 95th-percentile frame
//   (scroll and paint) against the same list;
// - one streamed 20-byte chunk on the last assistant message (bubble update,
//   layout, keep-at-bottom scroll, paint): 95th percentile against appending
//   it to a QTextEdit holding the same text, scrolled to its end; and the same
//   in a pane of 10 messages;
// - resident memory after the full scroll, ours and the list's.
#include "agents/ACPSession.h"
#include "model/AgentSession.h"
#include "model/AppearanceManager.h"
#include "platform/UserDefaults.h"
#include "transcript/ChatView.h"
#include "transcript/MessageBubble.h"
#include "transcript/TranscriptStack.h"
#include "widgets/ShellTheme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTextEdit>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Takes the list by value and sorts the copy, so the caller's samples keep their order. It picks
// the nearest rank, rounding p × (n − 1). For 200 frames at p = 0.95: 0.95 × 199 + 0.5 = 189.55,
// so index 189. An empty list gives 0, and the min keeps the index inside the list for p above 1.
double percentile(QList<double> v, double p)
{
    if (v.isEmpty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min<qsizetype>(v.size() - 1, qsizetype(p * (v.size() - 1) + 0.5))];
}

// Linux reports VmRSS in kB, so dividing by 1024 gives MB. For example, "VmRSS:   204800 kB"
// becomes 200.0. It gives 0 when the file cannot be opened or has no such line.
double residentMB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Repeats one sentence, carrying n and a growing counter, until the text reaches at least 1,700
// characters. It then appends a fenced C++ block and cuts the whole to at most 2,000 characters.
QString reply(int n)
{
    QString out;
    int i = 0;
    while (out.size() < 1700) {
        out += QStringLiteral("Step %1 of the change keeps `value_%2` in the cache and calls `flush()` when the "
                              "buffer is full, so the writer never blocks the reader. ")
                   .arg(n)
                   .arg(i++);
    }
    out += QStringLiteral("\n\n```cpp\nint flush(Buffer& b) {\n    return b.write(b.data(), b.size());\n}\n```\n");
    return out.left(2000);
}

// 40 % user one-liners, 40 % assistant replies, 20 % runs of tool calls.
QList<ChatMessage> transcript(int count, QStringList& texts)
{
    QList<ChatMessage> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        // `texts` gets one plain string per message, in message order. The QListView and QTextEdit
        // baselines therefore show the same content as the pane.
        switch (i % 5) {
        case 0:
        case 2: {
            const QString t = QStringLiteral("Please look at module %1 and tell me what it does.").arg(i);
            out << ChatMessage::make(ChatMessage::Role::user, {ChatMessage::TextBlock{t}});
            texts << t;
            break;
        }
        case 1:
        case 3: {
            const QString t = reply(i);
            out << ChatMessage::make(ChatMessage::Role::assistant, {ChatMessage::TextBlock{t}});
            texts << t;
            break;
        }
        default: {
            QList<ChatMessage::Block> blocks;
            QString t;
            // Each tool run holds three completed calls. Its plain text is their titles, one per
            // line.
            for (int k = 0; k < 3; ++k) {
                ToolCallSnapshot call;
                call.id = QStringLiteral("call-%1-%2").arg(i).arg(k);
                call.title = QStringLiteral("Read src/module%1/file%2.cpp").arg(i).arg(k);
                call.symbol = QStringLiteral("doc.text");
                call.status = ToolCallSnapshot::Status::completed;
                blocks << ChatMessage::ToolCallBlock{call};
                t += call.title + u'\n';
            }
            out << ChatMessage::make(ChatMessage::Role::assistant, blocks);
            texts << t;
        }
        }
    }
    return out;
}

// The environment handed to the session holds only PATH, pointing at /nonexistent. The MCP server
// list is empty.
std::unique_ptr<AgentSession> detachedSession()
{
    ACPSessionOptions o;
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
    o.environment = [env] { return env; };
    o.mcpServers = [] { return QList<acp::McpServerStdio>{}; };
    AgentSession::Init init;
    init.name = QStringLiteral("bench");
    init.workingDirectory = QStringLiteral("/tmp");
    init.style = ChatStyle::acp;
    init.acp = new ACPSession(AgentKind::claude, QStringLiteral("/tmp"), std::nullopt, o);
    return std::make_unique<AgentSession>(init);
}

// Waits for the first paint of `watched` after `start`.
class FirstPaint : public QObject {
public:
    QElapsedTimer clock;
    // Stays −1 until the first Paint event. Later paints do not overwrite it, so it holds the time
    // from `clock`'s start to the first paint only.
    double ms = -1;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && ms < 0) ms = clock.nsecsElapsed() / 1e6;
        // Returning false lets the paint go on to the widget as usual.
        return false;
    }
};

// Pumps events in slices of up to 5 ms until `done` holds or 120 s pass. A timeout returns
// silently, so a FirstPaint can still read −1 afterwards.
void waitFor(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 120000) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

QList<double> scrollFrames(QWidget* window, QScrollBar* bar)
{
    QList<double> frames;
    QElapsedTimer t;
    // The value is computed in 64 bits because maximum × step can pass the int range once the
    // maximum exceeds about 10.7 million. Step 200 lands exactly on the maximum. repaint() paints
    // synchronously, so each sample includes the paint. Work left in the queue runs in
    // processEvents after the sample is taken.
    for (int step = 1; step <= 200; ++step) {
        t.start();
        bar->setValue(int(qint64(bar->maximum()) * step / 200));
        window->repaint();
        frames << t.nsecsElapsed() / 1e6;
        QApplication::processEvents();
    }
    return frames;
}

// Per chunk: the runtime takes the chunk, the pane updates, scrolls and paints.
QList<double> chunkTimes(QApplication& app, QWidget* window, ChatView* pane, int chunks)
{
    auto* rt = pane->runtime();
    // Builds a session/update notification of kind agent_message_chunk with text content, the
    // shape the runtime's handle() takes.
    const auto note = [](const QString& text) {
        return AcpNotification{QStringLiteral("session/update"),
                               QJsonObject{{QStringLiteral("sessionId"), QStringLiteral("s")},
                                           {QStringLiteral("update"),
                                            QJsonObject{{QStringLiteral("sessionUpdate"), QStringLiteral("agent_message_chunk")},
                                                        {QStringLiteral("content"),
                                                         QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                     {QStringLiteral("text"), text}}}}}}};
    };
    // This first chunk is sent before the clock runs. The timed chunks all extend the same
    // streamed message.
    rt->handle(note(QStringLiteral("Streaming reply: ")));
    app.processEvents();
    QList<double> times;
    QElapsedTimer t;
    for (int i = 0; i < chunks; ++i) {
        t.start();
        // i % 10 keeps the number to one digit, so every timed chunk has the same length.
        rt->handle(note(QStringLiteral("chunk %1 of twenty.").arg(i % 10).left(20)));
        app.sendPostedEvents(); // the queued keep-at-bottom scroll
        window->repaint();
        times << t.nsecsElapsed() / 1e6;
        app.processEvents();
    }
    QScrollBar* bar = pane->transcript()->verticalScrollBar();
    // Checks that keep-at-bottom held through all the chunks.
    if (bar->value() != bar->maximum()) std::printf("warning: the pane was not at its bottom after the chunks\n");
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    // The settings file lives in a temporary directory that is removed when `dir` goes out of
    // scope at the end of main.
    UserDefaults defaults(dir.path() + QStringLiteral("/defaults.ini"));
    AppearanceManager appearance(defaults);
    // Cleared again before main returns, while `appearance` still exists.
    AppearanceManager::setShared(&appearance);
    // The keep-at-bottom scroll jumps, so one chunk's cost includes it.
    ShellTheme::setReduceMotionOverride(true);
    const QSize windowSize(1200, 800);
    const int count = 10000;
    const int chunks = 300;

    QStringList texts;
    const QList<ChatMessage> messages = transcript(count, texts);
    std::printf("transcript: %d messages (40%% user one-liners, 40%% replies of 2,000 characters, 20%% tool runs)\n", count);
    // Taken after the transcript is built and before any view exists. It is printed as the process
    // baseline for our numbers.
    const double baseMB = residentMB();

    // Ours.
    auto session = detachedSession();
    auto* rt = qobject_cast<ACPSession*>(session->acp());
    app.processEvents();
    // The messages are in the session before the pane is created, so the pane starts with the
    // whole transcript.
    rt->appendTranscript(messages);
    auto window = std::make_unique<QWidget>();
    window->resize(windowSize);
    FirstPaint ourPaint;
    // The clock starts before the ChatView is constructed, so the first-paint time includes
    // building the pane.
    ourPaint.clock.start();
    auto* pane = new ChatView(session.get(), window.get());
    pane->setGeometry(window->rect());
    pane->installEventFilter(&ourPaint);
    window->show();
    waitFor([&] { return ourPaint.ms >= 0; });
    const double ourFirst = ourPaint.ms;
    app.processEvents();
    QScrollBar* ourBar = pane->transcript()->verticalScrollBar();
    // Starts the scroll from the top, so the 200 steps cover the whole transcript downward.
    ourBar->setValue(0);
    app.processEvents();
    const QList<double> ourScroll = scrollFrames(window.get(), ourBar);
    const double ourMB = residentMB();
    // Read after the full scroll and before the chunks. It is printed next to the scroll numbers.
    const int built = pane->transcript()->builtCount();
    const QList<double> ourChunks = chunkTimes(app, window.get(), pane, chunks);
    // The pane is a child of `window`, so it is destroyed here, before the session it was given.
    window.reset();
    session.reset();

    // Ours with 10 messages.
    auto small = detachedSession();
    app.processEvents();
    QStringList unused;
    qobject_cast<ACPSession*>(small->acp())->appendTranscript(transcript(10, unused));
    auto smallWindow = std::make_unique<QWidget>();
    smallWindow->resize(windowSize);
    auto* smallPane = new ChatView(small.get(), smallWindow.get());
    smallPane->setGeometry(smallWindow->rect());
    smallWindow->show();
    // Returns as soon as the window is shown; nothing here waits for a paint.
    waitFor([&] { return smallPane->isVisible(); });
    app.processEvents();
    const QList<double> smallChunks = chunkTimes(app, smallWindow.get(), smallPane, chunks);
    smallWindow.reset();
    small.reset();
    // Gives freed heap back to the system, so the list's memory reading is not inflated by our
    // freed pages.
    malloc_trim(0);

    // One reply's bubble made, measured and painted on its own: the unit of
    // work a scroll step that reaches new rows pays for.
    QList<double> bubbleTimes;
    {
        QWidget host;
        host.resize(windowSize);
        host.show();
        app.processEvents();
        QElapsedTimer bt;
        for (int i = 0; i < 30; ++i) {
            bt.start();
            auto* bubble = new MessageBubble(&host);
            // For i from 0 to 29 this picks indices 1, 6, 11, … 146. All are ≡ 1 mod 5, so all are
            // 2,000-character assistant replies.
            bubble->setMessage(messages[1 + 5 * i], false);
            // 1,168 is the 1,200-pixel host less 16 pixels on each side. The height comes from
            // heightForWidth, so the sample includes the layout.
            bubble->setGeometry(16, 0, 1168, bubble->heightForWidth(1168));
            bubble->show();
            host.repaint();
            bubbleTimes << bt.nsecsElapsed() / 1e6;
            // Deleting the bubble happens after the sample is taken, so teardown is not timed.
            delete bubble;
        }
    }

    // The bare list.
    const double listBaseMB = residentMB();
    auto listWindow = std::make_unique<QListView>();
    auto* model = new QStringListModel(texts, listWindow.get());
    listWindow->resize(windowSize);
    listWindow->setWordWrap(true);
    FirstPaint listPaint;
    listPaint.clock.start();
    listWindow->setModel(model);
    // QListView paints its viewport, not itself, so the filter watches the viewport.
    listWindow->viewport()->installEventFilter(&listPaint);
    listWindow->show();
    waitFor([&] { return listPaint.ms >= 0; });
    const double listFirst = listPaint.ms;
    app.processEvents();
    listWindow->verticalScrollBar()->setValue(0);
    const QList<double> listScroll = scrollFrames(listWindow.get(), listWindow->verticalScrollBar());
    const double listMB = residentMB();
    listWindow.reset();
    malloc_trim(0);

    // The plain document.
    QTextEdit edit;
    edit.resize(windowSize);
    // The trailing "Streaming reply: " matches the pane's untimed first chunk, so both sides
    // append to the same text.
    edit.setPlainText(texts.join(QStringLiteral("\n\n")) + QStringLiteral("\n\nStreaming reply: "));
    edit.show();
    waitFor([&] { return edit.isVisible(); });
    app.processEvents();
    QList<double> docChunks;
    QElapsedTimer t;
    for (int i = 0; i < chunks; ++i) {
        t.start();
        // A fresh cursor at End each time appends to the last block, as the stream does.
        QTextCursor c(edit.document());
        c.movePosition(QTextCursor::End);
        c.insertText(QStringLiteral("chunk %1 of twenty.").arg(i % 10).left(20));
        // Scrolls to the end after each insert, matching the pane's keep-at-bottom scroll inside
        // the same timed sample.
        edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
        edit.repaint();
        docChunks << t.nsecsElapsed() / 1e6;
        app.processEvents();
    }
    AppearanceManager::setShared(nullptr);

    const double ourScroll95 = percentile(ourScroll, 0.95), listScroll95 = percentile(listScroll, 0.95);
    const double ourChunk95 = percentile(ourChunks, 0.95), smallChunk95 = percentile(smallChunks, 0.95),
                 docChunk95 = percentile(docChunks, 0.95);
    std::printf("first paint: ours %.1f ms, bare QListView %.1f ms\n", ourFirst, listFirst);
    std::printf("ratio: %.3f (ours / bare QListView, first paint), goal at most 2\n", ourFirst / listFirst);
    std::printf("scroll frame p95: ours %.3f ms, bare QListView %.3f ms (goal under 16.7 ms); rows built at the end: %d\n",
                ourScroll95, listScroll95, built);
    std::printf("ratio: %.3f (ours / bare QListView, scroll), goal at most 1.5\n", ourScroll95 / listScroll95);
    std::printf("one reply's bubble made, laid out and painted: p50 %.3f ms, p95 %.3f ms\n", percentile(bubbleTimes, 0.5),
                percentile(bubbleTimes, 0.95));
    std::printf("chunk p95: ours %.3f ms (10,000 messages), %.3f ms (10 messages), QTextDocument append %.3f ms\n",
                ourChunk95, smallChunk95, docChunk95);
    std::printf("ratio: %.3f (ours / QTextDocument append, per chunk), goal at most 3\n", ourChunk95 / docChunk95);
    std::printf("ratio: %.3f (10,000 / 10 messages, per chunk), goal at most 1.5\n", ourChunk95 / smallChunk95);
    std::printf("resident memory after the full scroll: ours %.1f MB (process %.1f MB before), bare QListView %.1f MB "
                "(process %.1f MB before); goal under 500 MB\n",
                ourMB, baseMB, listMB, listBaseMB);
    return 0;
}
