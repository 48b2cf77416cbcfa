#pragma once

#include <QList>
#include <QString>
#include <optional>

// The face of the embedded terminal. Its id is its raw value.
enum class TerminalFont { sfMono, geistMono };

inline QString rawValue(TerminalFont f)
{
    switch (f) {
    case TerminalFont::sfMono: return QStringLiteral("sfMono");
    case TerminalFont::geistMono: return QStringLiteral("geistMono");
    }
    return QString();
}

// Exact, case-sensitive match of the stored text.
inline std::optional<TerminalFont> terminalFontFromRaw(const QString& raw)
{
    if (raw == u"sfMono") return TerminalFont::sfMono;
    if (raw == u"geistMono") return TerminalFont::geistMono;
    return std::nullopt;
}

inline QList<TerminalFont> allTerminalFonts() { return {TerminalFont::sfMono, TerminalFont::geistMono}; }
