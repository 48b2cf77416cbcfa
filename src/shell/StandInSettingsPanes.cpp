/*
 * Reads the system checks once, copying three flags by position into ControlPermissions.
 */
#include "shell/StandInSettingsPanes.h"

namespace StandIn {

ControlPermissions controlPermissions()
{
    const ScreenInputAccess access = ControlSettingsView::systemChecks();
    return {access.screenCapture, access.syntheticInput, access.waylandSession};
}

} // namespace StandIn
