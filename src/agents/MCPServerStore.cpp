/*
 * Keeps the user's MCP server entries in memory and mirrors them to a JSON file. The constructor
 * creates the file's folder and loads once. add, update and remove each build a changed copy, pass
 * it to setServers, which emits serversChanged only on a real difference, and then save. A failed
 * open or decode sets m_keepAside, and the next save first renames the unread file with a
 * ".corrupt-" suffix. enabledConfigs turns the entries into the protocol's stdio server configs.
 */
#include "agents/MCPServerStore.h"

#include "platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

MCPServerStore::MCPServerStore(const QString& storePath, QObject* parent)
    : QObject(parent)
    , m_storePath(storePath)
{
    // Creates every missing folder above the store file so a later write has somewhere to land.
    QDir().mkpath(QFileInfo(m_storePath).absolutePath());
    load();
}

MCPServerStore& MCPServerStore::shared()
{
    // A function-local static is set up once, even when the first calls come from several threads
    // at the same time; the store is never deleted.
    static MCPServerStore* store = new MCPServerStore(defaultStorePath());
    return *store;
}

QString MCPServerStore::defaultStorePath()
{
    return Paths::applicationSupportCorvanta() + QStringLiteral("/mcp.json");
}

void MCPServerStore::setServers(const QList<MCPServerEntry>& servers)
{
    // An equal list emits nothing, but the calling add, update or remove still saves.
    if (servers == m_servers) return;
    m_servers = servers;
    emit serversChanged();
}

void MCPServerStore::add(const MCPServerEntry& entry)
{
    auto list = m_servers;
    list.append(entry);
    setServers(list);
    save();
}

void MCPServerStore::update(const MCPServerEntry& entry)
{
    for (qsizetype i = 0; i < m_servers.size(); ++i) {
        if (m_servers[i].id != entry.id) continue;
        auto list = m_servers;
        list[i] = entry;
        setServers(list);
        save();
        return;
    }
}

void MCPServerStore::remove(const QUuid& id)
{
    auto list = m_servers;
    list.removeIf([&](const MCPServerEntry& e) { return e.id == id; });
    setServers(list);
    save();
}

QList<acp::McpServerStdio> MCPServerStore::enabledConfigs() const
{
    QList<acp::McpServerStdio> out;
    for (const MCPServerEntry& e : m_servers) {
        // An enabled entry with an empty name or command is left out; for example, one with name
        // "" and command "npx" yields no config.
        if (!e.enabled || e.command.isEmpty() || e.name.isEmpty()) continue;
        acp::McpServerStdio s{e.name, e.command, e.args, {}};
        // QMap iterates in key order, so the environment list comes out sorted by variable name.
        for (auto it = e.env.cbegin(); it != e.env.cend(); ++it) s.env.append(acp::EnvVariable{it.key(), it.value()});
        out.append(s);
    }
    return out;
}

QByteArray MCPServerStore::encode(const QList<MCPServerEntry>& servers)
{
    QJsonArray array;
    for (const MCPServerEntry& e : servers) {
        QJsonObject env;
        for (auto it = e.env.cbegin(); it != e.env.cend(); ++it) env.insert(it.key(), it.value());
        // Each id is written as 36 upper-case characters without braces, the form decode checks
        // for; all six members are always written, as decode requires.
        array.append(QJsonObject{
            {QStringLiteral("id"), e.id.toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("name"), e.name},
            {QStringLiteral("command"), e.command},
            {QStringLiteral("args"), QJsonArray::fromStringList(e.args)},
            {QStringLiteral("env"), env},
            {QStringLiteral("enabled"), e.enabled},
        });
    }
    // A "/" can only stand inside a string here, where it is written escaped.
    return QJsonDocument(array).toJson(QJsonDocument::Compact).replace('/', "\\/");
}

std::expected<QList<MCPServerEntry>, QString> MCPServerStore::decode(const QByteArray& data)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError) return std::unexpected(err.errorString());
    if (!doc.isArray()) return std::unexpected(QStringLiteral("not a list"));
    QList<MCPServerEntry> out;
    for (const QJsonValue& item : doc.array()) {
        if (!item.isObject()) return std::unexpected(QStringLiteral("an element is not an object"));
        const QJsonObject o = item.toObject();
        const QJsonValue id = o.value(u"id"), name = o.value(u"name"), command = o.value(u"command"),
                         args = o.value(u"args"), env = o.value(u"env"), enabled = o.value(u"enabled");
        if (!id.isString() || !name.isString() || !command.isString() || !args.isArray() || !env.isObject()
            || !enabled.isBool())
            return std::unexpected(QStringLiteral("an element lacks a member or has a wrong type"));
        // The length check rejects other forms QUuid::fromString would also read, such as the
        // 38-character braced form.
        const QString idText = id.toString();
        const QUuid uuid = QUuid::fromString(idText);
        // A null result is also what a malformed text gives; the all-zero id
        // itself is as valid as any other.
        if (idText.size() != 36 || (uuid.isNull() && idText != QStringLiteral("00000000-0000-0000-0000-000000000000")))
            return std::unexpected(QStringLiteral("an id is not a UUID"));
        MCPServerEntry e;
        e.id = uuid;
        e.name = name.toString();
        e.command = command.toString();
        for (const QJsonValue& a : args.toArray()) {
            if (!a.isString()) return std::unexpected(QStringLiteral("an argument is not text"));
            e.args.append(a.toString());
        }
        const QJsonObject envObject = env.toObject();
        for (auto it = envObject.constBegin(); it != envObject.constEnd(); ++it) {
            if (!it.value().isString()) return std::unexpected(QStringLiteral("an environment value is not text"));
            e.env.insert(it.key(), it.value().toString());
        }
        e.enabled = enabled.toBool();
        out.append(e);
    }
    return out;
}

void MCPServerStore::load()
{
    QFile file(m_storePath);
    // A missing file is a normal first start: the list stays empty and nothing is marked to be
    // moved aside.
    if (!file.exists()) return;
    if (!file.open(QIODevice::ReadOnly)) {
        // An unreadable or undecodable file leaves the list empty but marks the file to be moved
        // aside before anything overwrites it.
        m_keepAside = true;
        return;
    }
    auto decoded = decode(file.readAll());
    if (!decoded) {
        m_keepAside = true;
        return;
    }
    m_servers = *decoded;
}

void MCPServerStore::save()
{
    if (m_keepAside && QFileInfo::exists(m_storePath)) {
        // The aside name is the store path, then ".corrupt-", then the current seconds since 1970.
        const QString aside = m_storePath + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentSecsSinceEpoch());
        // Without a copy kept aside the list is not written: the user's file wins.
        if (!QFile::rename(m_storePath, aside)) return;
    }
    // Cleared before writing, so only the first save after a bad load moves a file aside.
    m_keepAside = false;
    (void)Paths::writeAtomically(m_storePath, encode(m_servers), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
