#pragma once

#include "assistant/ControlSettingsView.h"

namespace StandIn {

// Whether the desktop lets the application capture the screen and
// synthesize input, read now (neither in a Wayland session).
struct ControlPermissions {
    bool screenGranted = false;
    bool accessibilityGranted = false;
    bool waylandSession = false;
};
ControlPermissions controlPermissions();

} // namespace StandIn
