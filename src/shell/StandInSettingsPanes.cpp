#include "shell/StandInSettingsPanes.h"

namespace StandIn {

EmailSettingsView::EmailSettingsView(QWidget* parent) : QWidget(parent) {}

ControlSettingsView::ControlSettingsView(bool screenGranted, bool accessibilityGranted, QWidget* parent)
    : QWidget(parent), m_screenGranted(screenGranted), m_accessibilityGranted(accessibilityGranted)
{
}

ControlPermissions controlPermissions() { return {}; }

} // namespace StandIn
