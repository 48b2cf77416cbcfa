#pragma once

#include "assistant/control/ControlSettingsView.h"

namespace StandIn {

// Whether the application may capture the screen and synthesize input, read
// now: the user granted it and the desktop can give it (neither in a Wayland
// session).
struct ControlPermissions {
    bool screenGranted = false;
    bool accessibilityGranted = false;
    bool waylandSession = false;
};
ControlPermissions controlPermissions();

} // namespace StandIn
