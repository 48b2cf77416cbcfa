#pragma once

#include "platform/WhenFinished.h"

#include <QDir>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

// Git's work on a vault, its worktrees included, one piece at a time, in
// the order it was asked for: two worktrees made at once can leave one
// half-registered. The work continues on the context's thread, and not
// once the context is gone. Main thread only.
class VaultGitQueues {
public:
    explicit VaultGitQueues(QObject* context)
        : m_context(context)
    {
    }

    // Starts the work once the vault's earlier git work is done.
    template <typename T>
    void queued(const QString& vaultPath, std::function<QFuture<T>()> start,
                std::function<void(const FutureOutcome<T>&)> then);

private:
    struct GitQueue {
        bool busy = false;
        std::deque<std::function<void()>> waiting;
    };
    static void pump(const std::shared_ptr<GitQueue>& queue);

    QObject* m_context;
    QHash<QString, std::shared_ptr<GitQueue>> m_gitQueues;
};

template <typename T>
void VaultGitQueues::queued(const QString& vaultPath, std::function<QFuture<T>()> start,
                            std::function<void(const FutureOutcome<T>&)> then)
{
    // Two worktrees made at once can leave one half-registered; every git
    // command on a vault (its worktrees included) waits for the one before.
    auto& slot = m_gitQueues[QDir::cleanPath(vaultPath)];
    if (!slot) slot = std::make_shared<GitQueue>();
    const std::shared_ptr<GitQueue> queue = slot;
    queue->waiting.push_back([context = m_context, queue, start = std::move(start), then = std::move(then)]() mutable {
        whenFinished(start(), context, [queue, then = std::move(then)](const FutureOutcome<T>& outcome) {
            queue->busy = false;
            then(outcome);
            pump(queue);
        });
    });
    pump(queue);
}
