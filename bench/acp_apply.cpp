// Applying a streamed agent turn to a chat session's transcript: 50,000 text
// chunks of 20 bytes and 2,000 tool-call updates.
//
// 1. In-process: the time to read each line as the client does and apply it
//    to the runtime, against the time to merely parse the same lines with
//    Qt's JSON parser (the goal is stated against that).
// 2. End to end: the same lines read from a child process's output by the
//    protocol client and applied on the main thread, with the longest stretch
//    the main thread went without returning to its event loop.
#include "agents/ACPSession.h"
#include "../tests/common/DetachedSession.h"
#include "platform/HeapReuse.h"
#include "platform/acp/AcpClient.h"
#include "platform/acp/AcpTextChunkLine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kChunks = 50000;
constexpr int kToolCalls = 100;
constexpr int kToolUpdates = 2000;

QByteArray line(const QJsonObject& update)
{
    const QJsonObject msg{{"jsonrpc", "2.0"}, {"method", "session/update"},
                          {"params", QJsonObject{{"sessionId", "bench"}, {"update", update}}}};
    return QJsonDocument(msg).toJson(QJsonDocument::Compact);
}

QList<QByteArray> makeLines()
{
    QList<QByteArray> lines;
    lines.reserve(kChunks + kToolCalls + kToolUpdates);
    for (int i = 0; i < kChunks; ++i) {
        // 20 bytes of text per chunk.
        const QString text = QStringLiteral("chunk %1 ").arg(i, 8, 10, QChar(u'0')).leftJustified(20, u'.');
        lines.append(line(QJsonObject{{"sessionUpdate", "agent_message_chunk"},
                                      {"content", QJsonObject{{"type", "text"}, {"text", text}}}}));
        if (i % (kChunks / kToolCalls) == 0)
            lines.append(line(QJsonObject{{"sessionUpdate", "tool_call"}, {"toolCallId", QStringLiteral("call-%1").arg(i)},
                                          {"title", "Read file"}, {"kind", "read"}, {"status", "pending"}}));
    }
    for (int i = 0; i < kToolUpdates; ++i) {
        const int call = (i % kToolCalls) * (kChunks / kToolCalls);
        lines.append(line(QJsonObject{
            {"sessionUpdate", "tool_call_update"}, {"toolCallId", QStringLiteral("call-%1").arg(call)},
            {"status", i < kToolUpdates - kToolCalls ? "in_progress" : "completed"},
            {"content", QJsonArray{QJsonObject{{"type", "content"}, {"content", QJsonObject{{"type", "text"}, {"text", QStringLiteral("output %1").arg(i)}}}}}}}));
    }
    return lines;
}

// As the client reads a line: a plain text chunk straight off it, anything
// else through the JSON parser.
AcpNotification toNotification(const QByteArray& line)
{
    if (auto chunk = readTextChunkLine(line))
        return AcpNotification{QStringLiteral("session/update"), QJsonValue(QJsonValue::Undefined), std::move(chunk)};
    const QJsonObject msg = QJsonDocument::fromJson(line).object();
    return AcpNotification{msg.value(u"method").toString(), msg.value(u"params"), std::nullopt};
}

qint64 textSize(const ACPSession& s)
{
    qint64 n = 0;
    for (const ChatMessage& m : s.messages())
        for (const ChatMessage::Block& b : m.blocks)
            if (const auto* t = std::get_if<ChatMessage::TextBlock>(&b)) n += t->text.size();
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    keepFreedHeapMemory(); // as the application's main does
    QCoreApplication app(argc, argv);
    const QList<QByteArray> lines = makeLines();
    qint64 bytes = 0;
    for (const QByteArray& l : lines) bytes += l.size() + 1;
    std::printf("lines: %lld\n", static_cast<long long>(lines.size()));
    std::printf("bytes: %lld\n", static_cast<long long>(bytes));

    // The two loops take turns every batch of lines, so both see the same
    // machine: run one after the other, either could land in a slow spell of
    // a shared machine and the figure swung by a third. Best of five rounds.
    constexpr qsizetype batch = 256;
    qint64 parseNs = std::numeric_limits<qint64>::max();
    qint64 applyNs = std::numeric_limits<qint64>::max();
    qint64 applied = 0;
    for (int round = 0; round < 5; ++round) {
        // Made before either loop: the same parsing runs measurably slower
        // once the process has started threads (the client's I/O thread) and
        // its heap is no longer fresh, so both loops must run in that state.
        auto session = detachedSession();
        qint64 parseRound = 0;
        qint64 applyRound = 0;
        qint64 sink = 0;
        QElapsedTimer t;
        for (qsizetype from = 0; from < lines.size(); from += batch) {
            const qsizetype to = std::min(lines.size(), from + batch);
            t.start();
            for (qsizetype i = from; i < to; ++i) sink += QJsonDocument::fromJson(lines[i]).object().size();
            parseRound += t.nsecsElapsed();
            t.restart();
            for (qsizetype i = from; i < to; ++i) session->handle(toNotification(lines[i]));
            applyRound += t.nsecsElapsed();
        }
        if (sink == 0) std::printf("unexpected\n");
        parseNs = std::min(parseNs, parseRound);
        applyNs = std::min(applyNs, applyRound);
        applied = textSize(*session);
    }
    std::printf("parse only: %.1f ms\n", parseNs / 1e6);
    std::printf("parse and apply: %.1f ms\n", applyNs / 1e6);
    std::printf("transcript text: %lld characters\n", static_cast<long long>(applied));
    std::printf("ratio: %.2f (ours / baseline)\n", double(applyNs) / double(parseNs));

    // End to end through the client: a child prints the lines as an agent would.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("turn.ndjson"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        for (const QByteArray& l : lines) {
            f.write(l);
            f.write("\n");
        }
    }
    auto session = detachedSession();
    AcpClient client;
    QObject::connect(&client, &AcpClient::notificationReceived, session.get(), &ACPSession::handle);
    qint64 longestStall = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestStall = std::max(longestStall, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    QElapsedTimer wall;
    bool ended = false;
    QObject::connect(&client, &AcpClient::notificationStreamEnded, [&] { ended = true; });
    wall.start();
    sinceTick.start();
    ticker.start();
    client.launch(QStringLiteral("/bin/cat"), {path}, QString(), QProcessEnvironment::systemEnvironment(), [](auto) {});
    while (!ended) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ticker.stop();
    std::printf("end to end: %.1f ms\n", wall.nsecsElapsed() / 1e6);
    std::printf("end to end transcript text: %lld characters\n", static_cast<long long>(textSize(*session)));
    std::printf("longest main-thread stall: %.1f ms\n", longestStall / 1e6);
    std::printf("stall budget: 16.0 ms\n");
    return 0;
}
