#include "remote/RemoteSessionBridge.h"

// Uploads from phones and vault files served to them.

void RemoteSessionBridge::serveFile(const QUuid&, const QString& id, const QString&, ServeRelay relay)
{
    relay.send(ServerFrame::ServeFileDone{id, QStringLiteral("file not found")});
}

void RemoteSessionBridge::cancelServe(const QUuid&, const QString&) {}
