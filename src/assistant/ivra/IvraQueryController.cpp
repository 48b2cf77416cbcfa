/*
 * Runs one question at a time about a vault through the claude program, confined by the sandbox
 * program with reading tools only, and streams the answer back. query() ends any earlier question,
 * builds the arguments and run options, and starts the job; each output line goes through the
 * Question's stream parser on the main thread, and released text goes to onChunk. The exit
 * callback, the timeout task and the missing-sandbox case all end in finish(), which reports once
 * per Question. The epoch ties the controller's handle and timeout task to the newest question.
 */
#include "assistant/ivra/IvraQueryController.h"

#include "assistant/jobs/IvraJobLimits.h"
#include "assistant/jobs/IvraSandbox.h"
#include "assistant/jobs/IvraTimeoutTask.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

namespace {

// Prefix of failures other than an output fault, a timeout or a cancel.
const QString kCouldNotAnswer = QStringLiteral("Ivra couldn't answer that");

// Runs fn on the main thread after what was posted before it.
void onMainThread(std::function<void()> fn)
{
    // Queued on the application object, so fn runs in that object's thread's event loop and never
    // inside the caller.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

bool onTheMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    // False when no application exists yet.
    return app && QThread::currentThread() == app->thread();
}

// Parent folder by the last '/': "a/b.txt" gives "a", "/x" gives "/", "x" gives ".".
QString folderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) return QStringLiteral(".");
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
}

} // namespace

// State of one question, held by shared_ptr in the process, timeout and posted callbacks, so it
// outlives both the controller and a newer question.
struct IvraQueryController::Question {
    explicit Question(const QString& vaultPath)
        : p(vaultPath)
    {
    }
    IvraStreamParser p;
    bool finished = false;
    // The controller's m_epoch when this question began; finish() and the timeout compare it to
    // tell whether this question is still current.
    quint64 epoch = 0;
    // Set from onFault through a posted event, and read when the exit is handled.
    std::optional<IvraFault> fault;
    ChunkFunction onChunk;
    DoneFunction onDone;
};

IvraQueryController::IvraQueryController(std::shared_ptr<IvraRunning> runner, ResolveFunction resolveClaude,
                                         IvraEnvironment env, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent)
    , m_runner(std::move(runner))
    , m_resolveClaude(std::move(resolveClaude))
    , m_env(std::move(env))
    , m_timeout(timeout)
    , m_sandboxProgram(IvraSandbox::locate())
{
}

IvraQueryController::~IvraQueryController() = default;

QString IvraQueryController::ivraQueryPrompt(const QString& question, const std::optional<QString>& attachmentPath,
                                             bool hasEmail)
{
    QString prompt;
    // The attachment's note comes before the instructions and the question.
    if (attachmentPath)
        prompt += QStringLiteral("The user attached a file at ") + *attachmentPath
            + QStringLiteral(" \u2014 read it to answer.\n\n");
    prompt += QStringLiteral(
        "Answer this question about the user's personal wiki (read-only).\n"
        "If \u2014 and only if \u2014 the question genuinely warrants a reaction (a great question, something you'd "
        "push back on, delight), you MAY begin your reply with a single line containing only [[react:EMOJI]] (one "
        "emoji), then a newline, then the answer. Usually do NOT react \u2014 just answer. Never explain the "
        "reaction.\n\nQuestion: ");
    prompt += question;
    // Added only when a mail folder survives the check in query().
    if (hasEmail)
        prompt += QStringLiteral(
            "\n\nRecent email may be available under an added directory (an index.md plus per-email body files) "
            "\u2014 if the question is about email, read it and cite as \u2709 subject \u00b7 from \u00b7 date.");
    return prompt;
}

QStringList IvraQueryController::ivraQueryArgs(const QString& question, const QString& vaultPath,
                                               const std::optional<QString>& attachmentPath,
                                               const std::optional<QString>& emailCacheDir)
{
    // Reading tools allowed; writing, shell, web and Task tools disallowed; the vault is the first
    // added folder.
    QStringList args{QStringLiteral("-p"),
                     ivraQueryPrompt(question, attachmentPath, emailCacheDir.has_value()),
                     QStringLiteral("--output-format"),
                     QStringLiteral("stream-json"),
                     QStringLiteral("--verbose"),
                     QStringLiteral("--include-partial-messages"),
                     QStringLiteral("--allowedTools"),
                     QStringLiteral("Read"),
                     QStringLiteral("Grep"),
                     QStringLiteral("Glob"),
                     QStringLiteral("--disallowedTools"),
                     QStringLiteral("Write"),
                     QStringLiteral("Edit"),
                     QStringLiteral("MultiEdit"),
                     QStringLiteral("NotebookEdit"),
                     QStringLiteral("Bash"),
                     QStringLiteral("WebFetch"),
                     QStringLiteral("WebSearch"),
                     QStringLiteral("Task"),
                     QStringLiteral("--add-dir"),
                     vaultPath};
    // The attachment's whole folder is granted, since the program reads the file by its path.
    if (attachmentPath) args << QStringLiteral("--add-dir") << folderOf(*attachmentPath);
    if (emailCacheDir) args << QStringLiteral("--add-dir") << *emailCacheDir;
    return args + ivraJobLimits(kIvraReadingTools);
}

void IvraQueryController::finish(const std::shared_ptr<Question>& q, QPointer<IvraQueryController> controller, bool ok,
                                 const std::optional<QString>& error)
{
    // A second call (say the exit arriving after the timeout already reported) does nothing,
    // keeping onDone to one call.
    if (q->finished) return;
    q->finished = true;
    // onDone is taken out before it runs and onChunk is cleared, so no chunk follows done, even if
    // onDone re-enters.
    auto onDone = std::exchange(q->onDone, {});
    q->onChunk = {};
    if (onDone) onDone(ok, q->p.citations, error, q->p.ivraReaction);
    // Example: question 1 (epoch 1) is replaced by question 2 (epoch 2); question 1's late exit
    // finds 2 here and leaves question 2's handle and timer alone.
    if (controller && controller->m_epoch == q->epoch) {
        if (auto task = std::exchange(controller->m_timeoutTask, {})) task->cancel();
        controller->m_handle.reset();
    }
}

void IvraQueryController::query(const QString& question, const QString& vaultPath,
                                const std::optional<QString>& attachmentPath,
                                const std::optional<QString>& emailCacheDir, ChunkFunction onChunk, DoneFunction onDone)
{
    // Ends the previous question's timer and process before this question takes their place.
    cancel();
    ++m_epoch;
    auto q = std::make_shared<Question>(vaultPath);
    q->epoch = m_epoch;
    q->onChunk = std::move(onChunk);
    q->onDone = std::move(onDone);
    // A destroyed controller turns this null, so later callbacks skip its fields.
    QPointer<IvraQueryController> self(this);

    // A mail folder that is not there (email switched off meanwhile, or a
    // first reading that failed) is not handed to the job.
    std::optional<QString> mailDir = emailCacheDir;
    if (mailDir && !QFileInfo(*mailDir).isDir()) mailDir.reset();
    // The job reads what anyone can write (captures, mail): it runs
    // confined or not at all. Answered later, as a program that cannot start.
    if (m_sandboxProgram.isEmpty()) {
        // Posted, so onDone never runs inside query() itself.
        onMainThread([q, self] { finish(q, self, false, kCouldNotAnswer + QStringLiteral(": ") + IvraSandbox::missingText()); });
        return;
    }
    const QStringList args = ivraQueryArgs(question, vaultPath, attachmentPath, mailDir);
    // Empty when no resolver was given.
    const QString program = m_resolveClaude ? m_resolveClaude() : QString();
    // Started on the main thread, which lasts as long as the application:
    // bwrap's parent-death signal follows the thread that started it.
    // Nothing is writable but the job's own state copy and temporary folder.
    IvraRunOptions options(IvraConfinement::readOnly());
    options.sandboxProgram = m_sandboxProgram;
    options.readable = QStringList{vaultPath};
    if (attachmentPath) options.readable << folderOf(*attachmentPath);
    if (mailDir) options.readable << *mailDir;
    options.onFault = [q](const IvraFault& fault) { onMainThread([q, fault] { q->fault = fault; }); };
    auto handle = m_runner->run(
        program, args, vaultPath, m_env,
        [q](const QString& line) {
            // Lines after finish are dropped; the parser releases text for onChunk only when it
            // has some.
            const auto read = [q](const QString& l) {
                if (q->finished) return;
                const auto out = q->p.consume(l);
                if (out.text && q->onChunk) q->onChunk(*out.text);
            };
            // A line read on the main thread is taken at once: a posted event
            // per line cost more than reading it. The exit is still posted,
            // so it comes after every line.
            if (onTheMainThread()) read(line);
            else onMainThread([read, line] { read(line); });
        },
        [q, self](int status) {
            onMainThread([q, self, status] {
                // Output too long to read is an error of its own; a job that
                // could not run says why.
                if (q->fault && q->fault->kind == IvraFault::Kind::output)
                    return finish(q, self, false, q->fault->reason);
                if (q->fault) return finish(q, self, false, kCouldNotAnswer + QStringLiteral(": ") + q->fault->reason);
                // Success needs exit status 0 and no failure from the parser; status 0 with
                // succeeded unknown counts as success.
                const bool ok = status == 0 && q->p.succeeded != std::optional<bool>(false);
                finish(q, self, ok, ok ? std::nullopt : std::optional<QString>(kCouldNotAnswer));
            });
        },
        options);
    m_handle = std::move(handle);
    // On the timer, or on its cancel, a question still running is ended and reported as "timed
    // out" or "cancelled".
    m_timeoutTask = IvraTimeoutTask::start(m_timeout, [q, self](bool cancelled) {
        if (q->finished) return;
        // The process is ended only if this question is still the controller's current one, so an
        // old timer cannot end a newer question.
        if (self && self->m_epoch == q->epoch && self->m_handle) self->m_handle->cancel();
        finish(q, self, false, QString(cancelled ? QStringLiteral("cancelled") : QStringLiteral("timed out")));
    });
}

// Both fields are cleared by exchange before their cancel runs, so running() is already false
// while it runs.
void IvraQueryController::cancel()
{
    if (auto task = std::exchange(m_timeoutTask, {})) task->cancel();
    if (auto handle = std::exchange(m_handle, {})) handle->cancel();
}
