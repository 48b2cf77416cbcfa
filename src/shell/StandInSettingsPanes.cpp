#include "shell/StandInSettingsPanes.h"

namespace StandIn {

RemoteSettingsView::RemoteSettingsView(RemoteController* remote, QWidget* parent) : QWidget(parent), m_remote(remote) {}

ControlPermissions controlPermissions()
{
    const ScreenInputAccess access = ControlSettingsView::systemChecks();
    return {access.screenCapture, access.syntheticInput, access.waylandSession};
}

} // namespace StandIn
