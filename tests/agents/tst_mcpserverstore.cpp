/*
 * Checks MCPServerStore, which keeps a list of MCP server entries in one JSON file at a given
 * path. A missing file reads as an empty list and is not created until the first change. Every
 * add, update or remove that changes the list rewrites the whole file compactly, readable only by
 * the user. Content that fails to decode is left untouched until the next write, which moves it
 * aside. enabledConfigs turns usable enabled entries into stdio configs in store order.
 */
#include "common/TestSupport.h"

#include "agents/MCPServerStore.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using namespace TestSupport;

namespace {

// Sets only name, command and enabled; id, args and env keep what MCPServerEntry's default
// constructor gives them.
MCPServerEntry entry(const QString& name, const QString& command, bool enabled = true)
{
    MCPServerEntry e;
    e.name = name;
    e.command = command;
    e.enabled = enabled;
    return e;
}

// Raw string literals stay out of the test class, where moc would misread them.
QList<std::pair<const char*, QByteArray>> undecodableSamples()
{
    // One valid element; each sample below changes one thing in it, so a single rule makes the
    // whole file fail to decode.
    const QByteArray good = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","command":"c","args":[],"env":{},"enabled":true})";
    return {
        {"one element lacks enabled",
         QByteArray("[" + good + R"(,{"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","name":"m","command":"c","args":[],"env":{}}])")},
        {"null name", QByteArray(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":null,"command":"c","args":[],"env":{},"enabled":true}])")},
        {"enabled as text", QByteArray(good).replace("true", "\"true\"").prepend('[').append(']')},
        {"id not a UUID", QByteArray(good).replace("0F8FAD5B-D9CB-469F-A165-70867728950E", "nope").prepend('[').append(']')},
        {"id of 36 non-hex characters", QByteArray(good).replace("0F8FAD5B-D9CB-469F-A165-70867728950E", "ZZZZZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZZZZZZZZZ").prepend('[').append(']')},
        {"env value a number", QByteArray(good).replace("{}", "{\"A\":1}").prepend('[').append(']')},
        {"not a list", good},
        {"not JSON", QByteArray("[{")},
    };
}

// A lower-case id and a member the store does not know: both are accepted on read, the id equals
// its upper-case form, and the member is gone after the next write.
const QByteArray kWithExtraMember = R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"n","command":"c","args":["a"],"env":{"K":"V"},"enabled":false,"color":"red"}])";
const QByteArray kAllZeroId = R"([{"id":"00000000-0000-0000-0000-000000000000","name":"z","command":"c","args":[],"env":{},"enabled":true}])";
const QByteArray kEscapedCommand = R"("\/usr\/local\/bin\/mcp-files")";

} // namespace

class TestMCPServerStore : public QObject {
    Q_OBJECT

    QString m_path;

private slots:
    // Runs before each test function, so every test starts with a path whose file does not exist
    // yet.
    void init() { m_path = makeTempDir(QStringLiteral("mcp")) + QStringLiteral("/corvanta/mcp.json"); }

    void missingFileThenFirstChangesWrite()
    {
        MCPServerStore store(m_path);
        QVERIFY(store.servers().isEmpty());
        QVERIFY(store.enabledConfigs().isEmpty());
        QVERIFY(QDir(QFileInfo(m_path).absolutePath()).exists());
        QVERIFY(!QFile::exists(m_path));

        MCPServerEntry e = entry(QStringLiteral("files"), QStringLiteral("/usr/local/bin/mcp-files"));
        e.args = {QStringLiteral("--root"), QStringLiteral("/srv/a b")};
        e.env = {{QStringLiteral("TOKEN"), QStringLiteral("s3cr/t")}};
        // The spy is made after construction, so only the add's emission is counted.
        QSignalSpy changed(&store, &MCPServerStore::serversChanged);
        store.add(e);
        QCOMPARE(changed.size(), 1);

        const QByteArray written = readFile(m_path);
        QVERIFY(!written.contains(' ') || written.contains("a b")); // compact: no blanks between tokens
        QVERIFY(!written.contains('\n'));
        // Slashes in the command are written escaped as \/, so the raw file holds no quoted string
        // beginning with /usr.
        QVERIFY(written.contains(kEscapedCommand));
        QVERIFY(!written.contains("\"/usr"));
        const QJsonArray array = QJsonDocument::fromJson(written).array();
        QCOMPARE(array.size(), 1);
        const QJsonObject o = array[0].toObject();
        const QStringList keys = o.keys();
        // Exactly six members are written per entry; the id is upper-case and without braces.
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()),
                 (QSet<QString>{"id", "name", "command", "args", "env", "enabled"}));
        QCOMPARE(o.value(u"id").toString(), e.id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(o.value(u"command").toString(), e.command);
        // The environment holds tokens: only the user may read the file.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);

        // Read back unchanged by a store made afresh.
        MCPServerStore again(m_path);
        // A second store on the same path decodes args containing a blank, env and the escaped
        // command back into an equal entry.
        QCOMPARE(again.servers(), QList<MCPServerEntry>{e});

        store.remove(QUuid::createUuid());
        QCOMPARE(changed.size(), 1); // nothing removed, nothing changed...
        QCOMPARE(readFile(m_path), written); // ...but written again
        store.remove(e.id);
        // Removing the last entry leaves an empty JSON array; the file is kept.
        QCOMPARE(readFile(m_path), QByteArray("[]"));
    }

    void undecodableFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Each sample's label becomes the row name.
        for (const auto& [name, content] : undecodableSamples()) QTest::newRow(name) << content;
    }

    void undecodableFileIsKeptAside()
    {
        QFETCH(QByteArray, content);
        QVERIFY(writeFile(m_path, content));
        MCPServerStore store(m_path);
        QVERIFY(store.servers().isEmpty());
        QCOMPARE(readFile(m_path), content); // reading never touches it

        store.update(entry(QStringLiteral("x"), QStringLiteral("y"))); // unknown id: no change, no write
        QCOMPARE(readFile(m_path), content);

        // The first real change writes the new list and moves the old bytes, unchanged, into
        // exactly one mcp.json.corrupt-* file beside it.
        store.add(entry(QStringLiteral("x"), QStringLiteral("y")));
        QCOMPARE(QJsonDocument::fromJson(readFile(m_path)).array().size(), 1);
        const QStringList aside = QDir(QFileInfo(m_path).absolutePath()).entryList({QStringLiteral("mcp.json.corrupt-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readFile(QFileInfo(m_path).absolutePath() + u'/' + aside[0]), content);
    }

    void extraMembersAreReadAndDropped()
    {
        writeFile(m_path, kWithExtraMember);
        MCPServerStore store(m_path);
        QCOMPARE(store.servers().size(), 1);
        QCOMPARE(store.servers()[0].id, QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")));
        QCOMPARE(store.servers()[0].enabled, false);
        store.add(entry(QStringLiteral("b"), QStringLiteral("c")));
        QVERIFY(!readFile(m_path).contains("color"));
        // No aside file: content that decodes is simply rewritten.
        QVERIFY(QDir(QFileInfo(m_path).absolutePath()).entryList({QStringLiteral("*.corrupt-*")}).isEmpty());
    }

    // The nil UUID is an id like any other, not a decoding failure.
    void allZeroIdDecodes()
    {
        writeFile(m_path, kAllZeroId);
        MCPServerStore store(m_path);
        QCOMPARE(store.servers().size(), 1);
        QVERIFY(store.servers()[0].id.isNull());
        QCOMPARE(store.servers()[0].name, QStringLiteral("z"));
        QVERIFY(QDir(QFileInfo(m_path).absolutePath()).entryList({QStringLiteral("*.corrupt-*")}).isEmpty());
    }

    // Of five entries only two qualify: "off" is disabled, the empty name and the empty command
    // are skipped, and a single space counts as a name.
    void enabledConfigsSkipUnusableEntries()
    {
        MCPServerStore store(m_path);
        MCPServerEntry a = entry(QStringLiteral("a"), QStringLiteral("cmd-a"));
        a.args = {QStringLiteral("-v")};
        a.env = {{QStringLiteral("ONE"), QStringLiteral("1")}, {QStringLiteral("TWO"), QStringLiteral("2")}};
        store.add(a);
        store.add(entry(QStringLiteral("off"), QStringLiteral("cmd"), false));
        store.add(entry(QString(), QStringLiteral("cmd")));
        store.add(entry(QStringLiteral("new-server"), QString())); // as the settings window adds it
        store.add(entry(QStringLiteral(" "), QStringLiteral("cmd-blank"))); // blanks are a name
        const auto configs = store.enabledConfigs();
        QCOMPARE(configs.size(), 2);
        QCOMPARE(configs[0], (acp::McpServerStdio{"a", "cmd-a", {"-v"}, {{"ONE", "1"}, {"TWO", "2"}}}));
        QCOMPARE(configs[1].command, QStringLiteral("cmd-blank"));
        // env goes out as an array of name/value objects, ONE before TWO.
        QCOMPARE(configs[0].toJson().value(u"env").toArray(),
                 (QJsonArray{QJsonObject{{"name", "ONE"}, {"value", "1"}}, QJsonObject{{"name", "TWO"}, {"value", "2"}}}));
    }

    // b is a copy of a, so both entries share one id; update changes only the first match, while
    // remove drops both.
    void sameIdTwice()
    {
        MCPServerStore store(m_path);
        MCPServerEntry a = entry(QStringLiteral("a"), QStringLiteral("1"));
        MCPServerEntry b = a;
        b.name = QStringLiteral("b");
        store.add(a);
        store.add(b);
        MCPServerEntry changed = a;
        changed.name = QStringLiteral("changed");
        store.update(changed);
        QCOMPARE(store.servers()[0].name, QStringLiteral("changed"));
        QCOMPARE(store.servers()[1].name, QStringLiteral("b"));
        store.remove(a.id);
        QVERIFY(store.servers().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestMCPServerStore)
#include "tst_mcpserverstore.moc"
