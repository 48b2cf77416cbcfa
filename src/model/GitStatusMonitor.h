#pragma once

#include "model/GitRunner.h"
#include "model/GitStatus.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

// Polls one folder's git status and publishes it on the main thread. A poll
// runs at start and then one interval after each poll has finished, so a slow
// git never overlaps itself. `status` is absent until the first successful
// poll and whenever the last git run failed; it is published only when it
// really changes.
class GitStatusMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<GitStatus> status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString directory READ directory CONSTANT)
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)

public:
    static constexpr std::chrono::milliseconds defaultInterval{2000};

    explicit GitStatusMonitor(const QString& directory, const GitRunner& runner = GitRunner::live(),
                              QObject* parent = nullptr);
    ~GitStatusMonitor() override;

    const std::optional<GitStatus>& status() const { return m_status; }
    QString directory() const { return m_directory; }
    const GitRunner& runner() const { return m_runner; }

    std::chrono::milliseconds interval() const { return m_interval; }
    // Takes effect from the next wait.
    void setInterval(std::chrono::milliseconds interval);

    // Begins polling (the first poll at once); does nothing while running.
    void start();
    // Ends polling; `status` keeps its last value. A later start() polls again.
    void stop();
    bool isRunning() const { return m_loop != 0; }

    // True while a git run of this monitor is in flight.
    bool isPolling() const { return m_polling; }

signals:
    void statusChanged();
    void runningChanged();
    // Each finished poll, changed or not.
    void polled();

private:
    void loopStep(quint64 loop);
    void poll(quint64 loop);
    void finishPoll(quint64 loop, const GitCommandResult& result);
    void setStatus(std::optional<GitStatus> status);
    void setLoop(quint64 loop);

    std::optional<GitStatus> m_status;
    QString m_directory;
    GitRunner m_runner;
    std::chrono::milliseconds m_interval = defaultInterval;
    quint64 m_loop = 0; // 0: no loop; else the id of the running loop
    quint64 m_nextLoop = 1;
    bool m_polling = false;
    QTimer m_wait;
};
