#pragma once

#include "model/StatusIcon.h"

#include <QColor>
#include <QIcon>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>

class AppState;
class QAction;
class QMenu;
class QSystemTrayIcon;

// The status item in the desktop's tray: one symbol summing up every
// session, a tooltip saying it in words, and a menu to jump to a session or
// bring the window forward. Changes of the sessions are gathered into one
// refresh per turn of the event loop.
class MenuBarController : public QObject {
    Q_OBJECT
public:
    static MenuBarController& shared();
    // Tests put in their own; null goes back to the process-wide one.
    static void setShared(MenuBarController* controller);

    MenuBarController();
    ~MenuBarController() override;

    // Set by the application before the first setVisible(true).
    QPointer<AppState> appState;
    std::function<void(const QUuid&)> onSelect;
    // Brings the main window forward, shown again if it was closed.
    std::function<void()> onOpenApp;

    // Shows the item (once; nothing without a state or a system tray) or
    // removes it.
    void setVisible(bool visible);
    bool isVisible() const { return m_item != nullptr; }
    QSystemTrayIcon* statusItem() const { return m_item; }
    // The item's menu, brought up to date as showing it would.
    QMenu* menu();

    // The case's colour: the user's accent, the status indicator's attention,
    // error and idle colours, or the tertiary text.
    static QColor statusColor(StatusIcon icon);
    static QIcon statusImage(StatusIcon icon, qreal pointSize);
    // The item's tooltip for a sum.
    static QString toolTipFor(StatusIcon icon);

    StatusIcon currentStatus() const { return m_current; }
    int refreshCount() const { return m_refreshes; }
    int menuBuildCount() const { return m_menuBuilds; }

signals:
    void refreshed();

private:
    void show();
    void refresh();
    void armObservation();
    void scheduleRefresh();
    void rebuildMenu();
    void selectSession(QAction* item);
    void openApp();

    QSystemTrayIcon* m_item = nullptr;
    QMenu* m_menu = nullptr;
    bool m_menuStale = true;
    bool m_scheduled = false;
    StatusIcon m_current = StatusIcon::idle;
    QList<QMetaObject::Connection> m_watch;
    int m_refreshes = 0;
    int m_menuBuilds = 0;
};
