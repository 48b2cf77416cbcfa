/*
 * Lays out the main window's content: a sidebar, a one-pixel divider and a detail area. The detail
 * area shows either the selected session's view or a welcome screen that is created only when
 * first needed. An invisible grip placed over the divider resizes the sidebar. AppState signals
 * drive the rest: session and selection changes swap the detail view, and the pending-worktree,
 * removal-error and backup-picker states open or close matching window-modal dialogs, each kept so
 * that a repeated signal updates or closes the same box. The first paint queues firstPainted and
 * then the terminal start that was held back. Each show installs a window-state filter for
 * full-screen sync and queues picking a first session.
 */
#include "shell/MainView.h"

#include "model/AppState.h"
#include "model/AppearanceManager.h"
#include "model/BackupPickerView.h"
#include "shell/PanePlaceholder.h"
#include "shell/SessionDetailView.h"
#include "widgets/ShellTheme.h"
#include "shell/SidebarView.h"
#include "shell/WelcomeScreen.h"
#include "platform/WhenFinished.h"
#include "widgets/Alert.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// The invisible, 6-pixel-wide grip over the sidebar's edge.
class SidebarResizeGrip : public QWidget {
public:
    SidebarResizeGrip(SidebarView* sidebar, QWidget* parent) : QWidget(parent), m_sidebar(sidebar)
    {
        setCursor(Qt::SplitHCursor);
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedWidth(6);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        // Presses other than the left button go to the default handling and start no drag.
        if (e->button() != Qt::LeftButton)
            return QWidget::mousePressEvent(e);
        m_dragging = true;
        // Global positions keep the drag delta correct even though the grip moves along under the
        // pointer.
        m_startX = e->globalPosition().x();
        m_startWidth = m_sidebar->sidebarWidth();
        e->accept();
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!m_dragging)
            return;
        // The edge follows the pointer, held within the sidebar's bounds.
        m_sidebar->setSidebarWidth(int(std::lround(m_startWidth + e->globalPosition().x() - m_startX)));
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Any release ends the drag, whichever button it comes from.
        m_dragging = false;
        e->accept();
    }

private:
    SidebarView* m_sidebar;
    bool m_dragging = false;
    qreal m_startX = 0;
    int m_startWidth = 0;
};

// The divider is a one-pixel line in the border colour, repainted on each theme change.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent)
    {
        setFixedWidth(1);
        connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), ShellTheme::border());
    }
};

} // namespace

MainView::MainView(AppState* state, SessionPanes panes, WorkingDirectoryPicker::Function picker, int sidebarWidth,
                   QWidget* parent)
    : QWidget(parent), m_state(state), m_panes(std::move(panes)), m_picker(std::move(picker))
{
    // The view may paint opaquely because paintEvent fills its whole rectangle with the
    // background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The sidebar's create action goes through pickDirectoryAndCreate, so it asks for a folder
    // first.
    m_sidebar = new SidebarView(state, [this](AgentKind kind) { pickDirectoryAndCreate(kind); }, this);
    m_sidebar->setSidebarWidth(sidebarWidth);
    row->addWidget(m_sidebar);
    m_divider = new Divider(this);
    row->addWidget(m_divider);
    m_detailArea = new QWidget(this);
    m_detailLayout = new QVBoxLayout(m_detailArea);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    m_detailLayout->setSpacing(0);
    // The stretch of 1 gives the detail area all the width left after the sidebar and the divider.
    row->addWidget(m_detailArea, 1);

    // The grip is a direct child outside the layout, so it can lie on top of the divider.
    // placeGrip positions it.
    m_grip = new SidebarResizeGrip(m_sidebar, this);
    connect(m_sidebar, &SidebarView::sidebarWidthChanged, this, [this] {
        // The layout moves the edge on its next pass; the grip follows it.
        layout()->activate();
        placeGrip();
    });

    // Both signals run showSelection. That function returns early when the selected session is
    // already on screen, so frequent session-list updates do not rebuild the view.
    connect(state, &AppState::sessionsChanged, this, &MainView::showSelection);
    connect(state, &AppState::selectedSessionIDChanged, this, &MainView::showSelection);
    connect(state->recents(), &RecentDirectories::directoriesChanged, this, [this] {
        if (m_welcome)
            m_welcome->setRecents(m_state->recents()->directories());
    });
    connect(state, &AppState::pendingWorktreeBaseChanged, this, &MainView::presentWorktreeOffer);
    connect(state, &AppState::worktreeRemovalErrorChanged, this, &MainView::presentWorktreeRemovalError);
    connect(state, &AppState::showingBackupPickerChanged, this, &MainView::presentBackupPicker);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] { update(); });

    showSelection();
}

MainView::~MainView() = default;

void MainView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ShellTheme::background());
    // This block runs only on the very first paint of the view.
    if (!m_painted) {
        m_painted = true;
        // After this pass has reached the screen.
        QMetaObject::invokeMethod(this, &MainView::firstPainted, Qt::QueuedConnection);
        // The selected session's terminal was held back for this picture; it
        // starts once everyone has heard of the picture.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // By the time this runs, the detail view may have been swapped or removed, so it
                // is checked again.
                if (m_detail)
                    m_detail->startTerminal();
            },
            Qt::QueuedConnection);
    }
}

void MainView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The grip is placed after the base resize, so it matches the new height and the divider's new
    // position.
    placeGrip();
}

void MainView::placeGrip()
{
    // The 6-pixel grip is centred on the divider, 3 pixels to each side. Raising it keeps it above
    // its siblings so it receives the mouse.
    const int x = m_divider->geometry().center().x();
    m_grip->setGeometry(x - 3, 0, 6, height());
    m_grip->raise();
}

void MainView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The top-level window can change between shows. The filter is moved so that only the current
    // window is watched.
    if (window() != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = window();
        m_watchedWindow->installEventFilter(this);
    }
    syncFullScreen();
    placeGrip();
    // Each time the window is shown: a stale selection goes to the first session.
    QMetaObject::invokeMethod(this, &MainView::autoOpenFirstClaudeIfNeeded, Qt::QueuedConnection);
}

bool MainView::eventFilter(QObject* watched, QEvent* event)
{
    // Entering or leaving full screen resyncs the sidebar. The event itself is passed on
    // unchanged.
    if (watched == m_watchedWindow && event->type() == QEvent::WindowStateChange)
        syncFullScreen();
    return QWidget::eventFilter(watched, event);
}

void MainView::syncFullScreen()
{
    // This reads false when there is no window. The result is passed to the sidebar.
    m_fullScreen = window() && window()->windowState().testFlag(Qt::WindowFullScreen);
    m_sidebar->setFullScreen(m_fullScreen);
}

void MainView::autoOpenFirstClaudeIfNeeded()
{
    // Nothing happens when a session is already selected or no sessions exist.
    if (m_state->selectedSession())
        return;
    if (!m_state->sessions().isEmpty())
        m_state->setSelectedSessionID(m_state->sessions().first()->id());
}

void MainView::pickDirectoryAndCreate(AgentKind kind)
{
    const ChatStyle style = AppearanceManager::shared().chatStyle();
    if (!m_picker)
        return;
    const std::optional<QString> folder = m_picker(this);
    // A cancelled pick (nullopt) or an empty path creates nothing.
    if (!folder || folder->isEmpty())
        return;
    // AppState either creates the session or sets a pending worktree base. A pending base reaches
    // presentWorktreeOffer through its change signal.
    m_state->createSessionOrOfferWorktree(kind, *folder, style);
}

void MainView::showSelection()
{
    AgentSessionPtr selected = m_state->selectedSession();
    // When the same session is still selected, its view is kept, so its terminal is not rebuilt.
    if (m_detail && selected && m_detail->session() == selected.data())
        return;
    if (m_detail) {
        // Removing and hiding the old view makes the swap immediate. Deletion is deferred so the
        // object stays valid for any code still on the call stack.
        m_detailLayout->removeWidget(m_detail);
        m_detail->hide();
        m_detail->deleteLater();
        m_detail = nullptr;
    }
    if (selected) {
        if (m_welcome)
            m_welcome->hide();
        // The last argument is true until the first paint. The view then holds its terminal until
        // the queued startTerminal from paintEvent runs.
        m_detail = new SessionDetailView(selected.data(), m_panes, m_detailArea, !m_painted);
        m_detailLayout->addWidget(m_detail);
        // Before the first show it appears with the window.
        if (m_detailArea->isVisible())
            m_detail->show();
    } else {
        // With no selection, the welcome screen is shown, and it is created here if it does not
        // exist yet.
        welcome()->show();
    }
}

WelcomeScreen* MainView::welcome()
{
    // Made when first needed: with sessions to restore it is not shown at all.
    if (!m_welcome) {
        // Choosing a recent folder creates a Claude session there directly. The other action goes
        // through the folder picker.
        m_welcome = new WelcomeScreen(
            [this](const QString& dir) { m_state->createSession(AgentKind::claude, std::nullopt, dir); },
            [this] { pickDirectoryAndCreate(AgentKind::claude); }, m_detailArea);
        m_welcome->setVisible(false);
        // It is inserted at index 0, which puts it above any detail view in the area's layout.
        m_detailLayout->insertWidget(0, m_welcome);
        m_welcome->setRecents(m_state->recents()->directories());
    }
    return m_welcome;
}

QString MainView::worktreeOfferTitle() { return QStringLiteral("This folder is already open"); }

QString MainView::worktreeOfferMessage()
{
    return QStringLiteral("Run this session in its own git worktree (isolated branch) so it can't clobber the other "
                          "session, or open it in the same folder.");
}

QStringList MainView::worktreeOfferButtons()
{
    return {QStringLiteral("Isolate as worktree"), QStringLiteral("Open in same folder"), QStringLiteral("Cancel")};
}

QMessageBox* MainView::worktreeOffer() const { return m_worktreeOffer.data(); }
QMessageBox* MainView::worktreeCreationAlert() const { return m_creationAlert.data(); }
QMessageBox* MainView::worktreeRemovalAlert() const { return m_removalAlert.data(); }
QWidget* MainView::backupPicker() const { return m_backupPicker.data(); }

void MainView::presentWorktreeOffer()
{
    const auto base = m_state->pendingWorktreeBase();
    // A cleared base means the offer was withdrawn, so any open box is closed.
    if (!base) {
        if (m_worktreeOffer)
            m_worktreeOffer->close();
        return;
    }
    if (m_worktreeOffer)
        return; // already asking; the buttons read the current folder
    QMessageBox* box = Alert::make(this, Alert::Symbol::question, worktreeOfferTitle(), worktreeOfferMessage());
    const QStringList titles = worktreeOfferButtons();
    // Both accept buttons share a role. The finished handler tells them apart through
    // clickedButton.
    QPushButton* isolate = Alert::addButton(box, titles[0], QMessageBox::AcceptRole);
    QPushButton* same = Alert::addButton(box, titles[1], QMessageBox::AcceptRole);
    QPushButton* cancel = Alert::addButton(box, titles[2], QMessageBox::RejectRole);
    box->setDefaultButton(isolate);
    box->setEscapeButton(cancel);
    // Decided once the box has closed, by the button that closed it; any
    // other way of closing it (Escape, the window) drops the offer.
    connect(box, &QMessageBox::finished, this, [this, box, isolate, same] {
        QAbstractButton* clicked = box->clickedButton();
        // The pending base is cleared before anything else, whichever button was used. If the base
        // is already gone, nothing is created.
        const auto folder = m_state->pendingWorktreeBase();
        if (folder)
            m_state->setPendingWorktreeBase(std::nullopt);
        if (!folder)
            return;
        if (clicked == isolate) {
            // Worktree creation is asynchronous. The guarded pointer means an error is reported
            // only if this view still exists.
            QPointer<MainView> self(this);
            whenFinished(m_state->createWorktreeSession(*folder), this, [self](const FutureOutcome<WorktreeSessionResult>& outcome) {
                // A missing outcome is treated as a cancelled error and reported like any other
                // failure.
                const WorktreeSessionResult result = outcome.value_or(std::unexpected(GitWorktreeError::cancelled()));
                if (self && !result)
                    self->setWorktreeCreationError(QStringLiteral("Couldn't create worktree: ")
                                                   + result.error().description());
            });
        } else if (clicked == same) {
            m_state->createSession(AgentKind::claude, std::nullopt, *folder);
        }
    });
    // The box is kept so that later signals find it. open() shows it window-modal without
    // blocking.
    m_worktreeOffer = box;
    box->open();
}

void MainView::setWorktreeCreationError(const std::optional<QString>& text)
{
    // Setting the same text again does nothing, so no duplicate alert opens.
    if (m_worktreeCreationError == text)
        return;
    m_worktreeCreationError = text;
    presentWorktreeCreationError();
}

// The single OK button is both the default and the escape button, so Enter and Escape both dismiss
// the alert. Any way of finishing the box calls dismissed, which clears the state that opened it.
static QMessageBox* makeErrorAlert(QWidget* parent, const QString& message, std::function<void()> dismissed)
{
    QMessageBox* box = Alert::make(parent, Alert::Symbol::warning, QStringLiteral("Worktree error"), message);
    QPushButton* ok = Alert::addButton(box, QStringLiteral("OK"), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    QObject::connect(box, &QMessageBox::finished, parent, [dismissed] { dismissed(); });
    box->open();
    return box;
}

void MainView::presentWorktreeCreationError()
{
    if (!m_worktreeCreationError) {
        if (m_creationAlert)
            m_creationAlert->close();
        return;
    }
    if (m_creationAlert) {
        // A new error while the alert is open replaces that box's informative text instead of
        // opening a second alert.
        m_creationAlert->setInformativeText(*m_worktreeCreationError);
        return;
    }
    // Dismissing the alert clears the stored error.
    m_creationAlert = makeErrorAlert(this, *m_worktreeCreationError, [this] { setWorktreeCreationError(std::nullopt); });
}

void MainView::presentWorktreeRemovalError()
{
    const auto text = m_state->worktreeRemovalError();
    if (!text) {
        if (m_removalAlert)
            m_removalAlert->close();
        return;
    }
    if (m_removalAlert) {
        m_removalAlert->setInformativeText(*text);
        return;
    }
    m_removalAlert = makeErrorAlert(this, *text, [this] {
        // The error is cleared only if it is still set, which avoids a redundant state change.
        if (m_state->worktreeRemovalError())
            m_state->setWorktreeRemovalError(std::nullopt);
    });
}

void MainView::presentBackupPicker()
{
    if (!m_state->showingBackupPicker()) {
        if (m_backupPicker)
            m_backupPicker->close();
        return;
    }
    if (m_backupPicker)
        return;
    auto* sheet = new QDialog(this);
    // The dialog is deleted when closed, so each later request builds a new picker.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(QStringLiteral("Restore Sessions from Backup"));
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new BackupPickerView(*m_state, sheet));
    sheet->resize(BackupPickerView::width, BackupPickerView::height);
    // However the dialog closes, showingBackupPicker is reset so the state agrees with the screen.
    // The check skips the reset when the state change itself closed the dialog.
    connect(sheet, &QDialog::finished, this, [this] {
        if (m_state->showingBackupPicker())
            m_state->setShowingBackupPicker(false);
    });
    m_backupPicker = sheet;
    sheet->open();
}
