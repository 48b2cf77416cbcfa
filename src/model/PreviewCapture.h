#pragma once

#include <QString>
#include <QUuid>

// The per-session folder of localhost preview screenshots.
namespace PreviewCapture {

// ~/.corvanta/previews
QString defaultBaseDir();
// Deletes <baseDir>/<UPPER-UUID> with everything in it; failures are ignored.
void removePreviews(const QUuid& sessionID, const QString& baseDir);

} // namespace PreviewCapture
