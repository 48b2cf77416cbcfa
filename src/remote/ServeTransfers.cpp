#include "remote/ServeTransfers.h"

#include "platform/OpenBeneath.h"
#include "platform/WhenFinished.h"
#include "remote/ServeFilePath.h"

#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <map>
#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The file of one transfer, opened by its first read, which runs alone;
// the reads after it share the descriptor side by side, each at its own
// offset. Closed with its last owner, which may be a read still running.
// It is opened below the vault folder by the path the check resolved, with
// no link followed, so a part swapped for a link after the check fails it.
struct ServeTransfers::OpenFile {
    QString root;
    QString relative; // below root, links already resolved
    int fd = -1;
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
};

// A chunk read and encoded: its Base64 text, or its whole frame when the
// relay takes frames encoded.
struct ServeTransfers::Chunk {
    QString base64;
    QByteArray frame;
};

struct ServeTransfers::Transfer {
    Key key;
    quint64 serial = 0;
    qint64 size = 0;
    std::optional<QString> mime;
    ServeRelay relay;
    std::shared_ptr<OpenFile> file;
    qint64 nextRead = 0; // where the next read starts
    qint64 nextSeq = 0; // the chunk to send next
    std::map<qint64, Chunk> ready; // by seq, read ahead of sending
    int reads = 0; // worker jobs running for it
    bool opened = false; // the first read came back
    bool begun = false;
    bool waitingForWrites = false;
    bool pumpPosted = false;
    bool ended = false;
};

namespace {

struct ChunkRead {
    bool ok = false;
    QString base64;
    QByteArray frame;
    qint64 bytes = 0;
};

// Off the main thread: `want` bytes at `offset`, Base64-encoded, or as the
// whole serveFileChunk frame of transfer `id` (`frameOf`). A file shorter
// than its size when it was resolved is a failed read too.
int openChecked(const QString& root, const QString& relative)
{
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) return -1;
    // Not blocking on a pipe put where the file was.
    const auto fd = OpenBeneath::open(rootFd, QFile::encodeName(relative), O_RDONLY | O_NONBLOCK);
    ::close(rootFd);
    if (!fd) return -1;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(*fd);
        return -1;
    }
    return *fd;
}

ChunkRead readChunk(int& fd, const QString& root, const QString& relative, qint64 offset, qint64 want,
                    const std::optional<QString>& frameOf)
{
    if (fd < 0) {
        fd = openChecked(root, relative);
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
    const QByteArray base64 = buffer.toBase64();
    if (!frameOf) return {true, QString::fromLatin1(base64), {}, got};
    // The frame with empty data, the Base64 text (which needs no escaping)
    // put between its last quotes.
    const qint64 seq = offset / ServeTransfers::chunkBytes;
    const auto empty = ServerFrame(ServerFrame::ServeFileChunk{*frameOf, seq, QString()}).encode();
    if (!empty) return {};
    QByteArray frame;
    if (empty->endsWith("\"\"}")) {
        frame.reserve(empty->size() + base64.size());
        frame.append(QByteArrayView(*empty).chopped(2)).append(base64).append("\"}");
    } else {
        const auto whole = ServerFrame(ServerFrame::ServeFileChunk{*frameOf, seq, QString::fromLatin1(base64)}).encode();
        if (!whole) return {};
        frame = *whole;
    }
    return {true, {}, std::move(frame), got};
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
    const QString prefix = resolved->root.endsWith(u'/') ? resolved->root : resolved->root + u'/';
    t->file->root = resolved->root;
    t->file->relative = resolved->url.toLocalFile().mid(prefix.size());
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
    for (const TransferPtr& t : std::as_const(started)) readAhead(t);
}

void ServeTransfers::readAhead(const TransferPtr& t)
{
    // The first read opens the file; once it is back, a few chunks are read
    // and encoded side by side, each at its own offset.
    const int window = t->opened ? chunksAhead : 1;
    while (!t->ended && t->reads + qsizetype(t->ready.size()) < window && (t->nextRead < t->size || !t->opened)) {
        if (!t->opened && t->reads > 0) return;
        const qint64 offset = t->nextRead;
        const qint64 want = std::min(chunkBytes, t->size - offset);
        t->nextRead += want;
        ++t->reads;
        auto file = t->file;
        std::optional<QString> frameOf;
        if (t->relay.sendEncoded) frameOf = t->key.id;
        QFuture<ChunkRead> future = QtConcurrent::run(
            [file, offset, want, frameOf] {
                return readChunk(file->fd, file->root, file->relative, offset, want, frameOf);
            });
        std::weak_ptr<Transfer> weak = t;
        whenFinished(future, this, [this, weak, seq = offset / chunkBytes](FutureOutcome<ChunkRead> result) {
            const TransferPtr t = weak.lock();
            if (!t) return;
            --t->reads;
            if (t->ended) return;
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
            t->opened = true;
            if (result->bytes > 0) t->ready[seq] = Chunk{std::move(result->base64), std::move(result->frame)};
            if (!t->begun) {
                t->begun = true;
                if (t->relay.send) t->relay.send(ServerFrame::ServeFileBegin{t->key.id, t->size, t->mime});
            }
            pump(t);
        });
        if (!t->opened) return;
    }
}

void ServeTransfers::pump(const TransferPtr& t)
{
    for (;;) {
        if (!wanted(*t)) {
            end(t);
            return;
        }
        const auto next = t->ready.find(t->nextSeq);
        if (next != t->ready.end()) {
            if (t->relay.unsentBytes && t->relay.unsentBytes() >= maxUnsentBytes) {
                waitForWrites(t);
                return;
            }
            Chunk chunk = std::move(next->second);
            t->ready.erase(next);
            const qint64 seq = t->nextSeq++;
            // The next chunks are read while this one goes out.
            readAhead(t);
            if (t->relay.sendEncoded) t->relay.sendEncoded(chunk.frame);
            else if (t->relay.send) t->relay.send(ServerFrame::ServeFileChunk{t->key.id, seq, std::move(chunk.base64)});
            continue; // sending may have ended the connection
        }
        readAhead(t);
        if (t->reads > 0 || !t->opened) return; // a result pumps again
        if (t->nextRead < t->size || !t->ready.empty()) return;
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
    t->ready.clear();
    t->file.reset();
    const QUuid connection = t->key.connection;
    const auto it = m_lanes.find(connection);
    if (it != m_lanes.end()) it->reading.removeOne(t);
    startWaiting(connection);
}
