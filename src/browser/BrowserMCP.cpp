/*
 * Defines the browser server's ten tools as JSON schemas and turns one tool call into a call on a
 * BrowserDriving. tools() builds the table once, and isTool() searches it by name. call() checks
 * the name first and then the driver, reads each argument from the JSON object, and forwards it to
 * the driver together with the callback. handle() guards the driver with a QPointer and passes
 * call() to LocalMCPEndpoint::handleRequest, which reads the JSON-RPC method and encodes the
 * result. On every path, done is either called here or moved on to the driver.
 */
#include "browser/BrowserMCP.h"

#include "platform/JsonNumbers.h"

#include <QPointer>

namespace BrowserMCP {

namespace {

// Builds one tool entry. Each (key, type) pair becomes a property whose schema holds only its
// type, and required names the keys a caller must give. For example, {"url", "string"} with
// required {"url"} gives properties {url: {type: string}} and required [url].
QJsonObject tool(const char* name, const char* description, const QList<std::pair<const char*, const char*>>& props,
                 const QStringList& required)
{
    QJsonObject properties;
    for (const auto& [key, type] : props)
        properties.insert(QString::fromLatin1(key), QJsonObject{{QStringLiteral("type"), QString::fromLatin1(type)}});
    return {{QStringLiteral("name"), QString::fromLatin1(name)},
            {QStringLiteral("description"), QString::fromLatin1(description)},
            {QStringLiteral("inputSchema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                                       {QStringLiteral("properties"), properties},
                                                       {QStringLiteral("required"), QJsonArray::fromStringList(required)}}}};
}

// Returns a value only for a JSON string. A number, null, object or missing key gives nullopt,
// which is how a wrongly typed argument ends up counted as absent.
std::optional<QString> string(const QJsonObject& args, const char* key)
{
    const QJsonValue v = args.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

// Anything JsonNumbers::integer does not accept becomes nullopt, so the caller's default applies
// instead.
std::optional<qint64> integer(const QJsonObject& args, const char* key)
{
    return JsonNumbers::integer(args.value(QLatin1String(key)));
}

} // namespace

const QJsonArray& tools()
{
    // A function-local static, built on the first call and shared afterwards. Its order is the
    // order tools/list reports the tools in.
    static const QJsonArray table{
        tool("browser_navigate", "Load a URL in the browser.", {{"url", "string"}}, {QStringLiteral("url")}),
        tool("browser_screenshot", "Screenshot the current page (returns a PNG).", {}, {}),
        tool("browser_read", "Read innerText of the page or a selector.", {{"selector", "string"}}, {}),
        tool("browser_click", "Click the element matching a CSS selector.", {{"selector", "string"}},
             {QStringLiteral("selector")}),
        tool("browser_type", "Type text into the element matching a selector.",
             {{"selector", "string"}, {"text", "string"}}, {QStringLiteral("selector"), QStringLiteral("text")}),
        tool("browser_scroll", "Scroll to top/bottom, or a selector into view.", {{"to", "string"}, {"selector", "string"}},
             {}),
        tool("browser_wait", "Wait for a selector to appear (ms timeout).",
             {{"selector", "string"}, {"timeoutMs", "integer"}}, {QStringLiteral("selector")}),
        tool("browser_back", "Go back in history.", {}, {}),
        tool("browser_forward", "Go forward in history.", {}, {}),
        tool("browser_eval", "Evaluate JavaScript and return the result.", {{"js", "string"}}, {QStringLiteral("js")}),
    };
    return table;
}

bool isTool(const QString& name)
{
    // A linear, case-sensitive search over the ten entries. Only the name field is compared.
    for (const QJsonValue& t : tools())
        if (t.toObject().value(QStringLiteral("name")).toString() == name) return true;
    return false;
}

void call(const QString& name, const QJsonObject& args, BrowserDriving* driver, BrowserDriving::Done done)
{
    // An unknown name needs no browser.
    if (!isTool(name)) {
        done(BrowserToolResult::makeFailure(QStringLiteral("unknown tool: ") + name));
        return;
    }
    // A null driver answers "browser closed" instead of being dereferenced. handle() passes null
    // when its QPointer saw the browser deleted.
    if (!driver) {
        done(BrowserToolResult::makeFailure(QStringLiteral("browser closed")));
        return;
    }
    // Required strings fall back to an empty QString when missing or mistyped. The optional ones
    // (read's selector, scroll's to and selector) stay nullopt, so the driver can tell absence
    // apart. browser_wait's timeout defaults to 5000 ms.
    if (name == QLatin1String("browser_navigate"))
        driver->navigate(string(args, "url").value_or(QString()), std::move(done));
    else if (name == QLatin1String("browser_screenshot"))
        driver->screenshot(std::move(done));
    else if (name == QLatin1String("browser_read"))
        driver->read(string(args, "selector"), std::move(done));
    else if (name == QLatin1String("browser_click"))
        driver->click(string(args, "selector").value_or(QString()), std::move(done));
    else if (name == QLatin1String("browser_type"))
        driver->type(string(args, "selector").value_or(QString()), string(args, "text").value_or(QString()),
                     std::move(done));
    else if (name == QLatin1String("browser_scroll"))
        driver->scroll(string(args, "to"), string(args, "selector"), std::move(done));
    else if (name == QLatin1String("browser_wait"))
        driver->waitFor(string(args, "selector").value_or(QString()), integer(args, "timeoutMs").value_or(5000),
                        std::move(done));
    else if (name == QLatin1String("browser_back"))
        driver->back(std::move(done));
    else if (name == QLatin1String("browser_forward"))
        driver->forward(std::move(done));
    else if (name == QLatin1String("browser_eval"))
        driver->eval(string(args, "js").value_or(QString()), std::move(done));
    else
        done(BrowserToolResult::makeFailure(QStringLiteral("unknown tool: ") + name));
}

void handle(const QJsonObject& request, BrowserDriving* driver, LocalMCPEndpoint::Reply reply)
{
    // The driver may be deleted before the endpoint runs the tool call. The QPointer turns that
    // into null, and call() answers it with "browser closed".
    QPointer<BrowserDriving> guarded(driver);
    LocalMCPEndpoint::handleRequest(
        request, QString::fromLatin1(serverName), tools(),
        [guarded](const QString& name, const QJsonObject& args, std::function<void(BrowserToolResult)> done) {
            // done is moved into call(), which either answers it at once or hands it to the
            // driver.
            call(name, args, guarded.data(), std::move(done));
        },
        reply);
}

} // namespace BrowserMCP
