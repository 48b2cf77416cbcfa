/*
 * Handles the phone's upload and file-serving frames by passing each one to m_sessions under this
 * connection's id. It keeps the ids still open in m_uploadIds and m_serveIds so that teardownFiles
 * can cancel whatever the connection leaves behind. An id enters its set when an upload begins or
 * a serve is requested. It leaves on an append error, at UploadEnd, when a ServeFileDone passes
 * through, or on cancel. Callbacks hold a QPointer to the session and do nothing once it is
 * destroyed; frames of other kinds return false.
 */
#include "remote/ClientFrame.h"
#include "remote/ConnectionSession.h"
#include "remote/PhoneBase64.h"

#include <QPointer>

// Uploads from the phone and vault files served to it.

bool ConnectionSession::dispatchFiles(const ClientFrame& frame)
{
    if (const auto* f = frame.as<ClientFrame::UploadBegin>()) {
        // A refused begin only sends the error and records no id, so teardown has nothing of it to
        // cancel.
        if (const auto error = m_sessions->beginUpload(m_connectionID, f->id, f->uploadId, f->filename, f->size, f->dest)) {
            emitFrame(ServerFrame::Error{*error});
            return true;
        }
        m_uploadIds.insert(f->uploadId);
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::UploadChunk>()) {
        // Data that is not strict, padded Base64 is refused here and never reaches m_sessions.
        const auto bytes = PhoneBase64::decode(f->data);
        if (!bytes) {
            // The upload stays open.
            emitFrame(ServerFrame::Error{QStringLiteral("malformed chunk")});
            return true;
        }
        // After an append error the id is no longer tracked, so teardown issues no cancel for it.
        if (const auto error = m_sessions->appendUpload(m_connectionID, f->uploadId, f->seq, *bytes)) {
            m_uploadIds.remove(f->uploadId);
            emitFrame(ServerFrame::Error{*error});
        }
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::UploadEnd>()) {
        // The id is dropped before the finish starts, so a teardown during the finish does not
        // cancel the upload.
        m_uploadIds.remove(f->uploadId);
        QPointer<ConnectionSession> self(this);
        const QString uploadId = f->uploadId;
        m_sessions->finishUpload(m_connectionID, uploadId, [self, uploadId](std::optional<UploadResult> result) {
            // The finish callback may arrive after the session is gone, and is then ignored.
            if (!self) return;
            if (result) self->emitFrame(ServerFrame::Uploaded{result->id, uploadId, result->path});
            else self->emitFrame(ServerFrame::Error{QStringLiteral("upload failed")});
        });
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::ServeFileRequest>()) {
        // The id stays tracked until a ServeFileDone goes out through relay.send, or until the
        // phone cancels.
        m_serveIds.insert(f->id);
        QPointer<ConnectionSession> self(this);
        const QString id = f->id;
        ServeRelay relay;
        relay.send = [self, id](const ServerFrame& out) {
            if (!self) return;
            if (out.as<ServerFrame::ServeFileDone>()) self->m_serveIds.remove(id);
            self->emitFrame(out);
        };
        relay.sendEncoded = [self](const QByteArray& utf8) {
            if (self) self->emitEncoded(utf8);
        };
        // The flow-control hooks are set only when hasUnsentBytes() holds at request time;
        // otherwise they are left empty.
        if (hasUnsentBytes()) {
            // Once the session is destroyed, zero unsent bytes are reported.
            relay.unsentBytes = [self] { return self ? self->unsentBytes() : 0; };
            relay.whenWritten = [self](std::function<void()> fn) {
                if (self) self->whenWritten(std::move(fn));
            };
        }
        m_sessions->serveFile(m_connectionID, id, f->path, std::move(relay));
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::ServeFileCancel>()) {
        m_serveIds.remove(f->id);
        m_sessions->cancelServe(m_connectionID, f->id);
        return true;
    }
    return false;
}

void ConnectionSession::teardownFiles()
{
    // std::exchange empties each set before the loop runs, so the cancels walk a copy that nothing
    // else can change.
    const auto uploads = std::exchange(m_uploadIds, {});
    for (const QString& id : uploads) m_sessions->cancelUpload(m_connectionID, id);
    const auto serves = std::exchange(m_serveIds, {});
    for (const QString& id : serves) m_sessions->cancelServe(m_connectionID, id);
}
