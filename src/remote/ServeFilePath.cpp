#include "remote/ServeFilePath.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>

namespace ServeFilePath {

QString errorText(ServeError error)
{
    switch (error) {
    case ServeError::invalidPath: return QStringLiteral("invalid path");
    case ServeError::escapes: return QStringLiteral("path outside the vault");
    case ServeError::notFound: return QStringLiteral("file not found");
    case ServeError::notFile: return QStringLiteral("not a file");
    case ServeError::tooLarge: return QStringLiteral("file too large");
    }
    return QStringLiteral("invalid path");
}

std::expected<Resolved, ServeError> resolve(const QString& vaultRoot, const QString& requested)
{
    // A NUL would end the name where the system reads it, not where it was checked.
    if (requested.isEmpty() || requested.startsWith(u'/') || requested.startsWith(u'~') || requested.contains(QChar(0)))
        return std::unexpected(ServeError::invalidPath);

    QString rootText = vaultRoot;
    if (rootText == u'~') rootText = QDir::homePath();
    else if (rootText.startsWith(QLatin1String("~/"))) rootText = QDir::homePath() + rootText.mid(1);
    const QString root = Paths::canonical(rootText);
    // Cleaned first, then its links resolved: a link inside the vault that
    // points elsewhere leads there, whether or not its target exists.
    const QString candidate = Paths::canonical(root + u'/' + requested);
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    if (candidate != root && !candidate.startsWith(prefix)) return std::unexpected(ServeError::escapes);

    const QFileInfo info(candidate);
    if (!info.exists()) return std::unexpected(ServeError::notFound);
    // Folders, and anything else that is not a plain file (a pipe would
    // block its reader).
    if (!info.isFile()) return std::unexpected(ServeError::notFile);
    const qint64 size = std::max<qint64>(info.size(), 0);
    if (size > maxFileBytes) return std::unexpected(ServeError::tooLarge);
    return Resolved{QUrl::fromLocalFile(candidate), root, size, mimeType(info.suffix())};
}

std::optional<QString> mimeType(const QString& extension)
{
    const QString e = extension.toLower();
    if (e == u"md" || e == u"markdown") return QStringLiteral("text/markdown");
    if (e == u"txt") return QStringLiteral("text/plain");
    if (e == u"pdf") return QStringLiteral("application/pdf");
    if (e == u"png") return QStringLiteral("image/png");
    if (e == u"jpg" || e == u"jpeg") return QStringLiteral("image/jpeg");
    if (e == u"gif") return QStringLiteral("image/gif");
    if (e == u"json") return QStringLiteral("application/json");
    if (e == u"html" || e == u"htm") return QStringLiteral("text/html");
    return std::nullopt;
}

} // namespace ServeFilePath
