#pragma once

#include "agents/AttentionController.h"
#include "agents/ClaudeUpdater.h"
#include "remote/PushClient.h"
#include "remote/RemoteController.h"
#include "shell/SessionPanes.h"
#include "shell/WorkingDirectoryPicker.h"

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class AppMenus;
class AppState;
class AuxiliaryWindows;
class MainView;
#include <QMainWindow>
#include <QMessageBox>
class UpdaterController;
class LiveActivityController;
class PushSender;
class BackingStorePages;
class QThread;

// The creation steps and start-up tasks, in their order ("corvanta.startup").
Q_DECLARE_LOGGING_CATEGORY(lcStartup)

// The root of the object graph: builds the long-lived controllers in a fixed
// order, shows the one main window, runs the start-up tasks when it is first
// shown, and runs the one step at quit.
class CorvantaApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        SessionPanes panes = SessionPanes::defaults();
        WorkingDirectoryPicker::Function picker = WorkingDirectoryPicker::run;
        // Where the remote controller and the quit step look for `tailscale`,
        // in order, and nowhere else; empty: the usual search.
        QStringList tailscaleCandidates;
        // The remote controller's own options; its tailscale search is the
        // one above.
        RemoteController::Options remote;
        std::chrono::milliseconds quitStepTimeout{5000};
        // The process ends within this of SIGTERM, SIGHUP or SIGINT, stuck or not.
        std::chrono::milliseconds signalQuitBound{5000};
        // The attention controller's own options (tests point its files and
        // notification service elsewhere); isEnabled is always the app's own.
        AttentionController::Options attention;
        // The push endpoint's address (tests give a loopback one); empty: none.
        QUrl pushBase = PushClient::defaultBase();
        // Called once, right after the main window was first painted.
        std::function<void()> onFirstPaint;
        // Ends the application ("Quit corvanta", or closing the window without
        // a status item); empty: the event loop's quit.
        std::function<void()> quit;
    };

    explicit CorvantaApp(QObject* parent = nullptr);
    explicit CorvantaApp(Options options, QObject* parent = nullptr);
    ~CorvantaApp() override;

    AppState* appState() const { return m_appState; }
    RemoteController* remote() const { return m_remote; }
    AttentionController* attention() const { return m_attention; }
    ClaudeUpdater* claude() const { return m_claude; }
    // The update alert on screen, if any.
    QMessageBox* claudeAlert() const { return m_claudeAlert.data(); }
    LiveActivityController* liveActivity() const { return m_liveActivity; }
    // Sends the push notices and live-activity updates.
    PushSender* pushSender() const { return m_pushSender; }
    UpdaterController* updater();
    // The main window's menus, made with the window.
    AppMenus* menus() const { return m_menus; }
    AuxiliaryWindows* settingsWindows() const { return m_settingsWindows; }
    QMainWindow* window() const { return m_window; }
    MainView* mainView() const { return m_mainView; }

    // "claudeAutoCheckUpdates" and "attentionNotificationsEnabled", true when absent.
    static bool autoCheckClaude();
    static bool attentionEnabled();

    // Makes and shows the main window; the start-up tasks run once it is shown.
    void showMainWindow();
    // The window's frame, its menus and its native window: the parts that
    // measure no text, so they can be made while the fonts are still being
    // read. showMainWindow() makes them itself when this was not called.
    void prepareMainWindow();
    // The one step at quit: the registered quit tasks in their stages
    // (publications withdrawn, phones closed, children ended, settings
    // written last); see QuitTasks.
    void runQuitStep();
    // The `tailscale` program, or empty.
    QString tailscalePath() const;
    // Where and how `tailscale` is looked for and run.
    TailscaleServe::Options tailscaleOptions() const;

    // The main window's place and size, kept in the settings at quit and
    // restored at launch onto the screens that exist then.
    void saveWindowGeometry();
    static void restoreWindowGeometry(QMainWindow* window);
    // Moved and shrunk as needed to lie on one of the current screens.
    static QRect clampedToScreens(const QRect& rect, const QSize& minimum);

    // Another launch for this configuration asked for the window: bring it up.
    void raiseForSecondLaunch();

    // Opens the browser panel of the session a browser page navigated in.
    void sessionDidNavigate(const QUuid& id);
    // The menu-bar item's choice: select the session and bring the window up.
    void selectFromMenuBar(const QUuid& id);
    // Shows the main window as it was (also after it was closed) and raises it.
    void bringWindowForward();

    // The four settings windows of the Settings menu.
    QWidget* openMCPSettings();
    QWidget* openRemoteSettings();
    QWidget* openEmailSettings();
    QWidget* openControlSettings();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void runStartupTasks();
    void endChildren();
    void registerQuitTasks();
    void applyFirstWindowBackground(const QColor& color);
    void presentClaudeAlert();
    void buildMenus();
    void quit();

    Options m_options;
    AppState* m_appState = nullptr;
    std::unique_ptr<UpdaterController> m_updater;
    RemoteController* m_remote = nullptr;
    AttentionController* m_attention = nullptr;
    ClaudeUpdater* m_claude = nullptr;
    QPointer<QMessageBox> m_claudeAlert;
    PushSender* m_pushSender = nullptr;
    LiveActivityController* m_liveActivity = nullptr;
    QPointer<QMainWindow> m_window;
    MainView* m_mainView = nullptr;
    AppMenus* m_menus = nullptr;
    AuxiliaryWindows* m_settingsWindows = nullptr;
    bool m_startupTasksRan = false;
    bool m_quitStepRan = false;
    bool m_lastAttentionEnabled = true;
    bool m_firstPaintReported = false;
    std::unique_ptr<BackingStorePages> m_backingStorePages; // until the first paint
    std::unique_ptr<QThread> m_symbolWorker;                // until the first paint
};

// Entry of the application: builds the controllers in order and runs the loop.
int corvantaMain(int argc, char** argv);
// The same with options (benchmarks and tests).
int corvantaMain(int argc, char** argv, CorvantaApp::Options options);
