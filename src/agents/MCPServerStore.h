#pragma once

#include "agents/MCPServerEntry.h"
#include "platform/acp/AcpSchema.h"

#include <QList>
#include <QObject>

#include <expected>

// The user's list of MCP servers, kept in "mcp.json" in the application's
// support folder and handed to every protocol session a chat-style agent
// creates or loads. The file is read once, when the store is made; every
// change writes it again, atomically and readable by the user alone (the
// servers' environments often hold tokens). A file that exists but cannot be
// read or decoded is moved aside before the first write, so the user's list
// is never silently replaced.
class MCPServerStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<MCPServerEntry> servers READ servers NOTIFY serversChanged)
public:
    explicit MCPServerStore(const QString& storePath, QObject* parent = nullptr);

    // The process-wide store, made on first use (from any thread, once).
    static MCPServerStore& shared();
    static QString defaultStorePath();

    const QList<MCPServerEntry>& servers() const { return m_servers; }
    QString storePath() const { return m_storePath; }

    void add(const MCPServerEntry& entry);
    // Replaces the first entry with the same id; nothing happens without one.
    void update(const MCPServerEntry& entry);
    // Removes every entry with the id, then saves in any case.
    void remove(const QUuid& id);

    // The enabled entries that have a name and a command, in order.
    QList<acp::McpServerStdio> enabledConfigs() const;

    // "mcp.json" content and its strict reading (one bad element rejects all).
    static QByteArray encode(const QList<MCPServerEntry>& servers);
    static std::expected<QList<MCPServerEntry>, QString> decode(const QByteArray& data);

signals:
    void serversChanged();

private:
    void setServers(const QList<MCPServerEntry>& servers);
    void load();
    void save();

    QString m_storePath;
    QList<MCPServerEntry> m_servers;
    bool m_keepAside = false; // the file on disk is the user's and was not read
};
