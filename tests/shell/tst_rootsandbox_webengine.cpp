// Started as root with no QTWEBENGINE_DISABLE_SANDBOX, the application turns
// the web engine's sandbox off itself, says so once, and its browser works.
#include "ShellTestSupport.h"

#include "browser/BrowserController.h"
#include "browser/BrowserMCPServer.h"
#include "shell/Application.h"

#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

namespace {

QString resultFile() { return qEnvironmentVariable("CORVANTA_TEST_ROOT") + QStringLiteral("/sandbox-result"); }

} // namespace

class TestRootSandbox : public QObject {
    Q_OBJECT

private slots:
    void sandboxOffAsRoot()
    {
        if (::geteuid() != 0) QSKIP("only as root");
        ShellTestSupport::installFakeClaude();
        QFile::remove(resultFile());
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        app.setProcessEnvironment(env);
        app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entry")});
        QVERIFY(app.waitForStarted());
        QVERIFY(app.waitForFinished(90000));
        const QByteArray err = app.readAllStandardError();
        QCOMPARE(app.exitCode(), 0);
        QCOMPARE(err.count("runs without its sandbox"), 1);
        QCOMPARE(TestSupport::readFile(resultFile()), QByteArray("1 2"));
    }
};

namespace {

int runEntry(int argc, char** argv)
{
    CorvantaApp::Options options;
    options.tailscaleCandidates = {QStringLiteral("/nonexistent/tailscale")};
    options.onFirstPaint = [] {
        const QByteArray sandbox = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
        BrowserController* browser = BrowserMCPServer::shared().controller(QUuid::createUuid());
        browser->eval(QStringLiteral("1+1"), [sandbox](BrowserToolResult r) {
            TestSupport::writeFile(resultFile(), sandbox + ' ' + r.text.toUtf8());
            QCoreApplication::quit();
        });
    };
    return corvantaMain(argc, argv, options);
}

} // namespace

int main(int argc, char** argv) { return ShellTestSupport::mainWithEntry<TestRootSandbox>(argc, argv, runEntry); }
#include "tst_rootsandbox_webengine.moc"
