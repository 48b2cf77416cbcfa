#pragma once

#include <QString>

// A tooltip that shows text from an agent as written: Qt would read a
// tooltip that looks like markup as rich text.
inline QString plainTooltip(const QString& text)
{
    if (text.isEmpty())
        return text;
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}
