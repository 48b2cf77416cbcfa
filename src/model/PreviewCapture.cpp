#include "model/PreviewCapture.h"

#include "platform/Paths.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <ftw.h>

namespace PreviewCapture {

QString defaultBaseDir() { return Paths::corvantaHome() + QStringLiteral("/previews"); }

QString sessionDir(const QUuid& sessionID, const QString& baseDir)
{
    return baseDir + u'/' + sessionID.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QByteArray> pngData(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

std::optional<QString> save(const QImage& image, const QUuid& sessionID)
{
    return save(image, sessionID, defaultBaseDir(), QDateTime::currentMSecsSinceEpoch());
}

std::optional<QString> save(const QImage& image, const QUuid& sessionID, const QString& baseDir,
                            qint64 msSinceEpoch)
{
    const auto png = pngData(image);
    if (!png)
        return std::nullopt;
    const QString dir = sessionDir(sessionID, baseDir);
    // Screenshots of the user's pages are for the user alone: both folders
    // 0700 (an older build's 0755 ones are tightened here), and a link
    // planted in either place is refused rather than followed.
    if (!QDir().mkpath(QFileInfo(baseDir).absolutePath()) || !Paths::privateFolder(baseDir)
        || !Paths::privateFolder(dir))
        return std::nullopt;
    const QString path = QDir(dir).absoluteFilePath(QStringLiteral("render-%1.png").arg(msSinceEpoch));
    // Written whole or not at all (the agent reads it as soon as it sees the
    // path), 0600.
    if (!Paths::writeAtomically(path, *png))
        return std::nullopt;
    prune(dir, keptPerSession);
    return QDir::cleanPath(path);
}

void prune(const QString& dir, int keep)
{
    if (keep < 0)
        return;
    const QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                  QDir::NoSort);
    struct Render {
        qint64 number;
        QString name;
    };
    QList<Render> renders;
    for (const QString& name : names) {
        if (!name.startsWith(QStringLiteral("render-")) || !name.endsWith(QStringLiteral(".png")))
            continue;
        const QString middle = name.mid(7, name.size() - 7 - 4);
        // An optional sign, then digits only (toLongLong alone would take spaces).
        const qsizetype digitsFrom = (middle.startsWith(u'+') || middle.startsWith(u'-')) ? 1 : 0;
        if (middle.size() == digitsFrom)
            continue;
        if (!std::all_of(middle.begin() + digitsFrom, middle.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            continue;
        bool ok = false;
        const qint64 number = middle.toLongLong(&ok, 10);
        if (ok)
            renders.append({number, name});
    }
    std::stable_sort(renders.begin(), renders.end(), [](const Render& a, const Render& b) { return a.number < b.number; });
    for (qsizetype i = 0; i < renders.size() - keep; ++i)
        QFile::remove(dir + u'/' + renders[i].name);
}

void removePreviews(const QUuid& sessionID, const QString& baseDir)
{
    // The agent knows its session id and may plant a link at this path:
    // the walk is physical and depth first, so a link is removed as itself
    // and nothing it points to is touched.
    const QByteArray path = QFile::encodeName(sessionDir(sessionID, baseDir));
    ::nftw(path.constData(),
           [](const char* entry, const struct stat*, int, struct FTW*) {
               ::remove(entry);
               return 0;
           },
           16, FTW_DEPTH | FTW_PHYS);
}

} // namespace PreviewCapture
