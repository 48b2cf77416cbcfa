#pragma once

#include <QImage>
#include <QString>
#include <optional>

// The loading rule of one media file's picture, shared by the stacks, the
// image cache and the drop fly-in. Safe on any thread.

// Longest shorter side, in pixels, of a cached picture: no tile or flying
// tile ever shows more, and a full-size photo would cost tens of megabytes.
inline constexpr int kMaxPictureShortSide = 256;
// Largest side of a video thumbnail.
inline constexpr int kMaxVideoThumbnailSide = 128;

// Decodes the pixels now, off the drawing path: the premultiplied ARGB32
// form every later drawing uses. An empty image is left as it is.
void forceImageDecode(QImage& image);

// The frame shown at 0.1 s, turned by the stream's display matrix, fitted
// into 128 × 128 pixels; nothing on any failure.
std::optional<QImage> inlineVideoThumbnail(const QString& path);

// A video's thumbnail, or the image file read at a reduced size (shorter side
// at most 256 pixels), decoded. Only regular files are opened: a folder, a
// FIFO or a device named like a picture gives nothing, as does a file no
// reader knows or one that fails to decode.
std::optional<QImage> loadMediaPicture(const QString& path);
