#pragma once

#include "composer/ComposerController.h"
#include "composer/DropAnimation.h"

#include <QAbstractButton>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class DropAnimationOverlay;
class RichChatInput;
class SlashCommandPopover;

// A round glyph button of the composer: a 20-point circle with a symbol.
class ComposerRoundButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ComposerRoundButton(QWidget* parent = nullptr);
    QColor circle, glyph;
    QString symbol;
    qreal glyphPointSize = 10;
    bool bold = true;
    QSize sizeHint() const override { return {20, 20}; }

protected:
    void paintEvent(QPaintEvent* e) override;
};

// The prompt composer at the foot of a chat session's pane: one rounded box
// holding the prompt editor and, to its right, the send button with, while
// the agent works, a stop button before it. Above the box floats the slash
// command popover, a child of the pane raised above its siblings. Files
// dropped on the box outside the text are appended to the draft as paths.
// The logic lives in the controller; this is its face.
class ChatInputBar : public QWidget {
    Q_OBJECT
public:
    // `parent` is the pane; the popover is placed in it.
    ChatInputBar(ComposerController* controller, QWidget* parent = nullptr);
    ~ChatInputBar() override;

    ComposerController* controller() const { return m_controller; }
    RichChatInput* editor() const { return m_editor; }
    QAbstractButton* sendButton() const { return m_send; }
    QAbstractButton* stopButton() const { return m_stop; }
    SlashCommandPopover* popover() const { return m_popover; }
    DropAnimationOverlay* dropOverlay() const { return m_overlay; }
    bool isDropTargeted() const { return m_dropTargeted; }
    qreal editorHeight() const { return m_editorHeight; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void relayout();
    void refresh();
    void refreshPopover();
    void placePopover();
    void setDropTargeted(bool targeted);
    void playDropAnimation(const DropAnimation& animation);

    ComposerController* m_controller;
    RichChatInput* m_editor;
    ComposerRoundButton* m_stop;
    ComposerRoundButton* m_send;
    QPointer<SlashCommandPopover> m_popover;
    QPointer<DropAnimationOverlay> m_overlay;
    qreal m_editorHeight = 18;
    bool m_dropTargeted = false;
    QVariantAnimation m_targetFade;  // 0 → 1 while drop-targeted
};
