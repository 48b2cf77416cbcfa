#include "remote/ServeTransfers.h"

#include "platform/WhenFinished.h"
#include "remote/ServeFilePath.h"

#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

// The file of one transfer, opened by its first read. Used by one worker
// job at a time (the next starts only after the last one's result came
// back), closed with its last owner, which may be a job still running.
struct ServeTransfers::OpenFile {
    QString path;
    int fd = -1;
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
};

struct ServeTransfers::Transfer {
    Key key;
    quint64 serial = 0;
    qint64 size = 0;
    std::optional<QString> mime;
    ServeRelay relay;
    std::shared_ptr<OpenFile> file;
    qint64 readBytes = 0; // read so far; the next read starts here
    qint64 seq = 0;
    std::optional<QString> ready; // the next chunk, encoded
    bool reading = false; // a worker job runs for it
    bool begun = false;
    bool waitingForWrites = false;
    bool pumpPosted = false;
    bool ended = false;
};

namespace {

struct ChunkRead {
    bool ok = false;
    QString base64;
    qint64 bytes = 0;
};

// Off the main thread: `want` bytes at `offset`, Base64-encoded. A file
// shorter than its size when it was resolved is a failed read too.
ChunkRead readChunk(int& fd, const QString& path, qint64 offset, qint64 want)
{
    if (fd < 0) {
        // Not blocking on a pipe put where the file was.
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return {};
    }
    if (want <= 0) return {true, {}, 0};
    QByteArray buffer(want, Qt::Uninitialized);
    qint64 got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, buffer.data() + got, size_t(want - got), off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += n;
    }
    return {true, QString::fromLatin1(buffer.toBase64()), got};
}

} // namespace

ServeTransfers::ServeTransfers(QObject* parent) : QObject(parent) {}

ServeTransfers::~ServeTransfers() = default;

qsizetype ServeTransfers::readingCount(const QUuid& connectionID) const
{
    const auto it = m_lanes.constFind(connectionID);
    return it == m_lanes.cend() ? 0 : it->reading.size();
}

void ServeTransfers::serve(const QUuid& connectionID, const QString& id, const QString& vaultRoot,
                           const QString& path, ServeRelay relay)
{
    cancel(connectionID, id);
    const auto resolved = ServeFilePath::resolve(vaultRoot, path);
    if (!resolved) {
        if (relay.send) relay.send(ServerFrame::ServeFileDone{id, ServeFilePath::errorText(resolved.error())});
        return;
    }
    auto t = std::make_shared<Transfer>();
    t->key = Key{connectionID, id};
    t->serial = ++m_lastSerial;
    t->size = resolved->size;
    t->mime = resolved->mime;
    t->relay = std::move(relay);
    t->file = std::make_shared<OpenFile>();
    t->file->path = resolved->url.toLocalFile();
    m_activeServes.insert(t->key, t->serial);
    m_lanes[connectionID].waiting.push_back(t);
    startWaiting(connectionID);
}

void ServeTransfers::cancel(const QUuid& connectionID, const QString& id)
{
    const Key key{connectionID, id};
    if (!m_activeServes.remove(key)) return;
    const auto it = m_lanes.find(connectionID);
    if (it == m_lanes.end()) return;
    // One still waiting has nothing open: it goes now. One reading ends at
    // its next step, which is brought forward so that its place frees.
    std::erase_if(it->waiting, [&](const TransferPtr& t) { return t->key == key; });
    for (const TransferPtr& t : std::as_const(it->reading)) {
        if (t->key == key) pumpLater(t);
    }
    if (it->reading.isEmpty() && it->waiting.empty()) m_lanes.erase(it);
}

bool ServeTransfers::wanted(const Transfer& t) const
{
    const auto it = m_activeServes.constFind(t.key);
    return !t.ended && it != m_activeServes.cend() && *it == t.serial;
}

void ServeTransfers::startWaiting(const QUuid& connectionID)
{
    const auto it = m_lanes.find(connectionID);
    if (it == m_lanes.end()) return;
    QList<TransferPtr> started;
    while (it->reading.size() < maxReadingPerConnection && !it->waiting.empty()) {
        TransferPtr t = std::move(it->waiting.front());
        it->waiting.pop_front();
        if (!wanted(*t)) continue;
        it->reading.append(t);
        started.append(t);
    }
    if (it->reading.isEmpty() && it->waiting.empty()) m_lanes.erase(it);
    // Nothing is sent from here: the reads answer in a later turn.
    for (const TransferPtr& t : std::as_const(started)) readNext(t);
}

void ServeTransfers::readNext(const TransferPtr& t)
{
    t->reading = true;
    const qint64 offset = t->readBytes;
    const qint64 want = std::min(chunkBytes, t->size - offset);
    auto file = t->file;
    QFuture<ChunkRead> future =
        QtConcurrent::run([file, offset, want] { return readChunk(file->fd, file->path, offset, want); });
    std::weak_ptr<Transfer> weak = t;
    whenFinished(future, this, [this, weak](FutureOutcome<ChunkRead> result) {
        const TransferPtr t = weak.lock();
        if (!t || t->ended) return;
        t->reading = false;
        if (!wanted(*t)) {
            end(t);
            return;
        }
        if (!result || !result->ok) {
            m_activeServes.remove(t->key);
            end(t);
            if (t->relay.send) t->relay.send(ServerFrame::ServeFileDone{t->key.id, QStringLiteral("read failed")});
            return;
        }
        t->readBytes += result->bytes;
        if (result->bytes > 0) t->ready = std::move(result->base64);
        if (!t->begun) {
            t->begun = true;
            if (t->relay.send) t->relay.send(ServerFrame::ServeFileBegin{t->key.id, t->size, t->mime});
        }
        pump(t);
    });
}

void ServeTransfers::pump(const TransferPtr& t)
{
    for (;;) {
        if (!wanted(*t)) {
            end(t);
            return;
        }
        if (t->ready) {
            if (t->relay.unsentBytes && t->relay.unsentBytes() >= maxUnsentBytes) {
                waitForWrites(t);
                return;
            }
            QString data = std::move(*t->ready);
            t->ready.reset();
            // The next chunk is read while this one goes out.
            if (!t->reading && t->readBytes < t->size) readNext(t);
            if (t->relay.send) t->relay.send(ServerFrame::ServeFileChunk{t->key.id, t->seq, std::move(data)});
            ++t->seq;
            continue; // sending may have ended the connection
        }
        if (t->reading) return; // its result pumps again
        if (t->readBytes < t->size) {
            readNext(t);
            return;
        }
        m_activeServes.remove(t->key);
        end(t);
        if (t->relay.send) t->relay.send(ServerFrame::ServeFileDone{t->key.id, std::nullopt});
        return;
    }
}

void ServeTransfers::pumpLater(const TransferPtr& t)
{
    if (t->pumpPosted || t->ended) return;
    t->pumpPosted = true;
    std::weak_ptr<Transfer> weak = t;
    QMetaObject::invokeMethod(
        this,
        [this, weak] {
            const TransferPtr t = weak.lock();
            if (!t) return;
            t->pumpPosted = false;
            // A read still running pumps when its result comes, unless the
            // transfer ended meanwhile.
            if (t->reading && wanted(*t)) return;
            if (!t->ended) pump(t);
        },
        Qt::QueuedConnection);
}

void ServeTransfers::waitForWrites(const TransferPtr& t)
{
    if (t->waitingForWrites) return;
    if (!t->relay.whenWritten) {
        // Nobody tells when the data leaves: look again shortly.
        std::weak_ptr<Transfer> weak = t;
        t->waitingForWrites = true;
        QTimer::singleShot(10, this, [this, weak] {
            if (const TransferPtr t = weak.lock()) {
                t->waitingForWrites = false;
                pumpLater(t);
            }
        });
        return;
    }
    t->waitingForWrites = true;
    QPointer<ServeTransfers> self(this);
    std::weak_ptr<Transfer> weak = t;
    // Heard while the writer is still at work: the pump runs in a later turn.
    t->relay.whenWritten([self, weak] {
        const TransferPtr t = weak.lock();
        if (!self || !t) return;
        t->waitingForWrites = false;
        self->pumpLater(t);
    });
}

void ServeTransfers::end(const TransferPtr& t)
{
    if (t->ended) return;
    t->ended = true;
    t->ready.reset();
    t->file.reset();
    const QUuid connection = t->key.connection;
    const auto it = m_lanes.find(connection);
    if (it != m_lanes.end()) it->reading.removeOne(t);
    startWaiting(connection);
}
