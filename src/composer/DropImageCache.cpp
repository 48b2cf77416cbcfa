#include "composer/DropImageCache.h"

#include "composer/MediaPicture.h"
#include "platform/WhenFinished.h"

#include <QtConcurrent/QtConcurrentRun>

DropImageCache::DropImageCache(Loader loader, QObject* parent)
    : QObject(parent), m_loader(loader ? std::move(loader) : Loader(&loadMediaPicture))
{
    m_pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount() / 2));
}

DropImageCache::~DropImageCache() { m_pool.waitForDone(); }

DropImageCache& DropImageCache::shared()
{
    static DropImageCache* instance = new DropImageCache;  // kept for the process
    return *instance;
}

QList<DropImageCache::Pair> DropImageCache::preloadImages(const QStringList& paths)
{
    QList<Pair> out;
    out.reserve(paths.size());
    for (const QString& path : paths) {
        {
            QMutexLocker lock(&m_lock);
            const auto it = m_cache.constFind(path);
            if (it != m_cache.cend()) {
                out.append({path, *it});
                continue;
            }
        }
        std::optional<QImage> picture = m_loader(path);
        if (picture) {
            QMutexLocker lock(&m_lock);
            m_cache.insert(path, *picture);
        }
        out.append({path, std::move(picture)});
    }
    return out;
}

void DropImageCache::warm(const QStringList& paths)
{
    QStringList selected;
    {
        QMutexLocker lock(&m_lock);
        for (const QString& p : paths)
            if (!m_cache.contains(p) && !m_inFlight.contains(p) && !selected.contains(p)) selected << p;
        if (selected.isEmpty()) return;
        for (const QString& p : selected) m_inFlight.insert(p);
    }
    auto job = QtConcurrent::run(&m_pool, [this, selected]() {
        for (const QString& p : selected) {
            std::optional<QImage> picture = m_loader(p);
            QMutexLocker lock(&m_lock);
            if (picture) m_cache.insert(p, *picture);
            m_inFlight.remove(p);
        }
        return selected;
    });
    whenFinished(job, this, [this](const FutureOutcome<QStringList>& done) {
        if (done) emit warmed(*done);
    });
}

std::optional<QImage> DropImageCache::cached(const QString& path) const
{
    QMutexLocker lock(&m_lock);
    const auto it = m_cache.constFind(path);
    if (it == m_cache.cend()) return std::nullopt;
    return *it;
}

bool DropImageCache::isInFlight(const QString& path) const
{
    QMutexLocker lock(&m_lock);
    return m_inFlight.contains(path);
}

void DropImageCache::waitForWarmJobs() { m_pool.waitForDone(); }

QList<DropImageCache::Pair> preloadImages(const QStringList& paths) { return DropImageCache::shared().preloadImages(paths); }
