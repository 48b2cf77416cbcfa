#include "shell/StandInSettingsPanes.h"

namespace StandIn {

RemoteSettingsView::RemoteSettingsView(RemoteController* remote, QWidget* parent) : QWidget(parent), m_remote(remote) {}

ControlSettingsView::ControlSettingsView(bool screenGranted, bool accessibilityGranted, QWidget* parent)
    : QWidget(parent), m_screenGranted(screenGranted), m_accessibilityGranted(accessibilityGranted)
{
}

ControlPermissions controlPermissions() { return {}; }

} // namespace StandIn
