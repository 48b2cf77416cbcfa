#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The user's accent colour: eight named hues, each with a value for dark and
// one for light appearance. Its id is its raw value.
enum class AccentPalette { butter, coral, rose, plum, indigo, sky, teal, moss };

QString rawValue(AccentPalette a);
// Exact, case-sensitive match of the stored text.
std::optional<AccentPalette> accentPaletteFromRaw(const QString& raw);
QList<AccentPalette> allAccentPalettes();

// The raw value with its first letter capitalised, as the accent picker shows it.
QString label(AccentPalette a);
// The dark value when isDark, else the light one; clear if its text does not parse.
QColor color(AccentPalette a, bool isDark);

// The sixteen "#RRGGBB" texts: the eight dark values in case order, then the
// eight light values.
const QStringList& accentPaletteHexTable();
