/*
 * A QTextEdit for the prompt that passes keys, pastes and drops through optional callbacks set by
 * its owner. A typing format is kept and put back whenever the cursor would otherwise type in an
 * attachment's format, so typed text does not join a chip. A paste tries image data first, written
 * to a file and handed to onPasteImage, then inserts plain text. A drop splits local media files,
 * which go to onAttachableDrop, from other URLs, which go to the standard drop as text.
 * m_inStandardDrop marks a standard drop in progress, so insertFromMimeData inserts plain text
 * instead of treating it as a paste.
 */
#include "composer/ChatTextView.h"

#include "composer/AttachmentFormat.h"
#include "composer/DropImageCache.h"
#include "composer/PastedImages.h"
#include "composer/PromptText.h"
#include "model/LayoutDebugSettings.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QUrl>

namespace {

// X11's Caps Lock bit in a key event's native modifiers, and the key code of
// the key at the C position.
constexpr quint32 kX11LockMask = 0x2;
constexpr quint32 kX11KeyCodeC = 54;

// Only local files that isMediaFile accepts count as attachable; remote URLs never do.
bool isMediaURL(const QUrl& url) { return url.isLocalFile() && isMediaFile(url.toLocalFile()); }

// Menu key equivalents come before the editor: Ctrl with these keys.
bool isMenuShortcut(const QKeyEvent* e)
{
    // Ctrl with any of these keys or a digit from 1 to 9, whatever other modifiers are also held.
    if (!(e->modifiers() & Qt::ControlModifier)) return false;
    switch (e->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_L:
    case Qt::Key_W:
    case Qt::Key_Period:
    case Qt::Key_Q:
        return true;
    default:
        return e->key() >= Qt::Key_1 && e->key() <= Qt::Key_9;
    }
}

QString dropText(const QList<QUrl>& urls)
{
    QStringList parts;
    // A local URL becomes its path and any other URL its full text, joined by single spaces.
    for (const QUrl& u : urls) parts << (u.isLocalFile() ? u.toLocalFile() : u.toString());
    return parts.join(u' ');
}

} // namespace

ChatTextView::ChatTextView(QWidget* parent)
    : QTextEdit(parent)
{
    // Each cursor move checks the current format, so placing the cursor just after a chip does not
    // make typing take the chip's format.
    connect(this, &QTextEdit::cursorPositionChanged, this, &ChatTextView::ensureTypingFormat);
}

void ChatTextView::setTypingFormat(const QTextCharFormat& format)
{
    m_typingFormat = format;
    setCurrentCharFormat(format);
}

void ChatTextView::ensureTypingFormat()
{
    // Nothing is corrected until setTypingFormat has been called.
    if (m_typingFormat.isEmpty()) return;
    // A format with an object type or a cell id belongs to an attachment, so the typing format
    // replaces it.
    if (currentCharFormat().objectType() != QTextFormat::NoObject || currentCharFormat().hasProperty(AttachmentFormat::CellId))
        setCurrentCharFormat(m_typingFormat);
}

QString ChatTextView::plainText() const { return plainTextWithFigmaURLs(*document()); }

QString ChatTextView::selectedPlainText() const
{
    const QTextCursor c = textCursor();
    if (!c.hasSelection()) return QString();
    // Through a scratch document that keeps the formats: a chip gives its
    // link, a stack its paths; never toPlainText, which loses U+00A0.
    QTextDocument scratch;
    QTextCursor(&scratch).insertFragment(c.selection());
    return plainTextWithFigmaURLs(scratch);
}

bool ChatTextView::hasAttachableDraggedURLs(const QMimeData* mime)
{
    // Null data or data without URLs is false; otherwise a single local media file is enough.
    if (!mime || !mime->hasUrls()) return false;
    for (const QUrl& u : mime->urls())
        if (isMediaURL(u)) return true;
    return false;
}

void ChatTextView::warmDraggedURLs(const QMimeData* mime)
{
    QStringList paths;
    for (const QUrl& u : mime->urls())
        if (isMediaURL(u)) paths << u.toLocalFile();
    // Paths are handed to the cache during the drag, on enter and on each move, before any drop
    // arrives.
    DropImageCache::shared().warm(paths);
}

bool ChatTextView::event(QEvent* e)
{
    if (e->type() == QEvent::ShortcutOverride && isMenuShortcut(static_cast<QKeyEvent*>(e))) {
        // Claim nothing: the menus' shortcuts must still fire.
        e->ignore();
        // The override is ignored but the event counts as handled here, so the editor does not
        // claim the key and the menu shortcut fires.
        return true;
    }
    return QTextEdit::event(e);
}

bool ChatTextView::isCancelKey(const QKeyEvent* e) const
{
    // Only Ctrl alone qualifies, so Ctrl+Shift+C is not a cancel.
    if (e->modifiers() != Qt::ControlModifier) return false;
    // A key with the X11 Caps Lock bit set is not taken as cancel.
    if (e->nativeModifiers() & kX11LockMask) return false;
    // When a scan code is given, the physical key at the C position is checked, so layouts with
    // another letter there still cancel. With scan code 0, the logical C key is checked instead.
    const bool atC = e->nativeScanCode() != 0 ? e->nativeScanCode() == kX11KeyCodeC : e->key() == Qt::Key_C;
    // With a selection, Ctrl+C stays a copy.
    return atC && !textCursor().hasSelection();
}

void ChatTextView::keyPressEvent(QKeyEvent* e)
{
    // A hook counts only if it is set and returns true; otherwise the key falls through to normal
    // editing.
    const auto used = [](const std::function<bool()>& hook) { return hook && hook(); };
    if (isCancelKey(e)) {
        if (used(onCancelKey)) return e->accept();
    } else if (e->key() == Qt::Key_Escape) {
        if (used(onEscape)) return e->accept();
    } else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Shift+Return inserts a newline in the typing format, and plain Return calls onReturn.
        // Return is accepted in every case, so the base editor never adds its own line break.
        if (e->modifiers() & Qt::ShiftModifier) {
            ensureTypingFormat();
            textCursor().insertText(QStringLiteral("\n"));
        } else if (onReturn) {
            onReturn();
        }
        return e->accept();
    } else if (e->key() == Qt::Key_Backtab) {
        if (used(onShiftTab)) return e->accept();
    } else if (e->key() == Qt::Key_Up) {
        if (used(onArrowUp)) return e->accept();
    } else if (e->key() == Qt::Key_Down) {
        if (used(onArrowDown)) return e->accept();
    }
    ensureTypingFormat();
    QTextEdit::keyPressEvent(e);
}

void ChatTextView::inputMethodEvent(QInputMethodEvent* e)
{
    ensureTypingFormat();
    QTextEdit::inputMethodEvent(e);
}

bool ChatTextView::canInsertFromMimeData(const QMimeData* source) const
{
    if (!source) return false;
    // Outside a standard drop, any image data is accepted for the image-paste path; during one, an
    // image alone is not enough.
    if (!m_inStandardDrop && source->hasImage()) return true;
    return source->hasUrls() || QTextEdit::canInsertFromMimeData(source);
}

bool ChatTextView::pasteImageFromClipboard(const QMimeData* source)
{
    // offer returns none when the bytes are empty or cannot be written, so the next format is
    // tried. Otherwise it returns whether a handler received the path.
    const auto offer = [this](const QByteArray& data, const QString& ext) -> std::optional<bool> {
        if (data.isEmpty()) return std::nullopt;
        const auto path = PastedImages::write(data, ext);
        if (!path) return std::nullopt;
        if (onPasteImage) onPasteImage({*path});
        return bool(onPasteImage);
    };
    const QStringList formats = source->formats();
    // The order is PNG bytes, then TIFF bytes, then a decoded image re-encoded as PNG.
    if (formats.contains(QStringLiteral("image/png")))
        if (const auto r = offer(source->data(QStringLiteral("image/png")), QStringLiteral("png"))) return *r;
    if (formats.contains(QStringLiteral("image/tiff")))
        if (const auto r = offer(source->data(QStringLiteral("image/tiff")), QStringLiteral("tiff"))) return *r;
    if (source->hasImage()) {
        const QImage image = qvariant_cast<QImage>(source->imageData());
        // A failure here ends the image attempt as not handled, and the caller goes on to insert
        // text.
        if (image.isNull()) return false;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG")) return false;
        const auto path = PastedImages::write(png, QStringLiteral("png"));
        if (!path) return false;
        if (onPasteImage) onPasteImage({*path});
        return bool(onPasteImage);
    }
    return false;
}

void ChatTextView::insertFromMimeData(const QMimeData* source)
{
    if (!source) return;
    // During a standard drop, text goes in with the typing format and onPaste is not called.
    if (m_inStandardDrop) {
        ensureTypingFormat();
        if (source->hasText()) textCursor().insertText(source->text(), m_typingFormat);
        else QTextEdit::insertFromMimeData(source);
        return;
    }
    // A handled image paste skips text insertion altogether.
    if (pasteImageFromClipboard(source)) {
        if (onPaste) onPaste();
        return;
    }
    ensureTypingFormat();
    // Plain text only: formatted text would bring its own fonts and could
    // name local image resources.
    if (source->hasText()) textCursor().insertText(source->text(), m_typingFormat);
    else if (source->hasUrls()) textCursor().insertText(dropText(source->urls()), m_typingFormat);
    // onPaste runs after a text paste as well, even when the data held neither text nor URLs.
    if (onPaste) onPaste();
}

QMimeData* ChatTextView::createMimeDataFromSelection() const
{
    auto* mime = new QMimeData;
    // Copies and drags out carry only plain text, in which chips give their links and stacks their
    // paths.
    mime->setText(selectedPlainText());
    return mime;
}

void ChatTextView::dragEnterEvent(QDragEnterEvent* e)
{
    if (hasAttachableDraggedURLs(e->mimeData())) {
        warmDraggedURLs(e->mimeData());
        if (onDragHighlight) onDragHighlight(true);
        e->setDropAction(Qt::CopyAction);
        e->accept();
        return;
    }
    QTextEdit::dragEnterEvent(e);
}

void ChatTextView::dragMoveEvent(QDragMoveEvent* e)
{
    if (hasAttachableDraggedURLs(e->mimeData())) {
        warmDraggedURLs(e->mimeData());
        e->setDropAction(Qt::CopyAction);
        e->accept();
        return;
    }
    QTextEdit::dragMoveEvent(e);
}

void ChatTextView::dragLeaveEvent(QDragLeaveEvent* e)
{
    if (onDragHighlight) onDragHighlight(false);
    QTextEdit::dragLeaveEvent(e);
}

void ChatTextView::dropEvent(QDropEvent* e)
{
    if (onDragHighlight) onDragHighlight(false);
    const QMimeData* mime = e->mimeData();
    // A drop without URLs goes through the base class with the flag set, so its insertion returns
    // through insertFromMimeData as plain text.
    if (!mime || !mime->hasUrls()) {
        m_inStandardDrop = true;
        QTextEdit::dropEvent(e);
        m_inStandardDrop = false;
        return;
    }
    QStringList media;
    QList<QUrl> others;
    for (const QUrl& u : mime->urls()) {
        if (isMediaURL(u)) media << u.toLocalFile();
        else others << u;
    }
    // Media paths go to the handler along with the drop position. Without a handler they are not
    // inserted.
    if (!media.isEmpty() && onAttachableDrop) onAttachableDrop(media, e->position());
    if (!others.isEmpty()) {
        // The rest goes on to the standard drop, as its text.
        QMimeData filtered;
        filtered.setUrls(others);
        filtered.setText(dropText(others));
        // A new event carries only the non-media URLs and their text, so the standard drop inserts
        // them at the same position.
        QDropEvent standard(e->position(), e->possibleActions(), &filtered, e->buttons(), e->modifiers());
        m_inStandardDrop = true;
        QTextEdit::dropEvent(&standard);
        m_inStandardDrop = false;
    }
    // The original drop is accepted as a copy in every case.
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void ChatTextView::paintEvent(QPaintEvent* e)
{
    QTextEdit::paintEvent(e);
    // The placeholder is drawn only when one is set and the document is empty.
    if (placeholderString.isEmpty() || !document()->isEmpty()) return;
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    QPainter p(viewport());
    QFont f = font();
    p.setFont(f);
    p.setPen(palette().color(QPalette::PlaceholderText));
    // On the first line's baseline, raised like typed text.
    const QFontMetricsF fm(f);
    // The fallback baseline of 6 pixels plus the ascent is used when the first block has no
    // laid-out line.
    qreal baseline = 6 + fm.ascent();
    const QTextBlock first = document()->begin();
    if (const QTextLayout* layout = first.layout(); layout && layout->lineCount() > 0) {
        const QRectF r = document()->documentLayout()->blockBoundingRect(first);
        // With a laid-out first line, the baseline is the block's top plus the line's y and
        // ascent, less the scroll position.
        baseline = r.top() + layout->lineAt(0).y() + layout->lineAt(0).ascent() - verticalScrollBar()->value();
    }
    baseline -= s.textBaselineOffset();
    p.drawText(QPointF(6, baseline), placeholderString);
}
