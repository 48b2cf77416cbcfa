#pragma once

#include "widgets/ElidedText.h"
#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include <functional>

class QPainter;
class QScrollBar;
class QVariantAnimation;

// Small pieces the transcript cards are made of. Colours are taken from the
// appearance at every paint, so a change of appearance only needs a repaint.
namespace CardParts {

enum class Ink { text, secondary, tertiary, failure };
QColor ink(Ink role);
// sRGB 0.9, 0.3, 0.3: a failed call's cross.
QColor failureRed();

// A card's rounded shape, filled and stroked inside its edge.
void paintCard(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill, const QColor& border,
               qreal borderWidth);
// The card chrome of the tool-call and plan cards and the folded row: the
// sidebar colour at 50 %, a 1-point border at `borderAlpha`.
void paintToolCard(QPainter& painter, const QRectF& rect, qreal borderAlpha);

// Reads Reduce Motion now and either animates the widget's maximum height
// from `from` to `to` with the shared ease-in-out, or jumps there. `done`
// runs at the end either way (also when a later call replaces this one).
void animateMaximumHeight(QWidget* widget, int from, int to, int durationMs, std::function<void()> done);
// Shows or hides a card's body by animating its height from or to nothing,
// `width` being the card's width.
void foldBody(QWidget* body, bool open, int width, int durationMs);
// Height of a widget laid out at a width, its height-for-width when it has one.
int heightAt(const QWidget* widget, int width);
// Height of a widget's layout at a width, for widgets whose height follows
// their width only through some of their rows.
int layoutHeight(const QWidget* widget, int width);

// Puts a scroll bar at a value, and keeps it there (or as near as its range
// allows) while a view made anew is laid out, until the bar is moved.
void restoreScroll(QScrollBar* bar, int value);

// A row holding the view inset by the message text view's margin on both
// sides, so that cards and code blocks line up with the text beside them.
QWidget* alignedWithText(QWidget* view, QWidget* parent);

} // namespace CardParts

// A symbol drawn centred in a slot, tinted with an ink of the appearance.
class SymbolGlyph : public QWidget {
    Q_OBJECT
public:
    SymbolGlyph(const QString& name, qreal pointSize, SymbolIcons::Weight weight, CardParts::Ink ink,
                int slotWidth = 0, QWidget* parent = nullptr);
    void setName(const QString& name);
    void setInk(CardParts::Ink ink);
    QString name() const { return m_name; }
    CardParts::Ink ink() const { return m_ink; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    qreal m_pointSize;
    SymbolIcons::Weight m_weight;
    CardParts::Ink m_ink;
    int m_slotWidth;
};

// One line of plain text, cut with an ellipsis when the row is too narrow.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    ElidedLabel(const QFont& font, CardParts::Ink ink, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return m_text.text; }
    // What is drawn at the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ElidedText m_text;
    CardParts::Ink m_ink;
};

// The thin separator under a card's header: the border colour at an opacity.
class CardDivider : public QWidget {
    Q_OBJECT
public:
    explicit CardDivider(qreal alpha, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_alpha;
};

// A row whose whole rectangle takes a click, with the pointing hand.
class ClickableRow : public QWidget {
    Q_OBJECT
public:
    explicit ClickableRow(QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_pressed = false;
};

// Plain text as written, selectable, wrapped to the width and never taller
// than `cap`: longer text scrolls inside. Transparent; its text colour
// follows the appearance.
class CappedTextView : public QTextEdit {
    Q_OBJECT
public:
    CappedTextView(const QFont& font, CardParts::Ink ink, int cap, int padding, QWidget* parent = nullptr);
    void setShownText(const QString& text);
    QString shownText() const { return m_text; }
    int cap() const { return m_cap; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    void applyInk();

    QString m_text;
    CardParts::Ink m_ink;
    int m_cap;
};
