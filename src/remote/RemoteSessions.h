#pragma once

#include "model/ViewDriver.h"
#include "remote/FolderDTO.h"
#include "remote/PreviewController.h"
#include "remote/ServerFrame.h"
#include "remote/SessionDTO.h"

#include <QByteArrayView>
#include <QList>
#include <QStringList>
#include <QString>
#include <QUuid>

#include <expected>
#include <functional>
#include <optional>

// A terminal's grid, as a phone is told it.
struct TerminalSize {
    int cols = 0;
    int rows = 0;
    bool operator==(const TerminalSize&) const = default;
};

// Where a finished upload ended up: the session it was for and the file's path.
struct UploadResult {
    QUuid id;
    QString path;
    bool operator==(const UploadResult&) const = default;
};

// How a file transfer reaches its phone: frames go out through send, in
// order, on the main thread.
struct ServeRelay {
    std::function<void(const ServerFrame&)> send;
    // A chunk frame already encoded (UTF-8 JSON), sent in order with the
    // frames of send; unset: chunks go through send.
    std::function<void(const QByteArray&)> sendEncoded;
    // The connection's data not yet handed to the system, in bytes; a
    // transfer sends its next chunk only while little is waiting. Unset:
    // nothing is counted.
    std::function<qint64()> unsentBytes;
    // Calls the function once, on the main thread, the next time some of
    // that data was written; never once the connection has ended.
    std::function<void(std::function<void()>)> whenWritten;
};

// The end of a question, as queryDone carries it.
struct QueryOutcome {
    bool ok = false;
    QStringList citations;
    std::optional<QString> error;
    std::optional<QString> ivraReaction;
    bool operator==(const QueryOutcome&) const = default;
};

// Everything a phone connection asks of the application. Main thread only;
// no operation fails loudly: lists come back empty, results as nullopt.
class RemoteSessions {
public:
    // One chunk of a terminal's raw output, valid during the call only.
    using OutputHandler = std::function<void(QByteArrayView chunk)>;

    virtual ~RemoteSessions() = default;

    virtual QList<SessionDTO> sessions() = 0;
    virtual QList<FolderDTO> listFolders() = 0;
    virtual std::optional<QUuid> createSession(const QString& cwd, const QString& kind) = 0;
    virtual void renameSession(const QUuid& id, const QString& name) = 0;
    virtual void closeSession(const QUuid& id) = 0;
    // The connection is recorded as the owner of the output subscription,
    // which replaces any earlier one on that session.
    virtual std::optional<TerminalSize> attach(const QUuid& id, const QUuid& connectionID, OutputHandler onOutput) = 0;
    // Drops the session's subscription only when this connection made it.
    virtual void detach(const QUuid& id, const QUuid& connectionID) = 0;
    virtual void input(const QUuid& id, const QByteArray& bytes) = 0;
    virtual void resize(const QUuid& id, qint64 cols, qint64 rows) = 0;
    virtual ViewDriver currentDriver(const QUuid& id) = 0;
    virtual std::optional<TerminalSize> claimView(const QUuid& id, const QUuid& connectionID,
                                                  OutputHandler onOutput) = 0;
    virtual void connectionGone(const QUuid& connectionID) = 0;
    // Shares a development server's port on the tailnet: the URL, or why not.
    // Both answer later, on the main thread.
    virtual void startPreview(qint64 port, std::function<void(std::expected<QString, PreviewError>)> done) = 0;
    virtual void stopPreview(std::function<void()> done) = 0;

    // Files. Uploads and transfers belong to the connection that began them:
    // an id is looked up only under its own connection.
    // An error text, or nullopt when the upload began.
    virtual std::optional<QString> beginUpload(const QUuid& connectionID, const QUuid& id, const QString& uploadId,
                                               const QString& filename, qint64 size,
                                               const std::optional<QString>& dest) = 0;
    virtual std::optional<QString> appendUpload(const QUuid& connectionID, const QString& uploadId, qint64 seq,
                                                const QByteArray& data) = 0;
    // Answers later, on the main thread: where the file went, or nullopt
    // when the upload failed.
    virtual void finishUpload(const QUuid& connectionID, const QString& uploadId,
                              std::function<void(std::optional<UploadResult>)> done) = 0;
    virtual void cancelUpload(const QUuid& connectionID, const QString& uploadId) = 0;
    virtual void serveFile(const QUuid& connectionID, const QString& id, const QString& path, ServeRelay relay) = 0;
    virtual void cancelServe(const QUuid& connectionID, const QString& id) = 0;

    // The assistant. Callbacks and frames arrive on the main thread.
    using SendFrame = std::function<void(const ServerFrame&)>;
    virtual void query(const QUuid& id, const QString& text, const std::optional<QString>& attachmentPath,
                       std::function<void(const QString&)> onChunk, std::function<void(QueryOutcome)> onDone) = 0;
    virtual void cancelQuery() = 0;
    virtual void react(const QString& emoji, const QString& question) = 0;
    virtual QList<InboxItemDTO> listInbox() = 0;
    virtual void ingest(const QString& captureId, const std::optional<QString>& note,
                        std::function<void(ServerFrame::IngestProposal)> onDone) = 0;
    virtual void approveIngest(const QString& id, std::function<void(ServerFrame::IngestApplied)> onDone) = 0;
    virtual void rejectIngest(const QString& id) = 0;
    virtual void composeEmail(const QUuid& id, const QString& instruction, SendFrame send) = 0;
    virtual void approveEmailSend(const QUuid& id, const QString& to, const QString& cc, const QString& subject,
                                  const QString& body, SendFrame send) = 0;
    virtual void discardEmailDraft(const QUuid& id) = 0;
    virtual void control(const QUuid& id, const QString& instruction, SendFrame send) = 0;
    virtual void stopControl(const QUuid& id) = 0;

    // Kept for the phones' push notices and live-activity updates; nothing answers.
    virtual void registerPush(const QString& secret) = 0;
    virtual void registerLiveActivity(const QString& token) = 0;
};
