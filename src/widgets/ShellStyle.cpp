#include "widgets/ShellStyle.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QStyleOption>

#include <cmath>

namespace {

// The same files, sizes and decoder the base style uses; only the format is
// named, so no plugin is asked. Empty when one of them can't be read.
QList<QImage> readImages(QLatin1StringView stem, std::initializer_list<int> sizes)
{
    QList<QImage> images;
    for (const int size : sizes) {
        QImageReader reader(QStringLiteral(":/qt-project.org/styles/commonstyle/images/%1%2.png").arg(stem).arg(size),
                            QByteArrayLiteral("png"));
        reader.setAutoDetectImageFormat(false);
        QImage image = reader.read();
        if (image.isNull())
            return {};
        images.append(std::move(image));
    }
    return images;
}

struct ExtensionImages {
    QList<QImage> horizontal;
    QList<QImage> vertical;
};

// Decoded once, by whichever thread asks first; a second thread asking
// meanwhile waits for that one.
const ExtensionImages& extensionImages()
{
    static const ExtensionImages images{readImages(QLatin1StringView("toolbar-ext-h-"), {8, 16, 32}),
                                        readImages(QLatin1StringView("toolbar-ext-v-"), {5, 10, 20})};
    return images;
}

QIcon iconFrom(const QList<QImage>& images)
{
    QIcon icon;
    for (const QImage& image : images)
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

} // namespace

ShellStyle::ShellStyle(QStyle* base) : QProxyStyle(base) {}

void ShellStyle::prepare() { (void)extensionImages(); }

QIcon ShellStyle::standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const
{
    const bool rtl = option ? option->direction == Qt::RightToLeft : QGuiApplication::isRightToLeft();
    if (!rtl && (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)) {
        const ExtensionImages& images = extensionImages();
        const QIcon icon = iconFrom(which == SP_ToolBarHorizontalExtensionButton ? images.horizontal : images.vertical);
        if (!icon.isNull())
            return icon;
    }
    return QProxyStyle::standardIcon(which, option, widget);
}

namespace {

// Draws a tall scroll bar straight into its window's image, a band of rows
// at a time, each band through its own painter on a view of those rows: the
// same operations on the same pixels, so the same result, but no fill is
// tall enough for the raster engine to split it across its helper threads.
// (Clipping the caller's painter to bands instead does not work: the base
// style replaces the painter's clip with clips of its own.) Only for a
// widget painting itself into its window's own image, unscaled and unmoved,
// with no clip, opacity or composition mode of its own: there the painter's
// transform and the engine's clip say exactly where it lands. Elsewhere
// false, having drawn nothing.
bool drawInBands(const QStyle& base, QStyle::ComplexControl control, const QStyleOptionComplex* option,
                 QPainter* painter, const QWidget* widget)
{
    constexpr int band = 47; // rows of two spans each stay under the split
    QPaintEngine* engine = painter->paintEngine();
    if (!widget || painter->device() != widget || !engine || engine->type() != QPaintEngine::Raster
        || !engine->paintDevice() || engine->paintDevice()->devType() != QInternal::Image)
        return false;
    // Into the window's own image only: drawing the widget into another
    // image (a grab) may move it by offsets the painter does not show.
    QBackingStore* store = widget->window()->backingStore();
    if (!store || store->paintDevice() != engine->paintDevice())
        return false;
    auto* image = static_cast<QImage*>(engine->paintDevice());
    const QPoint origin = widget->mapTo(widget->window(), QPoint(0, 0));
    const QTransform t = painter->deviceTransform();
    const QRect area(origin, widget->size());
    if (image->isNull() || image->devicePixelRatio() != 1 || image->size() != widget->window()->size()
        || t.type() > QTransform::TxTranslate || t.dx() != origin.x() || t.dy() != origin.y()
        || painter->hasClipping() || painter->opacity() != 1
        || painter->compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    // Where the painter may draw: the part of the widget being painted.
    QRegion allowed(area & image->rect());
    const QRegion system = engine->systemClip();
    if (!system.isEmpty()) {
        if (!area.contains(system.boundingRect()))
            return false; // not this widget's own painting after all
        allowed &= system;
    }
    const QRect span = allowed.boundingRect();
    uchar* bits = const_cast<uchar*>(image->constBits()); // the engine's own pixels, not a copy
    const qsizetype stride = image->bytesPerLine();
    for (int from = span.top(); from <= span.bottom(); from += band) {
        const int to = std::min(from + band, span.bottom() + 1);
        const QRegion clip = allowed & QRect(0, from, image->width(), to - from);
        if (clip.isEmpty())
            continue;
        QImage rows(bits + from * stride, image->width(), to - from, stride, image->format());
        // As a system clip, which the base style's own clips stay inside.
        rows.paintEngine()->setSystemClip(clip.translated(0, -from));
        QPainter p(&rows);
        p.setRenderHints(painter->renderHints());
        p.setFont(painter->font());
        p.setLayoutDirection(painter->layoutDirection());
        p.translate(origin.x(), origin.y() - from);
        p.setBrushOrigin(painter->brushOrigin());
        p.setPen(painter->pen());
        p.setBrush(painter->brush());
        p.setBackground(painter->background());
        p.setBackgroundMode(painter->backgroundMode());
        base.drawComplexControl(control, option, &p, widget);
    }
    return true;
}

} // namespace

void ShellStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                    const QWidget* widget) const
{
    // A vertical scroll bar is narrow and tall, and the raster engine splits
    // a fill of more than 95 rows across its helper threads by height alone:
    // waking them costs far more than filling a dozen pixels a row.
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control == CC_ScrollBar && bar && bar->orientation == Qt::Vertical && painter && option->rect.height() > 95
        && baseStyle() && drawInBands(*baseStyle(), control, option, painter, widget))
        return;
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}
