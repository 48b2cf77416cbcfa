#include "browser/WebEngineSetup.h"

#include "browser/WebEngineModule.h"
#include "platform/RuntimeModule.h"

#include <QCoreApplication>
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

WebEngineModule* load()
{
    allowNoSandboxAsRoot();
    makeShareContext();
    const auto entry = RuntimeModule::entry<CorvantaWebEngineEntry>(QStringLiteral(CORVANTA_WEBENGINE_MODULE),
                                                                     CORVANTA_WEBENGINE_ENTRY, "web engine");
    return entry ? entry() : nullptr;
}

} // namespace

void prepareProcess() { allowNoSandboxAsRoot(); }

WebEngineModule* module()
{
    static WebEngineModule* const loaded = load();
    return loaded;
}

} // namespace WebEngineSetup
