#pragma once

#include "remote/StoredSecretList.h"

// The live-activity tokens of paired phones; each gets every content update.
class LiveActivityRegistry : public StoredSecretList {
public:
    using StoredSecretList::StoredSecretList;
    // Over the keyring item "com.corvanta.app.liveactivity"/"activityTokens",
    // or the "liveActivityTokens" setting where no keyring runs.
    static std::unique_ptr<LiveActivityRegistry> makeDefault();

    const QStringList& tokens() const { return entries(); }
};
