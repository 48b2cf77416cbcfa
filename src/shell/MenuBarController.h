#pragma once

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>

class AppState;

// The status item in the desktop's tray. Until it is built it keeps what it
// is given and shows nothing.
class MenuBarController : public QObject {
    Q_OBJECT
public:
    static MenuBarController& shared();

    QPointer<AppState> appState;
    std::function<void(const QUuid&)> onSelect;

    void setVisible(bool visible);
    bool isVisible() const { return m_visible; }

private:
    bool m_visible = false;
};
