/*
 * Runs a loopback HTTP server that accepts POST /mcp/<token>. It checks the origin and the token,
 * parses the JSON body, and passes the object and its session to the handler from Parameters.
 * handleRequest() is the shared JSON-RPC layer. It answers initialize, tools/list and unknown
 * methods itself, and hands tools/call to the caller's ToolCall, encoding the resulting
 * BrowserToolResult as MCP content. A reply of nullopt becomes an HTTP 202 with no body. url()
 * gives each session a token through m_tokens, and removeSession() drops the token and deletes the
 * session's config.
 */
#include "browser/LocalMCPEndpoint.h"

#include "model/BrowserMCPRegistration.h"
#include "platform/LoopbackHttpServer.h"
#include "platform/PortNotices.h"

#include <QJsonDocument>
#include <QUrl>

namespace {

// A bodyless response carrying only a status code, used for every refusal and for empty replies.
HttpResponse status(int code)
{
    HttpResponse r;
    r.status = code;
    return r;
}

} // namespace

LocalMCPEndpoint::LocalMCPEndpoint(Parameters parameters, QObject* parent)
    : QObject(parent), m_params(std::move(parameters))
{
}

LocalMCPEndpoint::~LocalMCPEndpoint() { stop(); }

std::expected<void, LocalMCPEndpoint::StartError> LocalMCPEndpoint::start(quint16 port)
{
    // If already running, succeed without touching the port.
    if (m_server) return {};
    // An oversized body reaches handleHttp with bodyUnread set and is answered with 400. The
    // handler timeout and the request deadline come from the parameters.
    LoopbackHttpServer::Limits limits;
    limits.maxBodyBytes = maxBodyBytes;
    limits.unknownMethodNotFound = true;
    limits.oversizedBodyUnread = true;
    limits.handlerTimeoutMs = m_params.requestTimeoutMs;
    limits.requestDeadlineMs = m_params.requestDeadlineMs;
    auto* server = new LoopbackHttpServer(limits, this);
    QPointer<LocalMCPEndpoint> self(this);
    // Answers 404 if the endpoint has been destroyed before the route runs.
    server->routeAsync("POST", "/mcp/*", [self](const HttpRequest& request, LoopbackHttpServer::Responder respond) {
        if (!self) {
            respond(status(404));
            return;
        }
        self->handleHttp(request, std::move(respond));
    });
    const auto listening = server->listen(port);
    if (!listening) {
        // Someone else holds the port (perhaps another user): advertise
        // nothing, so no agent sends its token there.
        delete server;
        // Only endpoints with a notice key report port trouble to PortNotices, and they clear the
        // report again after a later successful start.
        if (!m_params.noticeKey.isEmpty())
            PortNotices::shared().failed(m_params.noticeKey, m_params.noticeName, port, listening.error());
        return std::unexpected(StartError::startTimeout);
    }
    m_server = server;
    // The port stored is the one listen reports, and url() advertises it.
    m_port = *listening;
    if (!m_params.noticeKey.isEmpty())
        PortNotices::shared().recovered(m_params.noticeKey);
    return {};
}

void LocalMCPEndpoint::stop()
{
    // The port resets first, so port() reads 0 at once. The server is closed now and deleted later
    // from the event loop.
    m_port = 0;
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
}

QString LocalMCPEndpoint::url(const QUuid& session)
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(m_port) + QStringLiteral("/mcp/")
        + m_tokens.tokenFor(session);
}

void LocalMCPEndpoint::removeSession(const QUuid& session)
{
    m_tokens.remove(session);
    BrowserMCPRegistration::removeConfig(m_params.configPrefix, session);
}

bool LocalMCPEndpoint::isLoopbackOrigin(const QByteArray& origin)
{
    const QUrl url(QString::fromLatin1(origin.trimmed()), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http")) return false;
    if (!url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
    const QString host = url.host();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

void LocalMCPEndpoint::handleHttp(const HttpRequest& request, std::function<void(HttpResponse)> respond)
{
    // A page in any browser can post here; only pages of this computer may.
    if (const auto origin = request.header("Origin"); origin && !isLoopbackOrigin(*origin)) {
        // Reached only when an Origin header is present and not loopback. A request without any
        // Origin header passes this check.
        respond(status(403));
        return;
    }
    QByteArray token;
    // The token is the last non-empty path segment, so /mcp/abc and /mcp/abc/ both give abc.
    for (const QByteArray& piece : request.path.split('/')) {
        if (!piece.isEmpty()) token = piece;
    }
    const auto session = m_tokens.session(QString::fromLatin1(token));
    // An unknown or removed token is refused before the body is examined.
    if (!session) {
        respond(status(401));
        return;
    }
    if (request.bodyUnread) {
        // The body was never read because it exceeded the limit, so there is nothing to parse.
        respond(status(400));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    // Only a JSON object is accepted. An array, a scalar or malformed text gets 400.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        respond(status(400));
        return;
    }
    if (!m_params.handle) {
        // With no handler installed, every valid request is accepted with an empty 202.
        respond(status(202));
        return;
    }
    // The handler may answer later. nullopt becomes 202, and an object is sent as compact JSON in
    // an ok response.
    m_params.handle(*session, doc.object(), [respond = std::move(respond)](std::optional<QJsonObject> reply) {
        if (!reply) {
            respond(status(202));
            return;
        }
        respond(HttpResponse::ok(QJsonDocument(*reply).toJson(QJsonDocument::Compact),
                                 QByteArrayLiteral("application/json")));
    });
}

QJsonObject LocalMCPEndpoint::ok(const std::optional<QJsonValue>& id, const QJsonObject& result)
{
    QJsonObject o{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("result"), result}};
    // id is copied only when the request carried one, including an explicit null.
    if (id) o.insert(QStringLiteral("id"), *id);
    return o;
}

QJsonObject LocalMCPEndpoint::encode(const BrowserToolResult& result)
{
    const auto text = [](const QString& t) {
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), t}};
    };
    QJsonArray content;
    // An image becomes base64 PNG content. Text and failure results both become a text item.
    if (result.kind == BrowserToolResult::Kind::image)
        content.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("image")},
                                   {QStringLiteral("data"), QString::fromLatin1(result.png.toBase64())},
                                   {QStringLiteral("mimeType"), QStringLiteral("image/png")}});
    else
        content.append(text(result.text));
    // Notes follow as a second text item, and only when they are non-empty.
    if (!result.notes.isEmpty()) content.append(text(result.notes));
    QJsonObject out{{QStringLiteral("content"), content}};
    // A failure keeps its message in the content and adds isError, so the client sees an error
    // result.
    if (result.kind == BrowserToolResult::Kind::failure) out.insert(QStringLiteral("isError"), true);
    return out;
}

void LocalMCPEndpoint::handleRequest(const QJsonObject& request, const QString& serverName, const QJsonArray& tools,
                                     const ToolCall& call, const Reply& reply)
{
    const QJsonValue methodValue = request.value(QStringLiteral("method"));
    // A missing or non-string method reads as empty and falls through to the unknown-method path.
    const QString method = methodValue.isString() ? methodValue.toString() : QString();
    std::optional<QJsonValue> id;
    // The presence of the key marks a request. A notification has no id.
    if (const auto it = request.constFind(QStringLiteral("id")); it != request.constEnd()) id = *it;

    if (method == QLatin1String("initialize")) {
        reply(ok(id, {{QStringLiteral("protocolVersion"), QString::fromLatin1(protocolVersion)},
                      {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}}},
                      {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), serverName},
                                                                 {QStringLiteral("version"), QStringLiteral("1")}}}}));
        return;
    }
    if (method == QLatin1String("notifications/initialized")) {
        // A notification gets no JSON-RPC answer, which becomes HTTP 202.
        reply(std::nullopt);
        return;
    }
    if (method == QLatin1String("tools/list")) {
        reply(ok(id, {{QStringLiteral("tools"), tools}}));
        return;
    }
    if (method == QLatin1String("tools/call")) {
        const QJsonValue p = request.value(QStringLiteral("params"));
        const QJsonObject params = p.isObject() ? p.toObject() : QJsonObject();
        const QJsonValue n = params.value(QStringLiteral("name"));
        const QJsonValue a = params.value(QStringLiteral("arguments"));
        // A missing or mistyped name or arguments become empty values, so the ToolCall always
        // receives a name and an object. id and reply are captured by value so the answer can come
        // later.
        call(n.isString() ? n.toString() : QString(), a.isObject() ? a.toObject() : QJsonObject(),
             [id, reply](BrowserToolResult result) { reply(ok(id, encode(result))); });
        return;
    }
    // An unknown method without an id is a notification and gets no answer. With an id, it gets
    // error -32601.
    if (!id) {
        reply(std::nullopt);
        return;
    }
    reply(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                      {QStringLiteral("id"), *id},
                      {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), -32601},
                                                            {QStringLiteral("message"),
                                                             QStringLiteral("method not found: ") + method}}}});
}
