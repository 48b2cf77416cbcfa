/*
 * A controller built from four closures: one listing sessions, two listing strings, one pushing
 * content. It exposes only the sessions closure and a running count of startObserving calls, so a
 * caller can check what it installed and how often observing began.
 */
#pragma once

#include "shell/StatusIcon.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace StandIn {

// Holds the place of the live-activity controller: it keeps the closures it
// is given, as the real one will, and sends nothing.
class LiveActivityController : public QObject {
    Q_OBJECT
public:
    struct Session {
        QString title;
        StatusIcon icon = StatusIcon::idle;
        // Two entries are equal when both title and icon match, so whole session lists can be
        // compared.
        bool operator==(const Session&) const = default;
    };
    struct Content {
        QString aggregate, headline, detail;
        int count = 0;
    };
    using SessionsProvider = std::function<QList<Session>()>;
    using Strings = std::function<QStringList()>;
    using Push = std::function<void(const QString& secret, const QString& token, const Content& content)>;

    LiveActivityController(SessionsProvider sessionsProvider, Strings tokens, Strings secrets, Push push,
                           QObject* parent = nullptr);

    const SessionsProvider& sessionsProvider() const { return m_sessionsProvider; }
    void startObserving(std::function<void()> tracking);
    void reconcile();
    // Starts at zero and rises by one per startObserving call.
    int observationCount() const { return m_observations; }

private:
    SessionsProvider m_sessionsProvider;
    Strings m_tokens;
    Strings m_secrets;
    Push m_push;
    int m_observations = 0;
};

} // namespace StandIn
