#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <expected>
#include <type_traits>
#include <utility>

// A future that finished without a result (cancelled, or its promise dropped).
struct FutureWithoutResult {
    bool operator==(const FutureWithoutResult&) const = default;
};

template <typename T>
using FutureOutcome = std::expected<T, FutureWithoutResult>;

// Runs `handler` on the context's thread once the future has finished, unless
// the context is gone by then. (QFuture::then with a context asserts when the
// context dies first in this Qt version.) The handler gets the result, or
// FutureWithoutResult when there is none: never a default value that could
// pass for a real answer. A void future's handler takes no argument.
template <typename T, typename Handler>
void whenFinished(QFuture<T> future, QObject* context, Handler handler)
{
    if constexpr (!std::is_void_v<T>)
        static_assert(std::is_invocable_v<Handler&, FutureOutcome<T>>,
                      "the handler must take FutureOutcome<T>: a future may end without a result");
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, handler = std::move(handler)]() mutable {
        watcher->deleteLater();
        if constexpr (std::is_void_v<T>) {
            handler();
        } else {
            const QFuture<T> f = watcher->future();
            if (f.resultCount() > 0)
                handler(FutureOutcome<T>(f.result()));
            else
                handler(FutureOutcome<T>(std::unexpected(FutureWithoutResult{})));
        }
    });
    watcher->setFuture(std::move(future));
}
