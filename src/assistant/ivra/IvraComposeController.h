#pragma once

#include "assistant/jobs/IvraRunning.h"

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

// Drafts email with the claude program: each draft gets a private folder
// <baseDir>/<id> in which the job writes draft.md, and the text of that file
// is the job's only product. Nothing here sends anything. Main thread only.
class IvraComposeController : public QObject {
    Q_OBJECT

public:
    // noDraft: the job ended without a draft.md in its folder that is a
    // plain file (no link) of at most a mebibyte of UTF-8; discarded: the
    // draft was dropped, or replaced by a new compose under its id, while its
    // job ran; noSandbox: the sandbox program is missing, so no job ran;
    // jobFailed: the job's sandbox could not be set up, or its output broke
    // the runner's bound (the reason says which).
    enum class ComposeError { noDraft, discarded, noSandbox, jobFailed };
    struct ComposeFailure {
        ComposeFailure(ComposeError e, QString why = {})
            : error(e)
            , reason(std::move(why))
        {
        }
        bool operator==(ComposeError e) const { return error == e; }
        ComposeError error;
        QString reason;
    };
    using Result = std::expected<QString, ComposeFailure>;
    using Completion = std::function<void(const Result& result)>;
    using ResolveFunction = std::function<QString()>;

    // The outbox "~/.corvanta/email-outbox".
    static QString defaultBaseDir();

    IvraComposeController(std::shared_ptr<IvraRunning> runner, ResolveFunction resolveClaude,
                          QString baseDir = defaultBaseDir(), QObject* parent = nullptr);
    ~IvraComposeController() override;

    // Starts a job for the draft `id` (a UUID in upper-case text). A job
    // still running under the same id is ended first and reports discarded.
    // The completion runs exactly once, on the main thread, never from
    // within this call.
    void compose(const QString& id, const QString& instruction, const QString& emailCacheDir,
                 const IvraEnvironment& env, Completion completion);
    // Ends the draft's job, if one runs, and removes its folder: at once out
    // of the id's way, from the disk once the job has ended (every process
    // of it). Its completion then reports discarded.
    void discard(const QString& id);
    // Ends every job and removes every draft folder (email was switched
    // off), as discard does. A job ended so reports noDraft: nobody asked
    // for its end.
    void discardAll();
    // On a worker, at launch: removes the draft folders under baseDir last
    // changed before `olderThan` ago (drafts an earlier run never sent nor
    // dropped) and the dropped drafts' folders an earlier run left.
    static QFuture<void> removeStaleDrafts(const QString& baseDir,
                                           std::chrono::seconds olderThan = std::chrono::hours(24));

    bool running(const QString& id) const { return m_handles.contains(id); }
    // The sandbox program (default: IvraSandbox::locate()); empty means it is
    // missing. The job can write only in its draft's folder.
    void setSandboxProgram(const QString& path) { m_sandboxProgram = path; }
    const QString& baseDir() const { return m_baseDir; }
    QString folder(const QString& id) const;
    // The text of the draft's draft.md, read as a finished job's draft is:
    // none when it is no plain file of at most a mebibyte of UTF-8.
    std::optional<QString> draftText(const QString& id) const;

    static QStringList ivraComposeArgs(const QString& instruction, const QString& outboxDir,
                                       const QString& emailCacheDir);
    // The prompt without the instruction, which follows it at once.
    static QString ivraComposePrompt();
    static QString errorName(ComposeError error);
    static QString errorName(const ComposeFailure& failure) { return errorName(failure.error); }
    // What the phone is told of a compose without a draft: "compose failed",
    // and the cause when one is known.
    static QString failureText(const ComposeFailure& failure);
    // Draft ids name folders: only a UUID in its upper-case text form is one.
    static bool isDraftId(const QString& id);

private:
    struct Job;
    static void finish(const std::shared_ptr<Job>& job, QPointer<IvraComposeController> controller);
    // Moves the draft's folder aside and removes it once `job` (if any) has ended.
    void drop(const QString& id, const std::shared_ptr<Job>& job);

    std::shared_ptr<IvraRunning> m_runner;
    ResolveFunction m_resolveClaude;
    QString m_baseDir;
    QHash<QString, std::shared_ptr<Job>> m_handles;
    QString m_sandboxProgram;
};
