#pragma once

// Where the user gives or takes back the control feature's two permissions.
// The X11 desktop asks nobody before a program reads the screen or makes
// input, so the grants are the user's own, kept in the settings.
namespace MacControlPermissions {

void setScreenRecordingGranted(bool granted);
void setAccessibilityGranted(bool granted);
bool screenRecordingGranted();
bool accessibilityGranted();

} // namespace MacControlPermissions
