/*
 * Paints one line of text, elided to the widget's width with the chosen mode, in its own colour or
 * else the palette's text colour.
 */
#include "shell/ElidedLabel.h"

#include <QPainter>

ElidedLabel::ElidedLabel(QWidget* parent, Qt::TextElideMode mode) : QWidget(parent), m_mode(mode)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void ElidedLabel::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The size hints depend on the text, so layouts are told to ask for them again.
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void ElidedLabel::setTracking(qreal tracking)
{
    QFont f = font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    setFont(f);
    updateGeometry();
}

void ElidedLabel::setTextFont(const QFont& font)
{
    // Carries the current letter spacing over to the new font, so setTracking survives a font
    // change; a zero spacing leaves the new font's own spacing.
    const qreal spacing = this->font().letterSpacing();
    QFont f = font;
    if (spacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    setFont(f);
    updateGeometry();
    update();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(m_text) + 1, fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics fm(font());
    // The smaller of the full text and an ellipsis, so a layout can shrink the label down to just
    // the ellipsis, or further for a text narrower than it.
    return {std::min(fm.horizontalAdvance(m_text) + 1, fm.horizontalAdvance(QStringLiteral("…")) + 1), fm.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    p.setPen(m_color.isValid() ? m_color : palette().color(QPalette::WindowText));
    const QFontMetrics fm(font());
    const QString shown = fm.elidedText(m_text, m_mode, width());
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}
