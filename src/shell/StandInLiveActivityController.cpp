/*
 * Stores the four closures as given and counts startObserving calls, running each call's tracking
 * closure at once; nothing here calls the stored closures.
 */
#include "shell/StandInLiveActivityController.h"

namespace StandIn {

LiveActivityController::LiveActivityController(SessionsProvider sessionsProvider, Strings tokens, Strings secrets,
                                               Push push, QObject* parent)
    : QObject(parent), m_sessionsProvider(std::move(sessionsProvider)), m_tokens(std::move(tokens)),
      m_secrets(std::move(secrets)), m_push(std::move(push))
{
}

void LiveActivityController::startObserving(std::function<void()> tracking)
{
    // The count rises even when tracking is empty.
    ++m_observations;
    if (tracking)
        tracking();
}

void LiveActivityController::reconcile() {}

} // namespace StandIn
