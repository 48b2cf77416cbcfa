#pragma once

class UserDefaults;

// The user's own consent to desktop control, one grant per permission,
// kept in the settings and off until given in the Control pane. The desktop
// itself asks nobody before a program reads the screen or makes input, so
// these grants are what stands between a paired phone and the desktop.
// Read anew on every use: a grant or a revocation counts at once.
namespace ControlGrants {

inline constexpr const char* screenRecordingKey = "controlScreenRecordingGranted";
inline constexpr const char* accessibilityKey = "controlAccessibilityGranted";

bool screenRecording(const UserDefaults& defaults);
bool accessibility(const UserDefaults& defaults);
void setScreenRecording(UserDefaults& defaults, bool granted);
void setAccessibility(UserDefaults& defaults, bool granted);

// Both grants given, in the application's own settings.
bool both();

} // namespace ControlGrants
