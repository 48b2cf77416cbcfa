// Started as root with no QTWEBENGINE_DISABLE_SANDBOX, the application turns
// the web engine's sandbox off itself, says so once, and its browser works.
#include "ShellTestSupport.h"
#include "../browser/BrowserFixtureServer.h"
#include "../browser/PageProgress.h"
#include "common/ProgressWait.h"

#include "browser/BrowserController.h"
#include "browser/BrowserMCPServer.h"
#include "shell/Application.h"

#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

namespace {

// Parent and child share this environment, so both resolve the same result file under
// CORVANTA_TEST_ROOT.
QString resultFile() { return qEnvironmentVariable("CORVANTA_TEST_ROOT") + QStringLiteral("/sandbox-result"); }

} // namespace

class TestRootSandbox : public QObject {
    Q_OBJECT

private slots:
    void sandboxOffAsRoot()
    {
        // Runs only when the effective user id is 0.
        if (::geteuid() != 0) QSKIP("only as root");
        ShellTestSupport::installFakeClaude();
        QFile::remove(resultFile());
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With the variable removed, any value the child sees must have been set by the
        // application itself.
        env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        app.setProcessEnvironment(env);
        app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entry")});
        QVERIFY(app.waitForStarted());
        // Slow on a busy machine, but never silent for long unless stuck.
        EventWaits::ChildMessages messages(app);
        // The wait gives up only when the child stays silent too long, not after a fixed time.
        QVERIFY2(EventWaits::waitForChildEnd(app, messages), "the application says nothing and does not end");
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        // The sandbox notice must appear exactly once in the child's error output.
        QCOMPARE(messages.errors().count("runs without its sandbox"), 1);
        // The child writes the variable's value, a space, then the result of evaluating 1+1; "1 2"
        // means the value was 1 and the browser ran the script.
        QCOMPARE(TestSupport::readFile(resultFile()), QByteArray("1 2"));
    }
};

namespace {

int runEntry(int argc, char** argv)
{
    raiseAnswerDeadline(); // the test waits for the script's answer itself
    CorvantaApp::Options options;
    options.tailscaleCandidates = {QStringLiteral("/nonexistent/tailscale")};
    options.onFirstPaint = [] {
        // Read at first paint, after the application's start-up has run.
        const QByteArray sandbox = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
        reportPageProgress();
        BrowserController* browser = BrowserMCPServer::shared().controller(QUuid::createUuid());
        browser->eval(QStringLiteral("1+1"), [sandbox](BrowserToolResult r) {
            TestSupport::writeFile(resultFile(), sandbox + ' ' + r.text.toUtf8());
            // Quitting once the answer is written lets the parent see a normal exit with code 0.
            QCoreApplication::quit();
        });
    };
    return corvantaMain(argc, argv, options);
}

} // namespace

int main(int argc, char** argv) { return ShellTestSupport::mainWithEntry<TestRootSandbox>(argc, argv, runEntry); }
#include "tst_rootsandbox_webengine.moc"
