#include "remote/PushRegistry.h"

#include "model/SecretStores.h"

// Creates a push registry backed by the push-secret store.
std::unique_ptr<PushRegistry> PushRegistry::makeDefault()
{
    return std::make_unique<PushRegistry>(SecretStores::make(SecretStores::pushSecrets()));
}
