#pragma once

#include <QByteArray>
#include <QList>
#include <QPoint>

#include <optional>

// Direct questions to an X server, kept apart from the suite so that Xlib's
// macros stay out of it.
namespace XProbe {

// Key codes the server holds down.
QList<int> keysDown(const QByteArray& display);
// Whether any key code of the keyboard map carries the keysym.
bool mapHasKeysym(const QByteArray& display, unsigned long keysym);
std::optional<QPoint> pointer(const QByteArray& display);

} // namespace XProbe
