#pragma once

#include "remote/RemoteSessions.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <deque>
#include <memory>

// Vault files on their way to phones. A transfer belongs to its connection:
// it goes on only while activeServes maps its (connection, id) to its own
// serial, so another phone's id or a later request under the same id cannot
// reach it. Each connection reads at most two files at a time; later
// requests wait in order, their files unopened. A file is read and encoded
// chunk by chunk off the main thread, and a chunk goes out only while the
// connection has less than 4 MiB waiting to be written. Main thread only.
class ServeTransfers : public QObject {
public:
    static constexpr qint64 chunkBytes = 49152;
    static constexpr qint64 maxUnsentBytes = 4 * 1024 * 1024;
    static constexpr int maxReadingPerConnection = 2;
    // Chunks of one transfer read and encoded ahead of sending, side by side.
    static constexpr int chunksAhead = 4;

    explicit ServeTransfers(QObject* parent = nullptr);
    ~ServeTransfers() override;

    // Ends an earlier transfer under the same pair silently, then sends the
    // file `path` of the vault, or a serveFileDone with the reason it cannot.
    void serve(const QUuid& connectionID, const QString& id, const QString& vaultRoot, const QString& path,
               ServeRelay relay);
    // Ends the transfer without another frame; an unknown pair does nothing.
    void cancel(const QUuid& connectionID, const QString& id);

    // Transfers not yet ended, reading or waiting, of every connection.
    qsizetype activeCount() const { return m_activeServes.size(); }
    // Files open for reading (or about to be) for this connection.
    qsizetype readingCount(const QUuid& connectionID) const;

private:
    struct Key {
        QUuid connection;
        QString id;
        bool operator==(const Key&) const = default;
    };
    friend size_t qHash(const Key& k, size_t seed = 0) { return qHashMulti(seed, k.connection, k.id); }
    struct OpenFile;
    struct Chunk;
    struct Transfer;
    using TransferPtr = std::shared_ptr<Transfer>;
    struct Lane {
        QList<TransferPtr> reading;
        std::deque<TransferPtr> waiting;
    };

    bool wanted(const Transfer& t) const;
    // Moves waiting transfers of the connection up while a place is free.
    void startWaiting(const QUuid& connectionID);
    // Starts reads while fewer than chunksAhead chunks are read or being read.
    void readAhead(const TransferPtr& t);
    // Sends what is ready while the connection takes it, reads on, and ends
    // the transfer once all is sent or it is no longer wanted.
    void pump(const TransferPtr& t);
    void pumpLater(const TransferPtr& t);
    void waitForWrites(const TransferPtr& t);
    void end(const TransferPtr& t);

    // (connection, transfer id) → the serial of the transfer that may go on.
    QHash<Key, quint64> m_activeServes;
    QHash<QUuid, Lane> m_lanes;
    quint64 m_lastSerial = 0;
};
