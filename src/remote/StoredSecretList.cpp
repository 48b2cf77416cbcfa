#include "remote/StoredSecretList.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

StoredSecretList::StoredSecretList(std::unique_ptr<TokenStore> store) : m_store(std::move(store))
{
    (void)syncWithStore();
}

StoredSecretList::~StoredSecretList() { m_writer.flush(); }

bool StoredSecretList::flush(const QDeadlineTimer& deadline) { return m_writer.flush(deadline); }

bool StoredSecretList::syncWithStore()
{
    if (m_knowsStored) return true;
    const TokenStore::ReadResult read = m_store->read();
    if (!read) return false;
    const QStringList held = m_entries;
    m_entries = *read ? decode(**read) : QStringList();
    m_knowsStored = true;
    // Whatever arrived while the store could not be read comes after.
    for (const QString& value : held) {
        if (m_entries.contains(value)) continue;
        append(value);
        m_unsaved = true;
    }
    return true;
}

void StoredSecretList::readAgain()
{
    // A list waiting in the settings file is moved by SecretMoves, not here.
    if (syncWithStore() && unsaved()) save();
}

void StoredSecretList::append(const QString& value)
{
    m_entries.append(value);
    while (m_entries.size() > maxEntries) m_entries.removeFirst();
}

void StoredSecretList::add(const QString& value)
{
    if (value.isEmpty()) return;
    if (!syncWithStore()) {
        // Served in this run; stored once the store can be read again.
        if (!m_entries.contains(value)) append(value);
        return;
    }
    if (m_entries.contains(value) && !unsaved()) return;
    if (!m_entries.contains(value)) append(value);
    save();
}

void StoredSecretList::clear()
{
    m_entries.clear();
    // What was stored is to be replaced, readable or not.
    m_knowsStored = true;
    // The user's act (a new pairing code): it waits in the settings file
    // while no keyring service runs, so that the phones it revoked get
    // nothing once the keyring is back.
    save(true);
}

void StoredSecretList::save(bool byUser)
{
    m_unsaved = false;
    m_saveFailed->store(false);
    m_writer.submit([store = m_store, failed = m_saveFailed, text = encode(m_entries), byUser] {
        failed->store(!(byUser ? store->writeByUser(text) : store->write(text)).has_value());
    });
}

QStringList StoredSecretList::decode(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return {};
    QStringList out;
    QSet<QString> seen;
    const QJsonArray array = doc.array();
    for (const QJsonValue& v : array) {
        if (!v.isString()) return {};
        QString s = v.toString();
        if (s.isEmpty() || seen.contains(s)) continue;
        seen.insert(s);
        out.append(std::move(s));
    }
    if (out.size() > maxEntries) out.remove(0, out.size() - maxEntries);
    return out;
}

QString StoredSecretList::encode(const QStringList& entries)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(entries)).toJson(QJsonDocument::Compact));
}
