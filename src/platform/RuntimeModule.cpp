#include "platform/RuntimeModule.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QMutex>

namespace RuntimeModule {

namespace {

// Read from whichever thread needs a module first (pictures load on workers).
QMutex& folderLock()
{
    static QMutex lock;
    return lock;
}

QString& applicationFolder()
{
    static QString folder;
    return folder;
}

QString& testFolder()
{
    static QString folder;
    return folder;
}

// Taken on the main thread as the application object is made: Qt works the
// application's path out on its first call, unguarded against a second
// thread asking at the same time.
void rememberApplicationFolder()
{
    const QString folder = QCoreApplication::applicationDirPath();
    const QMutexLocker locked(&folderLock());
    applicationFolder() = folder;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(rememberApplicationFolder)

void setTestFolder(const QString& folder)
{
    const QMutexLocker locked(&folderLock());
    testFolder() = folder;
}

QString path(const QString& fileName)
{
    const QMutexLocker locked(&folderLock());
    const QString& folder = testFolder().isEmpty() ? applicationFolder() : testFolder();
    return folder.isEmpty() ? QString() : folder + u'/' + fileName;
}

std::expected<QFunctionPointer, QString> resolve(const QString& fileName, const char* symbol)
{
    const QString file = path(fileName);
    if (file.isEmpty())
        return std::unexpected(fileName + QStringLiteral(" not found: the application's folder is unknown"));
    if (!QFileInfo::exists(file))
        return std::unexpected(file + QStringLiteral(" not found"));
    // Destroying a QLibrary never unloads it: what the module made may live
    // until the process ends.
    QLibrary library(file);
    if (const QFunctionPointer found = library.resolve(symbol))
        return found;
    return std::unexpected(library.errorString());
}

} // namespace RuntimeModule
