#include "assistant/MacControlPermissions.h"

namespace MacControlPermissions {

void requestScreenCaptureAccess() {}
void openAccessibilitySettings() {}
void openScreenRecordingSettings() {}

} // namespace MacControlPermissions
