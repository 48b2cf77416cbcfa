/*
 * Exposes one MacControl as eight MCP tools: tools() builds the fixed list with its JSON schemas,
 * action() turns a tool's JSON arguments into a ControlAction, and call() runs that action or a
 * screenshot and wraps the outcome as text, image or failure. handle() passes a JSON-RPC request
 * to LocalMCPEndpoint with that table and call(). screenshotPNG reads the image back out of a
 * finished reply.
 */
#include "assistant/control/MacControlMCP.h"

#include <QJsonDocument>

namespace {

// Builds one tool entry. Each name in numbers gets a number schema and each name in strings gets a
// string schema; required is copied as given, without being checked against those names.
QJsonObject tool(const char* name, const char* description, const QStringList& numbers, const QStringList& strings,
                 const QStringList& required)
{
    QJsonObject properties;
    for (const QString& n : numbers) properties.insert(n, QJsonObject{{QStringLiteral("type"), QStringLiteral("number")}});
    for (const QString& s : strings) properties.insert(s, QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}});
    return {{QStringLiteral("name"), QString::fromLatin1(name)},
            {QStringLiteral("description"), QString::fromLatin1(description)},
            {QStringLiteral("inputSchema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                                        {QStringLiteral("properties"), properties},
                                                        {QStringLiteral("required"), QJsonArray::fromStringList(required)}}}};
}

// A JSON number (a boolean counts as 1 or 0); none for anything else.
std::optional<double> number(const QJsonObject& args, const char* key)
{
    const QJsonValue v = args.value(QLatin1String(key));
    // Only JSON numbers and booleans count: {"x": "5"} gives none, so a quoted coordinate counts
    // as missing, while {"x": true} gives 1.0.
    if (v.isDouble()) return v.toDouble();
    if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
    return std::nullopt;
}

QString text(const QJsonObject& args, const char* key)
{
    const QJsonValue v = args.value(QLatin1String(key));
    // A missing or non-string value gives an empty string rather than a failure, so type and key
    // calls are never rejected here because of their text.
    return v.isString() ? v.toString() : QString();
}

} // namespace

MacControlMCP::MacControlMCP(const MacControl& control, std::function<void(const QString&)> onEvent)
    : m_control(control)
    , m_onEvent(std::move(onEvent))
{
}

const QJsonArray& MacControlMCP::tools()
{
    static const QJsonArray table{
        tool("screenshot", "Capture the whole screen (returns a PNG).", {}, {}, {}),
        tool("click", "Left/right click at screen coordinates.", {"x", "y"}, {"button"}, {"x", "y"}),
        tool("double_click", "Double-click at screen coordinates.", {"x", "y"}, {}, {"x", "y"}),
        tool("move", "Move the pointer to screen coordinates.", {"x", "y"}, {}, {"x", "y"}),
        tool("drag", "Drag from one point to another.", {"fromX", "fromY", "toX", "toY"}, {},
             {"fromX", "fromY", "toX", "toY"}),
        tool("type", "Type a string of text.", {}, {"text"}, {"text"}),
        tool("key", "Press a key combo, e.g. \"cmd+c\" or \"return\".", {}, {"combo"}, {"combo"}),
        tool("scroll", "Scroll at a point by dx/dy pixels.", {"x", "y", "dx", "dy"}, {}, {"x", "y"}),
    };
    return table;
}

QString MacControlMCP::compactArgs(const QJsonObject& args)
{
    if (args.isEmpty()) return QStringLiteral("{}");
    // Qt keeps object keys sorted, so the text is the same for the same arguments.
    return QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact));
}

std::optional<ControlAction> MacControlMCP::action(ControlActionKind kind, const QJsonObject& args)
{
    using namespace ControlActions;
    const auto x = number(args, "x");
    const auto y = number(args, "y");
    switch (kind) {
    case ControlActionKind::screenshot: return Screenshot{};
    case ControlActionKind::type: return Type{text(args, "text")};
    case ControlActionKind::key: return Key{text(args, "combo")};
    case ControlActionKind::drag: {
        const auto fx = number(args, "fromX"), fy = number(args, "fromY");
        const auto tx = number(args, "toX"), ty = number(args, "toY");
        // A drag needs all four ends: {"fromX":1,"fromY":2,"toX":3} yields none.
        if (!fx || !fy || !tx || !ty) return std::nullopt;
        return Drag{*fx, *fy, *tx, *ty};
    }
    case ControlActionKind::move:
    case ControlActionKind::click:
    case ControlActionKind::doubleClick:
    case ControlActionKind::scroll: break;
    }
    // Only move, click, double_click and scroll get this far, and each needs both x and y; {"x":
    // 10} on its own yields none.
    if (!x || !y) return std::nullopt;
    switch (kind) {
    case ControlActionKind::move: return Move{*x, *y};
    case ControlActionKind::click:
        // The button name is matched without regard to case: "Right" gives a right click, while a
        // missing or any other value gives a left click.
        return Click{*x, *y, text(args, "button").toLower() == QLatin1String("right")};
    case ControlActionKind::doubleClick: return DoubleClick{*x, *y};
    default: break;
    }
    // Only scroll reaches this line. A missing dx or dy scrolls by 0 on that axis, so
    // {"x":5,"y":5,"dy":-80} scrolls only vertically.
    return Scroll{*x, *y, number(args, "dx").value_or(0), number(args, "dy").value_or(0)};
}

ControlToolResult MacControlMCP::call(const QString& toolName, const QJsonObject& args) const
{
    // Reported before the name is looked up, so even an unknown tool with no arguments produces a
    // line like "zoom {}".
    if (m_onEvent) m_onEvent(toolName + u' ' + compactArgs(args));
    const auto kind = MacControl::actionKind(toolName);
    if (!kind) return ControlToolResult::makeFailure(QStringLiteral("unknown tool: ") + toolName);
    // A screenshot answers with the PNG itself rather than "ok", so it goes straight to
    // MacControl::screenshot instead of through perform.
    if (*kind == ControlActionKind::screenshot) {
        auto png = m_control.screenshot();
        if (!png) return ControlToolResult::makeFailure(controlErrorMessage(png.error()));
        return ControlToolResult::makeImage(std::move(*png));
    }
    const auto requested = action(*kind, args);
    if (!requested) {
        // Missing grants are the first thing every tool reports.
        if (m_control.permissions == ControlPermissions::denied)
            return ControlToolResult::makeFailure(controlErrorMessage(ControlError::permissionDenied));
        return ControlToolResult::makeFailure(QString::fromLatin1(invalidArguments));
    }
    // Errors from perform, such as missing grants on a well-formed call, are turned into their
    // message text.
    const auto done = m_control.perform(*requested);
    if (!done) return ControlToolResult::makeFailure(controlErrorMessage(done.error()));
    return ControlToolResult::makeText(QStringLiteral("ok"));
}

void MacControlMCP::handle(const QJsonObject& request, const LocalMCPEndpoint::Reply& reply) const
{
    LocalMCPEndpoint::handleRequest(
        request, QString::fromLatin1(serverName), tools(),
        [this](const QString& name, const QJsonObject& args, std::function<void(BrowserToolResult)> done) {
            // call runs to completion here, so done is invoked before the lambda returns.
            done(call(name, args));
        },
        reply);
}

std::optional<QByteArray> MacControlMCP::screenshotPNG(const QJsonObject& reply)
{
    const QJsonArray content =
        reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("content")).toArray();
    for (const QJsonValue& v : content) {
        const QJsonObject item = v.toObject();
        if (item.value(QStringLiteral("type")).toString() != QLatin1String("image")) continue;
        const QJsonValue data = item.value(QStringLiteral("data"));
        if (!data.isString()) continue;
        // Items that are not images, or whose data is not a string, are skipped. Decoding aborts
        // on any invalid base64 character, so a malformed image is passed over and the next image
        // item is tried.
        auto decoded = QByteArray::fromBase64Encoding(data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded) return std::move(*decoded);
    }
    return std::nullopt;
}
