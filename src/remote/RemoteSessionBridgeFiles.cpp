#include "remote/RemoteSessionBridge.h"

#include "assistant/IvraVaultPath.h"

// Uploads from phones and vault files served to them.

std::optional<QString> RemoteSessionBridge::beginUpload(const QUuid&, const QUuid&, const QString&, const QString&,
                                                        qint64, const std::optional<QString>&)
{
    return QStringLiteral("cannot upload");
}

std::optional<QString> RemoteSessionBridge::appendUpload(const QUuid&, const QString&, qint64, const QByteArray&)
{
    return QStringLiteral("unknown upload");
}

void RemoteSessionBridge::finishUpload(const QUuid&, const QString&,
                                       std::function<void(std::optional<UploadResult>)> done)
{
    done(std::nullopt);
}

void RemoteSessionBridge::cancelUpload(const QUuid&, const QString&) {}

void RemoteSessionBridge::serveFile(const QUuid& connectionID, const QString& id, const QString& path,
                                    ServeRelay relay)
{
    m_transfers->serve(connectionID, id, ivraVaultPath(), path, std::move(relay));
}

void RemoteSessionBridge::cancelServe(const QUuid& connectionID, const QString& id)
{
    m_transfers->cancel(connectionID, id);
}
