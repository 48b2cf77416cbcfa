#pragma once

#include <QWidget>

namespace StandIn {

// Hold the place of the e-mail and computer-control settings panes until
// those parts of the application come; they show nothing.
class EmailSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit EmailSettingsView(QWidget* parent = nullptr);
};

class ControlSettingsView : public QWidget {
    Q_OBJECT
public:
    ControlSettingsView(bool screenGranted, bool accessibilityGranted, QWidget* parent = nullptr);
    bool screenGranted() const { return m_screenGranted; }
    bool accessibilityGranted() const { return m_accessibilityGranted; }

private:
    bool m_screenGranted;
    bool m_accessibilityGranted;
};

// Whether screen capture and synthesized input are allowed; neither is
// until the control part of the application decides.
struct ControlPermissions {
    bool screenGranted = false;
    bool accessibilityGranted = false;
};
ControlPermissions controlPermissions();

} // namespace StandIn
