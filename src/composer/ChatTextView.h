#pragma once

#include <QPointF>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextEdit>
#include <functional>

class QMimeData;

// The text view of the prompt editor: its key bindings, image paste into
// private files, copy and cut as the plain prompt string, drag and drop of
// media files, and the placeholder. It holds no prompt state; what it cannot
// do alone it reports through the callbacks, which the editor wires.
class ChatTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit ChatTextView(QWidget* parent = nullptr);

    QString placeholderString;
    // After every paste: the standard one and an image paste.
    std::function<void()> onPaste;
    // Local media files dropped, with the drop point in the view's coordinates.
    std::function<void(const QStringList& paths, QPointF point)> onAttachableDrop;
    // An image from the clipboard written to a file, with its path.
    std::function<void(const QStringList& paths)> onPasteImage;
    std::function<void(bool)> onDragHighlight;
    std::function<void()> onReturn;
    // Key hooks; true when the key was used.
    std::function<bool()> onArrowUp, onArrowDown, onShiftTab, onEscape, onCancelKey;

    // The attributes typed text gets; a caret next to a chip or a stack never
    // passes the attachment's format on to typed or pasted text.
    void setTypingFormat(const QTextCharFormat& format);
    const QTextCharFormat& typingFormat() const { return m_typingFormat; }

    // The writer over the whole content / the selection.
    QString plainText() const;
    QString selectedPlainText() const;

    // The drag is attachable: at least one local file with a media extension.
    static bool hasAttachableDraggedURLs(const QMimeData* mime);

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    QMimeData* createMimeDataFromSelection() const override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    bool pasteImageFromClipboard(const QMimeData* source);
    bool isCancelKey(const QKeyEvent* e) const;
    void ensureTypingFormat();
    void warmDraggedURLs(const QMimeData* mime);

    QTextCharFormat m_typingFormat;
    bool m_inStandardDrop = false;
};
