#pragma once

#include <QKeyCombination>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>

class AppState;
class ClaudeUpdater;
class QAction;
class QActionGroup;
class QMenu;
class QMenuBar;
class UpdaterController;

// The main window's menus: "corvanta" (update checks, the two agent
// settings, quit), "File" (the session commands) and "Settings" (appearance
// and tool settings, the settings windows, the panel toggles). Every action
// carries an object name, so it can be found without its title.
class AppMenus : public QObject {
    Q_OBJECT
public:
    // What the menus cannot do from the models alone.
    struct Hooks {
        std::function<void()> newAgent;
        std::function<void()> quit;
        std::function<void()> openMCPSettings;
        std::function<void()> openRemoteSettings;
        std::function<void()> openEmailSettings;
        std::function<void()> openControlSettings;
    };

    AppMenus(AppState* state, ClaudeUpdater* claude, UpdaterController* updater, Hooks hooks, QMenuBar* bar,
             QObject* parent = nullptr);

    // The action with this object name, or null.
    QAction* action(const QString& name) const;
    QMenu* appMenu() const { return m_appMenu; }
    QMenu* fileMenu() const { return m_fileMenu; }
    QMenu* settingsMenu() const { return m_settingsMenu; }
    // The picker submenus are filled when the Settings menu is first shown.
    void ensureSettingsContent();
    bool settingsContentBuilt() const { return m_settingsBuilt; }

    // The shortcuts a focused terminal leaves to the menus: every menu
    // shortcut except Ctrl+W, Ctrl+L and Ctrl+N, which the shell keeps there
    // (delete word, redraw, next history).
    QList<QKeyCombination> terminalShortcuts() const;

private:
    QAction* add(QMenu* menu, const QString& name, const QString& title, QKeyCombination key,
                 std::function<void()> run);
    QAction* addToggle(QMenu* menu, const QString& name, const QString& title, bool checked,
                       std::function<void(bool)> run);
    void buildAppMenu();
    void buildFileMenu();
    void buildSettingsMenu();
    void refreshEnabled();
    void watchSelectedSession();
    void syncAppearanceChecks();
    void redrawSwatches();

    AppState* m_state;
    QPointer<ClaudeUpdater> m_claude;
    QPointer<UpdaterController> m_updater;
    Hooks m_hooks;
    QMenuBar* m_bar;
    QMenu* m_appMenu = nullptr;
    QMenu* m_fileMenu = nullptr;
    QMenu* m_settingsMenu = nullptr;
    QMenu* m_appearanceMenu = nullptr;
    QMenu* m_accentMenu = nullptr;
    QMenu* m_fontMenu = nullptr;
    bool m_settingsBuilt = false;
    QMetaObject::Connection m_selectedStatus;
};
