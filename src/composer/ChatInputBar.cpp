/*
 * Lays out, paints and wires the prompt composer box to a ComposerController. The editor reports
 * typed text to the controller, and the controller's draft, busy and slash signals come back to
 * reset the editor, move the buttons and refresh the popover. relayout places the editor at the
 * bottom of the inner rectangle and the button group to its right; refresh recolours the buttons
 * from the appearance settings. The popover may be a child of the pane rather than of this widget,
 * so its placement maps coordinates into that parent, and this widget hides and deletes it itself.
 * File drags over the box fade a highlight in and out through m_targetFade.
 */
#include "composer/ChatInputBar.h"

#include "composer/DropAnimationOverlay.h"
#include "composer/RichChatInput.h"
#include "composer/SlashCommandPopover.h"
#include "model/AppearanceManager.h"
#include "model/LayoutDebugSettings.h"
#include "widgets/SymbolIcons.h"

#include <QDragEnterEvent>
#include <QFontDatabase>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace {

// Pixel sizes: kButtonSide is each round button's diameter and also the lowest height the row can
// have.
constexpr int kSideInset = 8;
constexpr int kTopBottomInset = 4;
constexpr int kRowSpacing = 8;
constexpr int kButtonSpacing = 4;
constexpr int kButtonSide = 20;
constexpr int kPopoverGap = 6;

// Blends each channel, alpha included, linearly: t 0 gives a, t 1 gives b, and a red of 0.2 and
// 0.6 at t 0.5 gives 0.4.
QColor mix(const QColor& a, const QColor& b, qreal t)
{
    const auto lerp = [t](float x, float y) { return x + (y - x) * float(t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}

QColor alpha(QColor c, qreal a)
{
    c.setAlphaF(float(a));
    return c;
}

// A fixed-pitch system font at 11 pixels, given to the editor once at construction.
QFont editorFont()
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(11);
    f.setWeight(QFont::Normal);
    return f;
}

// Read at construction and again on every mode change, because the editor keeps its own copy of
// the colour.
QColor textColor()
{
    AppearanceManager& a = AppearanceManager::shared();
    return a.isDark() ? a.darkText : a.lightText;
}

} // namespace

ComposerRoundButton::ComposerRoundButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    resize(kButtonSide, kButtonSide);
}

void ComposerRoundButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(circle);
    // The circle fills the fixed 20-pixel square whatever the widget's actual size.
    p.drawEllipse(QRectF(0, 0, kButtonSide, kButtonSide));
    // The glyph is rendered at the screen's pixel ratio and centred by its device-independent
    // size: a 10 by 12 glyph is drawn at (5, 4).
    const QPixmap glyphPixmap = SymbolIcons::pixmapForPointSize(
        symbol, glyph, glyphPointSize, bold ? SymbolIcons::Weight::bold : SymbolIcons::Weight::semibold, devicePixelRatioF());
    const QSizeF s = glyphPixmap.deviceIndependentSize();
    p.drawPixmap(QPointF((kButtonSide - s.width()) / 2, (kButtonSide - s.height()) / 2), glyphPixmap);
}

ChatInputBar::ChatInputBar(ComposerController* controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_editor(new RichChatInput(controller->draft(), editorFont(), textColor(), this))
    , m_stop(new ComposerRoundButton(this))
    , m_send(new ComposerRoundButton(this))
    , m_popover(new SlashCommandPopover(parent ? parent : this))
{
    setAcceptDrops(true);
    m_editor->setPlaceholder(QStringLiteral("Message…"));
    // Both the box and the editor's view take drops: the view handles media files over the text,
    // and the box handles file drops elsewhere on it.
    m_editor->textView()->setAcceptDrops(true);

    m_stop->symbol = QStringLiteral("stop.fill");
    m_stop->glyphPointSize = 9;
    m_stop->bold = false;
    m_stop->setToolTip(QStringLiteral("Stop current response"));
    m_send->symbol = QStringLiteral("arrow.up");
    m_send->glyphPointSize = 10;
    // Stop does nothing unless the controller has an onCancel set.
    connect(m_stop, &QAbstractButton::clicked, this, [this] {
        if (m_controller->onCancel) m_controller->onCancel();
    });
    connect(m_send, &QAbstractButton::clicked, m_controller, &ComposerController::submit);

    // The editor's keys.
    m_editor->onSubmit = [this] { m_controller->submit(); };
    // Each hook returns the controller's answer on whether it took the key.
    m_editor->onArrowUp = [this] { return m_controller->handleArrowUp(); };
    m_editor->onArrowDown = [this] { return m_controller->handleArrowDown(); };
    m_editor->onShiftTab = [this] { return m_controller->handleShiftTab(); };
    m_editor->onEscape = [this] { return m_controller->handleEscape(); };
    m_editor->onCancelKey = [this] { return m_controller->handleCancelKey(); };

    // The draft: the editor reports its strings, the controller hands changes back.
    connect(m_editor, &RichChatInput::textEdited, m_controller, &ComposerController::setDraft);
    // The editor is reset from the controller's current draft; the signal's string argument is not
    // used.
    connect(m_controller, &ComposerController::draftChanged, this, [this](const QString&) {
        m_editor->setText(m_controller->draft());
        refresh();
    });
    connect(m_controller, &ComposerController::busyChanged, this, [this] {
        relayout();
        refresh();
    });
    connect(m_controller, &ComposerController::slashChanged, this, &ChatInputBar::refreshPopover);
    // The bar fixes its height to the new size hint: an editor height of 36 gives 36 + 2 × 4 = 44
    // pixels.
    connect(m_editor, &RichChatInput::dynamicHeightChanged, this, [this](qreal h) {
        m_editorHeight = h;
        updateGeometry();
        setFixedHeight(sizeHint().height());
        relayout();
    });
    connect(m_editor, &RichChatInput::dropTargetedChanged, this, &ChatInputBar::setDropTargeted);
    connect(m_editor, &RichChatInput::dropAnimationRequested, this, &ChatInputBar::playDropAnimation);

    m_popover->onSelect = [this](const acp::AvailableCommand& c) { m_controller->choose(c); };
    m_popover->onHover = [this](int i) { m_controller->setSlashSelectedIndex(i); };
    m_popover->hide();

    // The highlight fades from 0 to 1 over 120 ms and runs backward on leaving. Each step repaints
    // the box.
    m_targetFade.setDuration(120);
    m_targetFade.setEasingCurve(QEasingCurve::OutCubic);
    m_targetFade.setStartValue(0.0);
    m_targetFade.setEndValue(1.0);
    connect(&m_targetFade, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));

    LayoutDebugSettings& tokens = LayoutDebugSettings::shared();
    connect(&tokens, &LayoutDebugSettings::redrawTickChanged, this,
            [this] { m_editor->setLayoutRedrawToken(LayoutDebugSettings::shared().redrawTick()); });
    connect(&tokens, &LayoutDebugSettings::tokensChanged, this, &ChatInputBar::relayout);
    AppearanceManager& appearance = AppearanceManager::shared();
    connect(&appearance, &AppearanceManager::modeChanged, this, [this] {
        m_editor->setTextColor(textColor());
        refresh();
    });
    connect(&appearance, &AppearanceManager::accentColorChanged, this, &ChatInputBar::refresh);

    // The first height uses the default editor height of 18, which is below the button side, so
    // the bar starts at 20 + 8 = 28 pixels.
    setFixedHeight(sizeHint().height());
    relayout();
    refresh();
    refreshPopover();
}

ChatInputBar::~ChatInputBar()
{
    // Qt does not delete a popover parented to the pane along with this widget, so it is deleted
    // here. The QPointer covers the case where it is already gone.
    if (m_popover && m_popover->parent() != this) delete m_popover;
}

QSize ChatInputBar::sizeHint() const
{
    // The row is the taller of the rounded-up editor height and a button; 400 is only a nominal
    // width.
    const int row = std::max(int(std::ceil(m_editorHeight)), kButtonSide);
    return {400, row + 2 * kTopBottomInset};
}

void ChatInputBar::relayout()
{
    const bool busy = m_controller->isBusy();
    // While busy the group holds stop and send with a gap, 20 + 4 + 20 = 44 pixels; otherwise it
    // holds only send, 20 pixels.
    const int groupWidth = busy ? 2 * kButtonSide + kButtonSpacing : kButtonSide;
    const QRect inner = rect().adjusted(kSideInset, kTopBottomInset, -kSideInset, -kTopBottomInset);
    const int editorHeight = int(std::ceil(m_editorHeight));
    const int editorWidth = std::max(0, inner.width() - groupWidth - kRowSpacing);
    // The editor is bottom-aligned: inner.bottom() is the last pixel row, so bottom() + 1 is the
    // edge below it.
    const QRect editorRect(inner.left(), inner.bottom() + 1 - editorHeight, editorWidth, editorHeight);
    m_editor->textView()->setGeometry(editorRect);
    if (m_overlay) m_overlay->setGeometry(editorRect);
    // The group sits at the row's bottom, nudged by the layout tokens.
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    const int rowHeight = std::max(editorHeight, kButtonSide);
    // The y works out to the bottom edge − rowHeight + (rowHeight − 20), which is the bottom edge
    // − 20. The buttons thus rest on the bottom at any editor height, before the debug offsets are
    // added.
    const QPointF group(inner.right() + 1 - groupWidth + s.sendButtonHorizontalOffset(),
                        inner.bottom() + 1 - rowHeight + (rowHeight - kButtonSide) + s.sendButtonVerticalOffset());
    m_stop->setVisible(busy);
    m_stop->move(QPointF(group).toPoint());
    m_send->move((group + QPointF(busy ? kButtonSide + kButtonSpacing : 0, 0)).toPoint());
    // The popover's width depends on the bar's width, so it is placed again after each layout.
    placePopover();
}

void ChatInputBar::refresh()
{
    AppearanceManager& a = AppearanceManager::shared();
    const bool dark = a.isDark();
    const bool content = m_controller->hasContent();
    m_send->setEnabled(content);
    m_send->setToolTip(m_controller->isBusy() ? QStringLiteral("Queue message") : QStringLiteral("Send"));
    // Send is enabled and accent-filled only when the draft has content. Otherwise it takes the
    // tertiary text colour, with the background colour for its glyph.
    m_send->circle = content ? a.accentColor() : (dark ? a.darkTextTertiary : a.lightTextTertiary);
    m_send->glyph = content ? (dark ? QColor(0x0D, 0x0D, 0x0D) : QColor(0xFA, 0xFA, 0xFA)) : (dark ? a.darkBg : a.lightBg);
    m_stop->circle = dark ? alpha(Qt::white, 0.07) : alpha(Qt::black, 0.05);
    m_stop->glyph = dark ? a.darkText : a.lightText;
    m_send->update();
    m_stop->update();
    update();
}

void ChatInputBar::refreshPopover()
{
    const QList<acp::AvailableCommand> filtered = m_controller->filteredCommands();
    // The popover shows only while some command matches the slash text; with none it is hidden.
    if (filtered.isEmpty()) {
        m_popover->hide();
        return;
    }
    m_popover->setCommands(filtered);
    m_popover->setSelectedIndex(m_controller->slashSelectedIndex());
    placePopover();
    m_popover->show();
    m_popover->raise();
}

void ChatInputBar::placePopover()
{
    // Nothing moves while no commands match, so a hidden popover keeps its place.
    if (!m_popover || m_controller->filteredCommands().isEmpty()) return;
    QWidget* pane = m_popover->parentWidget();
    // The width is capped at both the popover's maximum and the bar's width, and the height
    // follows from that width.
    const int width = std::min(SlashCommandPopover::kMaxWidth, this->width());
    const int height = m_popover->heightForWidth(width);
    const QPoint topLeft = pane == this ? QPoint(0, 0) : mapTo(pane, QPoint(0, 0));
    // The popover's bottom sits kPopoverGap pixels above the bar's top: with the bar's top at y
    // 500 in the pane and a height of 120, the popover's top is 374.
    m_popover->setGeometry(topLeft.x(), topLeft.y() - kPopoverGap - height, width, height);
    m_popover->raise();
}

void ChatInputBar::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    relayout();
}

void ChatInputBar::moveEvent(QMoveEvent* e)
{
    QWidget::moveEvent(e);
    // Moving the bar changes where it sits in the pane, so the popover follows it.
    placePopover();
}

void ChatInputBar::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    refreshPopover();
    // The editor takes the keyboard focus shortly after the box appears.
    QTimer::singleShot(50, this, [this] {
        // The delayed focus is skipped if the bar was hidden again in the meantime.
        if (isVisible()) m_editor->textView()->setFocus(Qt::OtherFocusReason);
    });
}

void ChatInputBar::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    // Qt does not hide a popover parented to the pane along with this widget, so it is hidden
    // here.
    if (m_popover && m_popover->parent() != this) m_popover->hide();
}

void ChatInputBar::mousePressEvent(QMouseEvent* e)
{
    m_editor->textView()->setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(e);
}

void ChatInputBar::paintEvent(QPaintEvent*)
{
    AppearanceManager& a = AppearanceManager::shared();
    const bool dark = a.isDark();
    // t is the fade's value when that is valid; otherwise the flag alone picks 0 or 1.
    const qreal t = m_targetFade.currentValue().isValid() ? m_targetFade.currentValue().toReal() : (m_dropTargeted ? 1 : 0);
    const QColor fill = mix(dark ? a.darkSidebarBg : a.lightSidebarBg, dark ? alpha(Qt::white, 0.07) : alpha(Qt::black, 0.05), t);
    const QColor border = mix(dark ? a.darkBorder : a.lightBorder, alpha(dark ? a.darkText : a.lightText, 0.35), t);
    // The border thickens from 1 to 1.5 pixels as t rises to 1.
    const qreal width = 1 + 0.5 * t;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(box, fill);
    QPainterPath edge;
    // The stroke is inset by half the pen width so the whole line stays inside the widget, and the
    // corner radius shrinks by the same amount to match the fill's corners.
    edge.addRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 12 - width / 2, 12 - width / 2);
    p.setPen(QPen(border, width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(edge);
}

void ChatInputBar::setDropTargeted(bool targeted)
{
    // A repeated call with the same value does not restart the fade.
    if (targeted == m_dropTargeted) return;
    m_dropTargeted = targeted;
    m_targetFade.stop();
    m_targetFade.setDirection(targeted ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
    m_targetFade.start();
    update();
}

void ChatInputBar::dragEnterEvent(QDragEnterEvent* e)
{
    // Only drags carrying file paths the controller recognises are taken; any other drag is
    // ignored.
    if (ComposerController::droppedFilePaths(e->mimeData()).isEmpty()) return e->ignore();
    setDropTargeted(true);
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void ChatInputBar::dragMoveEvent(QDragMoveEvent* e)
{
    if (ComposerController::droppedFilePaths(e->mimeData()).isEmpty()) return e->ignore();
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void ChatInputBar::dragLeaveEvent(QDragLeaveEvent*) { setDropTargeted(false); }

void ChatInputBar::dropEvent(QDropEvent* e)
{
    // The highlight is cleared before the controller is given the paths.
    setDropTargeted(false);
    m_controller->handleDrop(ComposerController::droppedFilePaths(e->mimeData()));
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void ChatInputBar::playDropAnimation(const DropAnimation& animation)
{
    // One fly-in at a time: a newer drop lands the one still playing.
    if (m_overlay) {
        // The overlay still playing is landed and deleted later. Its own onComplete then finds
        // m_overlay already pointing at the newer one and leaves it alone.
        m_overlay->land();
        m_overlay->deleteLater();
    }
    auto* overlay = new DropAnimationOverlay(animation, this, 0.26, 0.04);
    // The overlay covers the editor's area, and relayout keeps it matched there afterwards.
    overlay->setGeometry(m_editor->textView()->geometry());
    overlay->onComplete = [this, overlay] {
        if (m_overlay == overlay) m_overlay = nullptr;
        overlay->deleteLater();
    };
    m_overlay = overlay;
    overlay->show();
    overlay->raise();
}
