#pragma once

#include "assistant/ControlSettingsView.h"

#include <QWidget>

namespace StandIn {

class RemoteController;

// Holds the place of the remote-access settings pane until that part of the
// application comes; it shows nothing.
class RemoteSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit RemoteSettingsView(RemoteController* remote, QWidget* parent = nullptr);
    RemoteController* remote() const { return m_remote; }

private:
    RemoteController* m_remote;
};

// Whether the desktop lets the application capture the screen and
// synthesize input, read now (neither in a Wayland session).
struct ControlPermissions {
    bool screenGranted = false;
    bool accessibilityGranted = false;
    bool waylandSession = false;
};
ControlPermissions controlPermissions();

} // namespace StandIn
