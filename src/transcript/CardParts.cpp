/*
 * Shared pieces for transcript cards: painting rounded cards, animating a widget's maximum height
 * to fold it, measuring a widget's height at a width, and holding a scroll position while a view
 * appears. It also holds small widgets: a symbol glyph, an eliding label, a divider, a clickable
 * row and a height-capped text view. A running fold is stored on its widget under foldProperty, so
 * a new fold ends the old one first. A ScrollKeeper is found again by object name, so a second
 * restore replaces the first. Most widgets repaint on theme changes.
 */
#include "transcript/CardParts.h"

#include "transcript/MessageTextView.h"
#include "widgets/MotionCurves.h"

#include <QAbstractScrollArea>
#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVariantAnimation>

#include <cmath>

namespace CardParts {

QColor failureRed() { return QColor::fromRgbF(0.9f, 0.3f, 0.3f); }

QColor ink(Ink role)
{
    // Failure keeps a fixed red whatever the theme; the other roles follow the theme.
    switch (role) {
    case Ink::text: return ShellTheme::text();
    case Ink::secondary: return ShellTheme::textSecondary();
    case Ink::tertiary: return ShellTheme::textTertiary();
    case Ink::failure: return failureRed();
    }
    return ShellTheme::text();
}

void paintCard(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill, const QColor& border,
               qreal borderWidth)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath shape;
    shape.addRoundedRect(rect, radius, radius);
    painter.fillPath(shape, fill);
    // Stroked inside the edge: the line lies wholly within the card.
    const qreal half = borderWidth / 2;
    QPen pen(border, borderWidth);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The radius shrinks by the same half width, so the stroke follows the fill's curve: a radius
    // of 8 with a 1 px border strokes a rect inset by 0.5 with radius 7.5.
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), radius - half, radius - half);
    painter.restore();
}

void paintToolCard(QPainter& painter, const QRectF& rect, qreal borderAlpha)
{
    // Tool cards are half-transparent sidebar colour with an 8 px radius and a 1 px border at the
    // caller's alpha.
    QColor fill = ShellTheme::sidebarBackground();
    fill.setAlphaF(0.5f);
    QColor border = ShellTheme::border();
    border.setAlphaF(float(borderAlpha));
    paintCard(painter, rect, 8, fill, border, 1);
}

namespace {

// The widget property under which a running FoldAnimation is recorded.
const char* const foldProperty = "corvantaFold";

// One running fold of a widget: what to do at its end, done at most once.
class FoldAnimation : public QVariantAnimation {
public:
    std::function<void()> done;
    QPointer<QWidget> target;

    void complete()
    {
        // done is moved out and cleared first, so a second complete has nothing to run.
        std::function<void()> finish = std::move(done);
        done = nullptr;
        // Cutting every connection of this animation keeps finished and valueChanged from reaching
        // it after stop.
        disconnect();
        stop();
        deleteLater();
        if (target) target->setProperty(foldProperty, QVariant());
        // May delete the target: nothing of it is used after this.
        if (finish) finish();
    }
};

void finishFold(QWidget* widget)
{
    // Ends a running fold of the widget at once and runs its done callback; without a fold it does
    // nothing.
    if (auto* running = dynamic_cast<FoldAnimation*>(widget->property(foldProperty).value<QObject*>()))
        running->complete();
}

} // namespace

void animateMaximumHeight(QWidget* widget, int from, int to, int durationMs, std::function<void()> done)
{
    // A fold still running ends where this one starts.
    finishFold(widget);
    // Reduced motion, zero duration or no change jump straight to the end and call done before
    // returning.
    if (ShellTheme::reduceMotion() || durationMs <= 0 || from == to) {
        widget->setMaximumHeight(to);
        if (done) done();
        return;
    }
    // Not a child of the widget: its end may delete the widget.
    auto* animation = new FoldAnimation;
    animation->done = std::move(done);
    animation->target = widget;
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(durationMs);
    animation->setEasingCurve(MotionCurves::easeInOut());
    // The widget takes the start height before the first frame.
    widget->setMaximumHeight(from);
    QObject::connect(animation, &QVariantAnimation::valueChanged, widget,
                     [widget](const QVariant& v) { widget->setMaximumHeight(v.toInt()); });
    QObject::connect(animation, &QVariantAnimation::finished, animation, [animation] { animation->complete(); });
    // If the widget is destroyed mid-fold, done is cleared before completing, so it never runs for
    // a destroyed widget.
    QObject::connect(widget, &QObject::destroyed, animation, [animation] {
        animation->done = nullptr;
        animation->complete();
    });
    widget->setProperty(foldProperty, QVariant::fromValue<QObject*>(animation));
    animation->start();
}

void foldBody(QWidget* body, bool open, int width, int durationMs)
{
    finishFold(body);
    if (open) {
        body->setMaximumHeight(0);
        // Laid out at the card's width from the start.
        body->resize(width, 0);
        body->show();
        // Opening animates from 0 to the height the body wants at this width, then lifts the cap
        // so later content can grow the body.
        animateMaximumHeight(body, 0, heightAt(body, width), durationMs,
                             [body] { body->setMaximumHeight(QWIDGETSIZE_MAX); });
    } else {
        // Closing runs from the current height to 0, then hides the body and lifts the cap, so the
        // next open starts uncapped.
        animateMaximumHeight(body, body->height(), 0, durationMs, [body] {
            body->hide();
            body->setMaximumHeight(QWIDGETSIZE_MAX);
        });
    }
}

int heightAt(const QWidget* widget, int width)
{
    // A layout is asked first, then the widget's own height for width when that is zero or more,
    // and last its size hint.
    if (widget->layout()) return layoutHeight(widget, width);
    if (widget->hasHeightForWidth()) {
        const int h = widget->heightForWidth(width);
        if (h >= 0) return h;
    }
    return widget->sizeHint().height();
}

int layoutHeight(const QWidget* widget, int width)
{
    QLayout* l = widget->layout();
    if (!l) return widget->sizeHint().height();
    // A layout whose height depends on width is asked at that width; otherwise its total size hint
    // gives the height.
    if (l->hasHeightForWidth()) return l->totalHeightForWidth(width);
    return l->totalSizeHint().height();
}

namespace {

// Holds a scroll bar at a place while its view is made and shown: the range
// shrinks and grows as the view is laid out, and a text view's first show
// scrolls to its caret. Ends once the view is on screen and the bar is moved
// elsewhere, by the user or the code.
class ScrollKeeper : public QObject {
public:
    // Parented to the bar, so the keeper is destroyed with it.
    ScrollKeeper(QScrollBar* bar, int value) : QObject(bar), m_bar(bar), m_value(value)
    {
        setObjectName(QStringLiteral("restoreScroll"));
        m_area = bar->parentWidget();
        while (m_area && !qobject_cast<QAbstractScrollArea*>(m_area)) m_area = m_area->parentWidget();
        if (m_area) m_area->installEventFilter(this);
        // An area that is already visible counts as shown from the start.
        m_shown = m_area && m_area->isVisible();
        connect(bar, &QScrollBar::rangeChanged, this, [this] { apply(); });
        connect(bar, &QScrollBar::valueChanged, this, [this](int now) {
            // Before the view is shown, moves made by layout are put back by apply; once shown,
            // any value other than the wanted one ends the keeper.
            if (m_shown && now != wanted()) stop();
        });
        // A user action on the bar ends the keeper at once.
        connect(bar, &QScrollBar::actionTriggered, this, [this] { stop(); });
        apply();
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Show && !m_shown)
            // After the view's own show handling has run.
            QMetaObject::invokeMethod(this, [this] {
                m_shown = true;
                apply();
            }, Qt::QueuedConnection);
        // The event is never consumed.
        return false;
    }

private:
    // The held value is clamped to the current maximum: with a maximum of 300 and a value of 500,
    // the bar sits at 300 until the range grows.
    int wanted() const { return std::min(m_value, m_bar->maximum()); }
    void apply() { m_bar->setValue(wanted()); }
    void stop()
    {
        // Drops its bar connections and the filter, then deletes itself through the event loop.
        disconnect(m_bar, nullptr, this, nullptr);
        if (m_area) m_area->removeEventFilter(this);
        deleteLater();
    }

    QScrollBar* m_bar;
    QWidget* m_area = nullptr;
    int m_value;
    bool m_shown = false;
};

} // namespace

void restoreScroll(QScrollBar* bar, int value)
{
    // A null bar, or a value of zero or less, starts no keeper.
    if (!bar || value <= 0) return;
    // A keeper already on this bar is deleted first, so only the latest value is held.
    delete bar->findChild<QObject*>(QStringLiteral("restoreScroll"), Qt::FindDirectChildrenOnly);
    new ScrollKeeper(bar, value);
}

QWidget* alignedWithText(QWidget* view, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    // The row uses MessageTextView's side margins, so the view lines up with message text.
    layout->setContentsMargins(MessageTextView::margin, 0, MessageTextView::margin, 0);
    layout->setSpacing(0);
    layout->addWidget(view);
    return row;
}

} // namespace CardParts

SymbolGlyph::SymbolGlyph(const QString& name, qreal pointSize, SymbolIcons::Weight weight, CardParts::Ink ink,
                         int slotWidth, QWidget* parent)
    : QWidget(parent), m_name(name), m_pointSize(pointSize), m_weight(weight), m_ink(ink), m_slotWidth(slotWidth)
{
    // Only draws: mouse events pass through, and the size is fixed.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, qOverload<>(&QWidget::update));
}

void SymbolGlyph::setName(const QString& name)
{
    if (name == m_name) return;
    m_name = name;
    update();
}

void SymbolGlyph::setInk(CardParts::Ink ink)
{
    if (ink == m_ink) return;
    m_ink = ink;
    update();
}

QSize SymbolGlyph::sizeHint() const
{
    const int side = SymbolIcons::sideFor(m_pointSize);
    // The glyph is as wide as the slot when the slot is wider than the icon; paintEvent centres
    // the icon within it.
    return {std::max(side, m_slotWidth), side};
}

void SymbolGlyph::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int side = SymbolIcons::sideFor(m_pointSize);
    const QPixmap pm = SymbolIcons::pixmap(m_name, CardParts::ink(m_ink), side, m_weight, devicePixelRatioF());
    p.drawPixmap(QPointF((width() - side) / 2.0, (height() - side) / 2.0), pm);
}

ElidedLabel::ElidedLabel(const QFont& font, CardParts::Ink ink, QWidget* parent)
    : QWidget(parent), m_ink(ink)
{
    // The font is kept in m_text, which handles the size hints and elided painting.
    m_text.font = font;
    setFont(font);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, qOverload<>(&QWidget::update));
}

void ElidedLabel::setText(const QString& text)
{
    if (text == m_text.text) return;
    m_text.text = text;
    // The size hint depends on the text, so layouts are told to ask again.
    updateGeometry();
    update();
}

QString ElidedLabel::shownText() const
{
    // Elided to the label's current width with m_text's elide mode.
    return QFontMetrics(m_text.font).elidedText(m_text.text, m_text.mode, width());
}

QSize ElidedLabel::sizeHint() const { return m_text.sizeHint(this); }
QSize ElidedLabel::minimumSizeHint() const { return m_text.minimumSizeHint(this); }

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // A copy takes the ink's current colour, so the theme is read at each paint.
    ElidedText shown = m_text;
    shown.color = CardParts::ink(m_ink);
    shown.paint(p, rect(), this);
}

CardDivider::CardDivider(qreal alpha, QWidget* parent) : QWidget(parent), m_alpha(alpha)
{
    // A one-pixel line that spans its row and is drawn in the border colour at m_alpha.
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, qOverload<>(&QWidget::update));
}

void CardDivider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor c = ShellTheme::border();
    c.setAlphaF(float(m_alpha));
    p.fillRect(rect(), c);
}

ClickableRow::ClickableRow(QWidget* parent) : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

void ClickableRow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // A left press is remembered and accepted, so its release comes back here.
        m_pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ClickableRow::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_pressed) {
        m_pressed = false;
        event->accept();
        // clicked is emitted only when a left press ends with its release inside the row.
        if (rect().contains(event->position().toPoint()))
            emit clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

CappedTextView::CappedTextView(const QFont& font, CardParts::Ink ink, int cap, int padding, QWidget* parent)
    : QTextEdit(parent), m_ink(ink), m_cap(cap)
{
    setReadOnly(true);
    setAcceptRichText(false);
    // Read-only plain text that the user can select, wrapped at the widget width, with no
    // horizontal scrolling.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(padding);
    document()->setDefaultFont(font);
    setFont(font);
    applyInk();
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &CappedTextView::applyInk);
}

void CappedTextView::applyInk()
{
    QPalette pal = palette();
    pal.setColor(QPalette::Text, CardParts::ink(m_ink));
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
}

void CappedTextView::setShownText(const QString& text)
{
    QTextDocument* doc = document();
    // characterCount includes the final paragraph separator, so 1 means an empty document; the
    // same text is set again when the document is empty.
    if (text == m_text && doc->characterCount() > 1) return;
    // Streamed text only grows: the reader's place and selection stay.
    QScrollBar* bar = verticalScrollBar();
    const int scrolled = bar->value();
    const QTextCursor selection = textCursor();
    const int anchor = selection.anchor(), position = selection.position();
    // A "\r" at the old end may pair with a "\n" that follows: lay it out whole.
    const bool grows = !m_text.isEmpty() && doc->characterCount() > 1 && text.startsWith(m_text) &&
                       !m_text.endsWith(u'\r');
    if (grows) {
        QTextCursor end(doc);
        end.movePosition(QTextCursor::End);
        // Plain text: nothing the agent wrote is read as markup.
        end.insertText(text.mid(m_text.size()));
    } else {
        setPlainText(text);
    }
    m_text = text;
    // Put back what the user had selected, where it still exists.
    const int last = doc->characterCount() - 1;
    QTextCursor kept(doc);
    kept.setPosition(std::clamp(anchor, 0, last));
    kept.setPosition(std::clamp(position, 0, last), QTextCursor::KeepAnchor);
    // The cursor is only reset when the kept selection differs from the current one.
    if (kept.anchor() != textCursor().anchor() || kept.position() != textCursor().position()) setTextCursor(kept);
    // Laid out now, so the scroll range already holds the new text.
    doc->documentLayout()->documentSize();
    // The reader's scroll place is restored after the layout, against the new range.
    bar->setValue(scrolled);
    updateGeometry();
}

int CappedTextView::heightForWidth(int width) const
{
    QTextDocument* doc = document();
    const qreal previous = doc->textWidth();
    // The document's width is changed only for the measurement and then put back. A document 480
    // px tall with a cap of 300 gives 300, and the rest scrolls.
    if (previous != width) doc->setTextWidth(width);
    const int h = int(std::ceil(doc->size().height()));
    if (previous != width) doc->setTextWidth(previous);
    return std::min(m_cap, h);
}

QSize CappedTextView::sizeHint() const
{
    // Before the first layout the width is 0, so 200 is used to get a height.
    const int w = width() > 0 ? width() : 200;
    return {w, heightForWidth(w)};
}

// The view may shrink to 40 px wide and to no height at all.
QSize CappedTextView::minimumSizeHint() const { return {40, 0}; }
