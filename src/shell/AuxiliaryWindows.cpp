/*
 * Keeps one top-level window per settings slot: open() builds a slot's window from its Contents on
 * first use, or again after the held window was destroyed and its pointer cleared, and later calls
 * only bring the existing window forward, ignoring the Contents passed. The windows have no
 * parent, so the destructor deletes them itself.
 */
#include "shell/AuxiliaryWindows.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

AuxiliaryWindows::~AuxiliaryWindows()
{
    // A slot whose window was never made or already destroyed holds null, and deleting null does
    // nothing.
    for (auto& w : m_windows)
        delete w.data();
}

QWidget* AuxiliaryWindows::open(Slot slot, const Contents& contents)
{
    QPointer<QWidget>& held = m_windows[int(slot)];
    if (!held) {
        // Title and close button, resizable, no minimise button.
        auto* window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                                | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
        // Closing hides the window instead of destroying it, so the slot keeps it with its place
        // and size.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setWindowTitle(contents.title);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        if (contents.makePane) {
            if (contents.minimumSize) {
                layout->addWidget(contents.makePane());
            } else {
                // The window may get smaller than its pane; the pane then scrolls.
                auto* scroll = new QScrollArea(window);
                scroll->setFrameShape(QFrame::NoFrame);
                scroll->setWidgetResizable(true);
                scroll->setWidget(contents.makePane());
                layout->addWidget(scroll);
            }
        }
        if (contents.minimumSize)
            window->setMinimumSize(minimumContentSize);
        else
            window->setMinimumSize(0, 0);
        window->resize(contents.contentSize);
        // Centred from the content size on the primary screen's available area; with no primary
        // screen the window is not moved.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), contents.contentSize);
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
        held = window;
    }
    QWidget* window = held;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}
