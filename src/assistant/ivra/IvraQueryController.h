#pragma once

#include "assistant/jobs/IvraRunning.h"
#include "assistant/jobs/IvraStreamParser.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class IvraTimeoutTask;

// Answers questions about the notes vault, one at a time: a new question
// cancels the one still running. Main thread only.
class IvraQueryController : public QObject {
    Q_OBJECT

public:
    using ResolveFunction = std::function<QString()>;
    using ChunkFunction = std::function<void(const QString& text)>;
    using DoneFunction = std::function<void(bool ok, const QStringList& citations, const std::optional<QString>& error,
                                            const std::optional<QString>& reaction)>;

    IvraQueryController(std::shared_ptr<IvraRunning> runner, ResolveFunction resolveClaude, IvraEnvironment env,
                        std::chrono::milliseconds timeout = std::chrono::seconds(90), QObject* parent = nullptr);
    ~IvraQueryController() override;

    // onChunk gets the answer as it is released, never after onDone; onDone is
    // called exactly once per question.
    void query(const QString& question, const QString& vaultPath, const std::optional<QString>& attachmentPath,
               const std::optional<QString>& emailCacheDir, ChunkFunction onChunk, DoneFunction onDone);
    // Ends the running question, which reports "cancelled"; nothing when idle.
    void cancel();

    bool running() const { return m_handle != nullptr; }
    // The sandbox program (default: IvraSandbox::locate()) the program runs
    // confined under; empty means it is missing, and no question runs.
    void setSandboxProgram(const QString& path) { m_sandboxProgram = path; }

    static QStringList ivraQueryArgs(const QString& question, const QString& vaultPath,
                                     const std::optional<QString>& attachmentPath,
                                     const std::optional<QString>& emailCacheDir);
    static QString ivraQueryPrompt(const QString& question, const std::optional<QString>& attachmentPath, bool hasEmail);

private:
    struct Question;
    static void finish(const std::shared_ptr<Question>& q, QPointer<IvraQueryController> controller, bool ok,
                       const std::optional<QString>& error);

    std::shared_ptr<IvraRunning> m_runner;
    ResolveFunction m_resolveClaude;
    IvraEnvironment m_env;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<IvraProcessHandle> m_handle;
    quint64 m_epoch = 0;
    std::shared_ptr<IvraTimeoutTask> m_timeoutTask;
    QString m_sandboxProgram;
};
