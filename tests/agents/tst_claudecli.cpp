/*
 * Tests how ClaudeCLI and CodexCLI find their programs, parse and order versions, follow one
 * symbolic link, run commands and update claude. initTestCase links a fake npm into a temporary
 * folder and puts that folder first on PATH for the whole run. cleanup clears the variables that
 * steer the fakes after every test function. Path resolution gets temporary home or root folders
 * built by makeProgram, passed as an explicit environment rather than the process's own. Codex
 * resolution is also given injected executability and listing callbacks, and update tests build
 * ClaudeCLI around the fake claude script and read back its call log.
 */
#include "agents/ClaudeCLI.h"
#include "agents/CodexCLI.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include "common/TestSupport.h"

using TestSupport::makeTempDir;
using TestSupport::writeFile;

namespace {

// Creates "<home>/<relative>" as an executable (or plain) file.
void makeProgram(const QString& home, const QString& relative, bool executable = true)
{
    // The file goes at home and relative joined by a slash, and its parent folders are made first.
    // For example, makeProgram(home, ".nvm/versions/node/v20.11.0/bin/claude") builds the whole
    // nested tree.
    const QString path = home + u'/' + relative;
    QDir().mkpath(QFileInfo(path).path());
    // The script only exits 0, and the executable flag lets rows make files that exist but must be
    // passed over. A failing QVERIFY returns from this helper only, so the failure is recorded but
    // the caller goes on.
    QVERIFY(writeFile(path, "#!/bin/sh\nexit 0\n", executable));
}

// Blocks on the future and returns its one result, so update tests can check the outcome without
// waiting on signals.
ClaudeCLI::UpdateResult waitFor(QFuture<ClaudeCLI::UpdateResult> f)
{
    f.waitForFinished();
    return f.result();
}

// The environment holds HOME and nothing else, so resolution sees no search path unless a test
// adds PATH itself.
QProcessEnvironment envWithHome(const QString& home)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), home);
    return env;
}

} // namespace

class TestClaudeCLI : public QObject {
    Q_OBJECT
private:
    // PATH at start, kept so the fake bin folder can be put in front of it.
    QString m_originalPath;
    QString m_fakeBin; // holds a link to the fake npm, first on PATH

private slots:
    void initTestCase()
    {
        m_originalPath = qEnvironmentVariable("PATH");
        m_fakeBin = makeTempDir(QStringLiteral("fakebin"));
        QVERIFY(QFile::link(TestSupport::fakesDir() + QStringLiteral("/npm"), m_fakeBin + QStringLiteral("/npm")));
        // With the fake folder first, a lookup of npm by name reaches the fake before any real
        // one. For example, PATH "/usr/bin" becomes "<tmp>/fakebin:/usr/bin".
        qputenv("PATH", (m_fakeBin + u':' + m_originalPath).toLocal8Bit());
    }

    void cleanup()
    {
        // Runs after every test function, so a value one row set, such as a forced update exit
        // code, cannot reach the next test. Each name is unset whether or not it was set.
        for (const char* name : {"FAKE_CLAUDE_UPDATE_EXIT", "FAKE_CLAUDE_UPDATE_STDOUT", "FAKE_CLAUDE_UPDATE_STDERR",
                                 "FAKE_CLAUDE_VERSION", "FAKE_NPM_LOG", "FAKE_NPM_INSTALL_EXIT", "FAKE_CLAUDE_LOG"})
            qunsetenv(name);
    }

    void parseVersion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // empty: absent
        QTest::newRow("program output") << "2.1.3 (Claude Code)" << "2.1.3";
        QTest::newRow("two numbers") << "1.2" << "";
        QTest::newRow("letter before, suffix after") << "v1.20.300-beta.4" << "1.20.300";
        QTest::newRow("first match wins") << "node 10.20.30 claude 1.2.3" << "10.20.30";
        QTest::newRow("four numbers") << "1.2.3.4" << "1.2.3";
        QTest::newRow("too large for 64 bits") << "99999999999999999999.1.2" << "";
        QTest::newRow("largest 64-bit value") << "9223372036854775807.0.1" << "9223372036854775807.0.1";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("leading zeros") << "01.002.0003" << "1.2.3";
    }
    void parseVersion()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto v = ClaudeVersion::parse(text);
        // An absent result maps to an empty string, so both outcomes compare against one column.
        QCOMPARE(v ? v->description() : QString(), expected);
    }

    void versionOrder()
    {
        // 1.9.9 < 1.10.0 holds only if parts compare as numbers, since as text "9" sorts after
        // "10". The major part is compared first, so 1.10.0 < 2.0.0.
        const ClaudeVersion a{1, 9, 9}, b{1, 10, 0}, c{2, 0, 0};
        QVERIFY(a < b && b < c && a < c);
        QVERIFY(ClaudeVersion({1, 2, 3}) == ClaudeVersion({1, 2, 3}));
        QVERIFY(ClaudeVersion({1, 2, 4}) > ClaudeVersion({1, 2, 3}));
    }

    void resolveClaude_data()
    {
        QTest::addColumn<QStringList>("programs"); // relative to home; "!" prefix: not executable
        QTest::addColumn<QString>("expected");     // relative to home; bare name when not found
        // The rows show resolvePath's order. nvm folders come before ~/.local/bin, and among nvm
        // folders the highest node version wins by number, so v20.11.0 beats v9.11.2. A
        // non-executable candidate falls to the next one down, a directory named claude does not
        // count, and with nothing usable the bare name claude comes back.
        QTest::newRow("nothing installed") << QStringList{} << "claude";
        QTest::newRow("local bin") << QStringList{".local/bin/claude"} << ".local/bin/claude";
        QTest::newRow("nvm before local bin")
            << QStringList{".local/bin/claude", ".nvm/versions/node/v18.20.4/bin/claude"}
            << ".nvm/versions/node/v18.20.4/bin/claude";
        QTest::newRow("newest version, not last in plain order")
            << QStringList{".nvm/versions/node/v9.11.2/bin/claude", ".nvm/versions/node/v20.11.0/bin/claude"}
            << ".nvm/versions/node/v20.11.0/bin/claude";
        QTest::newRow("newest not executable: next one down")
            << QStringList{"!.nvm/versions/node/v22.0.0/bin/claude", ".nvm/versions/node/v20.11.0/bin/claude",
                           ".nvm/versions/node/v18.0.0/bin/claude"}
            << ".nvm/versions/node/v20.11.0/bin/claude";
        QTest::newRow("no executable anywhere") << QStringList{"!.nvm/versions/node/v22.0.0/bin/claude", "!.local/bin/claude"}
                                                << "claude";
        QTest::newRow("folder named claude is not a program") << QStringList{".local/bin/claude/x"} << "claude";
    }
    void resolveClaude()
    {
        QFETCH(QStringList, programs);
        QFETCH(QString, expected);
        // A program in these fixed folders would be found whatever the temporary home holds, so
        // the rows could not hold on such a machine.
        if (QFileInfo(QStringLiteral("/usr/local/bin/claude")).isExecutable()
            || QFileInfo(QStringLiteral("/opt/homebrew/bin/claude")).isExecutable())
            QSKIP("a claude program is installed system-wide here");
        const QString home = makeTempDir(QStringLiteral("home"));
        // p is taken by value so the "!" marker can be stripped from a local copy. For example,
        // "!.local/bin/claude" becomes a non-executable file at home/.local/bin/claude.
        for (QString p : programs) {
            const bool executable = !p.startsWith(u'!');
            if (!executable) p.remove(0, 1);
            makeProgram(home, p, executable);
        }
        // Expected values with a slash are relative to the temporary home, while a bare name is
        // compared as is.
        const QString want = expected.contains(u'/') ? home + u'/' + expected : expected;
        QCOMPARE(ClaudeCLI::resolvePath(envWithHome(home)), want);
    }

    void resolveWithoutHome()
    {
        if (QFileInfo(QStringLiteral("/usr/local/bin/claude")).isExecutable())
            QSKIP("a claude program is installed system-wide here");
        // An empty environment has no HOME, so no home folder is searched and the bare name comes
        // back.
        QCOMPARE(ClaudeCLI::resolvePath(QProcessEnvironment()), QStringLiteral("claude"));
    }

    // Past the home folder's own places the search path of the environment
    // given is looked at, so a program only found there has an absolute path
    // that no login shell's profile can lose.
    void resolveFromSearchPath_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("programs"); // relative to a fresh root; "!" prefix: not executable
        QTest::addColumn<QString>("path");         // ":"-separated; "@" stands for the root
        QTest::addColumn<QString>("expected");     // "@" stands for the root; bare name when not found
        // Both resolvers run against the same rows, so claude and codex share the search path
        // rules.
        for (const QString program : {QStringLiteral("claude"), QStringLiteral("codex")}) {
            // Row names are prefixed with the program, as in "codex: first folder wins", which
            // keeps all 14 row names distinct.
            const auto row = [&](const char* name) -> QTestData& { return QTest::addRow("%s: %s", qPrintable(program), name); };
            row("only on the search path") << program << QStringList{"opt/tools/bin/" + program}
                                            << "/usr/bin:@/opt/tools/bin:/bin" << "@/opt/tools/bin/" + program;
            row("first folder wins") << program << QStringList{"a/" + program, "b/" + program} << "@/b:@/a"
                                     << "@/b/" + program;
            // The fake home is root/home, so home/.local/bin is one of the home folder's own
            // places and must beat the PATH entry @/a.
            row("home's own folder first") << program << QStringList{"home/.local/bin/" + program, "a/" + program}
                                           << "@/a" << "@/home/.local/bin/" + program;
            row("not executable, next folder") << program << QStringList{"!a/" + program, "b/" + program}
                                               << "@/a:@/b" << "@/b/" + program;
            row("a folder of that name is no program") << program << QStringList{"a/" + program + "/x"} << "@/a"
                                                       << program;
            // "a::." holds a relative folder, an empty entry and ".". All three must be skipped
            // even though the current directory is root, where a/<program> exists.
            row("relative and empty entries skipped") << program << QStringList{"a/" + program} << "a::."
                                                      << program;
            row("no search path") << program << QStringList{"a/" + program} << "" << program;
        }
    }
    void resolveFromSearchPath()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, programs);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // A program in a fixed system folder would be found before or instead of the temporary
        // ones, so the expectations could not hold.
        for (const char* fixed : {"/usr/local/bin/", "/opt/homebrew/bin/"})
            if (QFileInfo(QLatin1String(fixed) + program).isExecutable())
                QSKIP("the program is installed system-wide here");
        const QString root = makeTempDir(QStringLiteral("search"));
        for (QString p : programs) {
            const bool executable = !p.startsWith(u'!');
            if (!executable) p.remove(0, 1);
            makeProgram(root, p, executable);
        }
        // A relative entry would find the program from here.
        const QString previous = QDir::currentPath();
        // With root as the current directory, a relative entry such as "a" wrongly accepted would
        // really find the program, so the skipping row can fail.
        QVERIFY(QDir::setCurrent(root));
        QProcessEnvironment env = envWithHome(root + QStringLiteral("/home"));
        // An empty path column inserts no PATH at all. Otherwise every "@" becomes the root, so
        // "@/b:@/a" turns into "<root>/b:<root>/a".
        if (!path.isEmpty()) env.insert(QStringLiteral("PATH"), QString(path).replace(u'@', root));
        const QString found = program == u"claude" ? ClaudeCLI::resolvePath(env) : CodexCLI::resolvePath(env);
        // The working directory is restored before comparing, because a failing QCOMPARE returns
        // at once and would leave the process inside root.
        QVERIFY(QDir::setCurrent(previous));
        QCOMPARE(found, QString(expected).replace(u'@', root));
    }

    // followLinkOnce takes exactly one step. A relative target is resolved against the link's
    // folder, so bin/relative gives lib/pkg/cli.js, and an absolute target is kept. A link to a
    // link stops at the inner link, and a plain file or bare name comes back unchanged.
    void followLinkOnce()
    {
        const QString root = makeTempDir(QStringLiteral("links"));
        QDir().mkpath(root + QStringLiteral("/bin"));
        QDir().mkpath(root + QStringLiteral("/lib/pkg"));
        writeFile(root + QStringLiteral("/lib/pkg/cli.js"), "x", true);
        QVERIFY(QFile::link(QStringLiteral("../lib/pkg/cli.js"), root + QStringLiteral("/bin/relative")));
        QVERIFY(QFile::link(root + QStringLiteral("/lib/pkg/cli.js"), root + QStringLiteral("/bin/absolute")));
        // Two levels: only the first is followed.
        QVERIFY(QFile::link(QStringLiteral("relative"), root + QStringLiteral("/bin/chain")));
        QVERIFY(QFile::link(QStringLiteral("../nowhere/x"), root + QStringLiteral("/bin/broken")));

        QCOMPARE(ClaudeCLI::followLinkOnce(root + QStringLiteral("/bin/relative")), root + QStringLiteral("/lib/pkg/cli.js"));
        QCOMPARE(ClaudeCLI::followLinkOnce(root + QStringLiteral("/bin/absolute")), root + QStringLiteral("/lib/pkg/cli.js"));
        QCOMPARE(ClaudeCLI::followLinkOnce(root + QStringLiteral("/bin/chain")), root + QStringLiteral("/bin/relative"));
        // The broken link still yields its target: root/bin/../nowhere/x collapses to
        // root/nowhere/x though that folder does not exist.
        QCOMPARE(ClaudeCLI::followLinkOnce(root + QStringLiteral("/bin/broken")), root + QStringLiteral("/nowhere/x"));
        QCOMPARE(ClaudeCLI::followLinkOnce(root + QStringLiteral("/lib/pkg/cli.js")), root + QStringLiteral("/lib/pkg/cli.js"));
        QCOMPARE(ClaudeCLI::followLinkOnce(QStringLiteral("claude")), QStringLiteral("claude"));
    }

    void liveWithNothingInstalled()
    {
        if (QFileInfo(QStringLiteral("/usr/local/bin/claude")).isExecutable())
            QSKIP("a claude program is installed system-wide here");
        // live() resolves from the process's own environment. With nothing found, both the path
        // and the link-followed real path stay the bare name.
        const ClaudeCLI cli = ClaudeCLI::live();
        QCOMPARE(cli.path(), QStringLiteral("claude"));
        QCOMPARE(cli.realPath(), QStringLiteral("claude"));
    }

    // A child that fills the error pipe before writing its output still
    // finishes, with both texts complete; a missing tool is env's failure.
    void runDrainsBothPipes()
    {
        const ClaudeCLI cli = ClaudeCLI::live();
        // 300000 bytes on stderr is more than a pipe buffer usually holds. A runner reading stdout
        // to its end before stderr would then wait forever on a child blocked writing.
        auto f = cli.run({QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("head -c 300000 /dev/zero | tr '\\0' e >&2; printf out; exit 3")});
        f.waitForFinished();
        const CommandResult r = f.result();
        QCOMPARE(r.code, 3);
        QCOMPARE(r.stdout_, QStringLiteral("out"));
        QCOMPARE(r.stderr_.size(), 300000);

        // 127 is the exit code env gives when it cannot find the program it was asked to run, and
        // an error text comes with it.
        auto missing = cli.run({QStringLiteral("corvanta-no-such-tool-x")});
        missing.waitForFinished();
        QCOMPARE(missing.result().code, 127);
        QVERIFY(!missing.result().stderr_.isEmpty());
    }

    void updateOwnCommand_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stdoutText");
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<QString>("versionText"); // what --version reports afterwards
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected"); // version text or error message
        // The fake claude's update exit code and texts, and what --version prints afterwards, are
        // set per row. On success the result holds the parsed version, or none when unreadable. On
        // failure the message is stderr then stdout joined by a newline, stdout alone when stderr
        // is empty, or "Update failed (exit N)." when both are empty.
        QTest::newRow("success") << 0 << "Updated" << "" << "2.2.0" << true << "2.2.0";
        QTest::newRow("success, version unreadable") << 0 << "" << "" << "unknown" << true << "";
        QTest::newRow("failure without output") << 1 << "" << "" << "" << false << "Update failed (exit 1).";
        QTest::newRow("failure with both texts") << 2 << "out" << "err" << "" << false << "err\nout";
        QTest::newRow("failure with output only") << 4 << "out\n" << "" << "" << false << "out\n";
    }
    void updateOwnCommand()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, stdoutText);
        QFETCH(QString, stderrText);
        QFETCH(QString, versionText);
        QFETCH(bool, ok);
        QFETCH(QString, expected);
        qputenv("FAKE_CLAUDE_UPDATE_EXIT", QByteArray::number(exitCode));
        qputenv("FAKE_CLAUDE_UPDATE_STDOUT", stdoutText.toUtf8());
        qputenv("FAKE_CLAUDE_UPDATE_STDERR", stderrText.toUtf8());
        qputenv("FAKE_CLAUDE_VERSION", versionText.toUtf8());
        const QString log = makeTempDir(QStringLiteral("log")) + QStringLiteral("/claude.log");
        qputenv("FAKE_CLAUDE_LOG", log.toUtf8());
        const QString fake = TestSupport::fakesDir() + QStringLiteral("/claude");
        // Path and real path are both the fake, which is not a link, so update runs the program's
        // own update command through the real CommandRunner.
        const ClaudeCLI cli(fake, fake, [](const QStringList& args) { return CommandRunner::run(args); });

        const auto result = waitFor(cli.update());
        QCOMPARE(result.has_value(), ok);
        if (ok) QCOMPARE(result->version ? result->version->description() : QString(), expected);
        else QCOMPARE(result.error().message, expected);
        const QByteArray calls = TestSupport::readFile(log);
        QVERIFY(calls.contains("args: [update]"));
        // --version is called only after a successful update, to read the new version.
        QCOMPARE(calls.contains("args: [--version]"), ok);
    }

    // npm's own global layout: bin/claude is a relative link into
    // lib/node_modules, and the update goes through npm.
    void updateNpmInstall()
    {
        // Only system folders are searched, so the fake npm first on PATH is skipped; packing and
        // installing need the real one.
        const QString realNpm = QStandardPaths::findExecutable(QStringLiteral("npm"), {QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/bin")});
        if (realNpm.isEmpty()) QSKIP("npm is not installed");
        const QString pkg = makeTempDir(QStringLiteral("pkg"));
        writeFile(pkg + QStringLiteral("/package.json"),
                  R"({"name":"@anthropic-ai/claude-code","version":"2.1.3","bin":{"claude":"cli.js"}})");
        writeFile(pkg + QStringLiteral("/cli.js"), "#!/bin/sh\necho \"2.1.9 (Claude Code)\"\n", true);
        QByteArray out, err;
        // npm pack prints the tarball's file name, which is joined to pkg to get its path.
        QCOMPARE(TestSupport::runProgram(realNpm, {QStringLiteral("pack"), QStringLiteral("--silent")}, pkg, &out, &err), 0);
        const QString tarball = pkg + u'/' + QString::fromUtf8(out.trimmed());
        const QString home = qEnvironmentVariable("HOME");
        // The install goes into the nvm tree under HOME, the place resolution tries first.
        const QString prefix = home + QStringLiteral("/.nvm/versions/node/v20.11.0");
        // --offline with a local tarball keeps npm from reaching the registry.
        QCOMPARE(TestSupport::runProgram(realNpm, {QStringLiteral("install"), QStringLiteral("-g"), tarball, QStringLiteral("--prefix"), prefix,
                                                   QStringLiteral("--offline"), QStringLiteral("--no-audit"), QStringLiteral("--no-fund")},
                                         pkg, &out, &err),
                 0);

        const ClaudeCLI cli = ClaudeCLI::live();
        QCOMPARE(cli.path(), prefix + QStringLiteral("/bin/claude"));
        // path stays the link in bin, while realPath is followed one step into lib/node_modules.
        // The update then goes through npm install -g rather than claude update, as the log shows.
        QVERIFY(QFileInfo(cli.path()).isSymLink());
        QCOMPARE(cli.realPath(), prefix + QStringLiteral("/lib/node_modules/@anthropic-ai/claude-code/cli.js"));

        const QString log = makeTempDir(QStringLiteral("log")) + QStringLiteral("/npm.log");
        qputenv("FAKE_NPM_LOG", log.toUtf8());
        // The fake npm first on PATH logs its arguments. The new version comes from running
        // cli.js, which prints 2.1.9, not from package.json's 2.1.3.
        const auto result = waitFor(cli.update());
        QVERIFY(result.has_value());
        QVERIFY(result->version.has_value());
        QCOMPARE(result->version->description(), QStringLiteral("2.1.9"));
        QCOMPARE(TestSupport::readFile(log), QByteArray("install -g @anthropic-ai/claude-code\n"));

        // A failing npm install with no output gets the generic exit message, here with 7.
        qputenv("FAKE_NPM_INSTALL_EXIT", "7");
        const auto failed = waitFor(cli.update());
        QVERIFY(!failed.has_value());
        QCOMPARE(failed.error().message, QStringLiteral("Update failed (exit 7)."));
    }

    void updateCannotStart()
    {
        // A runner answering with code -1 gives its stderr text as the error message unchanged,
        // without the exit-code wording.
        const ClaudeCLI cli(QStringLiteral("claude"), QStringLiteral("claude"), [](const QStringList&) {
            return QtFuture::makeReadyFuture(CommandResult{-1, QString(), QStringLiteral("execve failed")});
        });
        const auto result = waitFor(cli.update());
        QVERIFY(!result.has_value());
        QCOMPARE(result.error().message, QStringLiteral("execve failed"));
    }

    void resolveCodex_data()
    {
        QTest::addColumn<QStringList>("nvmNames"); // empty list with "-" : listing fails
        QTest::addColumn<QStringList>("executable");
        QTest::addColumn<QString>("expected");
        const QString nvm = QStringLiteral("/h/.nvm/versions/node/");
        const QString app = QStringLiteral("/Applications/Codex.app/Contents/MacOS/codex");
        // The callbacks decide everything: a path is executable only if listed, and "-" makes the
        // nvm listing fail. The rows show nvm's newest executable first, ~/.local/bin before the
        // application bundle, and /usr/local/bin before /opt/homebrew/bin.
        QTest::newRow("only the application bundle") << QStringList{"-"} << QStringList{app} << app;
        QTest::newRow("nothing") << QStringList{"v20.1.0"} << QStringList{} << "codex";
        QTest::newRow("usr/local before homebrew")
            << QStringList{"-"} << QStringList{"/opt/homebrew/bin/codex", "/usr/local/bin/codex"} << "/usr/local/bin/codex";
        QTest::newRow("local bin before bundle") << QStringList{"-"} << QStringList{app, "/h/.local/bin/codex"}
                                                 << "/h/.local/bin/codex";
        QTest::newRow("nvm first, newest version")
            << QStringList{"v9.11.2", "v20.11.0", "v18.0.0"}
            << QStringList{"/usr/local/bin/codex", nvm + "v9.11.2/bin/codex", nvm + "v20.11.0/bin/codex"}
            << nvm + "v20.11.0/bin/codex";
        // v20.11.0 is listed but its codex is not executable, so v9.11.2 is taken.
        QTest::newRow("nvm newest not executable")
            << QStringList{"v9.11.2", "v20.11.0"} << QStringList{nvm + "v9.11.2/bin/codex"} << nvm + "v9.11.2/bin/codex";
    }
    void resolveCodex()
    {
        QFETCH(QStringList, nvmNames);
        QFETCH(QStringList, executable);
        QFETCH(QString, expected);
        QStringList listed;
        const QString codex = CodexCLI::resolvePath(
            envWithHome(QStringLiteral("/h")), [&](const QString& p) { return executable.contains(p); },
            [&](const QString& folder) -> std::optional<QStringList> {
                listed << folder;
                if (nvmNames == QStringList{QStringLiteral("-")}) return std::nullopt;
                return nvmNames;
            });
        QCOMPARE(codex, expected);
        // The listing callback is called exactly once, with the nvm node folder under HOME and no
        // trailing slash, even when it fails or finds nothing.
        QCOMPARE(listed, QStringList{QStringLiteral("/h/.nvm/versions/node")});
    }

    void resolveCodexWithoutHome()
    {
        bool listed = false;
        // Without HOME the nvm folder is never listed and no home path is tried, so the ".local"
        // match is never hit and the search falls to /opt/homebrew/bin.
        const QString codex = CodexCLI::resolvePath(
            QProcessEnvironment(), [](const QString& p) { return p.contains(QStringLiteral(".local")) || p == u"/opt/homebrew/bin/codex"; },
            [&](const QString&) -> std::optional<QStringList> {
                listed = true;
                return QStringList{};
            });
        QCOMPARE(codex, QStringLiteral("/opt/homebrew/bin/codex"));
        QVERIFY(!listed);
    }
};

// A QCoreApplication is enough, since no widgets are used.
QTEST_GUILESS_MAIN(TestClaudeCLI)
#include "tst_claudecli.moc"
