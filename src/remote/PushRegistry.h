#pragma once

#include "remote/StoredSecretList.h"

// The push secrets of paired phones; every attention notice goes to each.
class PushRegistry : public StoredSecretList {
public:
    using StoredSecretList::StoredSecretList;
    // Over the keyring item "com.corvanta.app.push"/"pushSecrets", or the
    // "pushSecrets" setting where no keyring runs.
    static std::unique_ptr<PushRegistry> makeDefault();

    const QStringList& secrets() const { return entries(); }
};
