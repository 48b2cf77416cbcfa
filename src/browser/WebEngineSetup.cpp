#include "browser/WebEngineSetup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QOpenGLContext>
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
    allowNoSandboxAsRoot();
}

void prepareWindows()
{
    // Windows composite through the GPU path from the start: a web view that
    // moves into a window already on screen (the browser panel opening)
    // crashes the raster path of this Qt version. Without OpenGL (no shared
    // context could be made) that path would crash at the first window, and
    // web views cannot draw anyway.
    if (qEnvironmentVariableIsSet("QT_WIDGETS_RHI"))
        return;
    // Platforms that show nothing keep the plain path, which they support.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    const QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    if (shared && shared->isValid())
        qputenv("QT_WIDGETS_RHI", "1");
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
