/*
 * Paints a blurred drop shadow. It draws the rounded rectangle into an alpha mask, blurs the mask
 * with repeated box passes, tints it one opaque colour and draws that image at the shape's place.
 * The tinted image is cached per size, corner radius, blur, device scale and colour, so repeated
 * paints only draw an image. The colour's alpha is applied through painter opacity, which keeps it
 * out of the cache key.
 */
#include "widgets/SoftShadow.h"

#include <QCache>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <vector>

namespace {

// One pass of a box blur of the given radius over the alpha rows (or columns).
void boxBlurLine(uchar* data, int count, int stride, int radius, std::vector<int>& line)
{
    // Uses a sliding-window sum: the first window is summed once, then each step drops the sample
    // leaving and adds the one entering. Samples past either end count as 0, so edges fade. With
    // radius 1 the window is 3, and alphas 0, 255, 0 become 85, 85, 85.
    if (radius <= 0 || count <= 0) return;
    // The line is copied first because results are written back into data while later sums still
    // need the unblurred values.
    line.resize(size_t(count));
    for (int i = 0; i < count; ++i) line[size_t(i)] = data[i * stride];
    const int window = 2 * radius + 1;
    int sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < count) ? line[size_t(i)] : 0;
    for (int i = 0; i < count; ++i) {
        data[i * stride] = uchar(sum / window);
        const int out = i - radius, in = i + radius + 1;
        if (out >= 0) sum -= line[size_t(out)];
        if (in < count) sum += line[size_t(in)];
    }
}

// Three box passes each way come close to a gaussian of deviation sigma.
void gaussianBlurAlpha(QImage& mask, qreal sigma)
{
    if (sigma <= 0) return;
    // Derives the box radius from the deviation: sigma 2 gives (sqrt(17) - 1) / 2 ≈ 1.56, rounded
    // to 2, so a 5-wide window. The radius is never below 1.
    const int radius = std::max(1, int(std::lround((std::sqrt(4.0 * sigma * sigma + 1.0) - 1.0) / 2.0)));
    std::vector<int> line;
    const int w = mask.width(), h = mask.height();
    const int bpl = int(mask.bytesPerLine());
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) boxBlurLine(mask.scanLine(y), w, 1, radius, line);
        // Columns step by bytesPerLine, one byte per pixel in Alpha8.
        for (int x = 0; x < w; ++x) boxBlurLine(mask.bits() + x, h, bpl, radius, line);
    }
}

QImage shadowImage(QSizeF size, qreal radius, qreal blur, qreal scale, qreal pad, QRgb rgb)
{
    // Holds up to 64 images; QCache drops the least recently used when full. pad is not in the key
    // because it follows from blur.
    static QCache<QString, QImage> cache(64);
    const QString key = QStringLiteral("%1x%2|%3|%4|%5|%6")
                            .arg(size.width()).arg(size.height()).arg(radius).arg(blur).arg(scale).arg(rgb);
    if (const QImage* hit = cache.object(key)) return *hit;
    // For example, a 100 by 40 shape with blur 8 has pad 13, so at scale 2 the mask is 252 by 132
    // pixels.
    const QSize px(int(std::ceil((size.width() + 2 * pad) * scale)), int(std::ceil((size.height() + 2 * pad) * scale)));
    QImage mask(px, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        QPainterPath path;
        path.addRoundedRect(QRectF(QPointF(pad, pad), size), radius, radius);
        p.fillPath(path, Qt::black);
    }
    // Blur counts as two deviations in logical units, so sigma is half of it, scaled to pixels:
    // blur 8 at scale 2 gives sigma 8.
    gaussianBlurAlpha(mask, blur / 2.0 * scale);
    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter t(&tinted);
        t.drawImage(0, 0, mask);
        // SourceIn keeps the mask's alpha and replaces its colour with rgb.
        t.setCompositionMode(QPainter::CompositionMode_SourceIn);
        t.fillRect(tinted.rect(), QColor::fromRgb(rgb));
    }
    // This makes drawImage lay the image down at its logical size, pad included.
    tinted.setDevicePixelRatio(scale);
    cache.insert(key, new QImage(tinted));
    return tinted;
}

} // namespace

void paintSoftShadow(QPainter& painter, const QRectF& shape, qreal cornerRadius, qreal blurRadius, QPointF offset,
                     const QColor& color)
{
    if (shape.isEmpty() || color.alpha() == 0) return;
    const qreal scale = std::max<qreal>(1.0, painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    // Three deviations hold practically all of the gaussian.
    const qreal pad = std::ceil(1.5 * blurRadius) + 1;
    // The colour is forced opaque for the key, so one image serves every alpha of the same colour.
    const QImage tinted = shadowImage(shape.size(), cornerRadius, blurRadius, scale, pad, color.rgb() | 0xff000000u);
    painter.save();
    painter.setOpacity(painter.opacity() * color.alphaF());
    // Shifted back by pad, since the mask has pad on each side of the shape.
    painter.drawImage(shape.topLeft() + offset - QPointF(pad, pad), tinted);
    painter.restore();
}
