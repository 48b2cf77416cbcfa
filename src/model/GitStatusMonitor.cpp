/*
 * Drives the polling loop. start() takes a fresh loop id and polls at once; each finished poll
 * publishes a status and rearms the single-shot timer; stop() clears the id. Every step carries
 * its loop id, so timer ticks and results of a stopped or replaced loop end there and never
 * restart polling. m_polling spans from handing git the arguments to the result arriving on the
 * main thread.
 */
#include "model/GitStatusMonitor.h"

#include "model/GitStatusParser.h"

#include <QFutureWatcher>

GitStatusMonitor::GitStatusMonitor(const QString& directory, const GitRunner& runner, QObject* parent)
    : QObject(parent), m_directory(directory), m_runner(runner)
{
    m_wait.setSingleShot(true);
    m_wait.setTimerType(Qt::PreciseTimer);
}

GitStatusMonitor::~GitStatusMonitor() = default;

void GitStatusMonitor::setInterval(std::chrono::milliseconds interval)
{
    m_interval = interval;
}

void GitStatusMonitor::start()
{
    if (m_loop != 0) return;
    const quint64 loop = m_nextLoop++;
    setLoop(loop);
    // Drops an earlier loop's connection, whose lambda still holds that loop's id.
    m_wait.disconnect(this);
    connect(&m_wait, &QTimer::timeout, this, [this, loop] { loopStep(loop); });
    loopStep(loop);
}

void GitStatusMonitor::stop()
{
    m_wait.stop();
    m_wait.disconnect(this);
    setLoop(0);
}

void GitStatusMonitor::setLoop(quint64 loop)
{
    const bool wasRunning = m_loop != 0;
    m_loop = loop;
    if (wasRunning != (loop != 0)) emit runningChanged();
}

void GitStatusMonitor::loopStep(quint64 loop)
{
    // A tick of a stopped or replaced loop.
    if (loop != m_loop) return;
    if (m_polling) {
        // A poll of an earlier loop is still out; this loop waits a full interval
        // rather than overlapping it.
        m_wait.start(m_interval);
        return;
    }
    poll(loop);
}

void GitStatusMonitor::poll(quint64 loop)
{
    m_polling = true;
    // The watcher is our child: when the monitor goes, the result is dropped.
    auto* watcher = new QFutureWatcher<GitCommandResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, loop] {
        const QFuture<GitCommandResult> future = watcher->future();
        watcher->deleteLater();
        GitCommandResult result;
        // A future that ended with no result, such as a cancelled one, leaves result
        // default-constructed, and that is what finishPoll sees.
        if (future.isValid() && future.resultCount() > 0) result = future.result();
        finishPoll(loop, result);
    });
    // Unquoted paths: a non-ASCII file name is listed as itself.
    watcher->setFuture(m_runner.run(
        {QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("status"), QStringLiteral("--porcelain=v2"), QStringLiteral("--branch")}, m_directory));
}

void GitStatusMonitor::finishPoll(quint64 loop, const GitCommandResult& result)
{
    if (result.code == 0) setStatus(parseGitStatusPorcelainV2(result.stdout_));
    else setStatus(std::nullopt);
    m_polling = false;
    emit polled();
    // A result from an old loop still updates status and clears m_polling, but does not rearm the
    // timer, so a stop() or restart in between is not undone.
    if (loop == m_loop) m_wait.start(m_interval);
}

void GitStatusMonitor::setStatus(std::optional<GitStatus> status)
{
    if (status == m_status) return;
    m_status = std::move(status);
    emit statusChanged();
}
