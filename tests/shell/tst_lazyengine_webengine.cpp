// The web engine stays out of the application until a page is needed: at
// the first paint it is not loaded and the main window draws in software;
// a session's browser and its panel opened by hand do not load it either;
// the first tool loads it, works, and the main window keeps its way of
// drawing. The application's own entry runs in a child process of this test.
#include "ShellTestSupport.h"
#include "../browser/BrowserFixtureServer.h"
#include "../browser/PageProgress.h"
#include "common/ProgressWait.h"

#include "browser/BrowserController.h"
#include "browser/BrowserMCPServer.h"
#include "browser/BrowserPanelView.h"
#include "shell/Application.h"

#include <QFile>
#include <QMainWindow>
#include <QOpenGLContext>
#include <QProcess>
#include <QWindow>
#include <QtTest>

#include <cstdio>

namespace {

bool engineLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

QString mainWindowDrawing()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QMainWindow*>(w))
            return window->windowHandle() && window->windowHandle()->surfaceType() == QSurface::RasterSurface
                ? QStringLiteral("raster")
                : QStringLiteral("other");
    return QStringLiteral("none");
}

void report(const char* when)
{
    std::fprintf(stdout, "%s: engine %d, share context %d, main window %s\n", when, engineLoaded() ? 1 : 0,
                 QOpenGLContext::globalShareContext() ? 1 : 0, qPrintable(mainWindowDrawing()));
    std::fflush(stdout);
}

} // namespace

class TestLazyEngine : public QObject {
    Q_OBJECT

private slots:
    void loadedOnFirstNeed()
    {
        ShellTestSupport::installFakeClaude();
        QProcess app;
        app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entry")});
        QVERIFY(app.waitForStarted());
        // Slow on a busy machine, but never silent for long unless stuck.
        EventWaits::ChildMessages messages(app);
        QVERIFY2(EventWaits::waitForChildEnd(app, messages), "the application says nothing and does not end");
        const QString out = QString::fromUtf8(messages.output());
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        QVERIFY2(out.contains(QStringLiteral("first paint: engine 0, share context 0, main window raster")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("browser panel shown: engine 0, share context 0, main window raster")),
                 qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("browser answered: 2")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("after: engine 1, share context 1, main window raster")), qPrintable(out));
    }
};

namespace {

int runEntry(int argc, char** argv)
{
    raiseAnswerDeadline(); // the test waits for the script's answer itself
    CorvantaApp::Options options;
    options.tailscaleCandidates = {QStringLiteral("/nonexistent/tailscale")};
    options.onFirstPaint = [] {
        report("first paint");
        BrowserController* browser = BrowserMCPServer::shared().controller(QUuid::createUuid());
        auto* panel = new BrowserPanelView(browser, {});
        panel->setAttribute(Qt::WA_DeleteOnClose);
        panel->resize(400, 300);
        panel->show();
        QTest::qWait(200);
        report("browser panel shown");
        panel->close();
        reportPageProgress();
        browser->eval(QStringLiteral("1+1"), [](BrowserToolResult r) {
            std::fprintf(stdout, "browser answered: %s\n", qPrintable(r.text));
            report("after");
            QCoreApplication::quit();
        });
    };
    return corvantaMain(argc, argv, options);
}

} // namespace

int main(int argc, char** argv) { return ShellTestSupport::mainWithEntry<TestLazyEngine>(argc, argv, runEntry); }
#include "tst_lazyengine_webengine.moc"
