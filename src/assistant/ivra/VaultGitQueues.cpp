/*
 * Starts a queue's next waiting job when none runs, marking the queue busy first.
 */
#include "assistant/ivra/VaultGitQueues.h"

void VaultGitQueues::pump(const std::shared_ptr<GitQueue>& queue)
{
    if (queue->busy || queue->waiting.empty()) return;
    queue->busy = true;
    auto next = std::move(queue->waiting.front());
    queue->waiting.pop_front();
    next();
}
