/*
 * Shows a borrowed terminal inside a margin and types dropped files into it as their paths. Drags
 * are accepted when they carry URLs or PNG or TIFF data, but a drop only succeeds when at least
 * one URL is a local file. Those paths lose their control characters, are joined by spaces and,
 * when the terminal has bracketed paste on, are wrapped in the paste markers before sendText.
 * Showing the container queues a focus request for the terminal.
 */
#include "agents/DropTargetView.h"

#include "platform/terminal/TerminalEmulatorView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QVBoxLayout>

DropTargetView::DropTargetView(TerminalEmulatorView* terminalView, QWidget* parent)
    : QWidget(parent), m_terminalView(terminalView)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(inset, inset, inset, inset);
    layout->setSpacing(0);
    // With a null terminal the container stays empty and performDrop always returns false.
    if (terminalView) {
        layout->addWidget(terminalView);
        terminalView->show();
    }
    setAcceptDrops(true);
}

DropTargetView::~DropTargetView()
{
    // The terminal belongs to its session's runtime, not to this container.
    if (m_terminalView && m_terminalView->parentWidget() == this) {
        m_terminalView->hide();
        m_terminalView->setParent(nullptr);
    }
}

bool DropTargetView::acceptsMimeData(const QMimeData* data)
{
    return data && (data->hasUrls() || data->hasFormat(QStringLiteral("image/png")) || data->hasFormat(QStringLiteral("image/tiff")));
}

void DropTargetView::dragEnterEvent(QDragEnterEvent* event)
{
    // Leaving the event unaccepted refuses the drag; image-only data is accepted here, but
    // dropEvent can still reject it.
    if (!acceptsMimeData(event->mimeData())) return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropTargetView::dragMoveEvent(QDragMoveEvent* event)
{
    if (!acceptsMimeData(event->mimeData())) return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropTargetView::dropEvent(QDropEvent* event)
{
    if (performDrop(event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

QStringList DropTargetView::droppedPaths(const QList<QUrl>& urls)
{
    QStringList paths;
    for (const QUrl& url : urls) {
        if (!url.isValid() || !url.isLocalFile()) continue;
        const QString path = withoutControlCharacters(url.toLocalFile());
        if (!path.isEmpty()) paths << path;
    }
    return paths;
}

QString DropTargetView::withoutControlCharacters(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Skips 0x00 to 0x1F (ESC, CR and LF among them), DEL 0x7F and 0x80 to 0x9F, so "a\nb"
        // becomes "ab".
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) continue;
        out += c;
    }
    return out;
}

QString DropTargetView::dropText(const QStringList& paths, bool bracketedPaste)
{
    const QString text = paths.join(u' ');
    if (!bracketedPaste) return text;
    // With bracketed paste, ["/a b", "/c"] becomes ESC[200~/a b /c ESC[201~; spaces inside a path
    // are not quoted.
    return QStringLiteral("\x1b[200~") + text + QStringLiteral("\x1b[201~");
}

bool DropTargetView::performDrop(const QMimeData* data)
{
    if (!data || !m_terminalView) return false;
    const QStringList paths = droppedPaths(data->urls());
    if (paths.isEmpty()) return false;
    m_terminalView->setFocus(Qt::OtherFocusReason);
    m_terminalView->sendText(dropText(paths, m_terminalView->bracketedPasteMode()));
    return true;
}

bool DropTargetView::event(QEvent* event)
{
    const bool result = QWidget::event(event);
    // The base handler runs first, so the widget already counts as shown when focus is requested.
    if (event->type() == QEvent::Show) focusTerminal();
    return result;
}

void DropTargetView::focusTerminal()
{
    // On the next turn, once the window has settled which widget is shown.
    QTimer::singleShot(0, this, [this] {
        if (m_terminalView && m_terminalView->parentWidget() == this) m_terminalView->setFocus(Qt::OtherFocusReason);
    });
}
