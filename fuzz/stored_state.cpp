// Files the application reads back: the settings file, session lists and
// backup snapshots, "mcp.json" and the agent's usage transcripts. The first
// byte picks the reader; the rest is the file.

#include "FuzzSupport.h"

#include "agents/MCPServerStore.h"
#include "model/PersistedSession.h"
#include "model/SessionBackup.h"
#include "model/TerminalUsageReader.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

// Set once in LLVMFuzzerInitialize to the temporary folder's path; every file the readers open is
// written there.
QString g_dir;

// Writes the content under the given name, replacing any earlier file of that name. The file is
// closed when f goes out of scope at return, before the caller opens the path.
QString writeFile(const QString& name, const QByteArray& content)
{
    const QString path = g_dir + u'/' + name;
    QFile f(path);
    FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "temporary file");
    f.write(content);
    return path;
}

// Removes every file, hidden and system ones included, so files from one input are gone before the
// next input runs.
void clearFolder()
{
    QDir dir(g_dir);
    for (const QString& n : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) dir.remove(n);
}

// One key's answer to each typed getter; the defaulted == compares all seven fields.
struct Reading {
    bool contains = false;
    std::optional<QString> string;
    std::optional<qint64> integer;
    std::optional<double> real;
    std::optional<QByteArray> data;
    std::optional<QStringList> list;
    std::optional<bool> flag;
    bool operator==(const Reading&) const = default;
};

Reading readKey(const UserDefaults& d, const QString& key)
{
    return Reading{d.contains(key), d.string(key), d.integer(key), d.doubleValue(key),
                   d.data(key), d.stringList(key), d.optionalBool(key)};
}

// Every typed read of every key; after a write (which rewrites the whole
// file), each key reads back as it did.
void settingsFile(const QByteArray& content)
{
    // The key list always holds "selectedSessionIndex", whether or not the file has it, plus every
    // top-level key when the content parses as a JSON object.
    const QString path = writeFile(QStringLiteral("corvanta.json"), content);
    const QJsonDocument doc = QJsonDocument::fromJson(content);
    QStringList keys{QStringLiteral("selectedSessionIndex")};
    if (doc.isObject()) keys += doc.object().keys();
    QList<Reading> before;
    {
        // Read and written in its own scope, so this instance is destroyed before the file is
        // opened again below.
        UserDefaults d(path);
        for (const QString& k : keys) before.append(readKey(d, k));
        d.set(QStringLiteral("fuzz.written"), 1);
    }
    UserDefaults d(path);
    for (qsizetype i = 0; i < keys.size(); ++i) {
        // Skipped because the file may already hold this key, whose value the write above
        // replaced.
        if (keys[i] == u"fuzz.written") continue;
        const Reading after = readKey(d, keys[i]);
        const Reading& was = before[i];
        FUZZ_CHECK(after.real == was.real && after.contains == was.contains && after.string == was.string && after.integer == was.integer
                       && after.data == was.data && after.list == was.list && after.flag == was.flag,
                   "settings value changed on rewrite");
    }
    FUZZ_CHECK(d.integer(QStringLiteral("fuzz.written")) == 1, "written value");
}

void sessionList(const QByteArray& content)
{
    const auto list = PersistedSession::decodeList(content);
    if (!list) return;
    // Only input that decodes is checked: encoding it must give text that decodes to an equal
    // list.
    const QByteArray once = PersistedSession::encodeList(*list);
    const auto again = PersistedSession::decodeList(once);
    FUZZ_CHECK(again.has_value(), "an encoded session list does not decode");
    FUZZ_CHECK(*again == *list, "session list round trip");
}

void snapshot(const QByteArray& content)
{
    // A snapshot is a session list under a dated name.
    const qsizetype nl = content.indexOf('\n');
    // The first line is the name, or all of the content when there is no newline; the session list
    // is what follows the newline, and empty when there is none.
    const QString name = QString::fromUtf8(content.left(nl < 0 ? content.size() : nl));
    const QDateTime when = SessionBackup::dateFromName(name);
    FUZZ_CHECK(when.isValid(), "a snapshot name always gives a date");
    sessionList(nl < 0 ? QByteArray() : content.mid(nl + 1));
}

void mcpFile(const QByteArray& content)
{
    const auto servers = MCPServerStore::decode(content);
    if (!servers) return;
    const QByteArray once = MCPServerStore::encode(*servers);
    const auto again = MCPServerStore::decode(once);
    FUZZ_CHECK(again.has_value(), "an encoded mcp.json does not decode");
    // The second decode is compared by encoding it again and matching bytes.
    FUZZ_CHECK(MCPServerStore::encode(*again) == once, "mcp.json round trip");
}

// The file is read backwards in blocks; it must agree with a whole parse.
void transcript(const QByteArray& content)
{
    const auto whole = parseTerminalUsage(QString::fromUtf8(content));
    const QString path = writeFile(QStringLiteral("t.jsonl"), content);
    const auto fromFile = TerminalUsageReader::lastUsageInFile(path);
    // Invalid UTF-8 is repaired by the whole-text reading only.
    if (QString::fromUtf8(content).toUtf8() != content) return;
    FUZZ_CHECK(whole == fromFile, "reverse scan differs from the whole parse");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    // Static, so the folder lives for the whole run rather than only this call.
    static QTemporaryDir dir;
    g_dir = dir.path();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const QByteArray content = FuzzSupport::bytes(data + 1, size - 1);
    // The first byte modulo 5 picks the reader; for example 7 gives 2, the snapshot reader.
    switch (data[0] % 5) {
    case 0: settingsFile(content); break;
    case 1: sessionList(content); break;
    case 2: snapshot(content); break;
    case 3: mcpFile(content); break;
    case 4: transcript(content); break;
    }
    // Runs whichever reader was picked, so no files outlast the input.
    clearFolder();
    return 0;
}
