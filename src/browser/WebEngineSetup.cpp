#include "browser/WebEngineSetup.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWebEngineProfile>

#include <unistd.h>

namespace WebEngineSetup {

namespace {

// Read once, when the engine starts with its first profile.
void allowNoSandboxAsRoot()
{
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qWarning("Running as root: the web engine of the browser and the preview runs without its sandbox.");
    }
}

} // namespace

void prepareProcess()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Windows composite through the GPU path from the start: a web view that
    // moves into a window already on screen (the browser panel opening)
    // crashes the raster path of this Qt version.
    if (!qEnvironmentVariableIsSet("QT_WIDGETS_RHI"))
        qputenv("QT_WIDGETS_RHI", "1");
    allowNoSandboxAsRoot();
}

QWebEngineProfile* previewProfile()
{
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        allowNoSandboxAsRoot();
        profile = new QWebEngineProfile(QStringLiteral("localhost-preview"), QCoreApplication::instance());
    }
    return profile;
}

} // namespace WebEngineSetup
