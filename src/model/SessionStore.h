#pragma once

#include "model/OpenLoad.h"
#include "model/PersistedSession.h"

#include <QList>
#include <QString>

#include <optional>

class UserDefaults;

// The open sessions, their selection and the recently closed sessions in the
// user defaults. Holds no policy; the application state decides when to save.
// Main thread only.
class SessionStore {
public:
    // defaults: none for the standard store.
    explicit SessionStore(UserDefaults* defaults = nullptr);

    const QString openKey = QStringLiteral("openSessions");
    const QString selectedKey = QStringLiteral("selectedSessionIndex");
    const QString closedKey = QStringLiteral("recentlyClosedSessions");
    const int maxClosed = 10;

    UserDefaults& defaults() const { return *m_defaults; }

    // The list under openKey; the index under selectedKey, or the key removed.
    void saveOpen(const QList<PersistedSession>& sessions, std::optional<int> selectedIndex);
    // The same, with `data` the list as encodeList gives it.
    void saveOpenEncoded(const QByteArray& data, std::optional<int> selectedIndex);
    OpenLoad loadOpenOutcome() const;
    std::optional<int> loadSelectedIndex() const;

    void encode(const QList<PersistedSession>& sessions, const QString& key);
    // Empty when the key holds no data or the data does not decode.
    QList<PersistedSession> decode(const QString& key) const;

private:
    UserDefaults* m_defaults;
};
