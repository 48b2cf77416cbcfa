#pragma once

#include "browser/BrowserToolResult.h"
#include "model/SessionTokenTable.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <expected>
#include <functional>
#include <optional>

class LoopbackHttpServer;
struct HttpRequest;
struct HttpResponse;

// The loopback MCP endpoint that a terminal agent reaches through its
// per-session config file: JSON-RPC over POST /mcp/<token>, one JSON answer or
// 202 per request, no event stream. The token names the session and is the
// access control. The browser server is one instance; another server with
// its own name, prefix and tools can be a second.
class LocalMCPEndpoint : public QObject {
    Q_OBJECT
public:
    using Reply = std::function<void(std::optional<QJsonObject>)>;
    using ToolCall = std::function<void(const QString& name, const QJsonObject& args,
                                        std::function<void(BrowserToolResult)> done)>;

    struct Parameters {
        QString serverName;   // "serverInfo" name and key in the config file
        QString configPrefix; // config file name prefix
        // Answers one decoded request of a session (none: 202).
        std::function<void(const QUuid& session, const QJsonObject& request, Reply reply)> handle;
        int requestTimeoutMs = 15000;
        // A request must arrive whole within this time of the connection
        // (or of the previous answer), however slowly it trickles.
        int requestDeadlineMs = 15000;
        // A port that cannot be held is told to the user once through
        // PortNotices under this key and name (no key: not told).
        QString noticeKey;
        QString noticeName;
    };

    enum class StartError { startTimeout };

    static constexpr const char* protocolVersion = "2025-06-18";
    static constexpr qint64 maxBodyBytes = 4 * 1024 * 1024;

    explicit LocalMCPEndpoint(Parameters parameters, QObject* parent = nullptr);
    ~LocalMCPEndpoint() override;

    // Listens on 127.0.0.1:port once; returns at once while a server runs.
    std::expected<void, StartError> start(quint16 port);
    // Ends the run (the server's own stop operation, where it has one).
    void stop();
    // The port while listening, else 0: callers give agents the config file
    // only while something of ours answers there.
    quint16 port() const { return m_port; }

    // "http://127.0.0.1:<port>/mcp/<token>", the same token for the session
    // until it is removed.
    QString url(const QUuid& session);
    // Drops the token and deletes the config file.
    void removeSession(const QUuid& session);
    SessionTokenTable& tokens() { return m_tokens; }

    // The JSON-RPC methods of the endpoint, for a server of that name and
    // tool table; tools/call goes to `call`.
    static void handleRequest(const QJsonObject& request, const QString& serverName, const QJsonArray& tools,
                              const ToolCall& call, const Reply& reply);
    static QJsonObject ok(const std::optional<QJsonValue>& id, const QJsonObject& result);
    static QJsonObject encode(const BrowserToolResult& result);
    // An Origin header of a page served from this computer's loopback address.
    static bool isLoopbackOrigin(const QByteArray& origin);

    // What the route does with one request; answers through `respond` once,
    // perhaps later. Reachable without a socket, for the fuzzer.
    void handleHttp(const HttpRequest& request, std::function<void(HttpResponse)> respond);

private:
    Parameters m_params;
    SessionTokenTable m_tokens;
    QPointer<LoopbackHttpServer> m_server;
    quint16 m_port = 0;
};
