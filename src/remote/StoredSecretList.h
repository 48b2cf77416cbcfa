#pragma once

#include "model/TokenStore.h"
#include "platform/LatestWrite.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

// A list of values phones sent (push secrets, live-activity tokens), kept
// whole as one JSON array of strings in a secret store and rewritten on every
// change. In order of first registration, without empty entries or
// duplicates, holding only the newest `maxEntries`.
//
// A store that cannot be read is never overwritten from what is held in
// memory: the list is read again before the next write, and nothing is
// written until that read succeeds, so a passing keyring fault cannot erase
// the phones' entries. Main thread only; the store itself is written from
// the writer thread, and read on the caller's.
class StoredSecretList {
public:
    static constexpr qsizetype maxEntries = 16;

    explicit StoredSecretList(std::unique_ptr<TokenStore> store);
    // Waits for the last write.
    ~StoredSecretList();
    StoredSecretList(const StoredSecretList&) = delete;
    StoredSecretList& operator=(const StoredSecretList&) = delete;

    const QStringList& entries() const { return m_entries; }
    const TokenStore& store() const { return *m_store; }

    // Ignores an empty value and one already held; otherwise appends it,
    // dropping the oldest beyond the limit, and writes the list.
    void add(const QString& value);
    // Forgets every entry and stores an empty list, as the user's act (see
    // TokenStore::writeByUser).
    void clear();
    // After the store may have become readable again (the keyring was
    // unlocked): a list not read yet is read, and what arrived meanwhile is
    // written after it.
    void readAgain();
    // Waits until the store holds the list as it is now.
    bool flush(const QDeadlineTimer& deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // The stored text's entries: an empty list when it is not a JSON array of
    // strings; empty and repeated entries dropped, the newest kept.
    static QStringList decode(const QString& text);
    static QString encode(const QStringList& entries);

private:
    // True once the stored list has been read (or replaced) since the last
    // read error; merges what is held in memory after it.
    bool syncWithStore();
    void append(const QString& value);
    void save(bool byUser = false);

    bool unsaved() const { return m_unsaved || *m_saveFailed; }

    std::shared_ptr<TokenStore> m_store;
    QStringList m_entries;
    bool m_knowsStored = false;
    // Held in memory but never handed to the writer.
    bool m_unsaved = false;
    // Set by the writer when the last write failed: the next add writes again.
    std::shared_ptr<std::atomic<bool>> m_saveFailed = std::make_shared<std::atomic<bool>>(false);
    // Last member: destroyed first, so its final write still has the store.
    LatestWrite m_writer{QStringLiteral("stored list")};
};
