#include "assistant/ivra/IvraComposeController.h"

#include "assistant/jobs/IvraJobLimits.h"
#include "assistant/jobs/IvraSandbox.h"
#include "platform/OpenBeneath.h"
#include "platform/Paths.h"
#include "platform/RemoveTree.h"
#include "platform/StreamingProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A dropped draft's folder, renamed at once so that its id is free again
// while its job may still run there.
const QLatin1String kDroppedPrefix(".dropped-");

// Drafts hold mail: the job's files are its user's alone.
constexpr mode_t composeUmask = 077;

void onMainThread(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Well above any draft the reader accepts (its body limit plus a front
// matter of the most recipients it takes).
constexpr qsizetype draftBound = 1024 * 1024;

// The bytes of the job's draft.md: a plain file directly in its folder. The
// job made that entry, and a link there could name a secret of the user's,
// a pipe could hold the reader forever.
std::optional<QByteArray> readDraftBytes(const QString& folder)
{
    return OpenBeneath::readFile(folder, "draft.md", draftBound);
}

// Moves the draft folder `id` of the outbox aside under a name no draft has;
// the new path, or nothing when there was no such folder.
std::optional<QString> moveAside(const QString& baseDir, const QString& id)
{
    const int base = ::open(QFile::encodeName(baseDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return std::nullopt;
    std::optional<QString> out;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString aside = kDroppedPrefix + id + u'-'
            + QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, u'0');
        if (::renameat2(base, QFile::encodeName(id).constData(), base, QFile::encodeName(aside).constData(),
                        RENAME_NOREPLACE)
            == 0) {
            out = baseDir + u'/' + aside;
            break;
        }
        if (errno != EEXIST) break;
    }
    ::close(base);
    return out;
}

// Off the main thread: a draft folder holds whatever its job wrote.
void removeLater(const QString& folder)
{
    (void)QtConcurrent::run([folder] { RemoveTree::remove(folder); });
}

IvraComposeController::Result readDraft(const QString& folder)
{
    const auto bytes = readDraftBytes(folder);
    QString text;
    if (!bytes || !LineBuffer::decodeStrict(*bytes, &text))
        return std::unexpected(IvraComposeController::ComposeError::noDraft);
    return text;
}

} // namespace

struct IvraComposeController::Job {
    QString id;
    QString folder;
    Completion completion;
    std::shared_ptr<IvraProcessHandle> handle;
    bool discarded = false;
    bool noSandbox = false;
    bool finished = false;
    // Where its folder went when the draft was dropped while the job ran:
    // removed once the job's exit is reported, every process of it ended.
    QStringList dropped;
    std::optional<IvraFault> fault;
};

QString IvraComposeController::defaultBaseDir() { return Paths::corvantaHome() + QStringLiteral("/email-outbox"); }

IvraComposeController::IvraComposeController(std::shared_ptr<IvraRunning> runner, ResolveFunction resolveClaude,
                                             QString baseDir, QObject* parent)
    : QObject(parent)
    , m_runner(std::move(runner))
    , m_resolveClaude(std::move(resolveClaude))
    , m_baseDir(std::move(baseDir))
    , m_sandboxProgram(IvraSandbox::locate())
{
}

IvraComposeController::~IvraComposeController() = default;

bool IvraComposeController::isDraftId(const QString& id)
{
    const QUuid uuid = QUuid::fromString(id);
    return !uuid.isNull() && id == uuid.toString(QUuid::WithoutBraces).toUpper();
}

QString IvraComposeController::folder(const QString& id) const { return m_baseDir + u'/' + id; }

std::optional<QString> IvraComposeController::draftText(const QString& id) const
{
    if (!isDraftId(id)) return std::nullopt;
    const Result draft = readDraft(folder(id));
    return draft ? std::optional<QString>(*draft) : std::nullopt;
}

QString IvraComposeController::errorName(ComposeError error)
{
    switch (error) {
    case ComposeError::noDraft: return QStringLiteral("noDraft");
    case ComposeError::discarded: return QStringLiteral("discarded");
    case ComposeError::noSandbox: return QStringLiteral("noSandbox");
    case ComposeError::jobFailed: return QStringLiteral("jobFailed");
    }
    return QString();
}

QString IvraComposeController::failureText(const ComposeFailure& failure)
{
    const QString failed = QStringLiteral("compose failed");
    switch (failure.error) {
    case ComposeError::noSandbox: return failed + QStringLiteral(": ") + IvraSandbox::missingText();
    case ComposeError::jobFailed: return failed + QStringLiteral(": ") + failure.reason;
    case ComposeError::noDraft:
    case ComposeError::discarded: break;
    }
    return failed;
}

QString IvraComposeController::ivraComposePrompt()
{
    static const QStringList lines{
        QStringLiteral("Compose an email draft per this instruction. If it's a reply, ground it in the recent email"),
        QStringLiteral("available under the email-cache dir (cite nothing; just write a good message)."),
        QString(),
        QStringLiteral("When replying to a SPECIFIC email from the email-cache dir, thread the reply:"),
        QStringLiteral("  - Read that email's body file and copy its `Message-ID:` header value."),
        QStringLiteral("  - Add an `in_reply_to:` frontmatter line with exactly that Message-ID (e.g."),
        QStringLiteral("    `in_reply_to: <reply-1234@mail.example.com>`)."),
        QStringLiteral("  - Prefix the subject with \"Re: \" (don't double it if it already starts with \"Re:\")."),
        QStringLiteral("Omit `in_reply_to:` entirely for a fresh, non-reply email."),
        QString(),
        QStringLiteral("Write EXACTLY ONE file named `draft.md` in your working directory, in this exact format:"),
        QStringLiteral("---"),
        QStringLiteral("to: <comma-separated real recipient addresses>"),
        QStringLiteral("cc: <comma-separated, or empty>"),
        QStringLiteral("subject: <subject line>"),
        QStringLiteral("in_reply_to: <Message-ID of the email being replied to, or omit this line entirely>"),
        QStringLiteral("---"),
        QStringLiteral("<plain-text body>"),
        QString(),
        QStringLiteral("Use real recipient email addresses only. Do NOT send anything \u2014 a human will review the draft"),
        QStringLiteral("and send it. Do not write any file other than draft.md."),
        QString(),
        QStringLiteral("Instruction: "),
    };
    return lines.join(u'\n');
}

QStringList IvraComposeController::ivraComposeArgs(const QString& instruction, const QString& outboxDir,
                                                   const QString& emailCacheDir)
{
    // The job reads incoming mail, which anyone can write, and holds write
    // tools: it reaches only its own folder and the cache, never the notes.
    return QStringList{QStringLiteral("-p"),
                       ivraComposePrompt() + instruction,
                       QStringLiteral("--output-format"),
                       QStringLiteral("stream-json"),
                       QStringLiteral("--verbose"),
                       QStringLiteral("--allowedTools"),
                       QStringLiteral("Read"),
                       QStringLiteral("Grep"),
                       QStringLiteral("Glob"),
                       QStringLiteral("Write"),
                       QStringLiteral("Edit"),
                       QStringLiteral("MultiEdit"),
                       QStringLiteral("--disallowedTools"),
                       QStringLiteral("Bash"),
                       QStringLiteral("WebFetch"),
                       QStringLiteral("WebSearch"),
                       QStringLiteral("Task"),
                       QStringLiteral("NotebookEdit"),
                       QStringLiteral("--add-dir"),
                       outboxDir,
                       QStringLiteral("--add-dir"),
                       emailCacheDir}
        + ivraJobLimits(kIvraWritingTools);
}

void IvraComposeController::finish(const std::shared_ptr<Job>& job, QPointer<IvraComposeController> controller)
{
    if (job->finished) return;
    job->finished = true;
    // A dropped folder is not read: a new job under the id may own that path by now.
    const Result result =
        job->discarded          ? Result(std::unexpected(ComposeError::discarded))
        : job->noSandbox        ? Result(std::unexpected(ComposeError::noSandbox))
        : job->fault            ? Result(std::unexpected(ComposeFailure(ComposeError::jobFailed, job->fault->reason)))
        : !job->dropped.isEmpty() ? Result(std::unexpected(ComposeError::noDraft))
                                : readDraft(job->folder);
    for (const QString& folder : std::exchange(job->dropped, {})) removeLater(folder);
    if (auto completion = std::exchange(job->completion, {})) completion(result);
    // A newer job under the same id keeps its entry.
    if (controller && controller->m_handles.value(job->id) == job) controller->m_handles.remove(job->id);
}

void IvraComposeController::compose(const QString& id, const QString& instruction, const QString& emailCacheDir,
                                    const IvraEnvironment& env, Completion completion)
{
    auto job = std::make_shared<Job>();
    job->id = id;
    job->folder = folder(id);
    job->completion = std::move(completion);
    QPointer<IvraComposeController> self(this);
    if (!isDraftId(id)) {
        // Not a folder name of ours: nothing is made or run.
        onMainThread([job, self] { finish(job, self); });
        return;
    }
    if (m_sandboxProgram.isEmpty()) {
        job->noSandbox = true;
        onMainThread([job, self] { finish(job, self); });
        return;
    }
    if (const auto previous = m_handles.take(id)) {
        previous->discarded = true;
        if (previous->handle) previous->handle->cancel();
        // The new job gets a folder of its own, not the one the old may still write in.
        if (const auto aside = moveAside(m_baseDir, id)) previous->dropped << *aside;
    }
    // The outbox first, then the draft's folder: each is made private on its own.
    // A failure shows as noDraft, since the job then has nowhere to write.
    Paths::makePrivateDirectory(m_baseDir);
    Paths::makePrivateDirectory(job->folder);

    const QString program = m_resolveClaude ? m_resolveClaude() : QString();
    m_handles.insert(id, job);
    // The exit is always handled in a later main-thread turn, also when the
    // program could not start and the runner reports that at once.
    IvraRunOptions options(IvraConfinement::writableWithin({job->folder}));
    options.umask = composeUmask;
    options.sandboxProgram = m_sandboxProgram;
    options.readable = QStringList{emailCacheDir};
    options.onFault = [job](const IvraFault& fault) { onMainThread([job, fault] { job->fault = fault; }); };
    job->handle = m_runner->run(program, ivraComposeArgs(instruction, job->folder, emailCacheDir), job->folder, env,
                                {}, [job, self](int) { onMainThread([job, self] { finish(job, self); }); }, options);
}

void IvraComposeController::drop(const QString& id, const std::shared_ptr<Job>& job)
{
    const auto aside = moveAside(m_baseDir, id);
    if (!aside) return;
    if (job && !job->finished)
        job->dropped << *aside;
    else
        removeLater(*aside);
}

void IvraComposeController::discard(const QString& id)
{
    const auto job = m_handles.take(id);
    if (job) {
        job->discarded = true;
        if (job->handle) job->handle->cancel();
    }
    if (!isDraftId(id)) return;
    drop(id, job);
}

void IvraComposeController::discardAll()
{
    const auto jobs = std::exchange(m_handles, {});
    for (const auto& job : jobs)
        if (job->handle) job->handle->cancel();
    QDir outbox(m_baseDir);
    for (const QString& name : outbox.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks))
        if (isDraftId(name)) drop(name, jobs.value(name));
}

QFuture<void> IvraComposeController::removeStaleDrafts(const QString& baseDir, std::chrono::seconds olderThan)
{
    return QtConcurrent::run([baseDir, olderThan] {
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-olderThan.count());
        const QDir outbox(baseDir);
        for (const QFileInfo& entry :
             outbox.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks)) {
            // A dropped draft's folder is left only when its job outlived
            // the application: nothing of that run writes there any more.
            const bool stale = isDraftId(entry.fileName()) && entry.lastModified().toUTC() < before;
            if (stale || entry.fileName().startsWith(kDroppedPrefix)) RemoveTree::remove(entry.filePath());
        }
    });
}
