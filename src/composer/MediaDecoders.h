#pragma once

#include <QImage>
#include <QString>

// The pictures that need libheif, libav* or Qt's PDF reader come from a
// module of their own (libcorvanta_media.so), loaded with the first such
// file: linked, those libraries and the hundred they pull in would be loaded
// and relocated at every launch. Only plain types cross this boundary.
struct MediaDecoders {
    // The primary image, unscaled; false when it cannot be read or would
    // decode to more than maxDecodedBytes.
    bool (*heif)(const QString& path, qint64 maxDecodedBytes, QImage* out);
    // The first page on white paper, its shorter side `shortSide` pixels.
    bool (*pdfFirstPage)(const QString& path, int shortSide, QImage* out);
    // The frame shown at 0.1 s, turned by the stream's display matrix and
    // fitted into maxSide × maxSide pixels.
    bool (*videoFrame)(const QString& path, int maxSide, QImage* out);
};

using CorvantaMediaEntry = const MediaDecoders* (*)();
#define CORVANTA_MEDIA_ENTRY "corvantaMediaDecoders"
