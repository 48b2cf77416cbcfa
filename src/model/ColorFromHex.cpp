/*
 * Turns a "#RRGGBB" text into a colour one digit at a time and returns an invalid colour on any
 * other input; colorFromHexOrClear turns that failure into transparent.
 */
#include "model/ColorFromHex.h"

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

} // namespace

QColor colorFromHex(const QString& text)
{
    // Only spaces and tabs are trimmed: a trailing line feed makes the text invalid.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
    QStringView s = QStringView(text).mid(begin, end - begin);
    if (s.startsWith(u'#')) s = s.mid(1);
    // Exactly six digits must follow the optional "#": "#FFF" and "#FFFFFF80" both fail.
    if (s.size() != 6) return QColor();

    int rgb = 0;
    for (const QChar c : s) {
        const int d = hexDigit(c);
        if (d < 0) return QColor();
        // Builds the 24-bit value: "1A2B3C" gives 0x1A2B3C, which the return splits into 0x1A,
        // 0x2B and 0x3C.
        rgb = rgb * 16 + d;
    }
    return QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

QColor colorFromHexOrClear(const QString& text)
{
    const QColor c = colorFromHex(text);
    return c.isValid() ? c : QColor(Qt::transparent);
}
