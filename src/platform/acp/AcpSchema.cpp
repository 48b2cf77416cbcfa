/*
 * Converts Agent Client Protocol messages between QJsonValue and the acp structs. Every decoder
 * builds a Reader over one object, pulls members with typed getters that keep only the first
 * problem, and ends with finish(), which turns that problem into the std::unexpected error text.
 * Nested objects get their own Reader, whose error is copied into the parent. Encoders build
 * QJsonObjects directly, and several decoded types keep the source object in raw so that members
 * not read here survive. Wire words map to enums through small lookup functions.
 */
#include "platform/acp/AcpSchema.h"

#include "platform/JsonNumbers.h"

#include <QCborMap>

#include <cstring>

namespace acp {

namespace {

// Reads the members of one object, remembering the first problem found.
class Reader {
public:
    // A non-object still gives a usable Reader over an empty object. Every later getter then fails
    // too, but only the "not an object" message is kept.
    Reader(const QJsonValue& v, const char* what)
        : m_what(what)
    {
        if (!v.isObject()) fail(QStringLiteral("not an object"));
        m_obj = v.toObject();
        // The CBOR map is built once per Reader. value() relies on it listing members in the same
        // order as m_obj.
        m_map = QCborMap::fromJsonObject(m_obj);
    }

    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    const QJsonObject& object() const { return m_obj; }

    void fail(const QString& why)
    {
        // Only the first failure is kept, prefixed with m_what, e.g. "plan entry: \"content\" must
        // be text". Later ones are dropped, so the message names the earliest problem.
        if (m_error.isEmpty()) m_error = QString::fromLatin1(m_what) + QStringLiteral(": ") + why;
    }

    // Found through the CBOR view of the same storage, whose key scan costs
    // less than the JSON object's search; both list the members in the same
    // order, so the position found there is the member here. Most keys are
    // asked twice in a row (present, then read), hence the one-entry memo.
    QJsonValue value(const char* key) const
    {
        // The memo compares text, not pointers, so the same key from another literal still hits. A
        // missing key is memoised too, as Undefined.
        if (m_lastKey && std::strcmp(m_lastKey, key) == 0) return m_lastValue;
        const auto it = m_map.constFind(QLatin1StringView(key));
        m_lastKey = key;
        m_lastValue = it == m_map.constEnd() ? QJsonValue(QJsonValue::Undefined)
                                             : QJsonValue((m_obj.constBegin() + (it - m_map.constBegin())).value());
        return m_lastValue;
    }
    bool present(const char* key) const
    {
        const QJsonValue v = value(key);
        // null counts as absent, so an optional member sent as null is treated like one left out.
        return !v.isUndefined() && !v.isNull();
    }

    QString string(const char* key)
    {
        const QJsonValue v = value(key);
        if (!v.isString()) {
            fail(QStringLiteral("\"%1\" must be text").arg(QLatin1String(key)));
            // A missing member fails like a wrongly typed one, because value() returns Undefined
            // for it.
            return {};
        }
        return v.toString();
    }

    std::optional<QString> optString(const char* key)
    {
        // Absent or null gives nullopt without error, but a present member of the wrong type still
        // fails through string().
        if (!present(key)) return std::nullopt;
        return string(key);
    }

    qint64 integer(const char* key)
    {
        // Any value JsonNumbers::integer does not accept is reported as "must be an integer", and
        // 0 is returned.
        const auto i = JsonNumbers::integer(value(key));
        if (!i) {
            fail(QStringLiteral("\"%1\" must be an integer").arg(QLatin1String(key)));
            return 0;
        }
        return *i;
    }

    std::optional<qint64> optInteger(const char* key)
    {
        if (!present(key)) return std::nullopt;
        return integer(key);
    }

    // Any JSON number passes, fractional ones included.
    double number(const char* key)
    {
        const QJsonValue v = value(key);
        if (!v.isDouble()) {
            fail(QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key)));
            return 0;
        }
        return v.toDouble();
    }

    bool boolean(const char* key)
    {
        const QJsonValue v = value(key);
        if (!v.isBool()) {
            fail(QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(key)));
            return false;
        }
        return v.toBool();
    }

    QJsonArray array(const char* key)
    {
        const QJsonValue v = value(key);
        if (!v.isArray()) {
            fail(QStringLiteral("\"%1\" must be a list").arg(QLatin1String(key)));
            return {};
        }
        return v.toArray();
    }

    QJsonObject object(const char* key)
    {
        const QJsonValue v = value(key);
        if (!v.isObject()) {
            fail(QStringLiteral("\"%1\" must be an object").arg(QLatin1String(key)));
            return {};
        }
        return v.toObject();
    }

    QStringList stringList(const char* key)
    {
        QStringList out;
        // A non-list fails in array() and yields an empty array, so the loop does not run and only
        // the list error is kept.
        for (const QJsonValue& item : array(key)) {
            if (!item.isString()) {
                fail(QStringLiteral("\"%1\" must hold only text").arg(QLatin1String(key)));
                // A single non-text element discards the whole list.
                return {};
            }
            out.append(item.toString());
        }
        return out;
    }

    // A list whose every element decodes with T::fromJson.
    template <class T>
    QList<T> list(const char* key)
    {
        QList<T> out;
        const QJsonArray a = array(key);
        out.reserve(a.size());
        for (const QJsonValue& item : a) {
            // An element's error is kept as it is, e.g. "plan entry: ..." without the list key.
            // The first bad element ends decoding, and an empty list is returned.
            auto decoded = T::fromJson(item);
            if (!decoded) {
                fail(decoded.error());
                return {};
            }
            out.append(std::move(*decoded));
        }
        return out;
    }

    template <class T>
    std::optional<T> nested(const char* key)
    {
        // Absent or null gives nullopt with no error. Callers that need the member add their own
        // "missing" failure.
        if (!present(key)) return std::nullopt;
        auto decoded = T::fromJson(value(key));
        if (!decoded) {
            fail(decoded.error());
            return std::nullopt;
        }
        return std::move(*decoded);
    }

    template <class E>
    std::optional<E> word(const char* key, std::optional<E> (*mapping)(const QString&))
    {
        const QString w = string(key);
        // A missing or non-text word stops here, so no unknown-word message is stacked on the text
        // error. Example: status "done" with planStatusFromWire fails with "\"status\" is not a
        // known word: done".
        if (!ok()) return std::nullopt;
        auto e = mapping(w);
        if (!e) fail(QStringLiteral("\"%1\" is not a known word: %2").arg(QLatin1String(key), w));
        return e;
    }

    template <class E>
    std::optional<E> optWord(const char* key, std::optional<E> (*mapping)(const QString&))
    {
        if (!present(key)) return std::nullopt;
        return word(key, mapping);
    }

private:
    const char* m_what;
    QJsonObject m_obj;
    QCborMap m_map;
    // mutable so the const value() can update the memo. m_lastKey points at the caller's key, and
    // every caller in this file passes a string literal.
    mutable const char* m_lastKey = nullptr;
    mutable QJsonValue m_lastValue;
    QString m_error;
};

// The value is returned only when no getter failed. Otherwise the partly filled value is thrown
// away and only the error text is kept.
template <class T>
std::expected<T, QString> finish(const Reader& r, T&& value)
{
    if (!r.ok()) return std::unexpected(r.error());
    return std::forward<T>(value);
}

std::optional<PlanEntryStatus> planStatusFromWire(const QString& w)
{
    if (w == u"pending") return PlanEntryStatus::pending;
    if (w == u"in_progress") return PlanEntryStatus::inProgress;
    if (w == u"completed") return PlanEntryStatus::completed;
    if (w == u"cancelled") return PlanEntryStatus::cancelled;
    return std::nullopt;
}

std::optional<PlanEntryPriority> planPriorityFromWire(const QString& w)
{
    if (w == u"low") return PlanEntryPriority::low;
    if (w == u"medium") return PlanEntryPriority::medium;
    if (w == u"high") return PlanEntryPriority::high;
    return std::nullopt;
}

std::optional<SessionUpdate::Kind> updateKindFromWire(const QString& w)
{
    using K = SessionUpdate::Kind;
    // Built once on first use. An unknown word gives nullopt, and word() reports it.
    static const QHash<QString, K> kinds{
        {QStringLiteral("user_message_chunk"), K::userMessageChunk},
        {QStringLiteral("agent_message_chunk"), K::agentMessageChunk},
        {QStringLiteral("agent_thought_chunk"), K::agentThoughtChunk},
        {QStringLiteral("tool_call"), K::toolCall},
        {QStringLiteral("tool_call_update"), K::toolCallUpdate},
        {QStringLiteral("plan"), K::plan},
        {QStringLiteral("available_commands_update"), K::availableCommandsUpdate},
        {QStringLiteral("current_mode_update"), K::currentModeUpdate},
        {QStringLiteral("config_option_update"), K::configOptionUpdate},
        {QStringLiteral("session_info_update"), K::sessionInfoUpdate},
        {QStringLiteral("usage_update"), K::usageUpdate},
    };
    const auto it = kinds.constFind(w);
    if (it == kinds.constEnd()) return std::nullopt;
    return *it;
}

// Each variable becomes {"name","value"}; an empty list gives an empty array.
QJsonArray envToJson(const QList<EnvVariable>& env)
{
    QJsonArray a;
    for (const EnvVariable& e : env) a.append(QJsonObject{{QStringLiteral("name"), e.name}, {QStringLiteral("value"), e.value}});
    return a;
}

} // namespace

// ---- content --------------------------------------------------------------

ContentBlock ContentBlock::makeText(const QString& text)
{
    // raw is set to the object toJson would build, so a block made here matches one decoded from
    // text JSON.
    ContentBlock b;
    b.type = Type::text;
    b.text = text;
    b.raw = QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
    return b;
}

std::expected<ContentBlock, QString> ContentBlock::fromJson(const QJsonValue& v)
{
    Reader r(v, "content block");
    ContentBlock b;
    // raw keeps every member of the block, so image, audio and resource blocks can be sent back
    // unchanged by toJson.
    b.raw = r.object();
    const QString type = r.string("type");
    if (!r.ok()) return std::unexpected(r.error());
    if (type == u"text") {
        b.type = Type::text;
        b.text = r.string("text");
    } else if (type == u"image" || type == u"audio") {
        b.type = type == u"image" ? Type::image : Type::audio;
        // These reads only validate. Their values are not stored, but a missing or non-text member
        // rejects the block.
        r.string("data");
        r.string("mimeType");
    } else if (type == u"resource_link") {
        b.type = Type::resourceLink;
        r.string("name");
        r.string("uri");
    } else if (type == u"resource") {
        b.type = Type::resource;
        r.object("resource");
    } else {
        // An unrecognised type rejects the block, and the error names the type.
        r.fail(QStringLiteral("unknown type ") + type);
    }
    return finish(r, std::move(b));
}

QJsonObject ContentBlock::toJson() const
{
    // Text blocks are rebuilt from text, so extra members in raw are not sent. Every other type is
    // sent back exactly as received.
    if (type == Type::text) return QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
    return raw;
}

std::expected<ToolCallContent, QString> ToolCallContent::fromJson(const QJsonValue& v)
{
    Reader r(v, "tool call content");
    ToolCallContent c;
    const QString type = r.string("type");
    if (!r.ok()) return std::unexpected(r.error());
    if (type == u"content") {
        c.type = Type::content;
        // nested returns nullopt both when content is absent and when it fails to decode. In the
        // second case the block's own error was recorded first, so the "missing" text is dropped
        // by fail().
        if (auto block = r.nested<ContentBlock>("content")) c.content = *block;
        else r.fail(QStringLiteral("\"content\" missing"));
    } else if (type == u"diff") {
        c.type = Type::diff;
        c.path = r.string("path");
        // oldText is optional, while path and newText are required.
        c.oldText = r.optString("oldText");
        c.newText = r.string("newText");
    } else if (type == u"terminal") {
        c.type = Type::terminal;
        c.terminalId = r.string("terminalId");
    } else {
        r.fail(QStringLiteral("unknown type ") + type);
    }
    return finish(r, std::move(c));
}

std::optional<ToolKind> toolKindFromWire(const QString& w)
{
    static const QHash<QString, ToolKind> kinds{
        {QStringLiteral("read"), ToolKind::read},
        {QStringLiteral("edit"), ToolKind::edit},
        {QStringLiteral("delete"), ToolKind::delete_},
        {QStringLiteral("move"), ToolKind::move},
        {QStringLiteral("search"), ToolKind::search},
        {QStringLiteral("execute"), ToolKind::execute},
        {QStringLiteral("think"), ToolKind::think},
        {QStringLiteral("fetch"), ToolKind::fetch},
        {QStringLiteral("switch_mode"), ToolKind::switchMode},
        {QStringLiteral("plan"), ToolKind::plan},
        {QStringLiteral("exit_plan_mode"), ToolKind::exitPlanMode},
        {QStringLiteral("other"), ToolKind::other},
    };
    const auto it = kinds.constFind(w);
    if (it == kinds.constEnd()) return std::nullopt;
    return *it;
}

QString toolKindWire(ToolKind kind)
{
    switch (kind) {
    case ToolKind::read: return QStringLiteral("read");
    case ToolKind::edit: return QStringLiteral("edit");
    case ToolKind::delete_: return QStringLiteral("delete");
    case ToolKind::move: return QStringLiteral("move");
    case ToolKind::search: return QStringLiteral("search");
    case ToolKind::execute: return QStringLiteral("execute");
    case ToolKind::think: return QStringLiteral("think");
    case ToolKind::fetch: return QStringLiteral("fetch");
    case ToolKind::switchMode: return QStringLiteral("switch_mode");
    case ToolKind::plan: return QStringLiteral("plan");
    case ToolKind::exitPlanMode: return QStringLiteral("exit_plan_mode");
    case ToolKind::other: return QStringLiteral("other");
    }
    // The switch covers every enumerator, so this is reached only for a value outside them, which
    // gives empty text.
    return QString();
}

std::optional<ToolCallStatus> toolCallStatusFromWire(const QString& w)
{
    if (w == u"pending") return ToolCallStatus::pending;
    if (w == u"in_progress") return ToolCallStatus::inProgress;
    if (w == u"completed") return ToolCallStatus::completed;
    if (w == u"failed") return ToolCallStatus::failed;
    return std::nullopt;
}

QString toolCallStatusWire(ToolCallStatus status)
{
    switch (status) {
    case ToolCallStatus::pending: return QStringLiteral("pending");
    case ToolCallStatus::inProgress: return QStringLiteral("in_progress");
    case ToolCallStatus::completed: return QStringLiteral("completed");
    case ToolCallStatus::failed: return QStringLiteral("failed");
    }
    return QString();
}

std::expected<ToolCall, QString> ToolCall::fromJson(const QJsonValue& v)
{
    Reader r(v, "tool call");
    ToolCall t;
    t.raw = r.object();
    t.toolCallId = r.string("toolCallId");
    t.title = r.optString("title");
    // kind and status may be left out, but when present they must be known words. An unknown kind
    // rejects the whole tool call.
    t.kind = r.optWord("kind", &toolKindFromWire);
    t.status = r.optWord("status", &toolCallStatusFromWire);
    // When absent, content keeps its default. When present but not a list, or with a bad element,
    // the call fails.
    if (r.present("content")) t.content = r.list<ToolCallContent>("content");
    return finish(r, std::move(t));
}

// Reads the same members with the same rules as ToolCall::fromJson, into its own type.
std::expected<ToolCallUpdate, QString> ToolCallUpdate::fromJson(const QJsonValue& v)
{
    Reader r(v, "tool call update");
    ToolCallUpdate t;
    t.raw = r.object();
    t.toolCallId = r.string("toolCallId");
    t.title = r.optString("title");
    t.kind = r.optWord("kind", &toolKindFromWire);
    t.status = r.optWord("status", &toolCallStatusFromWire);
    if (r.present("content")) t.content = r.list<ToolCallContent>("content");
    return finish(r, std::move(t));
}

std::expected<PlanEntry, QString> PlanEntry::fromJson(const QJsonValue& v)
{
    Reader r(v, "plan entry");
    PlanEntry e;
    e.content = r.string("content");
    e.activeForm = r.optString("activeForm");
    // status and priority are both required. On a missing or unknown word the field keeps its
    // default, and the failure recorded by word() makes finish reject the entry.
    if (auto s = r.word("status", &planStatusFromWire)) e.status = *s;
    if (auto p = r.word("priority", &planPriorityFromWire)) e.priority = *p;
    return finish(r, std::move(e));
}

std::expected<AvailableCommand, QString> AvailableCommand::fromJson(const QJsonValue& v)
{
    Reader r(v, "available command");
    AvailableCommand c;
    c.raw = r.object();
    c.name = r.string("name");
    c.description = r.string("description");
    // "input" is read through a second Reader. A present input without a text hint fails, and its
    // error, prefixed "command input", is copied into r.
    if (r.present("input")) {
        Reader input(r.value("input"), "command input");
        c.inputHint = input.string("hint");
        if (!input.ok()) r.fail(input.error());
    }
    return finish(r, std::move(c));
}

std::expected<UsageUpdate, QString> UsageUpdate::fromJson(const QJsonValue& v)
{
    Reader r(v, "usage");
    UsageUpdate u;
    u.raw = r.object();
    u.used = r.integer("used");
    u.size = r.integer("size");
    // "cost" needs a number amount and a text currency. cost is assigned even after a failure, but
    // finish then discards the whole update.
    if (r.present("cost")) {
        Reader c(r.value("cost"), "cost");
        Cost cost;
        cost.amount = c.number("amount");
        cost.currency = c.string("currency");
        if (!c.ok()) r.fail(c.error());
        u.cost = cost;
    }
    return finish(r, std::move(u));
}

// ---- modes and models -----------------------------------------------------

std::expected<SessionModeState, QString> SessionModeState::fromJson(const QJsonValue& v)
{
    Reader r(v, "modes");
    SessionModeState s;
    s.currentModeId = r.string("currentModeId");
    // A mode that fails stops the loop at once. Modes read before it are discarded along with the
    // result.
    for (const QJsonValue& item : r.array("availableModes")) {
        Reader m(item, "mode");
        SessionMode mode;
        mode.raw = m.object();
        mode.id = m.string("id");
        mode.name = m.string("name");
        mode.description = m.optString("description");
        if (!m.ok()) {
            r.fail(m.error());
            break;
        }
        s.availableModes.append(mode);
    }
    return finish(r, std::move(s));
}

std::expected<SessionModelState, QString> SessionModelState::fromJson(const QJsonValue& v)
{
    Reader r(v, "models");
    SessionModelState s;
    s.currentModelId = r.string("currentModelId");
    // Same pattern as the modes: the first bad model ends the loop and fails the whole state.
    for (const QJsonValue& item : r.array("availableModels")) {
        Reader m(item, "model");
        ModelInfo model;
        model.raw = m.object();
        model.modelId = m.string("modelId");
        model.name = m.string("name");
        model.description = m.optString("description");
        if (!m.ok()) {
            r.fail(m.error());
            break;
        }
        s.availableModels.append(model);
    }
    return finish(r, std::move(s));
}

// ---- session updates ------------------------------------------------------

std::expected<SessionUpdate, QString> SessionUpdate::fromJson(const QJsonValue& v)
{
    Reader r(v, "session update");
    SessionUpdate u;
    // The kind comes from the "sessionUpdate" member of the same object that carries the payload.
    // A missing or unknown word returns at once with r's message.
    const auto kind = r.word("sessionUpdate", &updateKindFromWire);
    if (!kind) return std::unexpected(r.error());
    u.kind = *kind;
    switch (u.kind) {
    case Kind::userMessageChunk:
    case Kind::agentMessageChunk:
    case Kind::agentThoughtChunk:
        // Chunk content is required; a block that fails to decode reports its own error first.
        if (auto block = r.nested<ContentBlock>("content")) u.content = *block;
        else r.fail(QStringLiteral("\"content\" missing"));
        break;
    case Kind::toolCall: {
        // The tool call is decoded from the whole update object v, because its members sit beside
        // "sessionUpdate", so its raw still holds that member.
        auto t = ToolCall::fromJson(v);
        if (!t) return std::unexpected(t.error());
        u.toolCall = std::move(*t);
        break;
    }
    case Kind::toolCallUpdate: {
        auto t = ToolCallUpdate::fromJson(v);
        if (!t) return std::unexpected(t.error());
        u.toolCallUpdate = std::move(*t);
        break;
    }
    case Kind::plan:
        u.entries = r.list<PlanEntry>("entries");
        break;
    case Kind::availableCommandsUpdate:
        u.availableCommands = r.list<AvailableCommand>("availableCommands");
        break;
    case Kind::currentModeUpdate:
        u.currentModeId = r.string("currentModeId");
        break;
    case Kind::configOptionUpdate:
        // The options are kept as a raw JSON array; their elements are not checked.
        u.configOptions = r.array("configOptions");
        break;
    case Kind::sessionInfoUpdate:
        u.title = r.optString("title");
        u.updatedAt = r.optString("updatedAt");
        break;
    case Kind::usageUpdate: {
        auto usage = UsageUpdate::fromJson(v);
        if (!usage) return std::unexpected(usage.error());
        u.usage = std::move(*usage);
        // UsageUpdate took raw from the whole update object, so the discriminator is removed to
        // leave only usage members.
        u.usage.raw.remove(QStringLiteral("sessionUpdate"));
        break;
    }
    }
    // For kinds read through r, any getter failure in the case above rejects the update here.
    return finish(r, std::move(u));
}

std::expected<SessionNotification, QString> SessionNotification::fromJson(const QJsonValue& v)
{
    Reader r(v, "session notification");
    SessionNotification n;
    n.sessionId = r.string("sessionId");
    // The update is required; null counts as missing.
    if (!r.present("update")) r.fail(QStringLiteral("\"update\" missing"));
    if (!r.ok()) return std::unexpected(r.error());
    // Errors of the update decoder pass through unchanged, prefixed "session update" rather than
    // "session notification".
    auto update = SessionUpdate::fromJson(r.value("update"));
    if (!update) return std::unexpected(update.error());
    n.update = std::move(*update);
    return n;
}

// ---- client to agent ------------------------------------------------------

QJsonObject McpServerStdio::toJson() const
{
    // args and env are always sent, as empty arrays when there are none.
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("command"), command},
                       {QStringLiteral("args"), QJsonArray::fromStringList(args)},
                       {QStringLiteral("env"), envToJson(env)}};
}

QJsonArray toJson(const QList<McpServerStdio>& servers)
{
    QJsonArray a;
    for (const McpServerStdio& s : servers) a.append(s.toJson());
    return a;
}

QJsonObject InitializeRequest::toJson() const
{
    // name and version are always sent; title only when set.
    QJsonObject info{{QStringLiteral("name"), clientName}, {QStringLiteral("version"), clientVersion}};
    if (clientTitle) info.insert(QStringLiteral("title"), *clientTitle);
    // The capability flags are sent as set on the request: "fs" nests the two file flags, and
    // "terminal" is a single flag.
    return QJsonObject{
        {QStringLiteral("protocolVersion"), protocolVersion},
        {QStringLiteral("clientCapabilities"),
         QJsonObject{{QStringLiteral("fs"), QJsonObject{{QStringLiteral("readTextFile"), readTextFile},
                                                         {QStringLiteral("writeTextFile"), writeTextFile}}},
                     {QStringLiteral("terminal"), terminal}}},
        {QStringLiteral("clientInfo"), info},
    };
}

std::expected<InitializeResponse, QString> InitializeResponse::fromJson(const QJsonValue& v)
{
    Reader r(v, "initialize response");
    InitializeResponse out;
    out.raw = r.object();
    // Only protocolVersion is checked. Every other member stays available through raw.
    out.protocolVersion = static_cast<int>(r.integer("protocolVersion"));
    return finish(r, std::move(out));
}

QJsonObject NewSessionRequest::toJson() const
{
    // mcpServers is always sent, as an empty array when the list is empty.
    return QJsonObject{{QStringLiteral("cwd"), cwd}, {QStringLiteral("mcpServers"), acp::toJson(mcpServers)}};
}

std::expected<NewSessionResponse, QString> NewSessionResponse::fromJson(const QJsonValue& v)
{
    Reader r(v, "new session response");
    NewSessionResponse out;
    out.sessionId = r.string("sessionId");
    // modes and models are optional. When present, they must decode fully or the whole response
    // fails.
    out.modes = r.nested<SessionModeState>("modes");
    out.models = r.nested<SessionModelState>("models");
    return finish(r, std::move(out));
}

QJsonObject LoadSessionRequest::toJson() const
{
    return QJsonObject{{QStringLiteral("sessionId"), sessionId},
                       {QStringLiteral("cwd"), cwd},
                       {QStringLiteral("mcpServers"), acp::toJson(mcpServers)}};
}

std::expected<LoadSessionResponse, QString> LoadSessionResponse::fromJson(const QJsonValue& v)
{
    // Some agents answer a load with null.
    if (v.isNull() || v.isUndefined()) return LoadSessionResponse{};
    Reader r(v, "load session response");
    LoadSessionResponse out;
    out.modes = r.nested<SessionModeState>("modes");
    out.models = r.nested<SessionModelState>("models");
    return finish(r, std::move(out));
}

QJsonObject PromptRequest::toJson() const
{
    // Each block goes through ContentBlock::toJson, so text blocks are rebuilt and other blocks
    // are sent as received.
    QJsonArray blocks;
    for (const ContentBlock& b : prompt) blocks.append(b.toJson());
    return QJsonObject{{QStringLiteral("sessionId"), sessionId}, {QStringLiteral("prompt"), blocks}};
}

std::expected<PromptResponse, QString> PromptResponse::fromJson(const QJsonValue& v)
{
    // Only success matters; the stop reason is kept when it is there.
    PromptResponse out;
    // This never fails: a non-object result or a missing or non-text stopReason gives an empty
    // stopReason.
    out.stopReason = v.toObject().value(u"stopReason").toString();
    return out;
}

QJsonObject CancelNotification::toJson() const
{
    return QJsonObject{{QStringLiteral("sessionId"), sessionId}};
}

QJsonObject SetSessionModeRequest::toJson() const
{
    return QJsonObject{{QStringLiteral("sessionId"), sessionId}, {QStringLiteral("modeId"), modeId}};
}

QJsonObject SetSessionModelRequest::toJson() const
{
    return QJsonObject{{QStringLiteral("sessionId"), sessionId}, {QStringLiteral("modelId"), modelId}};
}

QJsonObject ListSessionsRequest::toJson() const
{
    QJsonObject o{{QStringLiteral("cwd"), cwd}};
    // cursor is sent only when set; cwd always.
    if (cursor) o.insert(QStringLiteral("cursor"), *cursor);
    return o;
}

std::expected<ListSessionsResponse, QString> ListSessionsResponse::fromJson(const QJsonValue& v)
{
    Reader r(v, "session list");
    ListSessionsResponse out;
    // A listed session without a text sessionId stops the loop and fails the whole list.
    for (const QJsonValue& item : r.array("sessions")) {
        Reader s(item, "listed session");
        SessionInfo info;
        info.sessionId = s.string("sessionId");
        info.title = s.optString("title");
        if (!s.ok()) {
            r.fail(s.error());
            break;
        }
        out.sessions.append(info);
    }
    // An absent or null nextCursor gives nullopt.
    out.nextCursor = r.optString("nextCursor");
    return finish(r, std::move(out));
}

// ---- agent to client ------------------------------------------------------

std::expected<ReadTextFileRequest, QString> ReadTextFileRequest::fromJson(const QJsonValue& v)
{
    Reader r(v, "fs/read_text_file");
    ReadTextFileRequest q;
    q.sessionId = r.string("sessionId");
    q.path = r.string("path");
    // line and limit stay nullopt when absent or null, and sliceLines then returns the whole file.
    // When present, they must be integers.
    q.line = r.optInteger("line");
    q.limit = r.optInteger("limit");
    return finish(r, std::move(q));
}

QJsonObject ReadTextFileRequest::toJson() const
{
    QJsonObject o{{QStringLiteral("sessionId"), sessionId}, {QStringLiteral("path"), path}};
    // Mirrors fromJson: the optional bounds are written only when set.
    if (line) o.insert(QStringLiteral("line"), *line);
    if (limit) o.insert(QStringLiteral("limit"), *limit);
    return o;
}

QJsonObject ReadTextFileResponse::toJson() const
{
    return QJsonObject{{QStringLiteral("content"), content}};
}

std::expected<WriteTextFileRequest, QString> WriteTextFileRequest::fromJson(const QJsonValue& v)
{
    Reader r(v, "fs/write_text_file");
    WriteTextFileRequest q;
    q.sessionId = r.string("sessionId");
    q.path = r.string("path");
    // content is required, though empty text is accepted.
    q.content = r.string("content");
    return finish(r, std::move(q));
}

std::expected<CreateTerminalRequest, QString> CreateTerminalRequest::fromJson(const QJsonValue& v)
{
    Reader r(v, "terminal/create");
    CreateTerminalRequest q;
    q.sessionId = r.string("sessionId");
    q.command = r.string("command");
    // When args is absent, the default list is kept. When present, a non-text element fails the
    // request.
    if (r.present("args")) q.args = r.stringList("args");
    if (r.present("env")) {
        for (const QJsonValue& item : r.array("env")) {
            Reader e(item, "environment variable");
            // Both members are required. A missing name is reported ahead of a missing value,
            // since fail() keeps the first.
            EnvVariable var{e.string("name"), e.string("value")};
            if (!e.ok()) {
                r.fail(e.error());
                break;
            }
            q.env.append(var);
        }
    }
    q.cwd = r.optString("cwd");
    // outputByteLimit may be left out or null; if present, it must be an integer.
    q.outputByteLimit = r.optInteger("outputByteLimit");
    return finish(r, std::move(q));
}

QJsonObject CreateTerminalResponse::toJson() const
{
    return QJsonObject{{QStringLiteral("terminalId"), terminalId}};
}

std::expected<TerminalRequest, QString> TerminalRequest::fromJson(const QJsonValue& v)
{
    Reader r(v, "terminal request");
    TerminalRequest q;
    q.sessionId = r.string("sessionId");
    // Every terminal method after create names its terminal through this pair of required texts.
    q.terminalId = r.string("terminalId");
    return finish(r, std::move(q));
}

QJsonObject TerminalExitStatus::toJson() const
{
    QJsonObject o;
    // exitCode and signal are always present, as null when unset.
    o.insert(QStringLiteral("exitCode"), exitCode ? QJsonValue(*exitCode) : QJsonValue());
    o.insert(QStringLiteral("signal"), signal ? QJsonValue(*signal) : QJsonValue());
    return o;
}

QJsonObject TerminalOutputResponse::toJson() const
{
    QJsonObject o{{QStringLiteral("output"), output}, {QStringLiteral("truncated"), truncated}};
    // exitStatus is added only when set.
    if (exitStatus) o.insert(QStringLiteral("exitStatus"), exitStatus->toJson());
    return o;
}

std::expected<PermissionOption, QString> PermissionOption::fromJson(const QJsonValue& v)
{
    Reader r(v, "permission option");
    PermissionOption o;
    o.raw = r.object();
    o.optionId = r.string("optionId");
    o.name = r.string("name");
    // kind is kept as free text; it is not mapped to a word list.
    o.kind = r.string("kind");
    return finish(r, std::move(o));
}

std::expected<RequestPermissionRequest, QString> RequestPermissionRequest::fromJson(const QJsonValue& v)
{
    Reader r(v, "session/request_permission");
    RequestPermissionRequest q;
    q.raw = r.object();
    q.sessionId = r.string("sessionId");
    // Uses the same missing-or-failed pattern as tool call content. The call is decoded as a
    // ToolCallUpdate, so its kind and status must be known words when present.
    if (auto call = r.nested<ToolCallUpdate>("toolCall")) q.toolCall = *call;
    else r.fail(QStringLiteral("\"toolCall\" missing"));
    // options is a required list, and one bad option rejects the request.
    q.options = r.list<PermissionOption>("options");
    return finish(r, std::move(q));
}

QJsonObject RequestPermissionResponse::toJson() const
{
    QJsonObject outcome;
    // With an option chosen this gives {"outcome":{"outcome":"selected","optionId":...}}; without
    // one, {"outcome":{"outcome":"cancelled"}}.
    if (selectedOptionId) {
        outcome.insert(QStringLiteral("outcome"), QStringLiteral("selected"));
        outcome.insert(QStringLiteral("optionId"), *selectedOptionId);
    } else {
        outcome.insert(QStringLiteral("outcome"), QStringLiteral("cancelled"));
    }
    return QJsonObject{{QStringLiteral("outcome"), outcome}};
}

} // namespace acp
