#pragma once

#include <QColor>
#include <QString>

// The sRGB colour of a "#RRGGBB" text (the "#" is optional, spaces and tabs
// around it are ignored, digits of either case). Returns an invalid QColor
// (isValid() false) for anything else; callers that need a colour regardless
// take Qt::transparent in that case.
QColor colorFromHex(const QString& text);

// colorFromHex, or the clear colour when the text does not parse.
QColor colorFromHexOrClear(const QString& text);
