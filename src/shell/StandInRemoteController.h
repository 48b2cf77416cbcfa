#pragma once

#include <QObject>
#include <QStringList>
#include <QUuid>

class AppState;

namespace StandIn {

// Holds the place of the remote-access controller until remote access is
// built: no server ever runs, no phone is paired, so there are no push
// secrets or live-activity tokens.
class RemoteController : public QObject {
    Q_OBJECT
public:
    explicit RemoteController(AppState* appState, QObject* parent = nullptr);

    // The running server; never one here.
    QObject* server() const { return nullptr; }
    QStringList pushSecrets() const { return {}; }
    QStringList liveActivityTokens() const { return {}; }
    // Gives the session's view back to this computer.
    void reclaim(const QUuid& id);

private:
    AppState* m_appState;
};

} // namespace StandIn
