/*
 * Builds the registry over the live-activity token store that SecretStores supplies.
 */
#include "remote/LiveActivityRegistry.h"

#include "model/SecretStores.h"

std::unique_ptr<LiveActivityRegistry> LiveActivityRegistry::makeDefault()
{
    return std::make_unique<LiveActivityRegistry>(SecretStores::make(SecretStores::liveActivityTokens()));
}
