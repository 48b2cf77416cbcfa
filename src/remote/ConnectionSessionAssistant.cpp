#include "remote/ClientFrame.h"
#include "remote/ConnectionSession.h"

#include <QPointer>
#include <QTimer>

// Questions, the vault's inbox and ingests, email drafts and desktop control.
// The bridge may call these relays from any thread; each hops to the main
// thread and does nothing once this session is gone or torn down.

namespace {

// Runs fn on the main thread in a later turn, while target lives.
void onMainThread(const QPointer<ConnectionSession>& target, std::function<void(ConnectionSession&)> fn)
{
    if (!target) return;
    QMetaObject::invokeMethod(
        target.data(),
        [target, fn = std::move(fn)] {
            if (target) fn(*target);
        },
        Qt::QueuedConnection);
}

} // namespace

bool ConnectionSession::dispatchAssistant(const ClientFrame& frame)
{
    const QPointer<ConnectionSession> self(this);
    const auto relay = [self](const ServerFrame& out) {
        onMainThread(self, [out](ConnectionSession& s) { s.emitFrame(out); });
    };
    if (const auto* f = frame.as<ClientFrame::Query>()) {
        const QUuid id = f->id;
        m_sessions->query(
            id, f->text, f->attachmentPath, [relay, id](const QString& text) { relay(ServerFrame::QueryChunk{id, text}); },
            [relay, id](QueryOutcome done) {
                relay(ServerFrame::QueryDone{id, done.ok, done.citations, done.error, done.ivraReaction});
            });
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::React>()) {
        m_sessions->react(f->emoji, f->question);
        return true;
    }
    if (frame.as<ClientFrame::ListInbox>()) {
        emitFrame(ServerFrame::Inbox{m_sessions->listInbox()});
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::Ingest>()) {
        m_sessions->ingest(f->captureId, f->note, [relay](ServerFrame::IngestProposal p) { relay(std::move(p)); });
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::ApproveIngest>()) {
        m_sessions->approveIngest(f->id, [relay](ServerFrame::IngestApplied a) { relay(std::move(a)); });
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::RejectIngest>()) {
        m_sessions->rejectIngest(f->id);
        emitFrame(ServerFrame::IngestRejected{f->id});
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::ComposeEmail>()) {
        m_composeIds.insert(f->id);
        m_sessions->composeEmail(f->id, f->instruction, relay);
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::ApproveEmailSend>()) {
        // Until it is sent the draft stays this phone's: a failed send keeps
        // its folder for another try, and the phone's leaving removes it.
        const QUuid id = f->id;
        m_composeIds.insert(id);
        m_sessions->approveEmailSend(id, f->to, f->cc, f->subject, f->body, [self, id](const ServerFrame& out) {
            onMainThread(self, [out, id](ConnectionSession& s) {
                if (const auto* result = out.as<ServerFrame::EmailSendResult>(); result && result->ok)
                    s.m_composeIds.remove(id);
                s.emitFrame(out);
            });
        });
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::DiscardEmailDraft>()) {
        m_sessions->discardEmailDraft(f->id);
        m_composeIds.remove(f->id);
        relay(ServerFrame::EmailDraftDiscarded{f->id});
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::Control>()) {
        const QUuid id = f->id;
        // A second request under the id of this phone's running task is
        // refused; that refusal must not let the task outlive the connection.
        const bool repeated = m_controlIds.contains(id);
        m_controlIds.insert(id);
        m_sessions->control(id, f->instruction, [self, id, repeated](const ServerFrame& out) {
            onMainThread(self, [out, id, repeated](ConnectionSession& s) {
                if (out.as<ServerFrame::ControlDone>() && !repeated) s.m_controlIds.remove(id);
                s.emitFrame(out);
            });
        });
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::StopControl>()) {
        m_controlIds.remove(f->id);
        m_sessions->stopControl(f->id);
        relay(ServerFrame::ControlDone{f->id, true, std::nullopt});
        return true;
    }
    return false;
}

void ConnectionSession::endControlTasksForQuit(const QDeadlineTimer& deadline)
{
    if (m_tornDown) return;
    const auto controls = std::exchange(m_controlIds, {});
    if (controls.isEmpty()) return;
    for (const QUuid& id : controls) {
        m_sessions->stopControl(id);
        emitFrame(ServerFrame::ControlDone{id, false, QStringLiteral("cancelled")});
    }
    if (m_drain) m_drain(deadline);
}

void ConnectionSession::teardownAssistant()
{
    const auto drafts = std::exchange(m_composeIds, {});
    for (const QUuid& id : drafts) m_sessions->discardEmailDraft(id);
    const auto controls = std::exchange(m_controlIds, {});
    for (const QUuid& id : controls) m_sessions->stopControl(id);
    // The one question is shared: any phone leaving ends it.
    m_sessions->cancelQuery();
}
