#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

class QImage;

// The per-session folder of localhost preview screenshots.
namespace PreviewCapture {

// ~/.corvanta/previews
QString defaultBaseDir();
// Deletes <baseDir>/<UPPER-UUID> with everything in it; failures are ignored.
void removePreviews(const QUuid& sessionID, const QString& baseDir);
// The image as PNG bytes; none when it cannot be encoded.
std::optional<QByteArray> pngData(const QImage& image);

} // namespace PreviewCapture
