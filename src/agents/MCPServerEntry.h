#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

// One MCP server of the user's own, started by chat-style agents over its
// standard input and output.
struct MCPServerEntry {
    QUuid id = QUuid::createUuid();
    QString name;
    QString command; // a path or a name, as the agent will run it
    QStringList args;
    QMap<QString, QString> env;
    bool enabled = true;

    bool operator==(const MCPServerEntry&) const = default;
};
