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
