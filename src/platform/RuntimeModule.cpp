#include "platform/RuntimeModule.h"

#include <QFileInfo>
#include <QLibrary>

namespace RuntimeModule {

std::expected<QFunctionPointer, QString> resolve(const QString& path, const char* symbol)
{
    if (!QFileInfo::exists(path))
        return std::unexpected(path + QStringLiteral(" not found"));
    // Destroying a QLibrary never unloads it: what the module made may live
    // until the process ends.
    QLibrary library(path);
    if (const QFunctionPointer found = library.resolve(symbol))
        return found;
    return std::unexpected(library.errorString());
}

} // namespace RuntimeModule
