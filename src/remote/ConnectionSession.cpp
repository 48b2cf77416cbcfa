/*
 * Handles one phone connection on the main thread. A message first passes the token bucket (in
 * admit, or earlier in payAhead), then the size check, decoding and the pairing gate in
 * handleAllowed; once the peer is paired, dispatch hands each frame to the files, assistant and
 * preview handlers, and otherwise to the terminal-session cases. Terminal output from attached
 * sessions is framed by outputRelay, waits in m_outbox, and leaves when the shared SliceRoundRobin
 * calls runFor. teardown sets m_tornDown, which every entry point checks, and undoes everything
 * this connection registered.
 */
#include "remote/ConnectionSession.h"

#include "model/RemotePairing.h"
#include "platform/QuitTasks.h"
#include "platform/SliceRoundRobin.h"
#include "remote/ClientFrame.h"
#include "remote/PhoneBase64.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace {

// Terminal output for every connection shares one bounded slice per turn of
// the event loop; what is left waits for the next turn.
constexpr qint64 sliceNs = 2'000'000;
constexpr qint64 minShareNs = 250'000;

// Created on first use and given the application object as its parent, so one pump serves every
// connection; it needs a QCoreApplication to exist by then.
SliceRoundRobin& outputPump()
{
    static auto* pump = new SliceRoundRobin(sliceNs, minShareNs, QCoreApplication::instance());
    return *pump;
}

} // namespace

ConnectionSession::ConnectionSession(Init init, QObject* parent)
    : QObject(parent)
    , m_sessions(init.sessions)
    , m_pairing(init.pairing)
    , m_machineName(std::move(init.machineName))
    , m_connections(init.connections)
    , m_connectionID(init.connectionID)
    , m_send(std::move(init.send))
    , m_close(std::move(init.close))
    , m_clock(std::move(init.clock))
    , m_queue(std::move(init.queue))
    , m_flush(std::move(init.flush))
    , m_onPaired(std::move(init.onPaired))
    , m_unsentBytes(std::move(init.unsentBytes))
    , m_drain(std::move(init.drain))
    , m_bucket(TokenBucket::full(m_clock()))
{
    // At quit, the shared task list calls endControlTasksForQuit with the stage's deadline.
    QuitTasks::shared().add(QuitTasks::Stage::endAssistantTasks, QStringLiteral("phone control tasks"), this,
                            [this](const QDeadlineTimer& deadline) { endControlTasksForQuit(deadline); });
}

// Removes this object from the pump even when teardown never ran, so the pump never calls runFor
// on a destroyed session.
ConnectionSession::~ConnectionSession() { outputPump().remove(this); }

void ConnectionSession::emitFrame(const ServerFrame& frame)
{
    // A frame that fails to encode is dropped without any answer.
    if (m_tornDown || !m_send) return;
    const auto text = frame.encode();
    if (!text) return;
    m_send(QString::fromUtf8(*text));
}

void ConnectionSession::emitEncoded(const QByteArray& utf8)
{
    if (m_tornDown) return;
    // Straight into the connection's next write, which is made at once.
    if (m_queue && m_flush) {
        m_queue(utf8);
        m_flush();
    } else if (m_send) {
        m_send(QString::fromUtf8(utf8));
    }
}

// Goes out through another connection's registered client, with no check of this session's own
// state; claimView uses it to tell the previous view owner.
void ConnectionSession::emitFrame(const ServerFrame& frame, const QUuid& to)
{
    const auto text = frame.encode();
    if (!text || !m_connections) return;
    m_connections->send(to, QString::fromUtf8(*text));
}

void ConnectionSession::bytesWritten()
{
    if (m_writeWaiters.empty()) return;
    // The list is emptied before any waiter runs, so a waiter that calls whenWritten again waits
    // for the next bytesWritten instead of firing in this loop.
    const auto waiters = std::exchange(m_writeWaiters, {});
    for (const auto& fn : waiters) fn();
}

// Waiters are cleared at teardown, and new ones are ignored after it.
void ConnectionSession::whenWritten(std::function<void()> fn)
{
    if (!m_tornDown && fn) m_writeWaiters.push_back(std::move(fn));
}

void ConnectionSession::sendSessions() { emitFrame(ServerFrame::Sessions{m_sessions->sessions()}); }

// A null answer counts the refusal without replying, as for control frames and unreadable
// messages. Nine malformed messages each get an answer; the tenth is answered too, and then the
// connection is closed.
void ConnectionSession::refuseUnpaired(const char* answer)
{
    if (answer) emitFrame(ServerFrame::Error{QString::fromLatin1(answer)});
    if (++m_failedPairs >= maxRefusals && m_close) m_close();
}

// m_received already includes this message, so the ordinal is its own number.
void ConnectionSession::dropped()
{
    ++m_dropped;
    emit messageDropped(m_received);
}

// Each handle call uses up one prepaid message. After two payAhead(true) calls, m_paidAhead is 2,
// and the next two messages pass without touching the bucket or m_received.
bool ConnectionSession::admit(quint64 now)
{
    // Counted already when it was paid for.
    if (m_paidAhead > 0) {
        --m_paidAhead;
        return true;
    }
    ++m_received;
    if (m_bucket.allow(now)) return true;
    dropped();
    // A phone over its budget loses the message; a peer that never paired
    // loses the connection.
    if (!m_paired && m_close) m_close();
    return false;
}

// A control frame (message false) costs a token but is not counted as a message. An unpaired
// connection with nine refusals that sends a ping reaches ten, is closed by refuseUnpaired, and
// gets false.
bool ConnectionSession::payAhead(bool message)
{
    if (m_tornDown) return false;
    if (message) ++m_received;
    if (!m_bucket.allow(m_clock())) {
        if (message) dropped();
        if (!m_paired && m_close) m_close();
        return false;
    }
    if (message) {
        ++m_paidAhead;
        return true;
    }
    // The WebSocket answers a ping by itself and never hands it on: before
    // pairing a control frame is refused here, ahead of that answer.
    if (!m_paired) refuseUnpaired(nullptr);
    return !m_tornDown && m_failedPairs < maxRefusals;
}

void ConnectionSession::handle(QByteArrayView utf8)
{
    if (m_tornDown) return;
    const quint64 now = m_clock();
    if (!admit(now)) return;
    handleAllowed(utf8, now);
}

void ConnectionSession::handleText(const QString& text)
{
    if (m_tornDown) return;
    const quint64 now = m_clock();
    if (!admit(now)) return;
    handleAllowed(text.toUtf8(), now);
}

// After pairing, such a message is simply dropped; before pairing it is a refusal with no answer.
void ConnectionSession::handleUnreadable()
{
    if (m_tornDown) return;
    if (!admit(m_clock()) || m_paired) return;
    refuseUnpaired(nullptr);
}

void ConnectionSession::handleAllowed(QByteArrayView utf8, quint64 now)
{
    // Before pairing every message counts as a refusal, whatever is wrong
    // with it: a peer without the token gets a few answers, then no socket.
    if (utf8.size() > maxMessageBytes) {
        // A paired peer gets an error frame and keeps its connection.
        if (m_paired) emitFrame(ServerFrame::Error{QStringLiteral("message too large")});
        else refuseUnpaired("message too large");
        return;
    }
    const auto frame = ClientFrame::decode(utf8);
    if (!frame) {
        if (m_paired) emitFrame(ServerFrame::Error{QStringLiteral("malformed")});
        else refuseUnpaired("malformed");
        return;
    }
    if (!m_paired) {
        const auto* pair = frame->as<ClientFrame::Pair>();
        if (!pair) {
            refuseUnpaired("unpaired");
            return;
        }
        // The timestamp is reset on every refusal, including refusals made for being too soon. For
        // example, after a refusal at 0 s, a retry at 0.6 s is refused uncompared and becomes the
        // new mark, so a retry at 1.2 s is too soon again. Only a full second of quiet gets the
        // token compared.
        const bool tooSoon = m_lastRefusedPair && now - *m_lastRefusedPair < pairRetryNanos;
        if (tooSoon || !m_pairing || !m_pairing->validate(pair->token)) {
            m_lastRefusedPair = now;
            refuseUnpaired("unpaired");
            return;
        }
        // Once paired, the connection is registered as a client, onPaired runs, and the phone gets
        // Paired and then the session list, in that order.
        m_paired = true;
        if (m_connections) {
            // The stored callbacks can outlive this object, so they reach it only through a
            // QPointer and do nothing once it is gone.
            QPointer<ConnectionSession> self(this);
            m_connections->clients.insert(
                m_connectionID,
                RemoteConnections::Client{[self](const QString& text) {
                                              if (self && !self->m_tornDown && self->m_send) self->m_send(text);
                                          },
                                          [self] {
                                              if (self && self->m_close) self->m_close();
                                          }});
        }
        if (m_onPaired) m_onPaired();
        emitFrame(ServerFrame::Paired{m_machineName});
        sendSessions();
        return;
    }
    // From here on, every decoded frame goes to dispatch; a further Pair frame matches no case
    // there.
    dispatch(*frame);
}

RemoteSessions::OutputHandler ConnectionSession::outputRelay(const QUuid& id)
{
    // Every frame of this relay is this prefix, the Base64 text and `"}`:
    // made once by the codec itself, so the frames are exactly its own.
    QByteArray prefix;
    // Encoding an Output with empty data and cutting off the trailing `"}` leaves a prefix ending
    // in `,"data":"`. If the encoding fails or ends differently, the prefix stays empty and each
    // chunk takes the full codec path below.
    if (const auto empty = ServerFrame(ServerFrame::Output{id, QString()}).encode();
        empty && empty->endsWith(",\"data\":\"\"}")) {
        prefix = empty->left(empty->size() - 2);
    }
    QPointer<ConnectionSession> self(this);
    // The id and prefix are copied into the relay; the session is reached through a QPointer
    // because the relay can outlive it.
    return [self, id, prefix](QByteArrayView chunk) {
        if (!self || self->m_tornDown) return;
        // Encoded now (the chunk lives only during this call), sent in a
        // later turn of the event loop, in output order.
        if (prefix.isEmpty()) {
            if (const auto text = ServerFrame(ServerFrame::Output{id, PhoneBase64::encode(chunk)}).encode())
                self->queueOutput(*text);
            return;
        }
        QByteArray frame;
        // Reserving the exact final size means appending the prefix, the Base64 text and the
        // closing `"}` never reallocates.
        frame.reserve(prefix.size() + PhoneBase64::encodedSize(chunk.size()) + 2);
        frame.append(prefix);
        PhoneBase64::appendEncoded(frame, chunk);
        frame.append("\"}", 2);
        self->queueOutput(std::move(frame));
    };
}

// The byte count stays in step with m_outbox: it rises here and falls as sendOutputFor takes each
// frame.
void ConnectionSession::queueOutput(QByteArray frame)
{
    m_outboxBytes += frame.size();
    m_outbox.push_back(std::move(frame));
    outputPump().enqueue(this);
}

// The budget is checked only after a frame is sent, so each share sends at least one frame. A
// torn-down session, or one with no way to send, discards its whole outbox and asks for no further
// turn.
bool ConnectionSession::sendOutputFor(qint64 budgetNs)
{
    QElapsedTimer clock;
    clock.start();
    // A QPointer, because the send can destroy this object as well as end the connection.
    const QPointer<ConnectionSession> alive(this);
    // The frames of one share leave in one write at its end, each still a
    // message of its own, not one write each.
    bool queued = false;
    bool more = false;
    while (!m_outbox.empty()) {
        if (m_tornDown || !(m_queue || m_send)) {
            m_outbox.clear();
            m_outboxBytes = 0;
            return false;
        }
        QByteArray frame = std::move(m_outbox.front());
        m_outbox.pop_front();
        m_outboxBytes -= frame.size();
        if (m_queue) m_queue(frame);
        else m_send(QString::fromUtf8(frame));
        // The send may have ended this connection.
        if (!alive) return false;
        queued = true;
        if (clock.nsecsElapsed() >= budgetNs || outputPump().shouldYield()) {
            more = !m_outbox.empty();
            break;
        }
    }
    // Flushes only on the queue path and only if something was queued, so one share makes a single
    // write.
    if (queued && m_queue && m_flush && !m_tornDown) m_flush();
    return more;
}

void ConnectionSession::later(std::function<void()> fn)
{
    // With this as the context object, Qt drops the call if the session is destroyed first.
    QTimer::singleShot(0, this, std::move(fn));
}

// Preview start and stop are deferred to a later turn and answered by callback; the two push
// registrations take effect at once and send no answer.
bool ConnectionSession::dispatchPreviewAndPush(const ClientFrame& frame)
{
    if (const auto* f = frame.as<ClientFrame::StartPreview>()) {
        const qint64 port = f->port;
        later([this, port] {
            // A connection closed meanwhile has stopped the preview already:
            // a start now would publish a port nobody withdraws.
            if (m_tornDown) return;
            QPointer<ConnectionSession> self(this);
            // The callback may come after this session is gone, so it holds only a QPointer.
            m_sessions->startPreview(port, [self](std::expected<QString, PreviewError> result) {
                if (!self) return;
                if (result) self->emitFrame(ServerFrame::Preview{*result});
                else self->emitFrame(ServerFrame::Error{result.error().message()});
            });
        });
        return true;
    }
    if (frame.as<ClientFrame::StopPreview>()) {
        later([this] {
            QPointer<ConnectionSession> self(this);
            m_sessions->stopPreview([self] {
                if (self) self->emitFrame(ServerFrame::Preview{std::nullopt});
            });
        });
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::RegisterPush>()) {
        m_sessions->registerPush(f->secret);
        return true;
    }
    if (const auto* f = frame.as<ClientFrame::LiveActivityToken>()) {
        m_sessions->registerLiveActivity(f->token);
        return true;
    }
    return false;
}

void ConnectionSession::dispatch(const ClientFrame& frame)
{
    // The specialised handlers are tried first, and the first to claim the frame ends dispatch;
    // frames none of them claims fall through to the cases below.
    if (dispatchFiles(frame) || dispatchAssistant(frame) || dispatchPreviewAndPush(frame)) return;
    std::visit(
        [this](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, ClientFrame::ListSessions>) {
                sendSessions();
            } else if constexpr (std::is_same_v<F, ClientFrame::ListFolders>) {
                emitFrame(ServerFrame::Folders{m_sessions->listFolders()});
            } else if constexpr (std::is_same_v<F, ClientFrame::CreateSession>) {
                const auto id = m_sessions->createSession(f.cwd, f.kind);
                if (!id) {
                    emitFrame(ServerFrame::Error{QStringLiteral("cannot create")});
                    return;
                }
                emitFrame(ServerFrame::SessionCreated{*id});
                sendSessions();
            } else if constexpr (std::is_same_v<F, ClientFrame::RenameSession>) {
                m_sessions->renameSession(f.id, f.name);
                sendSessions();
            } else if constexpr (std::is_same_v<F, ClientFrame::CloseSession>) {
                m_sessions->closeSession(f.id);
                sendSessions();
            } else if constexpr (std::is_same_v<F, ClientFrame::Attach>) {
                // The relay is built before attach succeeds. m_attached remembers the session so
                // that teardown can detach it.
                const auto size = m_sessions->attach(f.id, m_connectionID, outputRelay(f.id));
                if (!size) {
                    emitFrame(ServerFrame::Error{QStringLiteral("cannot attach")});
                    return;
                }
                m_attached.insert(f.id);
                emitFrame(ServerFrame::Attached{f.id, size->cols, size->rows});
            } else if constexpr (std::is_same_v<F, ClientFrame::Detach>) {
                m_sessions->detach(f.id, m_connectionID);
                m_attached.remove(f.id);
            } else if constexpr (std::is_same_v<F, ClientFrame::Input>) {
                // Only the connection that currently drives the view may type or resize; frames
                // from any other connection, and data that is not valid Base64, are ignored
                // without an answer.
                if (!m_sessions->currentDriver(f.id).isRemote(m_connectionID)) return;
                if (const auto bytes = PhoneBase64::decode(f.data)) m_sessions->input(f.id, *bytes);
            } else if constexpr (std::is_same_v<F, ClientFrame::Resize>) {
                if (!m_sessions->currentDriver(f.id).isRemote(m_connectionID)) return;
                m_sessions->resize(f.id, f.cols, f.rows);
            } else if constexpr (std::is_same_v<F, ClientFrame::ClaimView>) {
                claimView(f.id);
            }
            // A pair frame after pairing gets no answer.
        },
        frame.value);
}

void ConnectionSession::claimView(const QUuid& id)
{
    // The driver is read before the claim, because claimView replaces it.
    const ViewDriver before = m_sessions->currentDriver(id);
    const auto size = m_sessions->claimView(id, m_connectionID, outputRelay(id));
    if (!size) {
        emitFrame(ServerFrame::Error{QStringLiteral("cannot attach")});
        return;
    }
    m_attached.insert(id);
    emitFrame(ServerFrame::ViewOwner{id, true});
    // This phone hears that it owns the view before it hears the size.
    emitFrame(ServerFrame::Attached{id, size->cols, size->rows});
    // A remote owner on another connection is told over its own connection that it lost the view;
    // a local owner, or this same connection, is told nothing.
    if (before.isRemote() && before.connection() != m_connectionID)
        emitFrame(ServerFrame::ViewOwner{id, false}, before.connection());
}

void ConnectionSession::teardown()
{
    if (m_tornDown) return;
    // Set first, so that any callback which re-enters during the steps below returns early.
    m_tornDown = true;
    m_writeWaiters.clear();
    m_outbox.clear();
    m_outboxBytes = 0;
    outputPump().remove(this);
    if (m_connections) m_connections->clients.remove(m_connectionID);
    m_sessions->connectionGone(m_connectionID);
    // The set is copied and cleared before the detach calls, so any re-entry finds it already
    // empty.
    const auto attached = m_attached;
    m_attached.clear();
    for (const QUuid& id : attached) m_sessions->detach(id, m_connectionID);
    teardownFiles();
    teardownAssistant();
    // The shared preview stops whoever started it; nobody hears the answer.
    m_sessions->stopPreview([] {});
}
