#include "model/PreviewCapture.h"

#include "platform/Paths.h"

#include <QDir>

namespace PreviewCapture {

QString defaultBaseDir() { return Paths::corvantaHome() + QStringLiteral("/previews"); }

void removePreviews(const QUuid& sessionID, const QString& baseDir)
{
    const QString name = sessionID.toString(QUuid::WithoutBraces).toUpper();
    QDir dir(baseDir + u'/' + name);
    if (dir.exists()) dir.removeRecursively();
}

} // namespace PreviewCapture
