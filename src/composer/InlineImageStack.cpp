/*
 * Composes the picture of a stack of dropped files. Each file becomes a white rounded tile,
 * stepped right, with two soft shadows and the file's picture cropped to fill it. A file without a
 * picture gets a grey placeholder, and video files get a play badge. composeInlineImageStack sizes
 * the canvas from the file count and paints through renderAtScale at the primary screen's scale.
 * Tiles are painted last to first, so the first file ends on top. With two or more files, each
 * tile is rotated about its centre by its entry in the rotations list.
 */
#include "composer/InlineImageStack.h"

#include "composer/PromptText.h"
#include "model/LayoutDebugSettings.h"
#include "widgets/SymbolIcons.h"

#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

namespace {

// Null means the global generator is used; the pointer is not owned here.
QRandomGenerator* g_rotationGenerator = nullptr;

// A soft shadow of a rounded square: a few widening, fainter outlines stand
// in for a gaussian blur of that radius. Drawn once per size, blur and scale
// into a sprite, then laid down with the shadow's opacity.
QImage shadowSprite(qreal side, qreal radius, qreal blur, qreal scale)
{
    // The sprite table is function-static and unlocked, and it is emptied whole once it holds more
    // than 32 entries.
    static QHash<QString, QImage> sprites;
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(side).arg(radius).arg(blur).arg(scale);
    if (const auto it = sprites.constFind(key); it != sprites.cend()) return *it;
    constexpr int steps = 4;
    const qreal margin = blur;
    const QSizeF size(side + 2 * margin, side + 2 * margin);
    QImage sprite((size * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    sprite.setDevicePixelRatio(scale);
    sprite.fill(Qt::transparent);
    {
        QPainter p(&sprite);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF tile(margin, margin, side, side);
        // Four rings are drawn from widest to narrowest, each at alpha 0.4 (1.6/4), so overlaps
        // darken toward the tile. For blur 2.4 they grow 2.4, 1.8, 1.2 and 0.6, spreading half of
        // that on each side, within the blur-wide margin.
        for (int k = steps; k >= 1; --k) {
            const qreal grow = blur * k / steps;
            p.setBrush(QColor::fromRgbF(0, 0, 0, std::min(1.0, 1.6 / steps)));
            p.drawRoundedRect(tile.adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2), radius + grow / 2, radius + grow / 2);
        }
    }
    if (sprites.size() > 32) sprites.clear();
    sprites.insert(key, sprite);
    return sprite;
}

void paintShadow(QPainter& p, const QRectF& tile, qreal radius, qreal opacity, qreal blur, qreal offsetY)
{
    const qreal scale = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // The key uses only the width, because tiles are square.
    const QImage sprite = shadowSprite(tile.width(), radius, blur, scale);
    p.save();
    p.setOpacity(p.opacity() * opacity);
    // Moving back by the margin aligns the sprite's tile with this tile; offsetY drops the shadow
    // below it.
    p.drawImage(QPointF(tile.left() - blur, tile.top() - blur + offsetY), sprite);
    p.restore();
}

} // namespace

QList<qreal> makeStackRotations(int count, qreal range)
{
    QList<qreal> out;
    if (count <= 0) return out;
    QRandomGenerator* rng = g_rotationGenerator ? g_rotationGenerator : QRandomGenerator::global();
    out.reserve(count);
    // The values are uniform in [−range, range): with range 6, a draw of 0.25 gives −3.
    for (int i = 0; i < count; ++i) out << (rng->generateDouble() * 2.0 - 1.0) * range;
    return out;
}

void setStackRotationGenerator(QRandomGenerator* generator) { g_rotationGenerator = generator; }

QSizeF inlineImageStackSize(int count, const LayoutDebugSettings& s)
{
    const qreal side = s.imageStackTileSize() + s.imageStackFramePadding();
    // Example: tile 40, padding 4, step 10 and three files give 64×44; zero files give the
    // single-tile size.
    return QSizeF(side + s.imageStackHorizontalStep() * std::max(0, count - 1), side);
}

void paintInlineImageStack(QPainter& p, const QList<DropImageCache::Pair>& preloaded, const QList<qreal>& rotations,
                           const LayoutDebugSettings& s)
{
    const int n = int(preloaded.size());
    const qreal T = s.imageStackTileSize(), P = s.imageStackFramePadding(), S = s.imageStackHorizontalStep();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int i = n - 1; i >= 0; --i) {
        const int d = n - 1 - i;
        // The shadow strength fades along the stack: with three files, the last gets f 1 and the
        // first gets 0.5.
        const qreal f = n < 2 ? 1.0 : 1.0 - 0.5 * d / (n - 1);
        const QRectF tile(P / 2 + S * i, P / 2, T, T);
        p.save();
        // A single file is never rotated, and a tile with no rotation entry stays upright.
        if (n >= 2 && i < rotations.size()) {
            p.translate(tile.center());
            p.rotate(rotations[i]);
            p.translate(-tile.center());
        }
        paintShadow(p, tile, 4, 0.22 * f, 0.6, 0.5);
        paintShadow(p, tile, 4, 0.14 * f, 2.4, 1.4);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(tile, 4, 4);

        const QRectF inner = tile.adjusted(1.5, 1.5, -1.5, -1.5);
        QPainterPath clip;
        clip.addRoundedRect(inner, 3, 3);
        const auto& picture = preloaded[i].second;
        if (picture && !picture->isNull()) {
            p.save();
            p.setClipPath(clip, Qt::IntersectClip);
            // Fill the square: scale the shorter side to it and crop the rest.
            const QSizeF src = picture->size();
            // Example: a 37×37 inner square and a 200×100 picture give k = max(0.185, 0.37) =
            // 0.37. The picture is drawn 74×37, and 18.5 is clipped on each side.
            const qreal k = std::max(inner.width() / src.width(), inner.height() / src.height());
            const QSizeF drawn = src * k;
            const QRectF target(inner.center().x() - drawn.width() / 2, inner.center().y() - drawn.height() / 2,
                                drawn.width(), drawn.height());
            p.drawImage(target, *picture);
            p.restore();
        } else {
            p.fillPath(clip, QColor::fromRgbF(0.557f, 0.557f, 0.576f, 0.18f));
        }
        if (isVideoFile(preloaded[i].first)) {
            const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
            const QPixmap play = SymbolIcons::pixmapForPointSize(QStringLiteral("play.fill"), Qt::white, 6,
                                                                 SymbolIcons::Weight::bold, dpr);
            const QSizeF glyph = play.deviceIndependentSize();
            const qreal diameter = std::max(glyph.width(), glyph.height()) + 4;
            const QRectF badge(tile.center().x() - diameter / 2, tile.center().y() - diameter / 2, diameter, diameter);
            p.setBrush(QColor::fromRgbF(0, 0, 0, 0.55f));
            p.drawEllipse(badge);
            p.drawPixmap(QPointF(badge.center().x() - glyph.width() / 2, badge.center().y() - glyph.height() / 2), play);
        }
        p.restore();
    }
}

qreal mainScreenScale(qreal fallback)
{
    // Without a QGuiApplication or a screen, the fallback is returned; otherwise the ratio is
    // never below 1.
    QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    if (!screen) return fallback;
    return std::max<qreal>(1.0, screen->devicePixelRatio());
}

QImage composeInlineImageStack(const QList<DropImageCache::Pair>& preloaded, const QList<qreal>& rotations)
{
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    return renderAtScale(inlineImageStackSize(int(preloaded.size()), s), mainScreenScale(2.0),
                         [&](QPainter& p) { paintInlineImageStack(p, preloaded, rotations, s); });
}

QImage renderAtScale(QSizeF size, qreal scale, const std::function<void(QPainter&)>& paint)
{
    // Pixel sizes round up: 64.2 logical at scale 2 becomes 129 pixels. An empty size or a failed
    // allocation returns a null image.
    const QSize pixels(int(std::ceil(size.width() * scale)), int(std::ceil(size.height() * scale)));
    if (pixels.isEmpty()) return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paint(p);
    return image;
}
