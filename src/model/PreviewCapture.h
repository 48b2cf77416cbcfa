#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QUuid>

#include <optional>

// Page screenshots as PNG, and the per-session folder of localhost preview
// screenshots handed to the agent: "render-<milliseconds>.png" files, the
// newest 20 kept.
namespace PreviewCapture {

constexpr int keptPerSession = 20;

// ~/.corvanta/previews
QString defaultBaseDir();
// <baseDir>/<UPPER-UUID>
QString sessionDir(const QUuid& sessionID, const QString& baseDir = defaultBaseDir());

// The image as PNG bytes; none for an empty image or a failed encode.
std::optional<QByteArray> pngData(const QImage& image);
// Writes the image as render-<msSinceEpoch>.png in the session's folder,
// then prunes the folder to the newest 20. The absolute path of the file,
// or none on any failure.
std::optional<QString> save(const QImage& image, const QUuid& sessionID);
std::optional<QString> save(const QImage& image, const QUuid& sessionID, const QString& baseDir,
                            qint64 msSinceEpoch);
// Deletes all but the `keep` highest-numbered render-<n>.png files of the
// folder; other entries are neither counted nor touched. A negative keep
// does nothing; failures are ignored.
void prune(const QString& dir, int keep);
// Deletes <baseDir>/<UPPER-UUID> with everything in it; failures are ignored.
void removePreviews(const QUuid& sessionID, const QString& baseDir);

} // namespace PreviewCapture
