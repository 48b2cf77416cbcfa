/*
 * Looks the vault folder up in the given defaults, or in the standard ones, and expands a
 * home-relative form.
 */
#include "assistant/ivra/IvraVaultPath.h"

#include "platform/UserDefaults.h"

#include <QDir>

QString ivraVaultPath() { return ivraVaultPath(UserDefaults::standard()); }

QString ivraVaultPath(const UserDefaults& defaults)
{
    QString path = defaults.string(QStringLiteral("ivraVaultPath")).value_or(QString());
    if (path.isEmpty()) path = QStringLiteral("~/code/wiki");
    if (path == u'~') return QDir::homePath();
    // mid(1) keeps the slash, so "~/notes" gives the home folder followed by "/notes".
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}
