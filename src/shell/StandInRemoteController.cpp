/*
 * Looks a session up by id and sets its view driver to mac.
 */
#include "shell/StandInRemoteController.h"

#include "model/AppState.h"

namespace StandIn {

RemoteController::RemoteController(AppState* appState, QObject* parent) : QObject(parent), m_appState(appState) {}

void RemoteController::reclaim(const QUuid& id)
{
    // An unknown id finds nothing and changes nothing.
    if (auto session = m_appState->session(id))
        session->setViewDriver(ViewDriver::mac());
}

} // namespace StandIn
