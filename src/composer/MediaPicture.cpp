/*
 * Gives one media file's picture, picked by kind: videos go to the video decoder, ".heic"/".heif"
 * and ".pdf" to the loaded decoder module, and anything else to Qt's image reader. Every picture
 * except a video frame then passes through `finish`, which scales its shorter side down to at most
 * kMaxPictureShortSide and converts it to premultiplied ARGB32. A video frame comes back already
 * fitted to kMaxVideoThumbnailSide, so it is only converted.
 */
#include "composer/MediaPicture.h"

#include "composer/PromptText.h"

#include "composer/MediaDecoders.h"
#include "platform/RuntimeModule.h"

#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace {

// Qt's own decoder allocation limit, kept for the readers that are not Qt's.
constexpr qint64 kMaxDecodedBytes = 256LL * 1024 * 1024;

// Keeps the aspect ratio; e.g. 4000×3000 with limit 256 gives k = 256/3000 and 341×256. An empty
// or zero size comes back unchanged, and each side stays at least 1 pixel.
QSize reducedSize(QSize size, int maxShortSide)
{
    const int shortSide = std::min(size.width(), size.height());
    if (shortSide <= maxShortSide || shortSide <= 0) return size;
    const qreal k = qreal(maxShortSide) / shortSide;
    return QSize(std::max(1, int(std::lround(size.width() * k))), std::max(1, int(std::lround(size.height() * k))));
}

std::optional<QImage> finish(QImage image)
{
    if (image.isNull()) return std::nullopt;
    const QSize target = reducedSize(image.size(), kMaxPictureShortSide);
    // The target already keeps the ratio, so ignoring the ratio here only stops rounding from
    // shrinking a side again.
    if (target != image.size()) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    forceImageDecode(image);
    return image;
}

// Loaded with the first file that needs it; safe from any thread.
const MediaDecoders* mediaDecoders()
{
    // Built once; a missing module or entry leaves null for good, and every later decoder call
    // then gives nothing.
    static const MediaDecoders* const decoders = [] {
        const auto entry = RuntimeModule::entry<CorvantaMediaEntry>(QStringLiteral(CORVANTA_MEDIA_MODULE),
                                                                    CORVANTA_MEDIA_ENTRY, "media decoders");
        return entry ? entry() : static_cast<const MediaDecoders*>(nullptr);
    }();
    return decoders;
}

std::optional<QImage> loadHeif(const QString& path)
{
    const MediaDecoders* m = mediaDecoders();
    QImage image;
    if (!m || !m->heif(path, kMaxDecodedBytes, &image)) return std::nullopt;
    return finish(std::move(image));
}

std::optional<QImage> loadPdfFirstPage(const QString& path)
{
    const MediaDecoders* m = mediaDecoders();
    QImage page;
    if (!m || !m->pdfFirstPage(path, kMaxPictureShortSide, &page)) return std::nullopt;
    return finish(std::move(page));
}

std::optional<QImage> loadImageFile(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid()) {
        const QSize target = reducedSize(size, kMaxPictureShortSide);
        // The reader scales while it decodes, so a large photo never exists at full size; an
        // unknown size leaves the scaling to `finish`.
        if (target != size) reader.setScaledSize(target);
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return finish(std::move(image));
}

} // namespace

void forceImageDecode(QImage& image)
{
    if (image.width() <= 0 || image.height() <= 0) return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

std::optional<QImage> inlineVideoThumbnail(const QString& path)
{
    const MediaDecoders* m = mediaDecoders();
    QImage frame;
    if (!m || !m->videoFrame(path, kMaxVideoThumbnailSide, &frame)) return std::nullopt;
    forceImageDecode(frame);
    return frame;
}

std::optional<QImage> loadMediaPicture(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile()) return std::nullopt;
    // Checked before the HEIF and PDF suffixes, since a video needs the thumbnail path rather than
    // `finish`.
    if (isVideoFile(path)) return inlineVideoThumbnail(path);
    const QString suffix = info.suffix().toLower();
    if (suffix == u"heic" || suffix == u"heif") return loadHeif(path);
    if (suffix == u"pdf") return loadPdfFirstPage(path);
    return loadImageFile(path);
}
