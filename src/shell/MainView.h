#pragma once

#include "model/AgentKind.h"
#include "shell/SessionPanes.h"
#include "shell/WorkingDirectoryPicker.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class AgentSession;
class AppState;
class QMessageBox;
class QVBoxLayout;
class SessionDetailView;
class SidebarView;
class WelcomeScreen;

// The content of the main window: the session sidebar, its resize handle and
// the detail area (the selected session, or the welcome screen), with the
// window's dialogs: the worktree offer, the worktree error alerts and the
// backup picker.
class MainView : public QWidget {
    Q_OBJECT
public:
    MainView(AppState* state, SessionPanes panes = SessionPanes::defaults(),
             WorkingDirectoryPicker::Function picker = WorkingDirectoryPicker::run,
             int sidebarWidth = 180, QWidget* parent = nullptr);
    ~MainView() override;

    AppState* state() const { return m_state; }
    SidebarView* sidebar() const { return m_sidebar; }
    QWidget* dragHandle() const { return m_grip; }
    SessionDetailView* detail() const { return m_detail; }
    // The welcome screen, made on first use.
    WelcomeScreen* welcome();
    bool isFullScreen() const { return m_fullScreen; }

    void setPicker(WorkingDirectoryPicker::Function picker) { m_picker = std::move(picker); }
    // Asks for a folder, then opens a session there or offers a worktree.
    void pickDirectoryAndCreate(AgentKind kind);
    // Moves a selection that names no open session to the first session.
    void autoOpenFirstClaudeIfNeeded();

    std::optional<QString> worktreeCreationError() const { return m_worktreeCreationError; }
    // The dialogs on screen, if any.
    QMessageBox* worktreeOffer() const;
    QMessageBox* worktreeCreationAlert() const;
    QMessageBox* worktreeRemovalAlert() const;
    QWidget* backupPicker() const;

    // The dialog texts.
    static QString worktreeOfferTitle();
    static QString worktreeOfferMessage();
    static QStringList worktreeOfferButtons();

signals:
    // Once, after the view was first painted.
    void firstPainted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showSelection();
    void placeGrip();
    void syncFullScreen();
    void presentWorktreeOffer();
    void presentWorktreeCreationError();
    void presentWorktreeRemovalError();
    void presentBackupPicker();
    void setWorktreeCreationError(const std::optional<QString>& text);

    AppState* m_state;
    SessionPanes m_panes;
    WorkingDirectoryPicker::Function m_picker;
    SidebarView* m_sidebar;
    QWidget* m_divider;
    QWidget* m_grip;
    QWidget* m_detailArea;
    QVBoxLayout* m_detailLayout;
    SessionDetailView* m_detail = nullptr;
    WelcomeScreen* m_welcome = nullptr;
    bool m_fullScreen = false;
    bool m_painted = false;
    QPointer<QWidget> m_watchedWindow;
    std::optional<QString> m_worktreeCreationError;
    QPointer<QMessageBox> m_worktreeOffer;
    QPointer<QMessageBox> m_creationAlert;
    QPointer<QMessageBox> m_removalAlert;
    QPointer<QWidget> m_backupPicker;
};
