#pragma once

#include "model/ViewDriver.h"
#include "remote/FolderDTO.h"
#include "remote/PreviewController.h"
#include "remote/SessionDTO.h"

#include <QByteArrayView>
#include <QList>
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
    // Kept for the phones' push notices and live-activity updates; nothing answers.
    virtual void registerPush(const QString& secret) = 0;
    virtual void registerLiveActivity(const QString& token) = 0;
};
