/*
 * Keeps decoded pictures of media files by path in one shared instance; every access to its maps
 * takes m_lock. preloadImages loads on the caller's thread. warm queues loads on a private pool
 * and then emits warmed with the paths it handled. Both check the cache first and skip a file that
 * failed before with the same modification time and size. Both run the loader outside the lock and
 * store its result. m_inFlight keeps warm from queueing a path twice; preloadImages does not read
 * it.
 */
#include "composer/DropImageCache.h"

#include "composer/MediaPicture.h"
#include "platform/WhenFinished.h"

#include <QFileInfo>

#include <QtConcurrent/QtConcurrentRun>

DropImageCache::DropImageCache(Loader loader, QObject* parent)
    : QObject(parent), m_loader(loader ? std::move(loader) : Loader(&loadMediaPicture))
{
    // Half the ideal thread count, but at least 2: 8 gives 4, and 2 gives 2.
    m_pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount() / 2));
}

// Waits for queued warm jobs, which use the members, before they are destroyed.
DropImageCache::~DropImageCache() { m_pool.waitForDone(); }

DropImageCache& DropImageCache::shared()
{
    static DropImageCache* instance = new DropImageCache;  // kept for the process
    return *instance;
}

DropImageCache::FileStamp DropImageCache::stampOf(const QString& path)
{
    const QFileInfo info(path);
    // A missing file gets a stamp with exists false, which store never records as a failure, so
    // the file is tried again once it appears.
    if (!info.exists()) return {};
    return {info.lastModified().toMSecsSinceEpoch(), info.size(), true};
}

bool DropImageCache::knownToFail(const QString& path, const FileStamp& stamp) const
{
    const auto it = m_failed.constFind(path);
    // A failure counts only while the stamp matches exactly. A newer modification time or a
    // different size makes the file be loaded again.
    return it != m_failed.cend() && *it == stamp;
}

void DropImageCache::store(const QString& path, const std::optional<QImage>& picture, const FileStamp& stamp)
{
    // Under m_lock.
    if (picture) {
        m_cache.insert(path, *picture);
        m_failed.remove(path);
    } else if (stamp.exists) {
        // Remembered until the file changes: a corrupt or oversized file named
        // in streamed text is not opened again at every rebuild.
        m_failed.insert(path, stamp);
    }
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
        // The stamp is read before loading, so a file changed during the load is recorded with its
        // older stamp.
        const FileStamp stamp = stampOf(path);
        {
            QMutexLocker lock(&m_lock);
            if (knownToFail(path, stamp)) {
                out.append({path, std::nullopt});
                continue;
            }
        }
        // The loader runs without the lock, so other threads can read and store meanwhile.
        std::optional<QImage> picture = m_loader(path);
        {
            QMutexLocker lock(&m_lock);
            store(path, picture, stamp);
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
        // Marking them under the same lock keeps a concurrent warm from queueing them too.
        for (const QString& p : selected) m_inFlight.insert(p);
    }
    auto job = QtConcurrent::run(&m_pool, [this, selected]() {
        for (const QString& p : selected) {
            const FileStamp stamp = stampOf(p);
            bool skip = false;
            {
                QMutexLocker lock(&m_lock);
                skip = knownToFail(p, stamp);
            }
            std::optional<QImage> picture = skip ? std::nullopt : m_loader(p);
            QMutexLocker lock(&m_lock);
            if (!skip) store(p, picture, stamp);
            // The mark is cleared for skipped files as well.
            m_inFlight.remove(p);
        }
        return selected;
    });
    whenFinished(job, this, [this](const FutureOutcome<QStringList>& done) {
        // warmed lists every selected path, failures included. A job without a result emits
        // nothing.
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

// Forwards to the shared instance; the overlay calls this from its background loads.
QList<DropImageCache::Pair> preloadImages(const QStringList& paths) { return DropImageCache::shared().preloadImages(paths); }
