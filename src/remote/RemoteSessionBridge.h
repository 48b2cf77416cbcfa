#pragma once

#include "assistant/ivra/IvraIngestController.h"
#include "assistant/ivra/IvraQueryController.h"
#include "remote/AssistantDependencies.h"
#include "remote/LiveActivityRegistry.h"
#include "remote/PushRegistry.h"
#include "remote/RemoteSessions.h"
#include "remote/RemoteUploadReceiver.h"
#include "remote/ServeTransfers.h"

#include "platform/Paths.h"

#include <QHash>
#include <QPointer>
#include <QUuid>

#include <memory>
#include <optional>

class AgentSession;
class AppState;
class LiveIvraRunner;
class TerminalBridge;

// The one object through which phones act on the application: lists,
// creates, renames and closes sessions, and streams, types into, resizes and
// takes over terminal sessions. At most one phone receives a session's
// output; the bridge remembers which connection made that subscription, so
// another phone's detach cannot end it. Main thread only.
class RemoteSessionBridge : public RemoteSessions {
public:
    // The grid a terminal made for a phone is sized to (its view is never shown).
    static constexpr int phoneViewWidth = 640;
    static constexpr int phoneViewHeight = 384;
    // Larger resize requests are clamped to this many columns and rows.
    static constexpr qint64 maxResize = 1000;

    // Without a preview controller the bridge makes the live one, with a
    // tailscale worker of its own.
    explicit RemoteSessionBridge(AppState* appState, std::unique_ptr<PreviewController> preview = nullptr,
                                 AssistantDependencies assistant = {});
    ~RemoteSessionBridge() override;

    QList<SessionDTO> sessions() override;
    QList<FolderDTO> listFolders() override;
    std::optional<QUuid> createSession(const QString& cwd, const QString& kind) override;
    void renameSession(const QUuid& id, const QString& name) override;
    void closeSession(const QUuid& id) override;
    std::optional<TerminalSize> attach(const QUuid& id, const QUuid& connectionID, OutputHandler onOutput) override;
    void detach(const QUuid& id, const QUuid& connectionID) override;
    void input(const QUuid& id, const QByteArray& bytes) override;
    void resize(const QUuid& id, qint64 cols, qint64 rows) override;
    ViewDriver currentDriver(const QUuid& id) override;
    std::optional<TerminalSize> claimView(const QUuid& id, const QUuid& connectionID, OutputHandler onOutput) override;
    void connectionGone(const QUuid& connectionID) override;
    void startPreview(qint64 port, std::function<void(std::expected<QString, PreviewError>)> done) override;
    void stopPreview(std::function<void()> done) override;
    void registerPush(const QString& secret) override;
    void registerLiveActivity(const QString& token) override;

    // Files (RemoteSessionBridgeUploads.cpp, RemoteSessionBridgeFiles.cpp).
    std::optional<QString> beginUpload(const QUuid& connectionID, const QUuid& id, const QString& uploadId,
                                       const QString& filename, qint64 size,
                                       const std::optional<QString>& dest) override;
    std::optional<QString> appendUpload(const QUuid& connectionID, const QString& uploadId, qint64 seq,
                                        const QByteArray& data) override;
    void finishUpload(const QUuid& connectionID, const QString& uploadId,
                      std::function<void(std::optional<UploadResult>)> done) override;
    void cancelUpload(const QUuid& connectionID, const QString& uploadId) override;
    void serveFile(const QUuid& connectionID, const QString& id, const QString& path, ServeRelay relay) override;
    void cancelServe(const QUuid& connectionID, const QString& id) override;

    // The assistant (RemoteSessionBridgeAssistant.cpp).
    void query(const QUuid& id, const QString& text, const std::optional<QString>& attachmentPath,
               std::function<void(const QString&)> onChunk, std::function<void(QueryOutcome)> onDone) override;
    void cancelQuery() override;
    void react(const QString& emoji, const QString& question) override;
    QList<InboxItemDTO> listInbox() override;
    void ingest(const QString& captureId, const std::optional<QString>& note,
                std::function<void(ServerFrame::IngestProposal)> onDone) override;
    void approveIngest(const QString& id, std::function<void(ServerFrame::IngestApplied)> onDone) override;
    void rejectIngest(const QString& id) override;
    void composeEmail(const QUuid& id, const QString& instruction, SendFrame send) override;
    void approveEmailSend(const QUuid& id, const QString& to, const QString& cc, const QString& subject,
                          const QString& body, SendFrame send) override;
    void discardEmailDraft(const QUuid& id) override;
    void control(const QUuid& id, const QString& instruction, SendFrame send) override;
    void stopControl(const QUuid& id) override;

    // The computer takes the view back; the phone that drove it, if any.
    std::optional<QUuid> reclaim(const QUuid& id);

    struct Subscription {
        QUuid connection;
        QUuid token;
    };
    const QHash<QUuid, Subscription>& subscriptions() const { return m_subscriptions; }
    PreviewController& preview() const { return *m_preview; }
    // Read from their store on first use, not at construction: the keyring
    // is not asked before anything needs the phones' entries.
    PushRegistry& pushRegistry() const;
    LiveActivityRegistry& liveActivityRegistry() const;
    // After the keyring was unlocked: the lists in use that could not be
    // read are read again (one not used yet is read on first use anyway).
    void readStoredListsAgain();
    const ServeTransfers& transfers() const { return *m_transfers; }

private:
    AgentSession* findSession(const QUuid& id) const;
    TerminalBridge* liveBridge(const QUuid& id);
    void subscribe(const QUuid& id, TerminalBridge* bridge, const QUuid& connectionID, OutputHandler onOutput);
    // Drops the session's subscription, whoever made it.
    void dropSubscription(const QUuid& id);
    static TerminalSize sizeOf(TerminalBridge* bridge);

    QPointer<AppState> m_appState;
    QHash<QUuid, Subscription> m_subscriptions;
    mutable std::unique_ptr<PushRegistry> m_pushRegistry;
    mutable std::unique_ptr<LiveActivityRegistry> m_liveActivityRegistry;
    std::unique_ptr<PreviewController> m_preview;

    // Uploads
    RemoteUploadReceiver m_uploads{Paths::corvantaHome() + QStringLiteral("/uploads")};

    // The assistant: its controllers and email parts are made on first use,
    // then shared by every phone.
    struct MailLogin;
    IvraQueryController& ivra();
    IvraIngestController& ingestController();
    // At launch: ingest worktrees and branches an earlier run left behind.
    void pruneIngestLeftovers();
    EmailCredentials& emailCreds();
    IvraComposeController& compose();
    EmailCache& emailCache();
    IvraControlController& controlController();
    // Switched on, an address and a password stored.
    bool emailEnabled();
    std::optional<QString> storedPassword();
    // Drafts left by an earlier run are removed once they are a day old, and
    // every draft goes when email is switched off.
    void tidyOutbox();
    // Runs fn in a later turn of the main thread, unless the bridge is gone.
    void later(std::function<void()> fn);
    AssistantDependencies m_assistantParts;
    std::shared_ptr<LiveIvraRunner> m_ivraRunner;
    std::unique_ptr<IvraQueryController> m_ivra;
    std::unique_ptr<IvraIngestController> m_ingestController;
    std::unique_ptr<EmailCredentials> m_emailCreds;
    std::unique_ptr<IvraComposeController> m_compose;
    std::shared_ptr<MailLogin> m_mailLogin;
    std::shared_ptr<EmailCache> m_emailCache;
    std::unique_ptr<IvraControlController> m_controlController;
    // Counts questions and cancels: a question waiting for its mail ends
    // unasked once another question or a cancel came after it.
    quint64 m_questionGeneration = 0;
    // Worker results reach the main thread through it, and are dropped once
    // the bridge is gone.
    std::unique_ptr<QObject> m_assistantContext;

    // Transfers
    // Vault files on their way to phones, with their activeServes.
    std::unique_ptr<ServeTransfers> m_transfers = std::make_unique<ServeTransfers>();
};
