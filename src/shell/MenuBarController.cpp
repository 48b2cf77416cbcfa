/*
 * Shows one system tray icon that sums up the status of every session, with a tooltip and a menu
 * listing the sessions. setVisible(true) creates the icon, wires it to the state's and each
 * session's change signals, and refreshes it once. Every signal goes through scheduleRefresh,
 * which folds all changes made before the event loop turns into one queued refresh; that refresh
 * also rewires the signals, because the session list may have changed. The menu is only marked
 * stale on a refresh and is rebuilt when it is about to show, when menu() is asked for, or at once
 * if it is already open.
 */
#include "shell/MenuBarController.h"

#include "model/AppState.h"
#include "widgets/ShellTheme.h"
#include "widgets/StatusIndicator.h"
#include "widgets/SymbolIcons.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {
// When set, shared() returns this controller instead of the process-wide one.
MenuBarController* g_override = nullptr;

// Outside text in a menu title: "&" stays a character, not a mnemonic, and
// a long title is cut so the menu keeps a sensible width.
QString menuTitle(const QString& text)
{
    // Example: a 45-character name keeps 39 characters plus the ellipsis, 40 in all; if the 39th
    // is a high surrogate, only 38 are kept so that a surrogate pair is never split.
    constexpr qsizetype longest = 40;
    QString out = text;
    if (out.size() > longest) {
        qsizetype keep = longest - 1;
        if (out.at(keep - 1).isHighSurrogate())
            --keep; // never half a character
        out = out.left(keep) + QChar(0x2026);
    }
    // The ampersands are doubled after the cut, so a title holding "&" can come out longer than 40
    // code units.
    return out.replace(u'&', QStringLiteral("&&"));
}
} // namespace

MenuBarController& MenuBarController::shared()
{
    if (g_override)
        return *g_override;
    // Created once, on the first call made while no override is set.
    static MenuBarController* controller = new MenuBarController;
    return *controller;
}

void MenuBarController::setShared(MenuBarController* controller) { g_override = controller; }

MenuBarController::MenuBarController() = default;

MenuBarController::~MenuBarController()
{
    // The item goes first, while the menu it uses as its context menu still exists.
    delete m_item;
    delete m_menu;
}

QColor MenuBarController::statusColor(StatusIcon icon)
{
    switch (icon) {
    case StatusIcon::working: return ShellTheme::accent();
    case StatusIcon::needsAttention:
        return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, true));
    case StatusIcon::errored: return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::errored, false));
    case StatusIcon::idle: return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, false));
    case StatusIcon::exited: return ShellTheme::textTertiary();
    }
    // Reached only for a value outside the enum's cases; the result is an invalid colour.
    return {};
}

QIcon MenuBarController::statusImage(StatusIcon icon, qreal pointSize)
{
    return SymbolIcons::icon(statusIconSymbol(icon), statusColor(icon), pointSize, SymbolIcons::Weight::medium);
}

QString MenuBarController::toolTipFor(StatusIcon icon)
{
    return QStringLiteral("corvanta — ") + statusIconStateText(icon);
}

void MenuBarController::setVisible(bool visible)
{
    if (visible) {
        show();
        return;
    }
    // Hiding drops every watch and clears the pending flag, so a refresh already queued returns
    // without doing anything.
    for (const auto& c : std::as_const(m_watch))
        disconnect(c);
    m_watch.clear();
    m_scheduled = false;
    if (m_item) {
        m_item->hide();
        // The menu is kept and is reused by the next show().
        delete m_item;
        m_item = nullptr;
    }
}

void MenuBarController::show()
{
    // A tray icon needs a GUI application; under a plain QCoreApplication, with no state, or when
    // already shown this does nothing.
    if (m_item || !appState || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    // Without a tray host an item would show nothing at all.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_item = new QSystemTrayIcon;
    // The menu and its aboutToShow hook are made only once, so showing again does not add a second
    // hook.
    if (!m_menu) {
        m_menu = new QMenu;
        // Built when it is about to be seen, not on every change.
        connect(m_menu, &QMenu::aboutToShow, this, [this] {
            if (m_menuStale)
                rebuildMenu();
        });
    }
    // Sessions may have changed while the item was hidden.
    m_menuStale = true;
    m_item->setContextMenu(m_menu);
    // A click on the icon opens the same menu.
    connect(m_item, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && m_menu)
            m_menu->popup(QCursor::pos());
    });
    // Watches are armed before the first refresh, so a change made during that refresh still
    // schedules another one.
    armObservation();
    refresh();
    m_item->show();
}

void MenuBarController::armObservation()
{
    // Old connections are dropped first. Otherwise each re-arm would add duplicates, and sessions
    // that were removed would stay connected.
    for (const auto& c : std::as_const(m_watch))
        disconnect(c);
    m_watch.clear();
    if (!appState)
        return;
    m_watch << connect(appState, &AppState::sessionsChanged, this, &MenuBarController::scheduleRefresh);
    // The colours are baked into the images: Light/Dark and the accent redraw them.
    m_watch << connect(&ShellTheme::shared(), &ShellTheme::changed, this, &MenuBarController::scheduleRefresh);
    // The connections are per session, so sessions added after this call are watched only once the
    // next refresh re-arms.
    for (const AgentSessionPtr& s : appState->sessions()) {
        m_watch << connect(s.get(), &AgentSession::statusChanged, this, &MenuBarController::scheduleRefresh);
        m_watch << connect(s.get(), &AgentSession::needsAttentionChanged, this, &MenuBarController::scheduleRefresh);
        m_watch << connect(s.get(), &AgentSession::displayNameChanged, this, &MenuBarController::scheduleRefresh);
    }
}

void MenuBarController::scheduleRefresh()
{
    // Called from inside the change; the refresh runs after it and sees
    // every change made before the event loop turns.
    if (m_scheduled)
        return;
    // Example: three sessions change status in one handler. The first call queues the lambda and
    // the next two return at the check above, so one refresh sees all three changes.
    m_scheduled = true;
    QPointer<MenuBarController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || !self->m_scheduled)
                return;
            self->m_scheduled = false;
            // The item may have been removed between queueing and running.
            if (!self->m_item)
                return;
            // Re-armed before refreshing, because a sessionsChanged may have added or removed
            // sessions.
            self->armObservation();
            self->refresh();
        },
        Qt::QueuedConnection);
}

void MenuBarController::refresh()
{
    if (!appState || !m_item)
        return;
    ++m_refreshes;
    QList<StatusIcon> icons;
    for (const AgentSessionPtr& s : appState->sessions())
        icons << statusIconFor(s->status(), s->needsAttention());
    m_current = menuBarStatus(icons);
    m_item->setIcon(statusImage(m_current, 15));
    m_item->setToolTip(toolTipFor(m_current));
    m_menuStale = true;
    // An open menu is rebuilt now so it never shows outdated rows; a closed one waits for
    // aboutToShow.
    if (m_menu && m_menu->isVisible())
        rebuildMenu();
    emit refreshed();
}

QMenu* MenuBarController::menu()
{
    if (m_menu && m_item && m_menuStale)
        rebuildMenu();
    // The menu object outlives a hide, but it is returned only while the item exists.
    return m_item ? m_menu : nullptr;
}

void MenuBarController::rebuildMenu()
{
    if (!appState || !m_menu)
        return;
    ++m_menuBuilds;
    m_menuStale = false;
    // clear() deletes the old actions, and with them the connections made to them below.
    m_menu->clear();
    const auto& sessions = appState->sessions();
    for (const AgentSessionPtr& s : sessions) {
        QAction* item = m_menu->addAction(menuTitle(s->displayName()));
        const StatusIcon icon = statusIconFor(s->status(), s->needsAttention());
        item->setIcon(statusImage(icon, 12));
        // The session's id travels in the action's data, and selectSession reads it back from
        // there.
        item->setData(s->id());
        // The row's case is stored as an int property on the action.
        item->setProperty("statusIcon", int(icon));
        connect(item, &QAction::triggered, this, [this, item] { selectSession(item); });
    }
    // An empty list still gets a disabled row, so the menu never consists of the separator and the
    // open entry alone.
    if (sessions.isEmpty()) {
        QAction* none = m_menu->addAction(QStringLiteral("No sessions"));
        none->setEnabled(false);
    }
    m_menu->addSeparator();
    QAction* open = m_menu->addAction(QStringLiteral("Open corvanta"));
    connect(open, &QAction::triggered, this, &MenuBarController::openApp);
}

void MenuBarController::selectSession(QAction* item)
{
    const QVariant data = item->data();
    // An action whose data is not a QUuid, or a missing handler, is ignored.
    if (data.typeId() != QMetaType::QUuid || !onSelect)
        return;
    onSelect(data.toUuid());
}

void MenuBarController::openApp()
{
    if (onOpenApp)
        onOpenApp();
}
