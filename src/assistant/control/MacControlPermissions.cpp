/*
 * Each function reads or writes one of the two control grants through ControlGrants, always
 * against the standard UserDefaults store, so the setters and getters work on the same settings.
 */
#include "assistant/control/MacControlPermissions.h"

#include "assistant/control/ControlGrants.h"
#include "platform/UserDefaults.h"

namespace MacControlPermissions {

void setScreenRecordingGranted(bool granted) { ControlGrants::setScreenRecording(UserDefaults::standard(), granted); }
void setAccessibilityGranted(bool granted) { ControlGrants::setAccessibility(UserDefaults::standard(), granted); }
bool screenRecordingGranted() { return ControlGrants::screenRecording(UserDefaults::standard()); }
bool accessibilityGranted() { return ControlGrants::accessibility(UserDefaults::standard()); }

} // namespace MacControlPermissions
