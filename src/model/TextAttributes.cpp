/*
 * Converts the attributes into Qt's character and block formats for the text document.
 */
#include "model/TextAttributes.h"

#include <QFontMetricsF>

QTextCharFormat TextAttributes::charFormat() const
{
    QTextCharFormat f;
    f.setFont(font);
    f.setForeground(foregroundColor);
    if (baselineOffset && *baselineOffset != 0) {
        const qreal height = QFontMetricsF(font).height();
        // Example: an offset of 2 px with a font 16 px high gives 12.5 percent; a zero height is
        // skipped so there is no division by zero.
        if (height > 0) f.setBaselineOffset(*baselineOffset / height * 100.0);
    }
    return f;
}

QTextBlockFormat TextAttributes::blockFormat() const
{
    QTextBlockFormat f;
    // Example: min 20 and max 20 give a fixed 20; min 18 and max 24 give at least 18; min 0 keeps
    // Qt's default line height.
    if (paragraphStyle.maximumLineHeight > 0 && paragraphStyle.minimumLineHeight == paragraphStyle.maximumLineHeight)
        f.setLineHeight(paragraphStyle.maximumLineHeight, QTextBlockFormat::FixedHeight);
    else if (paragraphStyle.minimumLineHeight > 0)
        f.setLineHeight(paragraphStyle.minimumLineHeight, QTextBlockFormat::MinimumHeight);
    return f;
}
