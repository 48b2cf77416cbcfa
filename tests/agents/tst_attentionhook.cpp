/*
 * Tests the hook that lets the agent call back into the app when it needs attention. It covers the
 * exact shell command, how our Notification entry is merged into and removed from the agent's
 * settings, how the settings file is read and written on disk, and how an incoming attention
 * request is parsed. Each `_data` slot supplies rows that the slot of the same name reads with
 * QFETCH. Every check goes through static functions of ClaudeHookManager and ClaudeSettingsFile or
 * the free parseAttention, using temporary folders from TestSupport.
 */
#include "agents/AttentionEvent.h"
#include "agents/ClaudeHookManager.h"
#include "agents/ClaudeSettingsFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

#include "common/TestSupport.h"

using SettingsRead = std::expected<ClaudeSettings, QString>;

namespace {

// As the agent writes it: two-space indent, members in its own order.
const QByteArray kUserSettingsBefore = R"({
  "zeta": 12345678901234567890,
  "model": "opus",
  "ratio": 0.1,
  "negative": -9223372036854775807,
  "text": "café \"quoted\" / path\\n",
  "unicode": "日本",
  "hooks": {
    "Stop": [],
    "Notification": [
      {
        "matcher": "*",
        "hooks": [
          {
            "type": "command",
            "command": "say a"
          }
        ]
      }
    ]
  },
  "alpha": {}
}
)";

// Parses text into an object. Text that is not valid JSON, or whose top level is not an object,
// gives an empty QJsonObject, because object() of a null or array document is empty.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// Builds an entry shaped like the agent's own: matcher "*" and one command hook. The merge tests
// use it as someone else's entry that must be kept untouched.
QJsonObject other(const char* command)
{
    return QJsonObject{{QStringLiteral("matcher"), QStringLiteral("*")},
                       {QStringLiteral("hooks"),
                        QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("command")},
                                               {QStringLiteral("command"), QString::fromUtf8(command)}}}}};
}

// The command that the merge tests install as our hook. The rows check that an entry built by
// corvantaEntry with a different command still counts as ours.
const QString kCmd = QStringLiteral("curl -H \"X-Corvanta-Session: $CORVANTA_SESSION_ID\" new");

} // namespace

// Each private slot is one test case, and each `_data` slot feeds its rows to the slot of the same
// name.
class TestAttentionHook : public QObject {
    Q_OBJECT

private slots:
    void theHookCommandText()
    {
        // The steps are chained with &&, so nothing is sent when the session variable is empty,
        // the port file cannot be read, or it is empty. curl gives up after 2 seconds, takes its
        // secret header from the file named after -H @, and sends its stdin as the body.
        QCOMPARE(ClaudeHookManager::hookCommand(QStringLiteral("/home/u/.corvanta/hook-port"),
                                                QStringLiteral("/run/user/1000/corvanta-hook/hook-secret")),
                 QStringLiteral("[ -n \"$CORVANTA_SESSION_ID\" ] && P=$(cat \"/home/u/.corvanta/hook-port\" "
                                "2>/dev/null) && [ -n \"$P\" ] && /usr/bin/curl -s -m 2 -X POST "
                                "\"http://127.0.0.1:$P/attention\" -H @\"/run/user/1000/corvanta-hook/hook-secret\" "
                                "-H \"X-Corvanta-Session: $CORVANTA_SESSION_ID\" "
                                "--data-binary @- >/dev/null 2>&1"));
        QCOMPARE(ClaudeHookManager::defaultPortFilePath(), QDir::homePath() + QStringLiteral("/.corvanta/hook-port"));
        // The secret lies in the private runtime folder, which only this user can enter.
        const QString secret = ClaudeHookManager::defaultSecretFilePath();
        QCOMPARE(secret, qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/corvanta-hook/hook-secret"));
        // In QFile::Permissions, 0x0077 covers every group and other bit, so an empty result means
        // only the owner has any access to the secret's folder.
        QCOMPARE(QFileInfo(QFileInfo(secret).path()).permissions() & 0x0077, QFile::Permissions());
    }

    // The quoted paths must reach cat and curl unchanged through a real
    // shell, whatever the folders are called.
    void thePathsSurviveTheShell_data()
    {
        // Folder names that a shell would split, expand or run must still arrive as plain path
        // text.
        QTest::addColumn<QString>("folderName");
        QTest::newRow("plain") << QStringLiteral("plain");
        QTest::newRow("space") << QStringLiteral("with space");
        QTest::newRow("quote") << QStringLiteral("a\"b");
        // If the shell expanded this name, it would create a file named pwned in the working
        // folder, which the check at the end looks for.
        QTest::newRow("dollar") << QStringLiteral("$HOME$(touch pwned)");
        QTest::newRow("backquote") << QStringLiteral("`touch pwned`");
        // A trailing backslash checks that the quoting does not let it escape the closing quote.
        QTest::newRow("backslash") << QStringLiteral("back\\slash\\");
        // A single quote in the name must survive whatever quoting style hookCommand uses.
        QTest::newRow("single quote") << QStringLiteral("it's");
    }

    void thePathsSurviveTheShell()
    {
        QFETCH(QString, folderName);
        const QString root = TestSupport::makeTempDir();
        const QString dir = root + u'/' + folderName;
        QVERIFY(QDir().mkpath(dir));
        const QString portFile = dir + QStringLiteral("/hook-port");
        const QString secretFile = dir + QStringLiteral("/hook-secret");
        QVERIFY(TestSupport::writeFile(portFile, "4242"));
        // curl replaced by printing its arguments, one a line.
        QString command = ClaudeHookManager::hookCommand(portFile, secretFile);
        // printf '%s\n' prints each argument on its own line after the shell has processed it, so
        // the output shows exactly what curl would have received.
        command.replace(QStringLiteral("/usr/bin/curl"), QStringLiteral("printf '%s\\n'"));
        // The redirect is removed so the printed arguments reach stdout instead of /dev/null.
        command.replace(QStringLiteral(">/dev/null 2>&1"), QString());
        QProcess sh;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A non-empty session id passes the first guard and should reach the header as "x".
        env.insert(QStringLiteral("CORVANTA_SESSION_ID"), QStringLiteral("x"));
        sh.setProcessEnvironment(env);
        // Running in root means any injected `touch pwned` would leave a file right where the
        // final check looks.
        sh.setWorkingDirectory(root);
        sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        QVERIFY(sh.waitForFinished());
        // SkipEmptyParts drops the empty piece after the last newline.
        const QStringList args = QString::fromUtf8(sh.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        // The secret path comes back exactly as built, prefixed by @, which shows the folder name
        // was passed through unchanged.
        QCOMPARE(args, (QStringList{"-s", "-m", "2", "-X", "POST", "http://127.0.0.1:4242/attention", "-H",
                                    u'@' + secretFile, "-H", "X-Corvanta-Session: x", "--data-binary", "@-"}));
        QVERIFY(!QFile::exists(root + QStringLiteral("/pwned")));
    }

    void mergeAndRemove_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<QJsonObject>("mergedExpected");
        QTest::addColumn<QJsonObject>("removedExpected");

        // ours is the JSON form of the entry for kCmd. oldOurs is an entry from the same builder
        // with another command, standing in for a stale install.
        const QJsonObject ours = ClaudeSettingsFile::toJsonObject(ClaudeHookManager::corvantaEntry(kCmd));
        const QJsonObject oldOurs =
            ClaudeSettingsFile::toJsonObject(ClaudeHookManager::corvantaEntry(QStringLiteral("old X-Corvanta-Session")));
        const QJsonObject a = other("say a");
        const QJsonObject b = other("say b");
        // An unrelated Stop entry, used to show that other events are left alone.
        const QJsonObject stop{{QStringLiteral("hooks"), QJsonArray{}}};

        // Even with no settings at all, the expected removal result still holds an empty
        // Notification list rather than no hooks key.
        QTest::newRow("empty settings")
            << QJsonObject()
            << QJsonObject{{QStringLiteral("hooks"), QJsonObject{{QStringLiteral("Notification"), QJsonArray{ours}}}}}
            << QJsonObject{{QStringLiteral("hooks"), QJsonObject{{QStringLiteral("Notification"), QJsonArray{}}}}};

        const QJsonObject rich{{QStringLiteral("model"), QStringLiteral("opus")},
                               {QStringLiteral("hooks"),
                                QJsonObject{{QStringLiteral("Stop"), QJsonArray{stop}},
                                            {QStringLiteral("Notification"), QJsonArray{a, oldOurs, b, oldOurs}}}}};
        // Given [a, old, b, old], merge drops both stale copies and appends one current entry,
        // giving [a, b, ours], and removal gives [a, b]. The model key and the Stop list pass
        // through unchanged.
        QTest::newRow("others kept in order, ours moved last once")
            << rich
            << QJsonObject{{QStringLiteral("model"), QStringLiteral("opus")},
                           {QStringLiteral("hooks"),
                            QJsonObject{{QStringLiteral("Stop"), QJsonArray{stop}},
                                        {QStringLiteral("Notification"), QJsonArray{a, b, ours}}}}}
            << QJsonObject{{QStringLiteral("model"), QStringLiteral("opus")},
                           {QStringLiteral("hooks"),
                            QJsonObject{{QStringLiteral("Stop"), QJsonArray{stop}},
                                        {QStringLiteral("Notification"), QJsonArray{a, b}}}}};

        // Entries without a hooks list, or hooks without a command, are never ours.
        const QJsonObject odd1{{QStringLiteral("matcher"), QStringLiteral("X-Corvanta-Session")}};
        // A hook object lacking a command, and the number 5, sit in the hooks list. The expected
        // results keep this entry in both merge and removal.
        const QJsonObject odd2{{QStringLiteral("hooks"), QJsonArray{QJsonObject{{QStringLiteral("type"), 1}}, 5}}};
        // Neither odd entry is treated as ours, so merge only appends our entry after them.
        QTest::newRow("odd entries are someone else's")
            << QJsonObject{{QStringLiteral("hooks"), QJsonObject{{QStringLiteral("Notification"), QJsonArray{odd1, odd2}}}}}
            << QJsonObject{{QStringLiteral("hooks"),
                            QJsonObject{{QStringLiteral("Notification"), QJsonArray{odd1, odd2, ours}}}}}
            << QJsonObject{{QStringLiteral("hooks"), QJsonObject{{QStringLiteral("Notification"), QJsonArray{odd1, odd2}}}}};
    }

    void mergeAndRemove()
    {
        QFETCH(QJsonObject, input);
        QFETCH(QJsonObject, mergedExpected);
        QFETCH(QJsonObject, removedExpected);

        const ClaudeSettings in = ClaudeSettingsFile::fromJsonObject(input);
        const auto m = ClaudeHookManager::merged(in, kCmd);
        QVERIFY(m.has_value());
        QCOMPARE(ClaudeSettingsFile::toJsonObject(*m), mergedExpected);
        // The merged settings must be recognised as holding our hook.
        QVERIFY(ClaudeHookManager::hasCorvantaHook(*m));
        QCOMPARE(ClaudeHookManager::merged(*m, kCmd), m); // again: no change

        const auto r = ClaudeHookManager::removed(in);
        QVERIFY(r.has_value());
        QCOMPARE(ClaudeSettingsFile::toJsonObject(*r), removedExpected);
        QVERIFY(!ClaudeHookManager::hasCorvantaHook(*r));
        // Removing from the merged result equals removing from the input, so removal does not
        // depend on whether a merge ran first.
        QCOMPARE(ClaudeHookManager::removed(*m), r);
    }

    void shapesWeDoNotUnderstandAreRefused_data()
    {
        QTest::addColumn<QByteArray>("settings");
        // Each row breaks the hooks → Notification → list of objects shape at a different level.
        QTest::newRow("hooks not an object") << QByteArray(R"({"hooks": []})");
        QTest::newRow("Notification not a list") << QByteArray(R"({"hooks": {"Notification": {}}})");
        QTest::newRow("Notification holds a text") << QByteArray(R"({"hooks": {"Notification": ["x"]}})");
    }

    void shapesWeDoNotUnderstandAreRefused()
    {
        QFETCH(QByteArray, settings);
        const ClaudeSettings s = ClaudeSettingsFile::fromJsonObject(json(settings.constData()));
        // For a shape it cannot follow, merge reports failure instead of rewriting the file, and
        // so does removal. hasCorvantaHook answers false.
        QVERIFY(!ClaudeHookManager::merged(s).has_value());
        QVERIFY(!ClaudeHookManager::removed(s).has_value());
        QVERIFY(!ClaudeHookManager::hasCorvantaHook(s));
    }

    void theSettingsFileIsReadCarefully()
    {
        const QString dir = TestSupport::makeTempDir();
        ClaudeSettingsFile missing(dir + QStringLiteral("/none/settings.json"));
        // A missing file, even one whose parent folder is missing too, reads as an empty object
        // rather than an error.
        QCOMPARE(missing.read(), SettingsRead(ClaudeSettings::object()));

        // The rows are text that is not JSON, an array at top level, and a string at top level.
        // Each must fail to read.
        for (const QByteArray& bad : {QByteArray("{ not json"), QByteArray("[1, 2]"), QByteArray("\"text\"")}) {
            QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/bad.json"), bad));
            QVERIFY(!ClaudeSettingsFile(dir + QStringLiteral("/bad.json")).read().has_value());
        }
        QVERIFY(TestSupport::writeFile(dir + QStringLiteral("/unreadable.json"), "{}"));
        // Only the owner's write bit is left, so opening the file for reading should fail.
        QFile::setPermissions(dir + QStringLiteral("/unreadable.json"), QFileDevice::WriteOwner);
        // When running with rights to read any file, the permission is ignored, so the check
        // cannot be made.
        if (QFileInfo(dir + QStringLiteral("/unreadable.json")).isReadable()) QSKIP("running with rights to read anything");
        QVERIFY(!ClaudeSettingsFile(dir + QStringLiteral("/unreadable.json")).read().has_value());
    }

    void theSettingsFileIsWrittenInOrderAndInPlace()
    {
        const QString dir = TestSupport::makeTempDir();
        const QString real = dir + QStringLiteral("/dotfiles/claude-settings.json");
        QVERIFY(TestSupport::writeFile(real, "{}"));
        QFile::setPermissions(real, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/.claude")));
        const QString link = dir + QStringLiteral("/.claude/settings.json");
        // The settings path is a symlink into a dotfiles folder, and the real file's mode is 0600.
        QVERIFY(QFile::link(real, link));

        ClaudeSettingsFile file(link);
        ClaudeSettings s = ClaudeSettings::object();
        s["zeta"] = 1;
        s["alpha"] = "/usr/bin/curl http://x/y";
        // Writing goes through the link: the link stays a symlink to the same target, and the real
        // file keeps mode 0600.
        QVERIFY(file.write(s).has_value());
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFileInfo(link).symLinkTarget(), real);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(real).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        // The output has two-space indent, members in insertion order (zeta before alpha), an
        // unescaped slash and a trailing newline.
        QCOMPARE(TestSupport::readFile(real), QByteArray("{\n  \"zeta\": 1,\n  \"alpha\": \"/usr/bin/curl http://x/y\"\n}\n"));
        // Reading back what was written gives the same settings.
        QCOMPARE(file.read(), SettingsRead(s));

        // A new file in a folder that does not exist yet.
        ClaudeSettingsFile fresh(dir + QStringLiteral("/new/.claude/settings.json"));
        // Writing creates the missing parent folders.
        QVERIFY(fresh.write(s).has_value());
        QCOMPARE(fresh.read(), SettingsRead(s));
    }

    // The user's file as the agent writes it: adding and then removing our
    // entry changes no other byte (big integers, member order, floats,
    // escapes and non-ASCII text included).
    void mergeKeepsEveryOtherByte()
    {
        const QString path = TestSupport::makeTempDir() + QStringLiteral("/settings.json");
        const QByteArray before = kUserSettingsBefore;
        QVERIFY(TestSupport::writeFile(path, before));
        ClaudeSettingsFile file(path);
        const auto read = file.read();
        QVERIFY(read.has_value());
        const auto m = ClaudeHookManager::merged(*read, kCmd);
        QVERIFY(m.has_value());
        QVERIFY(file.write(*m).has_value());
        // Our entry is encoded on its own, then indented by six more spaces after each newline so
        // it sits at the depth of the Notification list items.
        const QByteArray entry = ClaudeSettingsFile::encode(ClaudeHookManager::corvantaEntry(kCmd)).trimmed()
                                     .replace("\n", "\n      ");
        QByteArray expected = before;
        // The expected file is the original with a comma after the "say a" entry, followed by our
        // entry as the last Notification item.
        expected.replace("\"say a\"\n          }\n        ]\n      }\n", "\"say a\"\n          }\n        ]\n      },\n      " + entry + "\n");
        QCOMPARE(TestSupport::readFile(path), expected);
        // The expected text still holds an integer beyond the signed 64-bit range, which must pass
        // through the round trip unchanged.
        QVERIFY(expected.contains("12345678901234567890"));

        const auto r = ClaudeHookManager::removed(*file.read());
        QVERIFY(r.has_value());
        QVERIFY(file.write(*r).has_value());
        // After removal, the file is byte for byte what it was before the merge.
        QCOMPARE(TestSupport::readFile(path), before);
    }

    void parseAttention_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("hasHeader");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("message");
        // Every accepting row sends this id, in one letter case or the other, and the check
        // compares it as a QUuid.
        const QByteArray upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
        const QString stock = QStringLiteral("Claude needs your attention");
        QTest::newRow("message") << upper << true << QByteArray(R"({"message":"Needs permission"})") << true
                                 << QStringLiteral("Needs permission");
        QTest::newRow("lower-case id") << upper.toLower() << true << QByteArray(R"({"message":"hi"})") << true
                                       << QStringLiteral("hi");
        // Problems with the body never reject the request. They only fall back to the stock
        // message.
        QTest::newRow("not json") << upper << true << QByteArray("hello") << true << stock;
        QTest::newRow("not an object") << upper << true << QByteArray("[1]") << true << stock;
        QTest::newRow("no message") << upper << true << QByteArray(R"({"title":"x"})") << true << stock;
        QTest::newRow("empty message") << upper << true << QByteArray(R"({"message":""})") << true << stock;
        QTest::newRow("message not text") << upper << true << QByteArray(R"({"message":3})") << true << stock;
        // An absent header and a present but empty one are both refused.
        QTest::newRow("no header") << QByteArray() << false << QByteArray("{}") << false << QString();
        QTest::newRow("empty header") << QByteArray() << true << QByteArray("{}") << false << QString();
        // Only the bare 36-character dashed form is accepted, so braces, missing dashes or a
        // non-hex digit are refused.
        QTest::newRow("braces") << "{" + upper + "}" << true << QByteArray("{}") << false << QString();
        QTest::newRow("no dashes") << QByteArray("0F8FAD5BD9CB469FA16570867728950E") << true << QByteArray("{}")
                                   << false << QString();
        QTest::newRow("not hex") << QByteArray("0F8FAD5B-D9CB-469F-A165-70867728950G") << true << QByteArray("{}")
                                 << false << QString();
    }

    void parseAttention()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, hasHeader);
        QFETCH(QByteArray, body);
        QFETCH(bool, accepted);
        QFETCH(QString, message);
        // hasHeader tells an absent header (nullopt) apart from one with an empty value.
        const auto e = ::parseAttention(hasHeader ? std::optional<QByteArray>(header) : std::nullopt, body);
        QCOMPARE(e.has_value(), accepted);
        // A refused row has no event to inspect.
        if (!accepted) return;
        QCOMPARE(e->sessionID, QUuid::fromString(QLatin1String("0F8FAD5B-D9CB-469F-A165-70867728950E")));
        QCOMPARE(e->message, message);
    }
};

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestAttentionHook)
#include "tst_attentionhook.moc"
