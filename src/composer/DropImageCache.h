#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <optional>

// The one process-wide cache of decoded media pictures, keyed by path. It
// grows as files are loaded and never shrinks (pictures are kept reduced, see
// MediaPicture.h). A file that gave no picture is remembered with its
// modification time and size, and not read again until one of them changes. The lock guards only look-ups, stores and the in-flight
// set, never a read or a decode. Lives on the main thread; preloadImages may
// be called from any thread.
class DropImageCache : public QObject {
    Q_OBJECT
public:
    using Loader = std::function<std::optional<QImage>(const QString& path)>;
    using Pair = std::pair<QString, std::optional<QImage>>;

    // `loader` defaults to loadMediaPicture.
    explicit DropImageCache(Loader loader = {}, QObject* parent = nullptr);
    ~DropImageCache() override;

    static DropImageCache& shared();

    // Cached pictures first, the rest loaded on this thread and stored; same
    // length and order as the paths, a picture absent when it cannot be had.
    QList<Pair> preloadImages(const QStringList& paths);
    // Loads in the background the files neither cached nor already being
    // loaded; returns at once.
    void warm(const QStringList& paths);

    std::optional<QImage> cached(const QString& path) const;
    bool isInFlight(const QString& path) const;
    // Blocks until every background load has ended (tests, shutdown).
    void waitForWarmJobs();

signals:
    // On the main thread, after a warm job stored what it could load.
    void warmed(const QStringList& paths);

private:
    struct FileStamp {
        qint64 modified = 0;
        qint64 size = -1;
        bool exists = false;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const QString& path);
    bool knownToFail(const QString& path, const FileStamp& stamp) const;
    void store(const QString& path, const std::optional<QImage>& picture, const FileStamp& stamp);

    Loader m_loader;
    mutable QMutex m_lock;
    QHash<QString, QImage> m_cache;
    QSet<QString> m_inFlight;
    QHash<QString, FileStamp> m_failed;
    // Last, so it is torn down (waiting for its jobs) before the fields above.
    QThreadPool m_pool;
};

// preloadImages of the shared cache.
QList<DropImageCache::Pair> preloadImages(const QStringList& paths);
