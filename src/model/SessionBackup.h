#pragma once

#include "model/BackupEntry.h"
#include "model/PersistedSession.h"
#include "model/SerialQueue.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Rotating JSON snapshots of the open list, one file per change, so that a
// lost or damaged list can be brought back. All file work runs on one serial
// worker; record() returns at once, the reads wait for it.
class SessionBackup {
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int maxRecent = 50;
    static constexpr int dailyDays = 30;

    // directory: none for defaultDirectory(); now: none for the system clock.
    explicit SessionBackup(std::optional<QString> directory = std::nullopt, Clock now = {});
    ~SessionBackup();

    // <application support>/corvanta/session-backups
    static QString defaultDirectory();

    const QString& directory() const { return m_dir; }

    // Queues a snapshot of the list (skipped when equal to the last one
    // recorded), then a pruning.
    void record(const QList<PersistedSession>& sessions);
    // The same, with `data` the list as PersistedSession::encodeList gives it.
    void recordEncoded(const QList<PersistedSession>& sessions, const QByteArray& data);
    // The newest snapshot that reads, decodes and holds a session.
    std::optional<QList<PersistedSession>> newestGood();
    // Every snapshot that reads and decodes, newest first.
    QList<BackupEntry> snapshots();
    // Waits until everything queued so far is done.
    void flush();

    // "snapshot-<stamp>-<seq>.json"; the stamp in UTC, milliseconds included.
    static QString fileName(const QDateTime& time, quint64 seq);
    // The time in a snapshot name; the distant past when it does not parse.
    static QDateTime dateFromName(const QString& name);
    static QDateTime distantPast();

private:
    struct SnapFile {
        QString path;
        QString name;
        QDateTime date;
    };

    QList<SnapFile> snapshotFilesOnQueue() const;
    void ensureDir() const;
    void pruneOnQueue();
    void writeOnQueue(const QList<PersistedSession>& sessions, const QByteArray& data, const QDateTime& time);

    QString m_dir;
    Clock m_now;
    // Touched only on the queue (and by the constructor before any job).
    quint64 m_seq = 0;
    std::optional<QList<PersistedSession>> m_lastRecordedList;
    std::unique_ptr<SerialQueue> m_queue; // last: its thread stops first
};
