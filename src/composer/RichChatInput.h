#pragma once

#include "composer/ChatTextView.h"
#include "composer/DropAnimation.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <optional>

// The prompt editor: keeps the draft string and the text view in step. The
// draft is always the writer's plain prompt string of the content; chips and
// stacks are only a view of it. Typed and pasted links and media paths become
// attachments, pasted and dropped media are inserted as stacks, and the
// height the editor wants is reported. The bar owns the draft: the editor
// reports each new string through textEdited and the bar hands changed drafts
// back through setText. Main thread only.
class RichChatInput : public QObject {
    Q_OBJECT
public:
    // Makes and configures the text view (a child of `parent`) and fills it
    // with `text`.
    RichChatInput(const QString& text, const QFont& font, const QColor& textColor, QWidget* parent);

    ChatTextView* textView() const { return m_view; }

    // The draft as last written or received.
    const QString& text() const { return m_text; }
    // A draft changed by the bar: the content is rebuilt (caret at the end)
    // only when the writer's output differs from it.
    void setText(const QString& text);

    qreal dynamicHeight() const { return m_dynamicHeight; }
    void setPlaceholder(const QString& placeholder);
    void setTextColor(const QColor& color);
    // A new token renders every attachment again.
    void setLayoutRedrawToken(int token);

    std::function<void()> onSubmit;
    std::function<bool()> onArrowUp, onArrowDown, onShiftTab, onEscape, onCancelKey;

    // The steps, public for tests and the benchmark.
    // Each returns whether it changed the content. `text` is scanText() of
    // the current content when the caller has it.
    bool absorbLinks(bool requireTrailing, const QRegularExpression& regex, bool figma, const QString* text = nullptr);
    bool absorbImagePaths(bool requireTrailing, const QString* text = nullptr);
    // A stack of the files at the caret; `mouseLocal` is the drop point for a
    // drop (hidden stack and a fly-in), none for a paste.
    void insertImagesInline(const QStringList& paths, std::optional<QPointF> mouseLocal);
    void refreshAttachments();
    void updateHeight();

signals:
    void textEdited(const QString& text);
    void dynamicHeightChanged(qreal height);
    void dropTargetedChanged(bool targeted);
    void dropAnimationRequested(const DropAnimation& animation);

private:
    void handleTextChanged();
    // Replaces each [start, end) whose text `make` turns into an attachment.
    bool replaceMatches(const QString& text, const QList<std::pair<qsizetype, qsizetype>>& matches, bool requireTrailing,
                        const std::function<std::optional<QTextCharFormat>(const QString&)>& make);
    void writeBack();
    void rebuild();
    QTextCharFormat attachmentBase() const;
    QTextCharFormat textFormat() const;
    QString scanText() const;

    QPointer<ChatTextView> m_view;
    QString m_text;
    QFont m_font;
    QColor m_textColor;
    qreal m_dynamicHeight = 18;
    int m_lastLayoutRedrawToken = 0;
    bool m_isMutatingProgrammatically = false;
    bool m_dropTargeted = false;
};
