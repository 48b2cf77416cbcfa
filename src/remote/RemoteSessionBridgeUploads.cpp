#include "remote/RemoteSessionBridge.h"

#include "agents/MonitoredTerminalView.h"
#include "agents/TerminalBridge.h"
#include "agents/TerminalSessionView.h"
#include "assistant/ivra/IvraVault.h"
#include "assistant/ivra/IvraVaultPath.h"
#include "model/AgentSession.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent>

#include <unistd.h>

// Uploads from phones, and their delivery where the phone asked.

namespace {

// The JPEG is made under a temporary name of its own (one a cut-short run
// leaves is removed at the next launch) and then linked into place, so an
// upload that already holds the output's name is never replaced (the
// conversion then fails and the photo is answered as it came).
bool convertWithoutReplacing(const QString& input, const QString& output)
{
    const QString temp = QFileInfo(output).absolutePath() + u'/' + RemoteUploadReceiver::partialPrefix
                         + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".jpg");
    bool ok = ivraHeifConvertToJPEG(input, temp)
              && QFile::setPermissions(temp, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
              && ::link(QFile::encodeName(temp).constData(), QFile::encodeName(output).constData()) == 0;
    QFile::remove(temp);
    return ok;
}

} // namespace

std::optional<QString> RemoteSessionBridge::beginUpload(const QUuid& connectionID, const QUuid& id,
                                                        const QString& uploadId, const QString& filename, qint64 size,
                                                        const std::optional<QString>& dest)
{
    // Without a destination the file is typed into a terminal session.
    if (!dest) {
        const AgentSession* s = findSession(id);
        if (!s || s->style() != ChatStyle::terminal) return QStringLiteral("cannot upload");
    }
    return m_uploads.begin(connectionID, id, uploadId, filename, size, dest);
}

std::optional<QString> RemoteSessionBridge::appendUpload(const QUuid& connectionID, const QString& uploadId,
                                                         qint64 seq, const QByteArray& data)
{
    return m_uploads.append(connectionID, uploadId, seq, data);
}

void RemoteSessionBridge::finishUpload(const QUuid& connectionID, const QString& uploadId,
                                       std::function<void(std::optional<UploadResult>)> done)
{
    const auto finished = m_uploads.finish(connectionID, uploadId);
    if (!finished) {
        done(std::nullopt);
        return;
    }
    const QUuid id = finished->sessionID;
    const QString path = finished->path;

    if (!finished->dest) {
        TerminalBridge* terminal = findSession(id) ? TerminalSessionView::bridge(id) : nullptr;
        if (!terminal) {
            QFile::remove(path);
            done(std::nullopt);
            return;
        }
        terminal->terminalView()->pasteText(path);
        done(UploadResult{id, path});
        return;
    }

    if (*finished->dest == u"wiki") {
        // A vault that is not there is not made here: the upload fails.
        const QString vault = ivraVaultPath();
        const auto moved = QFileInfo(vault).isDir()
                               ? ivraMoveToVaultRaw(path, finished->originalFilename, vault)
                               : std::nullopt;
        if (!moved) {
            QFile::remove(path);
            done(std::nullopt);
            return;
        }
        done(UploadResult{id, *moved});
        return;
    }

    // The converter waits for a child process: a worker runs it, and the
    // answer comes back to the main thread.
    (void)QtConcurrent::run([id, path, done = std::move(done)]() mutable {
        const QString result = ivraConvertHEICToJPEG(path, convertWithoutReplacing).value_or(path);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [id, result, done = std::move(done)] { done(UploadResult{id, result}); }, Qt::QueuedConnection);
    });
}

void RemoteSessionBridge::cancelUpload(const QUuid& connectionID, const QString& uploadId)
{
    m_uploads.cancel(connectionID, uploadId);
}
