#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <type_traits>
#include <utility>

// Runs `handler` with the future's result on the context's thread once the
// future has finished, unless the context is gone by then. (QFuture::then with
// a context asserts when the context dies first in this Qt version.)
template <typename T, typename Handler>
void whenFinished(QFuture<T> future, QObject* context, Handler handler)
{
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, handler = std::move(handler)]() mutable {
        watcher->deleteLater();
        if constexpr (std::is_void_v<T>) {
            handler();
        } else {
            // A future that ended without a result counts as an empty one.
            const QFuture<T> f = watcher->future();
            handler(f.resultCount() > 0 ? f.result() : T{});
        }
    });
    watcher->setFuture(std::move(future));
}
