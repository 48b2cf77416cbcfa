/*
 * Runs the agent process on a dedicated I/O thread and passes what it reads to the main thread in
 * arrival order. AcpConnectionWorker splits standard output into lines, turns them into inbox
 * items (text chunks, notifications, responses) and answers the agent's own requests at once
 * through the request handler on the I/O thread. AcpClientShared is what both threads hold: the
 * mutex-guarded inbox, the flag that allows one queued drain, the handler and the wire. AcpClient
 * on the main thread queues jobs to the worker, keeps its pending requests by integer id, and
 * drains the inbox in time slices, running callbacks and emitting signals. An "ended" item fails
 * every pending request and runs the terminate callbacks.
 */
#include "platform/acp/AcpClient.h"

#include "platform/ChildProcessGroups.h"
#include "platform/JsonNumbers.h"
#include "platform/acp/AcpLineFramer.h"
#include "platform/acp/AcpTextChunkLine.h"
#include "platform/acp/AcpWire.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <deque>
#include <unistd.h>

namespace {

// Longest stretch the main thread spends applying what arrived before it
// lets the event loop draw and handle input again.
constexpr qint64 kSliceMs = 8;
// Only the last 8192 bytes of the agent's error output are kept: readErr trims to this after each
// append, and the ended item carries what is left.
constexpr qsizetype kStderrTail = 8192;

// One unit handed from the I/O thread to the main thread; type decides which fields count:
// response uses id, result and error; notification uses notification; launched uses error or pid;
// ended uses exitCode, crashed, requested and stderrTail.
struct InboxItem {
    enum class Type { response, notification, launched, ended };
    Type type = Type::notification;
    QJsonValue id;
    QJsonValue result;
    std::optional<AcpError> error;
    AcpNotification notification;
    qint64 pid = 0;
    int exitCode = 0;
    bool crashed = false;
    bool requested = false;
    QString stderrTail;
};

// Gives the last line that is non-empty after trimming, e.g. "warn\nfatal: bad key\n  \n" yields
// "fatal: bad key"; an empty string when every line is blank.
QString lastLine(const QString& text)
{
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString l = it->trimmed();
        if (!l.isEmpty()) return l;
    }
    return QString();
}

} // namespace

// Held through shared_ptr by the client and the worker, so it outlives whichever side goes first.
// mutex guards inbox and drainPending; handlerMutex guards handler.
struct AcpClientShared {
    QMutex mutex;
    std::deque<InboxItem> inbox;
    // At most one drain is waiting in the main thread's queue at any time, so
    // a flood of input cannot stack up drains that run back to back.
    bool drainPending = false;
    std::function<void()> wake; // set by the client; posts a drain to the main thread

    QMutex handlerMutex;
    std::weak_ptr<AcpRequestHandler> handler;

    // Used from both threads: the client sends its requests through it and responders send their
    // answers through it; the client sets its sink.
    std::shared_ptr<AcpWire> wire = std::make_shared<AcpWire>();

    // Moves the whole batch in under one lock, so its items stay together and in order. wake() is
    // called outside the lock and only when no drain was pending. The vector is cleared so the
    // caller can keep filling it, which handleLine relies on.
    void post(std::vector<InboxItem>& items)
    {
        if (items.empty()) return;
        bool doWake = false;
        {
            QMutexLocker lock(&mutex);
            for (InboxItem& i : items) inbox.push_back(std::move(i));
            if (!drainPending) {
                drainPending = true;
                doWake = true;
            }
        }
        items.clear();
        if (doWake) wake();
    }

    void post(InboxItem item)
    {
        std::vector<InboxItem> one;
        one.push_back(std::move(item));
        post(one);
    }

    // A strong reference for the length of one call; empty once the owner has released the
    // handler.
    std::shared_ptr<AcpRequestHandler> lockHandler()
    {
        QMutexLocker lock(&handlerMutex);
        return handler.lock();
    }
};

// Owns the agent process on the client's I/O thread.
class AcpConnectionWorker : public QObject {
public:
    explicit AcpConnectionWorker(std::shared_ptr<AcpClientShared> shared)
        : m_shared(std::move(shared))
    {
    }

    // Runs on the I/O thread, because the client deletes the worker through a blocking queued
    // call; it kills whatever still runs.
    ~AcpConnectionWorker() override { shutdownNow(); }

    // Posts exactly one launched item on every path: an error when a process already exists or has
    // ended, or when starting fails; otherwise the pid. waitForStarted(-1) blocks the I/O thread
    // with no time limit until the start succeeds or fails.
    void start(const QString& program, const QStringList& args, const QString& cwd, const QProcessEnvironment& env)
    {
        InboxItem item;
        item.type = InboxItem::Type::launched;
        if (m_proc || m_ended) {
            item.error = AcpError::local(AcpError::Kind::launchFailed, QStringLiteral("The agent was already started"));
            m_shared->post(std::move(item));
            return;
        }
        m_proc = new QProcess(this);
        m_proc->setProgram(program);
        m_proc->setArguments(args);
        if (!cwd.isEmpty()) m_proc->setWorkingDirectory(cwd);
        m_proc->setProcessEnvironment(env);
        // A group of its own, so the agent and everything it starts end together.
        m_proc->setChildProcessModifier([] { ::setpgid(0, 0); });
        connect(m_proc, &QProcess::readyReadStandardOutput, this, [this] { readOut(); });
        connect(m_proc, &QProcess::readyReadStandardError, this, [this] { readErr(); });
        connect(m_proc, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) { finished(code, status); });
        m_proc->start(QIODevice::ReadWrite);
        if (!m_proc->waitForStarted(-1)) {
            item.error = AcpError::local(AcpError::Kind::launchFailed,
                                         QStringLiteral("The agent could not be started: ") + m_proc->errorString());
            delete m_proc;
            m_proc = nullptr;
            // Marked ended so a second start reports "already started" rather than trying again.
            m_ended = true;
            m_shared->post(std::move(item));
            return;
        }
        // setpgid(0, 0) made the child the leader of a group whose id is its pid, so the pid also
        // serves as the group id.
        m_pgid = m_proc->processId();
        ChildProcessGroups::add(m_pgid);
        item.pid = m_pgid;
        m_shared->post(std::move(item));
    }

    // Lines are dropped without notice when no process runs or once terminate was requested, since
    // the input channel is closed then.
    void write(const QByteArray& line)
    {
        if (m_proc && m_proc->state() == QProcess::Running && !m_terminateRequested) m_proc->write(line);
    }

    // With no process it reports a requested end at once, so the client's terminate callbacks
    // still run. Otherwise it closes the agent's input, sends SIGTERM to the group and arms a
    // single-shot SIGKILL after graceMs; later calls are ignored. If the process finishes first,
    // m_pgid is 0 and the timer's kill does nothing.
    void terminate(int graceMs)
    {
        if (!m_proc) {
            InboxItem item;
            item.type = InboxItem::Type::ended;
            item.requested = true;
            m_shared->post(std::move(item));
            return;
        }
        if (m_terminateRequested) return;
        m_terminateRequested = true;
        m_proc->closeWriteChannel();
        signalGroup(SIGTERM);
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this] { signalGroup(SIGKILL); });
        timer->start(graceMs);
    }

    // Kills and reaps at once; used when the client goes away.
    void shutdownNow()
    {
        if (!m_proc) return;
        // Disconnected first so finished() cannot run during the wait below and post an ended item
        // while the client is being torn down.
        m_proc->disconnect(this);
        signalGroup(SIGKILL);
        // Waits at most 5000 ms for the process to be reaped before it is deleted.
        m_proc->waitForFinished(5000);
        ChildProcessGroups::remove(m_pgid);
        m_pgid = 0;
        delete m_proc;
        m_proc = nullptr;
        m_ended = true;
    }

private:
    // A negative pid sends the signal to the whole process group; nothing is sent while m_pgid is
    // 0, i.e. before start or after the process finished.
    void signalGroup(int sig)
    {
        if (m_pgid > 0) ::kill(static_cast<pid_t>(-m_pgid), sig);
    }

    // Complete lines from the framer are parsed into one batch that is posted at once; an
    // unfinished line waits in the framer for more bytes.
    void readOut()
    {
        if (!m_proc) return;
        m_framer.append(m_proc->readAllStandardOutput());
        std::vector<InboxItem> batch;
        QByteArray line;
        while (m_framer.next(line)) handleLine(line, batch);
        m_shared->post(batch);
    }

    void readErr()
    {
        if (!m_proc) return;
        m_errTail.append(m_proc->readAllStandardError());
        if (m_errTail.size() > kStderrTail) m_errTail = m_errTail.right(kStderrTail);
    }

    // Remaining output is read first, and any final line without a newline is taken from the
    // framer, so the agent's last messages are posted ahead of the ended item and answer their
    // requests rather than failing them.
    void finished(int code, QProcess::ExitStatus status)
    {
        readOut();
        std::vector<InboxItem> batch;
        const QByteArray rest = m_framer.takeRest();
        if (!rest.trimmed().isEmpty()) handleLine(rest, batch);
        m_shared->post(batch);
        readErr();
        // Whatever the agent left running in its group goes with it.
        signalGroup(SIGKILL);
        ChildProcessGroups::remove(m_pgid);
        m_pgid = 0;

        InboxItem item;
        item.type = InboxItem::Type::ended;
        item.exitCode = code;
        item.crashed = status == QProcess::CrashExit;
        item.requested = m_terminateRequested;
        item.stderrTail = QString::fromUtf8(m_errTail);
        m_ended = true;
        // deleteLater because this runs inside the process's own finished signal.
        m_proc->deleteLater();
        m_proc = nullptr;
        m_shared->post(std::move(item));
    }

    // Sorts one line: a line readTextChunkLine recognizes becomes a session/update notification
    // carrying the chunk, skipping the JSON parse; otherwise method without id is a notification
    // ($/cancel_request cancels), method with id is a request, an id without method is a response,
    // and anything else is dropped. E.g. {"id":3,"result":{}} becomes a response for id 3.
    void handleLine(const QByteArray& line, std::vector<InboxItem>& batch)
    {
        if (auto chunk = readTextChunkLine(line)) {
            InboxItem item;
            item.type = InboxItem::Type::notification;
            item.notification.method = QStringLiteral("session/update");
            item.notification.textChunk = std::move(chunk);
            batch.push_back(std::move(item));
            return;
        }
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
        if (!doc.isObject()) return; // not a message (stray output): skipped
        const QJsonObject msg = doc.object();
        const QJsonValue method = msg.value(u"method");
        const QJsonValue id = msg.value(u"id");
        // A null id counts as absent, so {"method":"x","id":null} is taken as a notification.
        const bool hasId = !id.isUndefined() && !id.isNull();
        if (method.isString()) {
            if (!hasId && method.toString() == u"$/cancel_request") {
                cancelIncoming(msg.value(u"params").toObject().value(u"requestId"));
                return;
            }
            if (hasId) {
                // Keep arrival order: what came before the request is applied first.
                m_shared->post(batch);
                // The handler is called synchronously here, on the I/O thread.
                dispatchRequest(id, method.toString(), msg.value(u"params"));
                return;
            }
            InboxItem item;
            item.type = InboxItem::Type::notification;
            item.notification.method = method.toString();
            item.notification.params = msg.value(u"params");
            batch.push_back(std::move(item));
            return;
        }
        // With no method and no id the object is neither request nor response and is skipped.
        if (!hasId) return;
        InboxItem item;
        item.type = InboxItem::Type::response;
        item.id = id;
        if (msg.contains(u"error")) item.error = AcpError::fromJson(msg.value(u"error"));
        else item.result = msg.value(u"result");
        batch.push_back(std::move(item));
    }

    // Parses params into the typed request; bad params are answered with invalidParams, a released
    // handler with internalError; otherwise the handler member gets an AcpReply wrapping the
    // responder.
    template <class Request, class Response>
    void call(const QJsonValue& params, const AcpResponder& responder,
              void (AcpRequestHandler::*method)(const Request&, AcpReply<Response>))
    {
        auto request = Request::fromJson(params);
        if (!request) {
            responder.fail(AcpError::remote(AcpError::invalidParams, QStringLiteral("Invalid params: ") + request.error()));
            return;
        }
        const auto handler = m_shared->lockHandler();
        if (!handler) {
            responder.fail(AcpError::remote(AcpError::internalError, QStringLiteral("The client is shutting down")));
            return;
        }
        ((*handler).*method)(*request, AcpReply<Response>(responder));
    }

    // Requests of the agent are keyed by their id as it came, so 7 and "7" differ.
    static QString requestKey(const QJsonValue& id)
    {
        // E.g. id 7 gives "n7" and id "7" gives "s7". Any other type, such as a bool or object,
        // gives an empty key, which remember and cancelIncoming treat as not trackable.
        if (id.isString()) return u's' + id.toString();
        if (id.isDouble()) return u'n' + QString::number(id.toDouble(), 'g', 17);
        return QString();
    }

    // Keeps a weak responder per key; a repeated key replaces the older entry. Pruning runs only
    // when the map reaches m_pruneAt and drops gone or answered responders; the next threshold is
    // max(64, twice what remains), e.g. 50 still open sets it to 100, so pruning cost stays spread
    // out.
    void remember(const QJsonValue& id, const AcpResponder& responder)
    {
        const QString key = requestKey(id);
        if (key.isEmpty()) return;
        if (m_incoming.size() >= m_pruneAt) {
            m_incoming.removeIf([](QHash<QString, AcpResponder::Weak>::iterator it) {
                const AcpResponder r = AcpResponder::lock(it.value());
                return !r.isValid() || r.isAnswered();
            });
            m_pruneAt = std::max<qsizetype>(64, m_incoming.size() * 2);
        }
        m_incoming.insert(key, responder.weak());
    }

    // The agent withdrew one of its requests: answered as cancelled when it
    // still waits; an unknown or answered id is ignored.
    void cancelIncoming(const QJsonValue& id)
    {
        const auto it = m_incoming.constFind(requestKey(id));
        if (it == m_incoming.cend()) return;
        const AcpResponder responder = AcpResponder::lock(it.value());
        m_incoming.erase(it);
        responder.cancel();
    }

    void dispatchRequest(const QJsonValue& id, const QString& method, const QJsonValue& params)
    {
        // The responder is remembered before dispatch, so a request can be cancelled even while
        // its handler is still working on it.
        const AcpResponder responder(m_shared->wire, id);
        remember(id, responder);
        using H = AcpRequestHandler;
        if (method == u"session/request_permission") call(params, responder, &H::requestPermission);
        else if (method == u"fs/read_text_file") call(params, responder, &H::readTextFile);
        else if (method == u"fs/write_text_file") call(params, responder, &H::writeTextFile);
        else if (method == u"terminal/create") call(params, responder, &H::createTerminal);
        else if (method == u"terminal/output") call(params, responder, &H::terminalOutput);
        else if (method == u"terminal/wait_for_exit") call(params, responder, &H::waitForTerminalExit);
        else if (method == u"terminal/kill") call(params, responder, &H::killTerminal);
        else if (method == u"terminal/release") call(params, responder, &H::releaseTerminal);
        else responder.fail(AcpError::remote(AcpError::methodNotFound, QStringLiteral("Method not found: ") + method));
    }

    std::shared_ptr<AcpClientShared> m_shared;
    // Owned by the worker through its QObject parent; null before start and after the process
    // ended or was shut down.
    QProcess* m_proc = nullptr;
    qint64 m_pgid = 0;
    AcpLineFramer m_framer;
    QByteArray m_errTail;
    QHash<QString, AcpResponder::Weak> m_incoming;
    // Size at which remember next prunes m_incoming; recomputed after each prune.
    qsizetype m_pruneAt = 64;
    bool m_terminateRequested = false;
    // Set once a process ended or could not start; start refuses from then on.
    bool m_ended = false;
};

// One outstanding request of the client: its callback and, when a time limit was given, the
// single-shot timer; owned by m_pending under its id.
struct AcpClient::Pending {
    Callback<QJsonValue> done;
    QTimer* timer = nullptr;
};

// Items already taken out of the shared inbox; touched only on the main thread, so it needs no
// lock, and it keeps leftovers between slices.
struct AcpClient::LocalQueue {
    std::deque<InboxItem> items;
};

AcpClient::AcpClient(QObject* parent)
    : QObject(parent)
    , m_shared(std::make_shared<AcpClientShared>())
    , m_local(std::make_unique<LocalQueue>())
{
    // Queued onto this object's thread, so the drain always runs on the main thread whichever
    // thread posted.
    m_shared->wake = [this] { QMetaObject::invokeMethod(this, [this] { drainInbox(); }, Qt::QueuedConnection); };
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("acp-io"));
    // The worker has no parent, so the destructor deletes it explicitly on the I/O thread.
    m_worker = new AcpConnectionWorker(m_shared);
    m_worker->moveToThread(m_thread);
    auto* worker = m_worker;
    // Each line is copied into a queued call on the worker; queued calls to one object run in
    // posting order, so lines reach the agent in send order.
    m_shared->wire->setSink([worker](const QByteArray& line) {
        QMetaObject::invokeMethod(worker, [worker, line] { worker->write(line); }, Qt::QueuedConnection);
    });
    m_thread->start();
}

AcpClient::~AcpClient()
{
    m_shared->wire->close();
    // Kill and reap on the I/O thread, then stop it: no agent outlives its client.
    auto* worker = m_worker;
    // Blocks the main thread until the worker is deleted, which includes shutdownNow's wait of up
    // to 5000 ms.
    QMetaObject::invokeMethod(worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    // Pending callbacks are not run here; only their timers are freed.
    for (auto& [id, p] : m_pending) delete p->timer;
}

void AcpClient::setRequestHandler(std::weak_ptr<AcpRequestHandler> handler)
{
    // Locked because the I/O thread reads the handler through lockHandler.
    QMutexLocker lock(&m_shared->handlerMutex);
    m_shared->handler = std::move(handler);
}

void AcpClient::launch(const QString& program, const QStringList& arguments, const QString& workingDirectory,
                       const QProcessEnvironment& environment, Callback<void> done)
{
    // Only an idle client launches; otherwise the error reaches the callback through the event
    // loop, never inside this call.
    if (m_state != State::idle) {
        const AcpError e = AcpError::local(AcpError::Kind::launchFailed, m_state == State::ended
                                                                             ? QStringLiteral("The agent connection has ended")
                                                                             : QStringLiteral("The agent was already started"));
        QMetaObject::invokeMethod(this, [done, e] { if (done) done(std::unexpected(e)); }, Qt::QueuedConnection);
        return;
    }
    m_state = State::launching;
    m_launchDone = std::move(done);
    auto* worker = m_worker;
    // The callback stays in m_launchDone until the worker's launched item is drained.
    QMetaObject::invokeMethod(worker, [worker, program, arguments, workingDirectory, environment] {
        worker->start(program, arguments, workingDirectory, environment);
    }, Qt::QueuedConnection);
}

// Queued so the callback never runs inside the request() call that failed.
void AcpClient::failLater(Callback<QJsonValue> done, const AcpError& error)
{
    QMetaObject::invokeMethod(this, [done = std::move(done), error] { if (done) done(std::unexpected(error)); },
                              Qt::QueuedConnection);
}

void AcpClient::request(const QString& method, const QJsonValue& params, Callback<QJsonValue> done,
                        std::optional<int> timeoutMs)
{
    // Requests are accepted while launching: start was queued to the worker first, so the write
    // queued by the wire runs after it.
    if (m_state != State::launching && m_state != State::running) {
        failLater(std::move(done), AcpError::local(AcpError::Kind::notRunning, QStringLiteral("The agent is not running")));
        return;
    }
    // Ids start at 1 and are plain integers, which drainInbox matches responses against.
    const qint64 id = ++m_nextId;
    auto pending = std::make_unique<Pending>();
    pending->done = std::move(done);
    if (timeoutMs) {
        pending->timer = new QTimer(this);
        pending->timer->setSingleShot(true);
        const int ms = *timeoutMs;
        connect(pending->timer, &QTimer::timeout, this, [this, id, method, ms] {
            auto it = m_pending.find(id);
            if (it == m_pending.end()) return;
            // Moved out and erased before the callback, and the timer deleted later because this
            // runs in its own timeout; a response arriving afterwards no longer finds the id and
            // is dropped.
            auto p = std::move(it->second);
            m_pending.erase(it);
            p->timer->deleteLater();
            // E.g. 30000 ms reads "30 seconds", 1500 ms reads "1500 ms".
            const QString limit = ms % 1000 == 0 ? QStringLiteral("%1 seconds").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
            if (p->done)
                p->done(std::unexpected(AcpError::local(
                    AcpError::Kind::timeout, QStringLiteral("The agent did not answer \"%1\" within %2").arg(method, limit))));
        });
        pending->timer->start(ms);
    }
    m_pending.emplace(id, std::move(pending));
    QJsonObject msg{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), id}, {QStringLiteral("method"), method}};
    // params is left out of the message entirely when undefined.
    if (!params.isUndefined()) msg.insert(QStringLiteral("params"), params);
    m_shared->wire->sendMessage(msg);
}

bool AcpClient::notify(const QString& method, const QJsonValue& params)
{
    if (m_state != State::launching && m_state != State::running) return false;
    QJsonObject msg{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), method}};
    if (!params.isUndefined()) msg.insert(QStringLiteral("params"), params);
    return m_shared->wire->sendMessage(msg);
}

template <class T>
void AcpClient::typedRequest(const QString& method, const QJsonObject& params, Callback<T> done,
                             std::optional<int> timeoutMs)
{
    // Transport errors pass through; a result that T::fromJson rejects becomes invalidResponse
    // carrying the decoder's message.
    request(method, params, [done = std::move(done)](Result<QJsonValue> r) {
        if (!done) return;
        if (!r) {
            done(std::unexpected(r.error()));
            return;
        }
        auto decoded = T::fromJson(*r);
        if (!decoded) {
            done(std::unexpected(AcpError::local(AcpError::Kind::invalidResponse,
                                                 QStringLiteral("Unexpected answer from the agent (") + decoded.error() + u')')));
            return;
        }
        done(std::move(*decoded));
    }, timeoutMs);
}

void AcpClient::initialize(const acp::InitializeRequest& params, Callback<acp::InitializeResponse> done,
                           std::optional<int> timeoutMs)
{
    typedRequest(QStringLiteral("initialize"), params.toJson(), std::move(done), timeoutMs);
}

void AcpClient::newSession(const acp::NewSessionRequest& params, Callback<acp::NewSessionResponse> done)
{
    typedRequest(QStringLiteral("session/new"), params.toJson(), std::move(done));
}

void AcpClient::loadSession(const acp::LoadSessionRequest& params, Callback<acp::LoadSessionResponse> done)
{
    typedRequest(QStringLiteral("session/load"), params.toJson(), std::move(done));
}

void AcpClient::prompt(const acp::PromptRequest& params, Callback<acp::PromptResponse> done)
{
    typedRequest(QStringLiteral("session/prompt"), params.toJson(), std::move(done));
}

bool AcpClient::cancel(const acp::CancelNotification& params)
{
    return notify(QStringLiteral("session/cancel"), params.toJson());
}

void AcpClient::setSessionMode(const acp::SetSessionModeRequest& params, Callback<acp::EmptyResponse> done)
{
    typedRequest(QStringLiteral("session/set_mode"), params.toJson(), std::move(done));
}

void AcpClient::setSessionModel(const acp::SetSessionModelRequest& params, Callback<acp::EmptyResponse> done)
{
    typedRequest(QStringLiteral("session/set_model"), params.toJson(), std::move(done));
}

void AcpClient::listSessions(const acp::ListSessionsRequest& params, Callback<acp::ListSessionsResponse> done)
{
    typedRequest(QStringLiteral("session/list"), params.toJson(), std::move(done));
}

void AcpClient::terminate(std::function<void()> done)
{
    // Nothing to stop: the client is marked ended and done runs through the event loop.
    if (m_state == State::idle || m_state == State::ended) {
        m_state = State::ended;
        if (done) QMetaObject::invokeMethod(this, done, Qt::QueuedConnection);
        return;
    }
    // Every callback is kept, but only the first call asks the worker to stop; all of them run
    // when the ended item drains. The grace period is read at call time.
    if (done) m_terminateDone.push_back(std::move(done));
    if (m_terminateRequested) return;
    m_terminateRequested = true;
    auto* worker = m_worker;
    const int grace = m_graceMs;
    QMetaObject::invokeMethod(worker, [worker, grace] { worker->terminate(grace); }, Qt::QueuedConnection);
}

void AcpClient::scheduleDrain()
{
    // The pending flag stays set: this is the one drain in the queue.
    QMetaObject::invokeMethod(this, [this] { drainInbox(); }, Qt::QueuedConnection);
}

void AcpClient::finishAll(const AcpError& error)
{
    // Moved out first so callbacks neither see nor change the entries being walked, and every
    // timer is scheduled for deletion before any callback runs.
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto& [id, p] : pending) {
        if (p->timer) p->timer->deleteLater();
    }
    QPointer<AcpClient> self(this);
    for (auto& [id, p] : pending) {
        if (p->done) p->done(std::unexpected(error));
        // If a callback destroyed the client, the remaining callbacks are not run.
        if (!self) return;
    }
}

// Swaps the whole shared inbox out under the lock and applies items unlocked. Once kSliceMs (8 ms)
// has passed it queues another drain and leaves the rest in m_local. drainPending is cleared only
// under the lock with both queues empty, so a post that arrives after that sees the flag clear and
// wakes a new drain.
void AcpClient::drainInbox()
{
    QElapsedTimer clock;
    clock.start();
    QPointer<AcpClient> self(this);
    for (;;) {
        if (m_local->items.empty()) {
            QMutexLocker lock(&m_shared->mutex);
            if (m_shared->inbox.empty()) {
                m_shared->drainPending = false;
                return;
            }
            std::swap(m_local->items, m_shared->inbox);
        }
        while (!m_local->items.empty()) {
            if (clock.elapsed() >= kSliceMs) {
                scheduleDrain();
                return;
            }
            InboxItem item = std::move(m_local->items.front());
            m_local->items.pop_front();
            switch (item.type) {
            case InboxItem::Type::notification:
                emit notificationReceived(item.notification);
                break;
            case InboxItem::Type::response: {
                const auto id = JsonNumbers::integer(item.id);
                // Responses whose id does not convert to an integer cannot match a request of
                // ours.
                if (!id) break; // not an id we handed out
                const auto it = m_pending.find(*id);
                if (it == m_pending.end()) break; // timed out, or not ours
                auto p = std::move(it->second);
                m_pending.erase(it);
                if (p->timer) p->timer->deleteLater();
                if (p->done) {
                    if (item.error) p->done(std::unexpected(*item.error));
                    else p->done(item.result);
                }
                break;
            }
            case InboxItem::Type::launched: {
                // Taken out before the call so the launch callback runs at most once.
                auto done = std::move(m_launchDone);
                m_launchDone = nullptr;
                if (item.error) {
                    m_state = State::ended;
                    if (done) done(std::unexpected(*item.error));
                } else {
                    m_pid = item.pid;
                    // Moves to running only while still launching; any other state is left as it
                    // is.
                    if (m_state == State::launching) m_state = State::running;
                    if (done) done({});
                }
                break;
            }
            case InboxItem::Type::ended: {
                // No pid means the process never ran, e.g. terminate() before launch: no
                // processEnded is emitted then.
                const bool wasAlive = m_pid != 0;
                // A terminate() that crossed the agent's own exit reports a
                // second end: what happened first stays the description.
                const bool again = m_state == State::ended && m_streamEnded;
                m_pid = 0;
                m_state = State::ended;
                QString why;
                // E.g. exit code 1 with last error line "bad token" reads "The agent process
                // exited with code 1: bad token"; a requested stop gets no error line appended.
                if (item.requested) why = QStringLiteral("The agent process was stopped");
                else if (item.crashed) why = QStringLiteral("The agent process was killed by signal %1").arg(item.exitCode);
                else why = QStringLiteral("The agent process exited with code %1").arg(item.exitCode);
                const QString detail = lastLine(item.stderrTail);
                if (!item.requested && !detail.isEmpty()) why += QStringLiteral(": ") + detail;
                if (!again) {
                    m_endDescription = why;
                    m_endInfo = EndInfo{item.exitCode, item.crashed, item.requested, detail};
                }
                finishAll(AcpError::local(AcpError::Kind::connectionClosed, why));
                if (!self) return;
                if (!m_streamEnded) {
                    m_streamEnded = true;
                    emit notificationStreamEnded();
                    if (!self) return;
                }
                if (wasAlive) {
                    emit processEnded(item.exitCode, item.crashed, item.requested);
                    if (!self) return;
                }
                // Moved out first so a callback that calls terminate() again is not run in this
                // loop.
                auto dones = std::move(m_terminateDone);
                m_terminateDone.clear();
                for (auto& d : dones) {
                    d();
                    if (!self) return;
                }
                break;
            }
            }
            // Any callback or slot above may have destroyed the client; nothing of it may be
            // touched after that.
            if (!self) return;
        }
    }
}
