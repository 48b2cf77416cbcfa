/*
 * Serves scripted answers to the bundled program over loopback HTTP. Each connection is buffered
 * until one full request has arrived. A POST to /v1/messages goes to answer(), which records tool
 * results and main-conversation requests and then builds the whole event stream at once. Anything
 * else gets a 404. The socket is closed after every reply, so each request needs a connection of
 * its own. Tests read what was recorded through requests(), toolResults(), toolResultIsError() and
 * hosts().
 */
#pragma once

// A stand-in for the model's Messages API on loopback, so the real claude
// program (bundled in tests/peers) can be driven through scripted turns.
// Every request is answered as a server-sent event stream. A request that
// offers tools belongs to the main conversation: it gets the scripted turn
// numbered by the assistant messages it already holds (so a retried request
// gets the same turn again), and the end of the script answers with a plain
// text. Requests without tools (titles, checks) get a short text.
//
// In a tool input, every string's "{cwd}" becomes the working folder the
// program names in its request's environment section.

#include "common/TestSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

class ScriptedModel : public QObject {
public:
    struct Block {
        QString text;       // a text block when tool is empty
        QString tool;       // the tool's name
        QJsonObject input;  // the tool's input
    };
    using Turn = QList<Block>;

    static Block say(const QString& text) { return Block{text, QString(), {}}; }
    static Block use(const QString& tool, const QJsonObject& input) { return Block{QString(), tool, input}; }

    // The claude program of the agent package in tests/peers; empty when
    // the peers are not installed.
    static QString realClaude()
    {
        const QString path = TestSupport::peersDir()
            + QStringLiteral("/claude-agent-acp/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude");
        return QFileInfo(path).isExecutable() ? path : QString();
    }

    explicit ScriptedModel(QList<Turn> turns)
        : m_turns(std::move(turns))
    {
        // Drains every pending connection on each signal, since one signal may stand for several
        // connections.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                // The socket is the context object, so this slot goes with it. Its buffer is
                // dropped so that a client that disconnects midway leaves nothing behind.
                connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    m_buffers.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }

    // Binds any free port on 127.0.0.1. baseUrl() is only meaningful after this has succeeded,
    // because serverPort() is 0 before.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // What the program needs to talk to this endpoint and nothing else.
    QMap<QString, QString> environment() const
    {
        // PATH is kept short and the key is a dummy. The base URL points the program here, and the
        // remaining flags turn off its other network traffic.
        return {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                {QStringLiteral("HOME"), QDir::homePath()},
                {QStringLiteral("ANTHROPIC_BASE_URL"), baseUrl()},
                {QStringLiteral("ANTHROPIC_API_KEY"), QStringLiteral("test-key")},
                {QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1")},
                {QStringLiteral("DISABLE_AUTOUPDATER"), QStringLiteral("1")},
                {QStringLiteral("DISABLE_TELEMETRY"), QStringLiteral("1")},
                {QStringLiteral("DISABLE_ERROR_REPORTING"), QStringLiteral("1")}};
    }

    // The bodies of the main conversation's requests, in arrival order.
    const QList<QJsonObject>& requests() const { return m_requests; }
    // Every tool result the program sent back, by the tool use's id
    // ("toolu_<turn>_<block>"), as text.
    const QMap<QString, QString>& toolResults() const { return m_toolResults; }
    // True when the program marked the result with the given id as an error.
    bool toolResultIsError(const QString& id) const { return m_toolErrors.contains(id); }
    // The Host header of every request to the Messages API, in arrival order.
    const QStringList& hosts() const { return m_hosts; }

private:
    void read(QTcpSocket* socket)
    {
        // A request may arrive over several readyRead signals, so bytes pile up per socket until
        // the whole request is there.
        QByteArray& data = m_buffers[socket];
        data += socket->readAll();
        const qsizetype headEnd = data.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        qsizetype length = 0;
        QString host;
        for (const QByteArray& line : data.left(headEnd).split('\n')) {
            const QByteArray l = line.trimmed().toLower();
            // Header names are matched without regard to case. A missing Content-Length means an
            // empty body.
            if (l.startsWith("content-length:")) length = l.mid(15).trimmed().toLongLong();
            // The Host value is taken from the untouched line, so its case is kept.
            if (l.startsWith("host:")) host = QString::fromLatin1(line.trimmed().mid(5).trimmed());
        }
        // The request is complete only with the body: for example, headers ending at 100 with a
        // length of 50 need 154 bytes.
        if (data.size() < headEnd + 4 + length) return;
        const QByteArray requestLine = data.left(data.indexOf("\r\n"));
        const QByteArray body = data.mid(headEnd + 4, length);
        m_buffers.remove(socket);
        if (!requestLine.startsWith("POST ") || !requestLine.contains("/v1/messages")) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        // Only requests to the Messages API record their Host, including side requests without
        // tools.
        m_hosts << host;
        const QByteArray events = answer(body);
        // Content-Length covers the whole stream, so the client knows where the reply ends even
        // though events are sent in one piece.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: "
                      + QByteArray::number(events.size()) + "\r\nConnection: close\r\n\r\n" + events);
        socket->disconnectFromHost();
    }

    static QString workingFolder(const QByteArray& body)
    {
        const QByteArray marker("Primary working directory: ");
        const qsizetype at = body.indexOf(marker);
        if (at < 0) return QString();
        // The folder ends at the JSON string's closing quote or at an escape such as "\n", because
        // the marker sits inside a JSON-encoded prompt.
        qsizetype end = at + marker.size();
        while (end < body.size() && body[end] != '\\' && body[end] != '"') ++end;
        return QString::fromUtf8(body.mid(at + marker.size(), end - at - marker.size()));
    }

    static QJsonValue withFolder(const QJsonValue& v, const QString& cwd)
    {
        // Replaces every occurrence in strings and in values of nested objects. Other values come
        // back unchanged.
        if (v.isString()) return v.toString().replace(QStringLiteral("{cwd}"), cwd);
        if (v.isObject()) {
            QJsonObject o = v.toObject();
            for (auto it = o.begin(); it != o.end(); ++it) it.value() = withFolder(it.value(), cwd);
            return o;
        }
        return v;
    }

    QByteArray answer(const QByteArray& body)
    {
        const QJsonObject request = QJsonDocument::fromJson(body).object();
        const QJsonArray messages = request.value(QStringLiteral("messages")).toArray();
        // A request with a non-empty tools array is the main conversation; titles and checks send
        // none.
        const bool main = !request.value(QStringLiteral("tools")).toArray().isEmpty();
        int turn = 0;
        for (const QJsonValue& m : messages) {
            const QJsonObject message = m.toObject();
            // The turn is the number of assistant messages already held. For example, [user,
            // assistant, user with a tool result] gives turn 1, so a retried request gets the same
            // turn.
            if (message.value(QStringLiteral("role")).toString() == QLatin1String("assistant")) ++turn;
            const QJsonArray content = message.value(QStringLiteral("content")).toArray();
            for (const QJsonValue& c : content) {
                const QJsonObject block = c.toObject();
                if (block.value(QStringLiteral("type")).toString() != QLatin1String("tool_result")) continue;
                const QString id = block.value(QStringLiteral("tool_use_id")).toString();
                const QJsonValue value = block.value(QStringLiteral("content"));
                // Result content may be a plain string or an array of text parts; both are
                // flattened into one text.
                QString text = value.toString();
                for (const QJsonValue& part : value.toArray()) text += part.toObject().value(QStringLiteral("text")).toString();
                // Earlier results reappear in every later request, so the same id is rewritten
                // with the same text.
                m_toolResults.insert(id, text);
                if (block.value(QStringLiteral("is_error")).toBool()) m_toolErrors.insert(id);
            }
        }
        // Side requests, and main requests past the end of the script, get this one text block.
        Turn blocks{say(QStringLiteral("ok"))};
        if (main) {
            m_requests << request;
            if (turn < m_turns.size()) blocks = m_turns[turn];
        }
        const QString cwd = workingFolder(body);
        QByteArray out;
        auto event = [&out](const char* type, const QJsonObject& data) {
            out += "event: " + QByteArray(type) + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
        };
        const QString model = request.value(QStringLiteral("model")).toString();
        // The message id carries the turn number; usage counts are fixed placeholders.
        event("message_start",
              {{"type", "message_start"},
               {"message", QJsonObject{{"id", QStringLiteral("msg_%1").arg(turn)}, {"type", "message"}, {"role", "assistant"},
                                       {"model", model}, {"content", QJsonArray()}, {"stop_reason", QJsonValue::Null},
                                       {"stop_sequence", QJsonValue::Null},
                                       {"usage", QJsonObject{{"input_tokens", 1}, {"output_tokens", 1}}}}}});
        bool usesTools = false;
        for (int i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            if (b.tool.isEmpty()) {
                event("content_block_start", {{"type", "content_block_start"}, {"index", i},
                                              {"content_block", QJsonObject{{"type", "text"}, {"text", ""}}}});
                event("content_block_delta", {{"type", "content_block_delta"}, {"index", i},
                                              {"delta", QJsonObject{{"type", "text_delta"}, {"text", b.text}}}});
            } else {
                usesTools = true;
                // The tool input is sent whole, after folder substitution, as a single
                // input_json_delta, while the start block carries an empty input.
                const QString input = QString::fromUtf8(
                    QJsonDocument(withFolder(b.input, cwd).toObject()).toJson(QJsonDocument::Compact));
                event("content_block_start",
                      {{"type", "content_block_start"}, {"index", i},
                       {"content_block", QJsonObject{{"type", "tool_use"}, {"id", QStringLiteral("toolu_%1_%2").arg(turn).arg(i)},
                                                     {"name", b.tool}, {"input", QJsonObject()}}}});
                event("content_block_delta", {{"type", "content_block_delta"}, {"index", i},
                                              {"delta", QJsonObject{{"type", "input_json_delta"}, {"partial_json", input}}}});
            }
            event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
        }
        // Any tool block makes the stop reason tool_use, which leads the program to run the tools
        // and send a next request.
        event("message_delta", {{"type", "message_delta"},
                                {"delta", QJsonObject{{"stop_reason", usesTools ? "tool_use" : "end_turn"},
                                                      {"stop_sequence", QJsonValue::Null}}},
                                {"usage", QJsonObject{{"output_tokens", 5}}}});
        event("message_stop", {{"type", "message_stop"}});
        return out;
    }

    QTcpServer m_server;
    QList<Turn> m_turns;
    // Holds the partial request of each open socket; an entry is removed once its request is
    // complete or the socket disconnects.
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QJsonObject> m_requests;
    QMap<QString, QString> m_toolResults;
    QSet<QString> m_toolErrors;
    QStringList m_hosts;
};
