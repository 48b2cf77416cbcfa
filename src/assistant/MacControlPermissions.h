#pragma once

// Where the user grants the control feature its two permissions. The X11
// desktop has no such settings and asks nobody for screen capture, so each
// of these does nothing here.
namespace MacControlPermissions {

void requestScreenCaptureAccess();
void openAccessibilitySettings();
void openScreenRecordingSettings();

} // namespace MacControlPermissions
