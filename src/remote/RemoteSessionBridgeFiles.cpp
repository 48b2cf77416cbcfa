#include "remote/RemoteSessionBridge.h"

// Vault files served to phones.

void RemoteSessionBridge::serveFile(const QUuid&, const QString& id, const QString&, ServeRelay relay)
{
    relay.send(ServerFrame::ServeFileDone{id, QStringLiteral("file not found")});
}

void RemoteSessionBridge::cancelServe(const QUuid&, const QString&) {}
