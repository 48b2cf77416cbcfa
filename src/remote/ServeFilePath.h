#pragma once

#include <QString>
#include <QUrl>

#include <expected>
#include <optional>

// Which file of the notes vault a phone may download: a path relative to
// the vault that, with its links resolved, still lies inside it.
namespace ServeFilePath {

// Larger files are refused.
inline constexpr qint64 maxFileBytes = 52'428'800;

struct Resolved {
    QUrl url; // the file to send, links resolved
    QString root; // the vault folder, links resolved: url's path lies below it
    qint64 size = 0;
    std::optional<QString> mime;
    bool operator==(const Resolved&) const = default;
};

enum class ServeError { invalidPath, escapes, notFound, notFile, tooLarge };

// The text a phone is given in serveFileDone.
QString errorText(ServeError error);

// `vaultRoot` may start with "~" (the home folder). Empty, absolute and
// "~" requests are refused before anything is looked at.
std::expected<Resolved, ServeError> resolve(const QString& vaultRoot, const QString& requested);

// The content type of a file extension (any case), for the few the phone
// shows itself; none for the rest.
std::optional<QString> mimeType(const QString& extension);

} // namespace ServeFilePath
