/*
 * Drives one agent conversation: the constructor queues start(), which checks for npx on PATH,
 * fetches the agent package through NpxPackage if it is not cached, and launches it through
 * AcpClient. It then initializes the agent and loads the stored session, or opens a new one;
 * sessionReady marks the start good and enqueues any prompts typed meanwhile. Prompts wait in
 * m_pendingPrompts and go out one turn at a time; each turn adds an empty assistant placeholder,
 * and endTurn removes it if it stayed empty. The public calls run their work through queued
 * invocations, and every asynchronous callback first checks a QPointer, most also m_terminated. On
 * a failed start or the agent's end, prompts that were never sent remain as user messages, and a
 * note says how many were not sent.
 */
#include "agents/ACPSession.h"

#include "agents/ACPSessionDelegate.h"
#include "agents/MCPServerStore.h"
#include "agents/SessionUpdateRules.h"
#include "platform/NpxPackage.h"
#include "platform/ShellEnvironment.h"
#include "platform/acp/AcpClient.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace {

template <class F>
void later(QObject* context, F&& f)
{
    // The call is queued on context's event loop, so it runs after the current call returns; Qt
    // drops it if context is destroyed first.
    QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}

SessionModeInfo modeInfo(const acp::SessionMode& m)
{
    // Copies the schema fields one by one, raw JSON included, into the chat model's type.
    return SessionModeInfo{m.id, m.name, m.description, m.raw};
}

ModelInfoEntry modelInfo(const acp::ModelInfo& m)
{
    return ModelInfoEntry{m.modelId, m.name, m.description, m.raw};
}

} // namespace

ACPSessionOptions& ACPSession::defaultOptions()
{
    // A function-local static: created on first call, shared by the whole process, and returned as
    // a mutable reference, so a change there is seen by every later caller.
    static ACPSessionOptions options;
    return options;
}

QString ACPSession::npxNotFoundText()
{
    return QStringLiteral("`npx` not found on PATH. Install Node (which provides `npx`) \u2014 same prerequisite as the `claude` CLI.");
}

QString ACPSession::notRunningText()
{
    return QStringLiteral("The agent is not running, so your message was not sent.");
}

ACPSession::ACPSession(AgentKind kind, const QString& workingDirectory, const std::optional<QString>& existingSessionId,
                       ACPSessionOptions options, QObject* parent)
    : ChatRuntime(parent)
    , m_kind(kind)
    , m_workingDirectory(workingDirectory)
    , m_existingSessionId(existingSessionId)
    , m_options([&] {
        // Missing providers are filled here, so later code calls m_options.environment() and
        // m_options.mcpServers() unchecked; both are read again at each start and session open.
        if (!options.environment) options.environment = [] { return ShellEnvironment::enriched(); };
        if (!options.mcpServers) options.mcpServers = [] { return MCPServerStore::shared().enabledConfigs(); };
        return options;
    }())
    , m_client(new AcpClient(this))
{
    m_client->setTerminateGraceMs(m_options.terminateGraceMs);
    // Every end of the agent process, including one caused by a failed start or by terminate(),
    // comes through agentEnded.
    connect(m_client, &AcpClient::processEnded, this, [this] { agentEnded(); });
    // Deferred so that the status and error signals start() may emit fire only after the creator
    // has had the chance to connect to them.
    later(this, [this] { start(); });
}

ACPSession::~ACPSession()
{
    // The client first: it stops its I/O thread, so no request of the agent
    // reaches the delegate while it goes away.
    delete m_client;
    // Nulled so agentProcessId() reports 0 for anything later in destruction; deleting a child
    // QObject removes it from its parent, so it is not deleted a second time.
    m_client = nullptr;
}

qint64 ACPSession::agentProcessId() const
{
    return m_client ? m_client->processId() : 0;
}

qint64 ACPSession::installProcessId() const
{
    // Stays 0 when the package was already cached, because m_package is only created for an
    // install.
    return m_package ? m_package->processId() : 0;
}

std::optional<QString> ACPSession::resolveBinary(const QString& name, const QProcessEnvironment& environment)
{
    // Empty PATH entries are skipped, and the first regular, executable file wins: with PATH
    // "/a::/b", /a/npx is tried before /b/npx.
    const QStringList folders = environment.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts);
    for (const QString& folder : folders) {
        const QString path = folder + u'/' + name;
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable()) return path;
    }
    return std::nullopt;
}

// ---- start ------------------------------------------------------------------

void ACPSession::start()
{
    // terminate() sets this flag at once, so a start still waiting in the queue launches nothing.
    if (m_terminated) return;
    // The delegate is shared with the client as its request handler; releaseTerminals later
    // reaches its terminals through this same pointer.
    m_delegateBox = std::make_shared<ACPSessionDelegate>(this, m_workingDirectory, m_options.environment);
    m_client->setRequestHandler(m_delegateBox);
    // Reading starts before the launch, so nothing the agent says (a replay
    // included) is missed.
    m_consumer = connect(m_client, &AcpClient::notificationReceived, this, &ACPSession::handle);

    const QProcessEnvironment env = m_options.environment();
    if (!resolveBinary(QStringLiteral("npx"), env)) {
        setErrorText(npxNotFoundText());
        setStatus(AgentStatus::errored);
        // With m_startFailed set, sendAsync keeps later prompts as unsent messages instead of
        // buffering them for a start that will not come.
        m_startFailed = true;
        keepUnsentPrompts(std::exchange(m_startupPrompts, {}));
        return;
    }
    const QString package = QString::fromLatin1(kClaudeAgentPackage);
    if (NpxPackage::isCached(package, env)) {
        launchAgent(env);
        return;
    }
    // Not downloaded yet: npx fetches it first, which on a slow link takes far
    // longer than the agent may take to answer, so that runs on its own first.
    m_package = new NpxPackage(package, this);
    QPointer<ACPSession> self(this);
    // The callback may come after the session was destroyed or terminated, so it checks both
    // before launching anything.
    m_package->install(m_workingDirectory, env, m_options.installTimeoutMs,
                       [self, env](std::expected<void, QString> installed) {
                           if (!self || self->m_terminated) return;
                           if (!installed) {
                               self->startFailed(installed.error());
                               return;
                           }
                           self->launchAgent(env);
                       });
}

void ACPSession::launchAgent(const QProcessEnvironment& env)
{
    QPointer<ACPSession> self(this);
    // The agent is run through /usr/bin/env, so npx is found on the PATH of the environment given;
    // -y lets npx install without asking.
    m_client->launch(QStringLiteral("/usr/bin/env"),
                     {QStringLiteral("npx"), QStringLiteral("-y"), QString::fromLatin1(kClaudeAgentPackage)},
                     m_workingDirectory, env, [self](AcpClient::Result<void> launched) {
                         if (!self || self->m_terminated) return;
                         if (!launched) {
                             self->startFailed(launched.error().localizedDescription());
                             return;
                         }
                         acp::InitializeRequest init;
                         init.protocolVersion = 1;
                         init.clientName = QStringLiteral("corvanta");
                         init.clientVersion = QStringLiteral("0.1.0");
                         // A failed or timed-out initialize ends the start through startFailed,
                         // like any earlier step.
                         self->m_client->initialize(init, [self](AcpClient::Result<acp::InitializeResponse> r) {
                             if (!self || self->m_terminated) return;
                             if (!r) {
                                 self->startFailed(r.error().localizedDescription());
                                 return;
                             }
                             self->openProtocolSession();
                         }, self->m_options.initializeTimeoutMs);
                     });
}

void ACPSession::openProtocolSession()
{
    QPointer<ACPSession> self(this);
    const QList<acp::McpServerStdio> servers = m_options.mcpServers();
    // With no stored id there is nothing to resume, so a new session is opened directly.
    if (!m_existingSessionId) {
        newProtocolSession(servers);
        return;
    }
    // Notifications the agent sends during the load reach handle, which start() connected before
    // the launch.
    m_client->loadSession(acp::LoadSessionRequest{*m_existingSessionId, m_workingDirectory, servers},
                          [self, servers](AcpClient::Result<acp::LoadSessionResponse> r) {
                              if (!self || self->m_terminated) return;
                              if (!r) {
                                  // A conversation the agent no longer has: a new one in
                                  // the same folder, whose id then replaces the stored one.
                                  if (r.error().kind == AcpError::Kind::remote && r.error().code == AcpError::resourceNotFound) {
                                      self->newProtocolSession(servers);
                                      return;
                                  }
                                  self->startFailed(r.error().localizedDescription());
                                  return;
                              }
                              // After a successful load the stored id becomes the live id, and
                              // failUnfinishedToolCalls runs before the session is marked ready.
                              self->setSessionId(self->m_existingSessionId);
                              self->failUnfinishedToolCalls();
                              self->sessionReady(r->modes, r->models);
                          });
}

void ACPSession::newProtocolSession(const QList<acp::McpServerStdio>& servers)
{
    QPointer<ACPSession> self(this);
    m_client->newSession(acp::NewSessionRequest{m_workingDirectory, servers},
                         [self](AcpClient::Result<acp::NewSessionResponse> r) {
                             if (!self || self->m_terminated) return;
                             if (!r) {
                                 self->startFailed(r.error().localizedDescription());
                                 return;
                             }
                             // The new id replaces any stored one, including one the agent
                             // answered resourceNotFound for.
                             self->setSessionId(r->sessionId);
                             self->sessionReady(r->modes, r->models);
                         });
}

void ACPSession::sessionReady(const std::optional<acp::SessionModeState>& modes,
                              const std::optional<acp::SessionModelState>& models)
{
    // A state the agent does not send leaves the earlier lists and current id as they were.
    if (modes) {
        QList<SessionModeInfo> list;
        for (const acp::SessionMode& m : modes->availableModes) list.append(modeInfo(m));
        m_availableModes = list;
        m_currentModeId = modes->currentModeId;
        emit modesChanged();
    }
    if (models) {
        QList<ModelInfoEntry> list;
        for (const acp::ModelInfo& m : models->availableModels) list.append(modelInfo(m));
        m_availableModels = list;
        m_currentModelId = models->currentModelId;
        emit modelsChanged();
    }
    setStatus(AgentStatus::idle);
    // m_started marks a good start: agentEnded writes its end notice only when this is set.
    m_started = true;
    // Prompts typed while the agent was starting go now, after any replay.
    for (const QString& text : std::exchange(m_startupPrompts, {})) enqueue(text);
}

void ACPSession::startFailed(const QString& text)
{
    setErrorText(QStringLiteral("Failed to start Claude: ") + text);
    setStatus(AgentStatus::errored);
    m_startFailed = true;
    // Disconnected first, so notifications arriving during the terminate no longer reach handle.
    disconnect(m_consumer);
    m_client->terminate();
    keepUnsentPrompts(std::exchange(m_startupPrompts, {}));
}

// Prompts that can no longer reach the agent stay visible as user messages.
void ACPSession::keepUnsentPrompts(const QStringList& prompts)
{
    if (prompts.isEmpty()) return;
    for (const QString& text : prompts) {
        appendMessage(ChatMessage::make(ChatMessage::Role::user, {ChatMessage::TextBlock{text}}));
        // Only the first prompt gives a title, and only while the agent has set none.
        if (!m_agentTitle) setAgentTitle(SessionUpdateRules::derivedTitle(text));
    }
    reportUnsent(prompts.size());
}

// Says, after the failure already shown, how many prompts never reached the agent.
void ACPSession::reportUnsent(qsizetype count)
{
    if (count <= 0) return;
    // The count picks the wording: 1 gives notRunningText(), and 3 gives "The agent is not
    // running, so 3 messages were not sent."
    const QString note = count == 1 ? notRunningText()
                                    : QStringLiteral("The agent is not running, so %1 messages were not sent.").arg(count);
    if (m_endText) {
        // Beside the notice of the agent's end, where the user looks.
        m_endText = *m_endText + u'\n' + note;
        emit endTextChanged();
        return;
    }
    // Appended on a new line below any earlier error, such as the start failure, instead of
    // replacing it.
    setErrorText(m_errorText ? *m_errorText + u'\n' + note : note);
}

QString ACPSession::endNoticeText(int exitCode, bool crashed, const QString& lastOutput)
{
    // When crashed is set, the exit code is reported as the signal number; otherwise "The agent
    // exited with code 1." for code 1, followed by the last output if there is any, and the advice
    // on how to go on.
    QString text = crashed ? QStringLiteral("The agent stopped (killed by signal %1).").arg(exitCode)
                           : QStringLiteral("The agent exited with code %1.").arg(exitCode);
    if (!lastOutput.isEmpty())
        text += QStringLiteral("\nLast output: ") + lastOutput;
    text += QStringLiteral("\nTo go on, close this chat and choose Reopen Closed Chat to resume the conversation, "
                           "or Clear Conversation to start a new one.");
    return text;
}

void ACPSession::agentEnded()
{
    // Runs before the guard below, so terminals are released even after a failed start or
    // terminate().
    releaseTerminals();
    // Only an agent that stops by itself after a good start: a failed start
    // and terminate() say what happened on their own.
    if (m_terminated || !m_started) return;
    disconnect(m_consumer);
    // Nobody is left to answer: the sheet goes with the agent.
    if (m_pendingPermission) {
        m_pendingPermission.reset();
        emit pendingPermissionChanged();
    }
    // With end information the notice goes in m_endText; without it, the client's own description
    // becomes the error text.
    if (const auto end = m_client->endInfo()) {
        m_endText = endNoticeText(end->exitCode, end->crashed, end->lastOutput);
        emit endTextChanged();
    } else {
        setErrorText(m_client->endDescription());
    }
    setStatus(AgentStatus::exited);
    // What was queued behind the turn in flight can no longer be sent; the
    // user messages stay in the transcript.
    const qsizetype unsent = m_pendingPrompts.size();
    setPendingPrompts({});
    reportUnsent(unsent);
}

// Commands the agent ran in terminals run in groups of their own, so ending
// the agent's group leaves them; nobody can release them once it is gone.
void ACPSession::releaseTerminals()
{
    if (m_delegateBox) m_delegateBox->term.releaseAll();
}

// ---- prompts ----------------------------------------------------------------

void ACPSession::send(const QString& text)
{
    // Queued, so that sending from inside a signal handler never re-enters the session's own state
    // changes.
    later(this, [this, text] { sendAsync(text); });
}

void ACPSession::sendAsync(const QString& text)
{
    // No agent can take the prompt: it is kept as a user message, and reportUnsent adds a note of
    // 1.
    if (m_terminated || m_startFailed || (m_client && m_client->hasEnded())) {
        keepUnsentPrompts({text});
        return;
    }
    // Before a session id exists, the prompt is only buffered and not yet in the transcript;
    // sessionReady enqueues it, or cancelAsync or a failed start shows it.
    if (!m_sessionId) {
        m_startupPrompts.append(text);
        return;
    }
    enqueue(text);
}

void ACPSession::enqueue(const QString& text)
{
    // The user message is shown at once, even when the prompt must wait behind a turn in flight.
    appendMessage(ChatMessage::make(ChatMessage::Role::user, {ChatMessage::TextBlock{text}}));
    if (!m_agentTitle) setAgentTitle(SessionUpdateRules::derivedTitle(text));
    // A new list is built because setPendingPrompts emits only when the list differs.
    setPendingPrompts(m_pendingPrompts + QStringList{text});
    drainQueue();
}

void ACPSession::drainQueue()
{
    // At most one turn is in flight, and nothing is sent before the session exists or after
    // terminate().
    if (m_inFlight || !m_sessionId || m_pendingPrompts.isEmpty() || m_terminated) return;
    if (m_client->hasEnded()) {
        // The agent is gone: what is queued cannot be sent (its user messages stay).
        const qsizetype unsent = m_pendingPrompts.size();
        setPendingPrompts({});
        reportUnsent(unsent);
        return;
    }
    QStringList rest = m_pendingPrompts;
    const QString prompt = rest.takeFirst();
    setPendingPrompts(rest);
    setInFlight(true);
    setStatus(AgentStatus::busy);
    // An empty assistant message stands for the reply; its id is kept in
    // m_currentAssistantMessageID until endTurn clears it.
    ChatMessage placeholder = ChatMessage::make(ChatMessage::Role::assistant, {ChatMessage::TextBlock{}});
    m_currentAssistantMessageID = placeholder.id;
    appendMessage(placeholder);

    QPointer<ACPSession> self(this);
    m_client->prompt(acp::PromptRequest{*m_sessionId, {acp::ContentBlock::makeText(prompt)}},
                     [self](AcpClient::Result<acp::PromptResponse> r) {
                         if (!self) return;
                         self->endTurn(r ? std::nullopt : std::optional<QString>(r.error().localizedDescription()));
                     });
}

namespace {

bool hasNothingIn(const ChatMessage& m)
{
    // Empty text, thinking and plan blocks count as nothing; any other block counts as content,
    // and a message with no blocks is empty.
    for (const ChatMessage::Block& b : m.blocks) {
        if (const auto* t = std::get_if<ChatMessage::TextBlock>(&b)) {
            if (!t->text.isEmpty()) return false;
        } else if (const auto* th = std::get_if<ChatMessage::ThinkingBlock>(&b)) {
            if (!th->text.isEmpty()) return false;
        } else if (const auto* p = std::get_if<ChatMessage::PlanBlock>(&b)) {
            if (!p->entries.isEmpty()) return false;
        } else {
            return false; // a tool call always counts
        }
    }
    return true;
}

} // namespace

void ACPSession::endTurn(const std::optional<QString>& failure)
{
    if (!failure) {
        const qsizetype i = currentAssistantIndex();
        // An empty placeholder left by a successful turn is removed, together with the tool cards.
        if (i >= 0 && hasNothingIn(m_messages.at(i))) {
            m_messages.removeAt(i);
            m_toolCards.clear();
            emit messagesChanged();
        }
        setStatus(AgentStatus::idle);
    } else {
        // A turn cut short by the agent's own end is told by the end notice.
        if (!(m_client->hasEnded() && m_started && !m_terminated))
            setErrorText(*failure);
        // A failed turn leaves the placeholder in place; only the status shows the error.
        setStatus(AgentStatus::errored);
    }
    setInFlight(false);
    m_cancelling = false;
    m_currentAssistantMessageID.reset();
    // Both run on later turns of the event loop, after this turn's state is reset, so the next
    // prompt does not start inside the callback of the last.
    later(this, [this] { drainQueue(); });
    later(this, [this] { refreshTitleFromAgent(); });
}

void ACPSession::cancel()
{
    later(this, [this] { cancelAsync(); });
}

void ACPSession::cancelAsync()
{
    // The queue is emptied, but the turn in flight is only asked to stop, through the cancel
    // notification below.
    setPendingPrompts({});
    // Prompts still waiting for the start are dropped too, but stay visible.
    for (const QString& text : std::exchange(m_startupPrompts, {}))
        appendMessage(ChatMessage::make(ChatMessage::Role::user, {ChatMessage::TextBlock{text}}));
    // Without a session there is no turn to cancel and no permission can be waiting.
    if (!m_sessionId) return;
    m_client->cancel(acp::CancelNotification{*m_sessionId});
    // The agent expects every permission request of the turn answered
    // "cancelled"; until the turn ends, late ones are answered so at once.
    if (m_inFlight) m_cancelling = true;
    // A request the user has not answered yet is answered "cancelled" like the late ones.
    if (m_pendingPermission) resolvePermission(std::nullopt);
}

void ACPSession::terminate()
{
    // Seen at once by a start still under way: it launches nothing more.
    m_terminated = true;
    // The rest waits for the event loop; terminateAsync sets the flag again.
    later(this, [this] { terminateAsync(); });
}

void ACPSession::terminateAsync()
{
    m_terminated = true;
    disconnect(m_consumer);
    // An install still running is cancelled, so its callback launches nothing.
    if (m_package) m_package->cancel();
    QPointer<ACPSession> self(this);
    // Exited is set only once the client reports the process gone.
    m_client->terminate([self] {
        if (self) self->setStatus(AgentStatus::exited);
    });
    releaseTerminals();
}

void ACPSession::selectMode(const QString& modeId)
{
    if (!m_sessionId) return;
    // The choice is shown at once; a failed request only sets the error text and does not undo it.
    if (m_currentModeId != modeId) {
        m_currentModeId = modeId;
        emit modesChanged();
    }
    const QString session = *m_sessionId;
    QPointer<ACPSession> self(this);
    // The session id is captured now, so the request goes to the session that was current when the
    // mode was picked.
    later(this, [self, session, modeId] {
        if (!self) return;
        self->m_client->setSessionMode(acp::SetSessionModeRequest{session, modeId}, [self](AcpClient::Result<acp::EmptyResponse> r) {
            if (self && !r) self->setErrorText(QStringLiteral("Set mode failed: ") + r.error().localizedDescription());
        });
    });
}

void ACPSession::selectModel(const QString& modelId)
{
    if (!m_sessionId) return;
    if (m_currentModelId != modelId) {
        m_currentModelId = modelId;
        emit modelsChanged();
    }
    const QString session = *m_sessionId;
    QPointer<ACPSession> self(this);
    later(this, [self, session, modelId] {
        if (!self) return;
        self->m_client->setSessionModel(acp::SetSessionModelRequest{session, modelId}, [self](AcpClient::Result<acp::EmptyResponse> r) {
            if (self && !r) self->setErrorText(QStringLiteral("Set model failed: ") + r.error().localizedDescription());
        });
    });
}

// ---- title ------------------------------------------------------------------

void ACPSession::refreshTitleFromAgent()
{
    if (!m_sessionId) return;
    pollTitle(0, m_agentTitle);
}

void ACPSession::pollTitle(int attempt, std::optional<QString> previous)
{
    // One attempt per delay in titlePollDelaysMs; when the delays run out, polling stops without a
    // title.
    if (attempt >= m_options.titlePollDelaysMs.size()) return;
    QPointer<ACPSession> self(this);
    // Each attempt waits its own delay; with delays {500, 2000}, the agent is asked at most twice,
    // 500 ms and then 2000 ms after the previous attempt.
    QTimer::singleShot(m_options.titlePollDelaysMs[attempt], this, [self, attempt, previous] {
        if (!self || !self->m_sessionId) return;
        const QString id = *self->m_sessionId;
        self->m_client->listSessions(acp::ListSessionsRequest{self->m_workingDirectory, std::nullopt},
                                     [self, attempt, previous, id](AcpClient::Result<acp::ListSessionsResponse> r) {
            if (!self) return;
            if (r) {
                for (const acp::SessionInfo& s : r->sessions) {
                    if (s.sessionId != id) continue;
                    // Only spaces and tabs are trimmed, and only to see whether the title is
                    // blank; the untrimmed title is the one stored.
                    static const QString blanks = QStringLiteral(" \t");
                    QString trimmed = s.title.value_or(QString());
                    while (!trimmed.isEmpty() && blanks.contains(trimmed.front())) trimmed.remove(0, 1);
                    while (!trimmed.isEmpty() && blanks.contains(trimmed.back())) trimmed.chop(1);
                    // A title is taken only when it is non-blank and differs from the one held
                    // when polling began; otherwise the next attempt follows.
                    if (s.title && !trimmed.isEmpty() && s.title != previous) {
                        self->setAgentTitle(s.title);
                        return;
                    }
                    // Once the matching session is found, the other entries do not matter.
                    break;
                }
            }
            self->pollTitle(attempt + 1, previous);
        });
    });
}

// ---- permissions --------------------------------------------------------------

void ACPSession::parkPermission(const acp::RequestPermissionRequest& request,
                                AcpReply<acp::RequestPermissionResponse> reply)
{
    // Withdrawn by the agent on its way here: nothing to show.
    if (reply.isAnswered()) return;
    // Once a cancel is under way, each request of the turn is answered "cancelled" at once,
    // without being shown.
    if (m_cancelling) {
        reply(acp::RequestPermissionResponse::cancelled());
        return;
    }
    // One request is shown at a time: a newer one replaces the earlier, which
    // still gets its one answer.
    if (m_pendingPermission) m_pendingPermission->continuation(acp::RequestPermissionResponse::cancelled());
    // The reply is moved in, so only the parked copy can answer this request.
    m_pendingPermission = PendingPermission{request, std::move(reply)};
    emit pendingPermissionChanged();
}

void ACPSession::dropAnsweredPermission()
{
    // Drops a parked request that was already answered elsewhere, so a sheet is not shown for it.
    if (!m_pendingPermission || !m_pendingPermission->continuation.isAnswered()) return;
    m_pendingPermission.reset();
    emit pendingPermissionChanged();
}

void ACPSession::resolvePermission(const std::optional<acp::PermissionOption>& option)
{
    if (!m_pendingPermission) return;
    // Taken out before the answer is given, so a call made from inside the continuation finds
    // nothing parked and cannot answer twice.
    const PendingPermission waiting = *std::exchange(m_pendingPermission, std::nullopt);
    emit pendingPermissionChanged();
    waiting.continuation(option ? acp::RequestPermissionResponse::selected(option->optionId)
                                : acp::RequestPermissionResponse::cancelled());
}

// ---- setters ------------------------------------------------------------------

void ACPSession::setStatus(AgentStatus status)
{
    // Each setter emits only on a real change: setPendingPrompts({}) on an empty list, for
    // example, emits nothing.
    if (m_status == status) return;
    m_status = status;
    emit statusChanged();
}

void ACPSession::setErrorText(const QString& text)
{
    if (m_errorText == text) return;
    m_errorText = text;
    emit errorTextChanged();
}

void ACPSession::setAgentTitle(const std::optional<QString>& title)
{
    if (m_agentTitle == title) return;
    m_agentTitle = title;
    emit agentTitleChanged();
}

void ACPSession::setSessionId(const std::optional<QString>& id)
{
    if (m_sessionId == id) return;
    m_sessionId = id;
    emit sessionIdChanged();
}

void ACPSession::setInFlight(bool inFlight)
{
    if (m_inFlight == inFlight) return;
    m_inFlight = inFlight;
    emit inFlightChanged();
}

void ACPSession::setPendingPrompts(const QStringList& prompts)
{
    if (m_pendingPrompts == prompts) return;
    m_pendingPrompts = prompts;
    emit pendingPromptsChanged();
}
