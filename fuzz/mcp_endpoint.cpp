// Requests to the browser's MCP endpoint, handed straight to its request
// handling (no socket): the token, the Origin header, the JSON-RPC body and
// the browser tools' arguments, with a browser that answers every tool.
//
// Input: one flag byte, then (when its bits ask for them) a token line and an
// Origin line, then the body.
//   bits 0-1: 0 the session's token, 1 an unknown token, 2 no token, 3 the
//             token line as sent
//   bit 2:    an Origin line is present
//   bit 3:    the body was over the cap and left unread
//   bit 4:    the browser answers on a later turn of the event loop

#include "FuzzSupport.h"

#include "browser/BrowserMCP.h"
#include "browser/BrowserMCPServer.h"
#include "platform/JsonNumbers.h"
#include "platform/LoopbackHttpServer.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <optional>

namespace {

// What the dispatcher asked of the browser.
struct Call {
    // Call records one operation: op is the name FakeDriver gives it. From FakeDriver's use, a and
    // b are its first and second string argument, each unset when the operation has none, and
    // timeoutMs is set only by waitFor.
    QString op;
    std::optional<QString> a;
    std::optional<QString> b;
    qint64 timeoutMs = 0;
};

// Stands in for the browser: it answers each operation with a fixed result and keeps the last
// call, so checkToolCall can compare what reached the browser with what the request asked for.
class FakeDriver : public BrowserDriving {
public:
    using BrowserDriving::BrowserDriving;
    // Set from flag bit 4. When true, done runs on a later turn of the event loop instead of
    // inside the call.
    bool later = false;
    // Reset before each input, so it stays empty unless this request's handling reached the
    // driver.
    std::optional<Call> last;
    // A PNG signature followed by plain text; checkToolResult compares the decoded image data with
    // it byte for byte.
    static inline const QByteArray png = QByteArrayLiteral("\x89PNG\r\n\x1a\nfuzz");

    // Records the call before answering, so last is already set when done runs. In the later mode,
    // the timer is tied to this driver, so the answer is dropped if the driver is gone first.
    void answer(Call call, BrowserToolResult result, Done done)
    {
        last = std::move(call);
        if (!later) {
            done(std::move(result));
            return;
        }
        QTimer::singleShot(0, this, [result = std::move(result), done = std::move(done)] { done(result); });
    }
    void navigate(const QString& url, Done done) override
    {
        answer({QStringLiteral("navigate"), url, {}, 0}, BrowserToolResult::makeText(url), std::move(done));
    }
    void screenshot(Done done) override
    {
        answer({QStringLiteral("screenshot"), {}, {}, 0}, BrowserToolResult::makeImage(png), std::move(done));
    }
    void read(const std::optional<QString>& selector, Done done) override
    {
        answer({QStringLiteral("read"), selector, {}, 0}, BrowserToolResult::makeText(QStringLiteral("page")),
               std::move(done));
    }
    void click(const QString& selector, Done done) override
    {
        // Click always fails with "not found: " plus the selector, so results marked isError reach
        // checkToolResult.
        answer({QStringLiteral("click"), selector, {}, 0},
               BrowserToolResult::makeFailure(QStringLiteral("not found: ") + selector), std::move(done));
    }
    void type(const QString& selector, const QString& text, Done done) override
    {
        answer({QStringLiteral("type"), selector, text, 0}, BrowserToolResult::makeText(QStringLiteral("ok")),
               std::move(done));
    }
    void scroll(const std::optional<QString>& to, const std::optional<QString>& selector, Done done) override
    {
        answer({QStringLiteral("scroll"), to, selector, 0}, BrowserToolResult::makeText(QStringLiteral("ok")),
               std::move(done));
    }
    void waitFor(const QString& selector, qint64 timeoutMs, Done done) override
    {
        answer({QStringLiteral("wait"), selector, {}, timeoutMs}, BrowserToolResult::makeText(QStringLiteral("ok")),
               std::move(done));
    }
    void back(Done done) override
    {
        answer({QStringLiteral("back"), {}, {}, 0}, BrowserToolResult::makeText(QStringLiteral("ok")), std::move(done));
    }
    void forward(Done done) override
    {
        answer({QStringLiteral("forward"), {}, {}, 0}, BrowserToolResult::makeText(QStringLiteral("ok")),
               std::move(done));
    }
    void eval(const QString& js, Done done) override
    {
        // Echoes the script back as text.
        answer({QStringLiteral("eval"), js, {}, 0}, BrowserToolResult::makeText(js), std::move(done));
    }
};

// Set once in LLVMFuzzerInitialize and shared by every input; g_token is the only token treated as
// known.
BrowserMCPServer* g_server = nullptr;
QUuid g_session;
QByteArray g_token;

// Yields a value only for a JSON string; a missing key or a value of another type gives nullopt.
std::optional<QString> stringArg(const QJsonObject& args, const char* key)
{
    const QJsonValue v = args.value(QLatin1String(key));
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

// The browser was asked for the tool the call named, with the arguments of
// the right JSON type and the defaults for the rest.
void checkToolCall(const QString& name, const QJsonObject& args, const std::optional<Call>& call)
{
    // Maps each tool name to the op FakeDriver records. A name not found gives an empty op, and
    // such a call must not reach the browser.
    static const QHash<QString, QString> ops{
        {"browser_navigate", "navigate"}, {"browser_screenshot", "screenshot"}, {"browser_read", "read"},
        {"browser_click", "click"},       {"browser_type", "type"},             {"browser_scroll", "scroll"},
        {"browser_wait", "wait"},         {"browser_back", "back"},             {"browser_forward", "forward"},
        {"browser_eval", "eval"}};
    const QString op = ops.value(name);
    if (op.isEmpty()) {
        FUZZ_CHECK(!call, "an unknown tool reached the browser");
        return;
    }
    FUZZ_CHECK(call && call->op == op, "the tool reached another operation");
    // For arguments the operation needs, a missing or non-string value is expected to arrive as an
    // empty string. The read selector and both scroll arguments stay optional instead.
    const auto orEmpty = [&](const char* key) { return std::optional<QString>(stringArg(args, key).value_or(QString())); };
    if (op == "navigate") FUZZ_CHECK(call->a == orEmpty("url"), "navigate url");
    if (op == "read") FUZZ_CHECK(call->a == stringArg(args, "selector"), "read selector");
    if (op == "click") FUZZ_CHECK(call->a == orEmpty("selector"), "click selector");
    if (op == "type") FUZZ_CHECK(call->a == orEmpty("selector") && call->b == orEmpty("text"), "type arguments");
    if (op == "scroll")
        FUZZ_CHECK(call->a == stringArg(args, "to") && call->b == stringArg(args, "selector"), "scroll arguments");
    if (op == "wait") {
        FUZZ_CHECK(call->a == orEmpty("selector"), "wait selector");
        // The timeout is the integer JsonNumbers reads from timeoutMs, or 5000 when it reads none;
        // a request without timeoutMs expects 5000.
        FUZZ_CHECK(call->timeoutMs == JsonNumbers::integer(args.value(QLatin1String("timeoutMs"))).value_or(5000),
                   "wait timeout is not the whole number sent, or 5000");
    }
    if (op == "eval") FUZZ_CHECK(call->a == orEmpty("js"), "eval script");
}

// One well-formed tool result: a content list of one text or image, and
// "isError" only as true.
void checkToolResult(const QJsonObject& result)
{
    // The content must be a list of exactly one item, either a PNG image or a text.
    const QJsonValue content = result.value(QLatin1String("content"));
    FUZZ_CHECK(content.isArray() && content.toArray().size() == 1, "tool result content");
    const QJsonObject item = content.toArray().at(0).toObject();
    const QString type = item.value(QLatin1String("type")).toString();
    if (type == QLatin1String("image")) {
        FUZZ_CHECK(item.value(QLatin1String("mimeType")).toString() == QLatin1String("image/png"), "image type");
        FUZZ_CHECK(QByteArray::fromBase64(item.value(QLatin1String("data")).toString().toLatin1()) == FakeDriver::png,
                   "image data");
        FUZZ_CHECK(!result.contains(QLatin1String("isError")), "an image marked as an error");
    } else {
        FUZZ_CHECK(type == QLatin1String("text") && item.value(QLatin1String("text")).isString(), "text content");
        if (result.contains(QLatin1String("isError")))
            FUZZ_CHECK(result.value(QLatin1String("isError")) == QJsonValue(true), "isError other than true");
    }
    // Only "content", plus "isError" when present: one or two keys.
    FUZZ_CHECK(result.size() == (result.contains(QLatin1String("isError")) ? 2 : 1), "extra keys in a tool result");
}

// A 200 answer: one JSON-RPC reply to `request`.
void checkReply(const QJsonObject& request, const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && doc.isObject(), "reply is not a JSON object");
    const QJsonObject reply = doc.object();
    // Writing the parsed object again in compact form must give the body back byte for byte. The
    // reply is therefore compact JSON, with keys in the order QJsonDocument writes them.
    FUZZ_CHECK(QJsonDocument(reply).toJson(QJsonDocument::Compact) == body, "reply does not round-trip");
    FUZZ_CHECK(reply.value(QLatin1String("jsonrpc")) == QJsonValue(QStringLiteral("2.0")), "jsonrpc member");

    // A request with an id must get that same id back. A request without one must get a reply that
    // has no id.
    const auto id = request.constFind(QLatin1String("id"));
    if (id == request.constEnd()) FUZZ_CHECK(!reply.contains(QLatin1String("id")), "an id the request lacked");
    else FUZZ_CHECK(reply.contains(QLatin1String("id")) && reply.value(QLatin1String("id")) == *id, "id not echoed");

    const bool hasResult = reply.contains(QLatin1String("result"));
    const bool hasError = reply.contains(QLatin1String("error"));
    FUZZ_CHECK(hasResult != hasError, "result xor error");
    // Besides jsonrpc, the reply has exactly one of result or error, plus id when the request had
    // one: two or three keys.
    FUZZ_CHECK(reply.size() == 2 + (reply.contains(QLatin1String("id")) ? 1 : 0), "extra keys in the reply");

    const QJsonValue m = request.value(QLatin1String("method"));
    const QString method = m.isString() ? m.toString() : QString();
    if (hasError) {
        FUZZ_CHECK(id != request.constEnd(), "an error answered to a notification");
        const QJsonObject e = reply.value(QLatin1String("error")).toObject();
        // -32601 is JSON-RPC's "method not found" code, and the message must name the method
        // exactly.
        FUZZ_CHECK(JsonNumbers::integer(e.value(QLatin1String("code"))) == -32601, "error code");
        FUZZ_CHECK(e.value(QLatin1String("message")).toString() == QStringLiteral("method not found: ") + method,
                   "error message");
        FUZZ_CHECK(method != QLatin1String("initialize") && method != QLatin1String("tools/list")
                       && method != QLatin1String("tools/call"),
                   "a known method answered with an error");
        return;
    }
    const QJsonValue resultValue = reply.value(QLatin1String("result"));
    FUZZ_CHECK(resultValue.isObject(), "result is not an object");
    const QJsonObject result = resultValue.toObject();
    if (method == QLatin1String("initialize")) {
        FUZZ_CHECK(result.value(QLatin1String("protocolVersion")).toString() == QLatin1String("2025-06-18"),
                   "protocol version");
    } else if (method == QLatin1String("tools/list")) {
        // The tool list must equal the table BrowserMCP::tools() builds.
        FUZZ_CHECK(result.value(QLatin1String("tools")).toArray() == BrowserMCP::tools(), "tool table");
    } else if (method == QLatin1String("tools/call")) {
        checkToolResult(result);
    } else {
        FUZZ_CHECK(false, "a result for a method that has none");
    }
}

// Cuts the first line off rest and returns it without its newline. With no newline, all of rest is
// the line and rest becomes empty. For example, "abc\nxyz" returns "abc" and leaves "xyz".
QByteArray takeLine(QByteArray& rest)
{
    const qsizetype nl = rest.indexOf('\n');
    const QByteArray line = nl < 0 ? rest : rest.left(nl);
    rest = nl < 0 ? QByteArray() : rest.mid(nl + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    // Each driver this server makes is a FakeDriver, which is what makes the static_cast below
    // hold.
    g_server = new BrowserMCPServer([](QObject* parent) -> BrowserDriving* { return new FakeDriver(parent); });
    g_session = QUuid::createUuid();
    // The token is the last '/'-separated section of the session's URL.
    g_token = g_server->url(g_session).section(u'/', -1).toLatin1();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024) return 0;
    const uint8_t flags = data[0];
    QByteArray rest = FuzzSupport::bytes(data + 1, size - 1);

    HttpRequest request;
    request.method = "POST";
    // Bits 0-1 pick the token: the session's own, 32 'A's, none at all, or the input's first line
    // taken as sent.
    const int tokenChoice = flags & 3;
    QByteArray token = tokenChoice == 0 ? g_token : tokenChoice == 1 ? QByteArray(32, 'A') : QByteArray();
    if (tokenChoice == 3) token = takeLine(rest);
    request.path = "/mcp/" + token;
    request.target = request.path;
    std::optional<QByteArray> origin;
    if (flags & 4) {
        origin = takeLine(rest);
        request.headers.append({QByteArrayLiteral("Origin"), *origin});
    }
    // An unread body leaves request.body empty, and the checks below expect 400 when the token is
    // known.
    request.bodyUnread = (flags & 8) != 0;
    if (!request.bodyUnread) request.body = rest;

    // Restores the driver's state, since the same driver serves every input.
    auto* driver = static_cast<FakeDriver*>(g_server->driver(g_session));
    driver->later = (flags & 16) != 0;
    driver->last.reset();

    std::optional<HttpResponse> response;
    int answers = 0;
    // The handler may answer at once or from the event loop; counting answers catches both a
    // missing reply and a doubled one.
    g_server->endpoint().handleHttp(request, [&](HttpResponse r) {
        ++answers;
        response = std::move(r);
    });
    // Up to 100 turns of the event loop, enough for the answer the later mode queues with a
    // zero-delay timer.
    for (int turn = 0; !response && turn < 100; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    FUZZ_CHECK(answers == 1, "not exactly one answer");
    FUZZ_CHECK(!driver->isDriving(), "the browser is still marked as driven");

    const int status = response->status;
    QByteArray pathToken;
    // Takes the last non-empty path segment. A token line "x/abc" gives the path "/mcp/x/abc" and
    // the segment "abc"; with no token the segment is "mcp", which never matches g_token.
    for (const QByteArray& piece : request.path.split('/')) {
        if (!piece.isEmpty()) pathToken = piece;
    }
    const bool known = pathToken == g_token;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body);
    const bool isObject = !request.bodyUnread && doc.isObject();

    // The checks follow the endpoint's order of refusals: Origin (403), then token (401), then
    // body (400). A 403 is allowed only when an Origin line was sent, and any Origin that gets
    // past it must be loopback.
    if (status == 403) {
        FUZZ_CHECK(origin.has_value(), "403 without an Origin");
        return 0;
    }
    if (origin) FUZZ_CHECK(LocalMCPEndpoint::isLoopbackOrigin(*origin), "a foreign Origin was served");
    if (!known) {
        FUZZ_CHECK(status == 401, "an unknown token was served");
        return 0;
    }
    if (!isObject) {
        FUZZ_CHECK(status == 400, "a body that is not a JSON object was served");
        return 0;
    }
    const QJsonObject rpc = doc.object();
    const QJsonValue m = rpc.value(QLatin1String("method"));
    const QString method = m.isString() ? m.toString() : QString();
    const bool hasId = rpc.contains(QLatin1String("id"));
    const bool known200 = method == QLatin1String("initialize") || method == QLatin1String("tools/list")
                       || method == QLatin1String("tools/call");
    // Both "notifications/initialized" and an unknown method without an id get 202 with an empty
    // body and must not reach the browser. A known method without an id still gets a 200 reply
    // with no id.
    if (method == QLatin1String("notifications/initialized") || (!known200 && !hasId)) {
        FUZZ_CHECK(status == 202 && response->body.isEmpty(), "a notification was answered");
        FUZZ_CHECK(!driver->last, "a notification reached the browser");
        return 0;
    }
    FUZZ_CHECK(status == 200, "a request got no reply");
    FUZZ_CHECK(response->headers.size() == 1 && response->headers[0].first == "Content-Type"
                   && response->headers[0].second == "application/json",
               "reply headers");
    checkReply(rpc, response->body);
    if (method == QLatin1String("tools/call")) {
        const QJsonValue p = rpc.value(QLatin1String("params"));
        // Params that are missing or not an object count as empty. A name that is not a string
        // becomes empty, which checkToolCall expects never to reach the browser.
        const QJsonObject params = p.isObject() ? p.toObject() : QJsonObject();
        const QJsonValue n = params.value(QLatin1String("name"));
        const QJsonValue a = params.value(QLatin1String("arguments"));
        checkToolCall(n.isString() ? n.toString() : QString(), a.isObject() ? a.toObject() : QJsonObject(),
                      driver->last);
    } else {
        // Only tools/call may reach the driver; initialize, tools/list and error replies must
        // leave last empty.
        FUZZ_CHECK(!driver->last, "a method other than tools/call reached the browser");
    }
    return 0;
}
