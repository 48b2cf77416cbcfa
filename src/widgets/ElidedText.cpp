#include "widgets/ElidedText.h"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QWidget>

namespace {
QFont resolved(const QFont& font, const QWidget* holder)
{
    return holder ? font.resolve(holder->font()) : font;
}
} // namespace

std::pair<QSize, QSize> ElidedText::hints(const QWidget* holder) const
{
    const QFont f = resolved(font, holder);
    const QFontMetrics fm(f);
    // The ellipsis is measured once per font: every row asks for it.
    static QHash<QString, int> ellipsisWidths;
    const QString key = f.key();
    auto it = ellipsisWidths.constFind(key);
    if (it == ellipsisWidths.constEnd())
        it = ellipsisWidths.insert(key, fm.horizontalAdvance(QStringLiteral("…")));
    const int width = fm.horizontalAdvance(text) + 1;
    measuredText = text;
    measuredFont = f;
    measuredDpi = fm.fontDpi();
    measuredWidth = width;
    const QSize hint(width, fm.height());
    return {hint, QSize(std::min(width, *it + 1), fm.height())};
}

QSize ElidedText::sizeHint(const QWidget* holder) const { return hints(holder).first; }
QSize ElidedText::minimumSizeHint(const QWidget* holder) const { return hints(holder).second; }

void ElidedText::paint(QPainter& p, const QRect& rect, const QWidget* holder) const
{
    if (rect.isEmpty())
        return;
    const QFont f = resolved(font, holder);
    p.save();
    p.setClipRect(rect, Qt::IntersectClip);
    // A label's own painter: text antialiasing only.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setFont(f);
    p.setPen(color.isValid() ? color : holder->palette().color(QPalette::WindowText));
    // The measured width is the rounded advance plus one, so fitting within
    // the rectangle means the unrounded advance does too: elidedText() would
    // return the text unchanged. A text with length variants (U+009C) is
    // cut by them first, so it always goes through elidedText().
    const QFontMetrics fm(f);
    const bool fits = measuredWidth >= 0 && measuredWidth <= rect.width() && measuredText == text
        && measuredFont == f && measuredDpi == fm.fontDpi() && !text.contains(QChar(0x9C));
    const QString shown = fits ? text : fm.elidedText(text, mode, rect.width());
    p.drawText(rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
    p.restore();
}
