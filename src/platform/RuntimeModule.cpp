#include "platform/RuntimeModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

namespace RuntimeModule {

QFunctionPointer resolve(const QString& fileName, const QString& buildPath, const char* symbol, QString* error)
{
    const QString dir = QCoreApplication::applicationDirPath();
    const QStringList paths{dir + u'/' + fileName, QDir::cleanPath(dir + QStringLiteral("/../lib/corvanta/") + fileName),
                            buildPath};
    QStringList errors;
    for (const QString& path : paths) {
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        // Destroying a QLibrary never unloads it: what the module made may
        // live until the process ends.
        QLibrary library(path);
        if (const QFunctionPointer entry = library.resolve(symbol))
            return entry;
        errors << library.errorString();
    }
    if (error)
        *error = errors.isEmpty() ? fileName + QStringLiteral(" not found") : errors.join(QStringLiteral("; "));
    return nullptr;
}

} // namespace RuntimeModule
