#pragma once

#include <QFont>
#include <QString>

// The Geist and Geist Mono faces by weight, and fonts made from face names.
// The faces ship inside the application; where they are missing the system's
// sans and monospace faces stand in.
namespace Geist {

// "Geist-Bold" for bold, heavy or black; "Geist-SemiBold"; "Geist-Medium";
// "Geist-Regular" for any other weight.
QString sansName(QFont::Weight weight);
// The same for Geist Mono: "GeistMono-Bold" … "GeistMono-Regular".
QString monoName(QFont::Weight weight);

// Adds the bundled faces to the application's font database, once per process
// (later calls do nothing). Needs a GUI application. Returns the families
// added, empty when the application was built without them.
QStringList registerBundledFonts();

// A font of a face name such as "Geist-SemiBold", "GeistMono-Regular" or
// "SFMono-Regular", at a size in device-independent pixels (the unit of the
// layout tokens). A face whose family is not installed falls back to a
// fixed-pitch face (FixedPitchFont) when its name says "Mono", else to the
// system's sans face, keeping size and weight. Registers the bundled faces first.
QFont font(const QString& faceName, qreal size);

// Whether the family of a face name is available to the font database.
bool isInstalled(const QString& faceName);

} // namespace Geist
