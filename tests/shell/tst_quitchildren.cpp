// No child outlives the application: a Codex run under way and a `claude
// --version` that never answers both end when the application quits, by
// SIGTERM or its own Quit, within the quit step's bound. The application's
// own entry runs in a child process of this test.

#include "ShellTestSupport.h"

#include "agents/CodexDispatcher.h"
#include "shell/Application.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstring>

#include "common/TestSupport.h"

namespace {

QString stateDir() { return QDir::homePath() + QStringLiteral("/quit-test"); }
QString codexPidFile() { return stateDir() + QStringLiteral("/codex.pid"); }
QString claudePidFile() { return stateDir() + QStringLiteral("/claude.pid"); }
QString quitFile() { return stateDir() + QStringLiteral("/quit-now"); }

// Running or stopped, not ended.
bool running(qint64 pid)
{
    const QByteArray stat = TestSupport::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return pid > 0 && close > 0 && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

} // namespace

class TestQuitChildren : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        ShellTestSupport::installFakeClaude();
        const QString codex = QDir::homePath() + QStringLiteral("/.local/bin/codex");
        QFile::remove(codex);
        QVERIFY(QFile::link(TestSupport::fakesDir() + QStringLiteral("/codex"), codex));
        const QString todo = CodexDispatcher::defaultTodoPath();
        QVERIFY(QDir().mkpath(QFileInfo(todo).absolutePath()));
        QVERIFY(TestSupport::writeFile(todo, "- [ ] a long task\n"));
    }

    void everyChildEndsWithTheApplication_data()
    {
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("SIGTERM") << true;
        QTest::newRow("Quit") << false;
    }
    void everyChildEndsWithTheApplication()
    {
        QFETCH(bool, bySignal);
        QDir(stateDir()).removeRecursively();
        QVERIFY(QDir().mkpath(stateDir()));

        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FAKE_CLAUDE_HANG_PID_FILE"), claudePidFile());
        env.insert(QStringLiteral("FAKE_CODEX_PID_FILE"), codexPidFile());
        env.insert(QStringLiteral("FAKE_CODEX_WAIT_FILE"), stateDir() + QStringLiteral("/never"));
        // Both children outlast the wait below by far: the application ends
        // within it only when it ended them.
        env.insert(QStringLiteral("FAKE_CODEX_WAIT_SECONDS"), QStringLiteral("600"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--entry")});
        QVERIFY(app.waitForStarted());
        auto stop = qScopeGuard([&] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });

        QTRY_VERIFY_WITH_TIMEOUT(!TestSupport::readFile(codexPidFile()).isEmpty()
                                     && !TestSupport::readFile(claudePidFile()).isEmpty(),
                                 30000);
        const qint64 codex = TestSupport::readFile(codexPidFile()).toLongLong();
        const qint64 claude = TestSupport::readFile(claudePidFile()).toLongLong();
        QVERIFY(running(codex));
        QVERIFY(running(claude));

        QElapsedTimer t;
        t.start();
        if (bySignal) ::kill(pid_t(app.processId()), SIGTERM);
        else QVERIFY(TestSupport::writeFile(quitFile(), "now"));
        const bool ended = app.waitForFinished(EventWaits::minimumMs);
        qInfo("quit took %lld ms", t.elapsed());
        QVERIFY2(ended, "the application waited for its children");
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY(!running(codex));
        QVERIFY(!running(claude));
    }
};

namespace {

// The child: the application's entry, which hands the todo to codex once its
// window is up, and quits by itself when the test asks (the menu's Quit).
int runEntry(int argc, char** argv)
{
    CorvantaApp::Options options;
    options.tailscaleCandidates = {QStringLiteral("/nonexistent/tailscale")};
    options.onFirstPaint = [] {
        CodexDispatcher::shared().dispatch();
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, qApp, [] {
            if (QFile::exists(quitFile())) QCoreApplication::quit();
        });
        poll->start(20);
    };
    return corvantaMain(argc, argv, options);
}

} // namespace

int main(int argc, char** argv) { return ShellTestSupport::mainWithEntry<TestQuitChildren>(argc, argv, runEntry); }

#include "tst_quitchildren.moc"
