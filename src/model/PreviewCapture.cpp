#include "model/PreviewCapture.h"

#include "platform/Paths.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

#include <cstdio>
#include <ftw.h>

namespace PreviewCapture {

QString defaultBaseDir() { return Paths::corvantaHome() + QStringLiteral("/previews"); }

void removePreviews(const QUuid& sessionID, const QString& baseDir)
{
    const QString name = sessionID.toString(QUuid::WithoutBraces).toUpper();
    // The agent knows its session id and may plant a link at this path:
    // the walk is physical and depth first, so a link is removed as itself
    // and nothing it points to is touched.
    const QByteArray path = QFile::encodeName(baseDir + u'/' + name);
    ::nftw(path.constData(),
           [](const char* entry, const struct stat*, int, struct FTW*) {
               ::remove(entry);
               return 0;
           },
           16, FTW_DEPTH | FTW_PHYS);
}

std::optional<QByteArray> pngData(const QImage& image)
{
    if (image.isNull()) return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return bytes;
}

} // namespace PreviewCapture
