/*
 * Reads and writes the open-session list, the selected index and other encoded lists through a
 * UserDefaults instance, the standard one unless another is given. saveOpen encodes the list and
 * defers to saveOpenEncoded, which writes only values that differ from what is stored.
 */
#include "model/SessionStore.h"

#include "platform/JsonNumbers.h"
#include "platform/UserDefaults.h"

#include <limits>

SessionStore::SessionStore(UserDefaults* defaults)
    : m_defaults(defaults ? defaults : &UserDefaults::standard())
{
}

void SessionStore::saveOpen(const QList<PersistedSession>& sessions, std::optional<int> selectedIndex)
{
    // What is stored already is not written again (the launch save of the
    // list just read, a selection that did not move): each write syncs the
    // settings file to disk.
    saveOpenEncoded(PersistedSession::encodeList(sessions), selectedIndex);
}

void SessionStore::saveOpenEncoded(const QByteArray& data, std::optional<int> selectedIndex)
{
    // UserDefaults::data gives an optional, so a missing key compares unequal and is written.
    if (m_defaults->data(openKey) != data)
        m_defaults->set(openKey, data);
    if (selectedIndex) {
        if (loadSelectedIndex() != selectedIndex)
            m_defaults->set(selectedKey, qint64(*selectedIndex));
    } else if (m_defaults->object(selectedKey).isValid()) {
        m_defaults->remove(selectedKey);
    }
}

OpenLoad SessionStore::loadOpenOutcome() const
{
    const auto data = m_defaults->data(openKey);
    // Missing and undecodable data are told apart, so a caller can treat a damaged list
    // differently from no list.
    if (!data) return OpenLoad::missing();
    auto list = PersistedSession::decodeList(*data);
    if (!list) return OpenLoad::corrupt();
    return OpenLoad::list(std::move(*list));
}

std::optional<int> SessionStore::loadSelectedIndex() const
{
    const QVariant v = m_defaults->object(selectedKey);
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        // A value outside int's range gives no index rather than a wrapped one; for example,
        // 3000000000 stored as a LongLong gives nullopt.
        if (!ok || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
        return int(n);
    }
    case QMetaType::Double: {
        // A double, the form a JSON number may arrive in, counts only when
        // JsonNumbers::integerFromDouble turns it into an integer.
        const auto n = JsonNumbers::integerFromDouble(v.toDouble());
        if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return std::nullopt;
        return int(*n);
    }
    default:
        return std::nullopt;
    }
}

void SessionStore::encode(const QList<PersistedSession>& sessions, const QString& key)
{
    m_defaults->set(key, PersistedSession::encodeList(sessions));
}

QList<PersistedSession> SessionStore::decode(const QString& key) const
{
    const auto data = m_defaults->data(key);
    if (!data) return {};
    return PersistedSession::decodeList(*data).value_or(QList<PersistedSession>{});
}
