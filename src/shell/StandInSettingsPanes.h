#pragma once

#include "assistant/ControlSettingsView.h"

#include <QWidget>

namespace StandIn {

class RemoteController;

// Hold the place of the remote-access and e-mail settings panes until those
// parts of the application come; they show nothing.
class RemoteSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit RemoteSettingsView(RemoteController* remote, QWidget* parent = nullptr);
    RemoteController* remote() const { return m_remote; }

private:
    RemoteController* m_remote;
};

class EmailSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit EmailSettingsView(QWidget* parent = nullptr);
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
