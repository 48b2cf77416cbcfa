/*
 * Tests TerminalLaunch's parts: shell quoting of paths, building the exec command string, the
 * environment and locale given to the terminal, choosing the shell, and a full launch under a real
 * sh or bash. Most slots call static helpers with fixed inputs and compare exact results. The last
 * test feeds the TerminalLaunch from make() into a QProcess. It then reads a log written by a fake
 * claude copied from the test fakes folder. Each _data slot supplies rows, and Qt Test runs the
 * matching slot once per row.
 */
#include "agents/TerminalLaunch.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include "common/TestSupport.h"

using TestSupport::makeTempDir;

class TestTerminalLaunch : public QObject {
    Q_OBJECT
private slots:
    void quoting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Paths made only of letters, slashes, plus, dash, underscore and dot are expected back
        // unchanged; the other rows are wrapped in single quotes.
        QTest::newRow("ordinary") << "/home/u/.local/bin/claude" << "/home/u/.local/bin/claude";
        QTest::newRow("plus and dash") << "/a/b+c-d_e.f" << "/a/b+c-d_e.f";
        QTest::newRow("space") << "/home/my user/claude" << "'/home/my user/claude'";
        QTest::newRow("command substitution") << "/h/$(touch x)/c" << "'/h/$(touch x)/c'";
        // A single quote cannot appear inside single quotes, so it is closed, escaped and
        // reopened: it's becomes 'it'\''s'.
        QTest::newRow("single quote") << "/h/it's" << "'/h/it'\\''s'";
        // An empty string must still stay one shell word, so it becomes two quotes.
        QTest::newRow("empty") << "" << "''";
        QTest::newRow("non-ASCII") << "/h/é" << "'/h/é'";
    }
    void quoting()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(TerminalLaunch::shellQuoted(text), expected);
    }

    void commandText_data()
    {
        QTest::addColumn<bool>("continueConversation");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("expected");
        // exec replaces the shell with claude; the last row shows --continue is placed before
        // --mcp-config when both are given.
        QTest::newRow("plain") << false << "" << "exec /u/bin/claude";
        QTest::newRow("continue") << true << "" << "exec /u/bin/claude --continue";
        QTest::newRow("browser") << false << "/run/corvanta-mcp/browser-A.json"
                                 << "exec /u/bin/claude --mcp-config /run/corvanta-mcp/browser-A.json";
        QTest::newRow("both") << true << "/t/c.json" << "exec /u/bin/claude --continue --mcp-config /t/c.json";
    }
    void commandText()
    {
        QFETCH(bool, continueConversation);
        QFETCH(QString, config);
        QFETCH(QString, expected);
        // An empty config column stands for no MCP config, passed as nullopt.
        QCOMPARE(TerminalLaunch::makeCommandText(QStringLiteral("/u/bin/claude"), continueConversation,
                                                 config.isEmpty() ? std::nullopt : std::optional(config)),
                 expected);
    }

    void environment()
    {
        QProcessEnvironment base;
        base.insert(QStringLiteral("PATH"), QStringLiteral("/x"));
        base.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
        base.insert(QStringLiteral("CLAUDE_CODE_ENTRYPOINT"), QStringLiteral("cli"));
        base.insert(QStringLiteral("CLAUDE_CODE_SESSION_ID"), QStringLiteral("s"));
        base.insert(QStringLiteral("CLAUDE_CODE_CHILD_SESSION"), QStringLiteral("1"));
        const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
        const auto env = TerminalLaunch::environmentFor(base, id, QStringLiteral("C.UTF-8"));
        QCOMPARE(env.value(QStringLiteral("TERM")), QStringLiteral("xterm-256color"));
        QCOMPARE(env.value(QStringLiteral("LANG")), QStringLiteral("C.UTF-8"));
        // The expected id is the same UUID, uppercased and without braces.
        QCOMPARE(env.value(QStringLiteral("CORVANTA_SESSION_ID")), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
        QCOMPARE(env.value(QStringLiteral("PATH")), QStringLiteral("/x"));
        // The three CLAUDE_CODE variables from the base must be dropped, while PATH above passes
        // through unchanged.
        for (const char* gone : {"CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_CHILD_SESSION"})
            QVERIFY(!env.contains(QString::fromLatin1(gone)));
        QVERIFY(TerminalLaunch::localeAvailable(QStringLiteral("C.UTF-8")));
        QVERIFY(!TerminalLaunch::localeAvailable(QStringLiteral("xx_NOPE.UTF-8")));
        // The result depends on which locales the machine has, so either accepted value passes.
        const QString chosen = TerminalLaunch::terminalLocale();
        QVERIFY(chosen == u"en_US.UTF-8" || chosen == u"C.UTF-8");
    }

    void shellChoice()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/dash"));
        QCOMPARE(TerminalLaunch::shellFor(env), QStringLiteral("/bin/dash"));
        // An empty SHELL is treated as unset, and the fallback must still be a non-empty absolute
        // path.
        env.insert(QStringLiteral("SHELL"), QString());
        const QString fallback = TerminalLaunch::shellFor(env);
        QVERIFY(!fallback.isEmpty());
        QVERIFY(QFileInfo(fallback).isAbsolute());
    }

    // The command runs under a real login shell with a home folder whose
    // name would break or inject into an unquoted command.
    void runsUnderRealShell_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::newRow("sh") << "/bin/sh";
        QTest::newRow("bash") << "/bin/bash";
    }
    void runsUnderRealShell()
    {
        QFETCH(QString, shell);
        // A missing shell binary skips this row instead of failing it.
        if (!QFileInfo(shell).isExecutable()) QSKIP("shell not installed");
        const QString root = makeTempDir(QStringLiteral("launch"));
        // The home path holds quotes, $( ) and backticks; if any were expanded, a pwned file would
        // appear in the work folder, which the end of the test checks.
        const QString home = root + QStringLiteral("/my home's \"q\" $(touch pwned) `touch pwned2`");
        const QString work = root + QStringLiteral("/project dir");
        QVERIFY(QDir().mkpath(home + QStringLiteral("/.local/bin")));
        QVERIFY(QDir().mkpath(work));
        // The fake claude goes in HOME/.local/bin, the kind of path the quoting rows use for the
        // claude binary.
        QVERIFY(QFile::copy(TestSupport::fakesDir() + QStringLiteral("/claude"), home + QStringLiteral("/.local/bin/claude")));
        const QString config = home + QStringLiteral("/mcp 'x'.json");
        const QString log = root + QStringLiteral("/claude.log");

        QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
        base.insert(QStringLiteral("HOME"), home);
        base.insert(QStringLiteral("SHELL"), shell);
        base.insert(QStringLiteral("FAKE_CLAUDE_LOG"), log);
        base.insert(QStringLiteral("CLAUDE_CODE_ENTRYPOINT"), QStringLiteral("cli"));
        const QUuid id = QUuid::createUuid();
        const TerminalLaunch launch = TerminalLaunch::make(id, work, true, config, base);
        QCOMPARE(launch.program, shell);
        // Only the first two arguments are fixed: -l -c makes a login shell run the command string
        // that follows.
        QCOMPARE(launch.arguments.mid(0, 2), (QStringList{QStringLiteral("-l"), QStringLiteral("-c")}));
        QCOMPARE(launch.workingDirectory, work);

        QProcess p;
        p.setProgram(launch.program);
        p.setArguments(launch.arguments);
        p.setEnvironment(launch.environment);
        p.setWorkingDirectory(launch.workingDirectory);
        p.start();
        QVERIFY(p.waitForStarted());
        // The test then expects exit status 5, with stdin closed so the child can finish.
        p.write("exit 5\n");
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 5);

        const QString written = QString::fromUtf8(TestSupport::readFile(log));
        // The config path, quotes and spaces included, must arrive as a single argument after
        // --mcp-config, following --continue.
        QVERIFY2(written.contains(QStringLiteral("args: [--continue] [--mcp-config] [") + config + u']'), qPrintable(written));
        QVERIFY2(written.contains(QStringLiteral("cwd: ") + work), qPrintable(written));
        QVERIFY(written.contains(QStringLiteral("TERM=xterm-256color")));
        QVERIFY(written.contains(QStringLiteral("CORVANTA_SESSION_ID=") + id.toString(QUuid::WithoutBraces).toUpper()));
        // The base set this variable to cli, so the log must show it did not reach claude.
        QVERIFY(written.contains(QStringLiteral("CLAUDE_CODE_ENTRYPOINT=unset")));
        QVERIFY(!QFile::exists(work + QStringLiteral("/pwned")));
        QVERIFY(!QFile::exists(work + QStringLiteral("/pwned2")));
    }
};

QTEST_GUILESS_MAIN(TestTerminalLaunch)
#include "tst_terminallaunch.moc"
