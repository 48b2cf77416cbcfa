#include "remote/RemoteSessionBridge.h"

// The assistant's half of the bridge: questions, the vault's inbox and
// ingests, email drafts and sending, and desktop control.

void RemoteSessionBridge::query(const QUuid&, const QString&, const std::optional<QString>&,
                                std::function<void(const QString&)>, std::function<void(QueryOutcome)> onDone)
{
    onDone(QueryOutcome{false, {}, QStringLiteral("wiki vault not found"), std::nullopt});
}

void RemoteSessionBridge::cancelQuery() {}

void RemoteSessionBridge::react(const QString&, const QString&) {}

QList<InboxItemDTO> RemoteSessionBridge::listInbox() { return {}; }

void RemoteSessionBridge::ingest(const QString& captureId, const std::optional<QString>&,
                                 std::function<void(ServerFrame::IngestProposal)> onDone)
{
    onDone(ServerFrame::IngestProposal{captureId, QString(), {}, false, QStringLiteral("wiki vault not found")});
}

void RemoteSessionBridge::approveIngest(const QString& id, std::function<void(ServerFrame::IngestApplied)> onDone)
{
    onDone(ServerFrame::IngestApplied{id, false, QStringLiteral("unknown proposal")});
}

void RemoteSessionBridge::rejectIngest(const QString&) {}

void RemoteSessionBridge::composeEmail(const QUuid& id, const QString&, SendFrame send)
{
    send(ServerFrame::EmailSendResult{id, false, QStringLiteral("email disabled")});
}

void RemoteSessionBridge::approveEmailSend(const QUuid& id, const QString&, const QString&, const QString&,
                                           const QString&, SendFrame send)
{
    send(ServerFrame::EmailSendResult{id, false, QStringLiteral("email disabled")});
}

void RemoteSessionBridge::discardEmailDraft(const QUuid&) {}

void RemoteSessionBridge::control(const QUuid& id, const QString&, SendFrame send)
{
    send(ServerFrame::ControlDone{id, false, QStringLiteral("the control task exited with an error")});
}

void RemoteSessionBridge::stopControl(const QUuid&) {}
