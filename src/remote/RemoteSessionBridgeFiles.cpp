/*
 * Hands a phone connection's file transfers to the transfer manager, rooted at the vault path, and
 * cancels them by connection and transfer id.
 */
#include "remote/RemoteSessionBridge.h"

#include "assistant/ivra/IvraVaultPath.h"

// Vault files served to phones.

void RemoteSessionBridge::serveFile(const QUuid& connectionID, const QString& id, const QString& path,
                                    ServeRelay relay)
{
    m_transfers->serve(connectionID, id, ivraVaultPath(), path, std::move(relay));
}

void RemoteSessionBridge::cancelServe(const QUuid& connectionID, const QString& id)
{
    m_transfers->cancel(connectionID, id);
}
