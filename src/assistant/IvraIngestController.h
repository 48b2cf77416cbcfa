#pragma once

#include "assistant/IngestProposal.h"
#include "assistant/IvraRunning.h"
#include "model/GitRunner.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

// Lets the claude program ingest a captured file of the vault's inbox in a
// git worktree of its own, and holds the result as a proposal until the user
// approves (merge into main and push) or rejects it. Several ingests may run
// at once. Main thread only; git and the program never block it.
class IvraIngestController : public QObject {
    Q_OBJECT

public:
    using ResolveFunction = std::function<QString()>;
    using ProposalFunction = std::function<void(const IngestProposal&)>;
    using ApproveFunction = std::function<void(bool ok, const std::optional<QString>& error)>;

    struct Pending {
        QString branch;
        QString worktree;
        QString vaultPath;
    };

    IvraIngestController(std::shared_ptr<IvraRunning> runner, ResolveFunction resolveClaude, IvraEnvironment env,
                         GitRunner git = GitRunner::live(), std::chrono::milliseconds timeout = std::chrono::seconds(180),
                         QObject* parent = nullptr);

    // Seconds since 1970, for branch names.
    void setClock(std::function<qint64()> nowSeconds) { m_now = std::move(nowSeconds); }
    // The folder below which the private worktree folder is made (default:
    // the system's temporary folder).
    void setTemporaryRoot(const QString& root) { m_temporaryRoot = root; }

    // onDone is called exactly once, on the main thread.
    void propose(const QString& captureId, const std::optional<QString>& note, const QString& vaultPath,
                 ProposalFunction onDone);
    // onDone is called exactly once, in a later turn.
    void approve(const QString& id, ApproveFunction onDone);
    void reject(const QString& id);

    bool hasPending(const QString& id) const { return m_pending.contains(id); }

    static QStringList ivraIngestArgs(const QString& captureName, const QString& vaultPath, const QString& worktreePath,
                                      const std::optional<QString>& note);
    static QString ivraIngestPrompt(const QString& captureName, const std::optional<QString>& note);
    static QList<IngestFileDiff> parseGitDiff(const QString& diff);
    // The text of the first "[[summary: … ]]" marker, trimmed.
    static std::optional<QString> extractSummary(const QString& text);
    // A file name directly in the vault's "raw" folder that, if it exists,
    // does not lead outside it.
    static bool isInboxName(const QString& captureId, const QString& vaultPath);
    // "<root>/corvanta-<uid>", made 0700 and checked to be the user's own
    // private folder (the system's temporary folder is shared between users).
    static std::expected<QString, QString> privateTemporaryFolder(const QString& root);

private:
    struct Run;
    void runIvra(const std::shared_ptr<Run>& run);
    void afterIvra(const std::shared_ptr<Run>& run, std::optional<QString> summary);
    void cleanup(const QString& branch, const QString& worktree, const QString& vaultPath, std::function<void()> then);
    void git(const QStringList& args, const QString& folder, std::function<void(const GitCommandResult&)> then);
    // Runs again after a pause while git fails, a few times.
    void gitRetrying(const QStringList& args, const QString& folder, int attempt,
                     std::function<void(const GitCommandResult&)> then);

    std::shared_ptr<IvraRunning> m_runner;
    ResolveFunction m_resolveClaude;
    IvraEnvironment m_env;
    GitRunner m_git;
    std::chrono::milliseconds m_timeout;
    QHash<QString, Pending> m_pending;
    quint64 m_seq = 0;
    std::function<qint64()> m_now;
    QString m_temporaryRoot;
};
