#include "assistant/control/ControlGrants.h"

#include "platform/UserDefaults.h"

namespace ControlGrants {

namespace {

// Only a stored true grants: a missing or unreadable value does not.
bool granted(const UserDefaults& defaults, const char* key)
{
    return defaults.optionalBool(QString::fromLatin1(key)).value_or(false);
}

void store(UserDefaults& defaults, const char* key, bool value)
{
    if (value) defaults.set(QString::fromLatin1(key), true);
    else defaults.remove(QString::fromLatin1(key));
}

} // namespace

bool screenRecording(const UserDefaults& defaults) { return granted(defaults, screenRecordingKey); }
bool accessibility(const UserDefaults& defaults) { return granted(defaults, accessibilityKey); }
void setScreenRecording(UserDefaults& defaults, bool value) { store(defaults, screenRecordingKey, value); }
void setAccessibility(UserDefaults& defaults, bool value) { store(defaults, accessibilityKey, value); }

bool both()
{
    const UserDefaults& d = UserDefaults::standard();
    return screenRecording(d) && accessibility(d);
}

} // namespace ControlGrants
