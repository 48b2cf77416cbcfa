#include "browser/WebEngineSetup.h"

#include "browser/WebEngineModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QOpenGLContext>

#include <unistd.h>

// Exported by Qt's GUI library without a public declaration; the web
// engine's own start-up uses it the same way.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace WebEngineSetup {

namespace {

// The engine shares its frames with the windows' GL contexts through the
// application's global share context, which it expects to find as soon as
// it is loaded. Loaded after the application object exists, it makes none
// itself: it is made here, as the application object would have made it.
void makeShareContext()
{
    if (QOpenGLContext::globalShareContext())
        return;
    auto* context = new QOpenGLContext(QCoreApplication::instance());
    context->setFormat(QSurfaceFormat::defaultFormat());
    if (!context->create()) {
        delete context;
        return;
    }
    qt_gl_set_global_share_context(context);
}

// Read once, when the engine starts with its first profile.
void allowNoSandboxAsRoot()
{
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qWarning("Running as root: the web engine of the browser and the preview runs without its sandbox.");
    }
}

// Beside the program or in its lib folder once installed; in the build
// tree for the programs built there.
QStringList modulePaths()
{
    const QString name = QStringLiteral("libcorvanta_webengine.so");
    const QString dir = QCoreApplication::applicationDirPath();
    return {dir + u'/' + name, QDir::cleanPath(dir + QStringLiteral("/../lib/corvanta/") + name),
            QStringLiteral(CORVANTA_WEBENGINE_BUILD_PATH)};
}

WebEngineModule* load()
{
    allowNoSandboxAsRoot();
    makeShareContext();
    QStringList errors;
    for (const QString& path : modulePaths()) {
        if (!QFileInfo::exists(path))
            continue;
        // Never unloaded: the engine's threads run until the process ends.
        auto* library = new QLibrary(path);
        const auto entry = reinterpret_cast<CorvantaWebEngineEntry>(library->resolve(CORVANTA_WEBENGINE_ENTRY));
        if (entry)
            return entry();
        errors << library->errorString();
        delete library;
    }
    qCritical("The web engine could not be loaded: %s",
              qPrintable(errors.isEmpty() ? QStringLiteral("libcorvanta_webengine.so not found") : errors.join(QStringLiteral("; "))));
    return nullptr;
}

} // namespace

void prepareProcess() { allowNoSandboxAsRoot(); }

WebEngineModule* module()
{
    static WebEngineModule* const loaded = load();
    return loaded;
}

} // namespace WebEngineSetup
