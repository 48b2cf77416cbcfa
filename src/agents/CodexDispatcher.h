#pragma once

#include "agents/CodexTodo.h"
#include "platform/CommandRunner.h"

#include <QFuture>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class QSocketNotifier;

// Hands the next unchecked task of the todo file to the codex program, one
// run at a time, with a log per run. Driven by hand (dispatch()) or by a
// watch of the todo file that dispatches 400 ms after the last change.
// Main thread only.
class CodexDispatcher : public QObject {
    Q_OBJECT
public:
    struct Status {
        enum class Kind { idle, running, done, failed };
        Kind kind = Kind::idle;
        QString failure; // for failed
        bool operator==(const Status&) const = default;

        static Status idle() { return {}; }
        static Status running() { return {Kind::running, {}}; }
        static Status done() { return {Kind::done, {}}; }
        static Status failed(const QString& why) { return {Kind::failed, why}; }
    };

    // Cancelling the returned future asks the run to end (with everything it started).
    using RunFunction = std::function<QFuture<CommandResult>(const QString& program, const QStringList& arguments,
                                                             const QProcessEnvironment& environment,
                                                             const QString& logPath)>;

    // Everything the dispatcher touches; live() gives the real ones.
    struct Dependencies {
        QString todoPath;
        std::function<QString()> readTodo;
        std::function<QString()> resolveCodex;
        std::function<QString()> logPathFor;
        std::function<void(const QString&)> notify;
        RunFunction run;
        std::function<QProcessEnvironment()> environment; // the child environment before PATH is adjusted
        std::chrono::milliseconds debounce{400};
    };

private:
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(std::optional<QString> lastLogPath READ lastLogPath NOTIFY lastLogPathChanged)

public:
    explicit CodexDispatcher(QObject* parent = nullptr);
    explicit CodexDispatcher(Dependencies deps, QObject* parent = nullptr);
    ~CodexDispatcher() override;

    static Dependencies live();
    // The one dispatcher of the application, made on first use; tests may replace it.
    static CodexDispatcher& shared();
    static void setShared(CodexDispatcher* dispatcher);

    Status status() const { return m_status; }
    std::optional<QString> lastLogPath() const { return m_lastLogPath; }
    bool isRunning() const { return m_isRunning; }
    bool isWatching() const { return m_watchFd >= 0; }
    const QString& todoPath() const { return m_deps.todoPath; }

    // By hand: always hands over the first unchecked task (or, during a run,
    // once more after it).
    void dispatch();
    // Watches the todo file as it is now (the same file, even when renamed);
    // a file that does not exist is not watched.
    void startWatching();
    // Ends the watch; a dispatch already waiting for its 400 ms still happens.
    void stopWatching();

    // The instruction given to codex for a todo file.
    static QString instruction(const QString& todoPath);
    // Creates "run-<seconds>.log" in the folder, or "run-<seconds>-2.log" and
    // so on when that name is taken, so no run empties another's log. The
    // file exists (empty) on return; empty text when nothing could be made.
    static QString makeLogFile(const QString& folder, qint64 secondsSince1970);

    static QString defaultTodoPath();
    static QString defaultLogFolder();

signals:
    void statusChanged();
    void lastLogPathChanged();

private:
    enum class Trigger { manual, automatic };

    void dispatch(Trigger trigger);
    void setStatus(const Status& s);
    void setLastLogPath(const std::optional<QString>& p);
    void onWatchEvent();
    void finishRun(const CommandResult& result);

    Dependencies m_deps;
    Status m_status;
    std::optional<QString> m_lastLogPath;
    bool m_isRunning = false;
    QFuture<CommandResult> m_run; // cancelled when the dispatcher goes first
    bool m_dirty = false;
    bool m_dirtyByHand = false;
    // The task handed over last; an automatic dispatch does not send it again.
    std::optional<CodexTodo::OpenTask> m_lastHandedTask;
    int m_watchFd = -1;
    QSocketNotifier* m_watchNotifier = nullptr;
    QTimer m_debounce;
};
