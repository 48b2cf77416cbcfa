#pragma once

#include "model/SerialQueue.h"

#include <QFuture>
#include <QPromise>

#include <memory>
#include <type_traits>
#include <utility>

// Runs `work` on the worker and hands its result back as a future; continue
// on the main thread with whenFinished, which drops the result when the
// context went first.
template <typename Work>
auto callOnWorker(SerialQueue& worker, Work work) -> QFuture<std::invoke_result_t<Work&>>
{
    using T = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    worker.async([promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<T>) {
            work();
        } else {
            promise->addResult(work());
        }
        promise->finish();
    });
    return future;
}
