#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QString>

// Symbol images by their symbol names ("xmark.circle.fill", "chevron.down"),
// drawn from the bundled line icons and tinted. A name the table does not
// know, or whose icon was not bundled, gets a neutral glyph, never nothing.
namespace SymbolIcons {

enum class Weight { regular, medium, semibold, bold };

// Side in logical pixels of a symbol drawn with the system font at this size.
int sideFor(qreal pointSize);

// One drawing of a symbol: tinted with the colour, `side` logical pixels
// square at the pixel ratio.
struct Request {
    QString name;
    QColor color;
    int side = 0;
    Weight weight = Weight::regular;
    qreal devicePixelRatio = 1.0;
};

// The symbol tinted with the colour, `side` logical pixels square.
QPixmap pixmap(const QString& name, const QColor& color, int side, Weight weight = Weight::regular,
               qreal devicePixelRatio = 1.0);
QPixmap pixmap(const Request& request);
// Same, sized as the system font at `pointSize` would draw it.
QPixmap pixmapForPointSize(const QString& name, const QColor& color, qreal pointSize,
                           Weight weight = Weight::regular, qreal devicePixelRatio = 1.0);
QIcon icon(const QString& name, const QColor& color, qreal pointSize, Weight weight = Weight::regular);
// The drawings icon() makes: the symbol at one and two pixels per point.
QList<Request> iconRequests(const QString& name, const QColor& color, qreal pointSize,
                            Weight weight = Weight::regular);
QIcon icon(const QList<Request>& requests);

// Reads the table and draws one symbol into an image, so that the first
// symbols a window shows do not pay for getting the drawing ready. Safe on
// any thread.
void prepare();
// Draws these ahead, on the calling thread, for pixmap() to hand out when
// they are asked for: a worker draws a window's first symbols while the
// window is built. One already drawn is skipped. Safe on any thread.
void drawAhead(const QList<Request>& requests);
// How many symbols have been drawn so far, on any thread; for tests.
int drawingCount();

// The table knows the name and its icon is bundled.
bool isBundled(const QString& name);
// The icon file the table maps the name to ("" when unknown).
QString iconFileFor(const QString& name);

} // namespace SymbolIcons
