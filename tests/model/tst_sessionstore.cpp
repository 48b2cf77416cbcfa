/*
 * Tests the JSON form of PersistedSession and how SessionStore keeps open sessions, closed
 * sessions and a selected index in a UserDefaults file. Each test gets a new UserDefaults from
 * init, which cleanup drops, so keys written by one test are not seen by the next. The helpers
 * full and minimal build a record with the optional fields filled in and one with only directory
 * and style. The data-driven tests write raw bytes or QVariants straight under the store's keys.
 * They then check how loadOpenOutcome, loadSelectedIndex and decode sort those values into a list,
 * missing, corrupt or empty.
 */
#include "model/PersistedSession.h"
#include "model/SessionStore.h"
#include "platform/UserDefaults.h"

#include "common/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace TestSupport;

namespace {

// Record with the optional text fields and the worktree flag set, so a round trip has to write and
// read back each of them; kindRaw is left at its default.
PersistedSession full()
{
    PersistedSession p;
    p.workingDirectory = QStringLiteral("/w/app");
    p.styleRaw = QStringLiteral("acp");
    p.customName = QStringLiteral("Mine");
    p.localhostURL = QStringLiteral("http://localhost:3000");
    p.acpSessionId = QStringLiteral("sess-1");
    p.worktreeBranch = QStringLiteral("corvanta/app-2");
    p.worktreePath = QStringLiteral("/h/.corvanta/worktrees/app/corvanta-app-2");
    p.worktreeCreatedByCorvanta = true;
    p.worktreeBase = QStringLiteral("/w/app");
    return p;
}

// Only the two fields the decoder requires; every optional field stays absent, which is what
// minimalRecordHasThreeKeys relies on.
PersistedSession minimal(const QString& dir = QStringLiteral("/w/a"))
{
    PersistedSession p;
    p.workingDirectory = dir;
    p.styleRaw = QStringLiteral("terminal");
    return p;
}

} // namespace

class TestSessionStore : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void recordRoundTrip();
    void minimalRecordHasThreeKeys();
    void decodeRecord_data();
    void decodeRecord();
    void equalityAbsentVersusEmpty();
    void emptyListStoredAsEmptyArray();
    void openOutcome_data();
    void openOutcome();
    void selectedIndex_data();
    void selectedIndex();
    void saveOpenWithoutSelectionRemovesIndex();
    void closedListReadsEmptyWhenDamaged();
    void unknownKeysDropAtNextSave();

private:
    // Held by pointer so cleanup can destroy it and init can build a new one on a new file path.
    std::unique_ptr<UserDefaults> m_defaults;
};

void TestSessionStore::init()
{
    // Runs before each test function, so every test starts from whatever file makeTempDir gives
    // rather than one written earlier.
    m_defaults = std::make_unique<UserDefaults>(makeTempDir() + QStringLiteral("/defaults.json"));
}

void TestSessionStore::cleanup() { m_defaults.reset(); }

void TestSessionStore::recordRoundTrip()
{
    const QList<PersistedSession> list{full(), minimal()};
    const QByteArray data = PersistedSession::encodeList(list);
    // Compact JSON: the indented format would add newlines and a space after each colon.
    QVERIFY(!data.contains('\n') && !data.contains(": ")); // compact
    // Comparing against an optional checks that decoding succeeded and that every record came back
    // equal.
    QCOMPARE(PersistedSession::decodeList(data), std::optional(list));
    const QJsonObject o = QJsonDocument::fromJson(data).array().at(0).toObject();
    // The flag must be stored as a JSON boolean; a string "true" is rejected on decode (see the
    // "flag as text" row).
    QCOMPARE(o.value("worktreeCreatedByCorvanta").type(), QJsonValue::Bool);
    // full() never sets kindRaw, so this shows the default "claude" is written out explicitly.
    QCOMPARE(o.value("kindRaw").toString(), QStringLiteral("claude"));
}

void TestSessionStore::minimalRecordHasThreeKeys()
{
    const QJsonObject o = minimal().toJson();
    QStringList keys = o.keys();
    keys.sort();
    // Absent optionals are omitted rather than written as null, while kindRaw is always present,
    // giving exactly three keys.
    QCOMPARE(keys, (QStringList{"kindRaw", "styleRaw", "workingDirectory"}));
}

void TestSessionStore::decodeRecord_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("kind");
    // The kind column is the kindRaw expected after decoding: a missing or null kindRaw falls back
    // to "claude", and an unknown kind such as "codex" is kept as text. Style text and an empty
    // directory are not validated.
    QTest::newRow("two keys") << QByteArray(R"({"workingDirectory":"/a","styleRaw":"terminal"})") << true << "claude";
    QTest::newRow("null kind") << QByteArray(R"({"workingDirectory":"/a","styleRaw":"x","kindRaw":null})") << true << "claude";
    QTest::newRow("other kind kept") << QByteArray(R"({"workingDirectory":"","styleRaw":"ACP","kindRaw":"codex"})") << true << "codex";
    QTest::newRow("null optionals") << QByteArray(R"({"workingDirectory":"/a","styleRaw":"acp","customName":null,"worktreeCreatedByCorvanta":null})") << true << "claude";
    QTest::newRow("unknown key ignored") << QByteArray(R"({"workingDirectory":"/a","styleRaw":"acp","future":[1,2]})") << true << "claude";
    // A failing row has a missing required key or a value of the wrong JSON type. A null optional
    // is accepted, but a number or string in place of text or a boolean is not.
    QTest::newRow("no style") << QByteArray(R"({"workingDirectory":"/a"})") << false << "";
    QTest::newRow("style not text") << QByteArray(R"({"workingDirectory":"/a","styleRaw":1})") << false << "";
    QTest::newRow("flag as text") << QByteArray(R"({"workingDirectory":"/a","styleRaw":"acp","worktreeCreatedByCorvanta":"true"})") << false << "";
    QTest::newRow("name as number") << QByteArray(R"({"workingDirectory":"/a","styleRaw":"acp","customName":3})") << false << "";
    QTest::newRow("kind as number") << QByteArray(R"({"workingDirectory":"/a","styleRaw":"acp","kindRaw":1})") << false << "";
    QTest::newRow("not an object") << QByteArray(R"("x")") << false << "";
}

// One bad element makes the whole list unreadable.
void TestSessionStore::decodeRecord()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, ok);
    QFETCH(QString, kind);
    // Strips the brackets from a one-element encoded list with mid(1).chopped(1). For example,
    // [{...}] becomes {...}, and the result is rebuilt as [valid,row], so the row is always the
    // second element.
    const QByteArray list = "[" + PersistedSession::encodeList({minimal()}).mid(1).chopped(1) + "," + json + "]";
    const auto decoded = PersistedSession::decodeList(list);
    QCOMPARE(bool(decoded), ok);
    if (ok) {
        QCOMPARE(decoded->size(), 2);
        QCOMPARE(decoded->at(1).kindRaw, kind);
    }
    SessionStore store(m_defaults.get());
    // The same bytes go under both keys to show the two failure modes: the open list reports
    // corrupt, while the closed list quietly reads as empty.
    m_defaults->set(store.openKey, list);
    m_defaults->set(store.closedKey, list);
    QCOMPARE(store.loadOpenOutcome().kind, ok ? OpenLoad::Kind::list : OpenLoad::Kind::corrupt);
    QCOMPARE(store.decode(store.closedKey).size(), ok ? 2 : 0);
}

void TestSessionStore::equalityAbsentVersusEmpty()
{
    PersistedSession a = minimal();
    PersistedSession b = minimal();
    QCOMPARE(a, b);
    // A null QString still makes the optional present, so this differs from a record whose
    // customName is absent.
    b.customName = QString();
    QVERIFY(!(a == b));
    // QString equality treats null and empty as the same, so only presence matters, not nullness.
    a.customName = QStringLiteral("");
    QCOMPARE(a, b);
    // List equality also checks length, so a one-element list differs from a two-element one.
    QVERIFY(!(QList<PersistedSession>{a} == QList<PersistedSession>{a, a}));
}

void TestSessionStore::emptyListStoredAsEmptyArray()
{
    SessionStore store(m_defaults.get());
    // An empty list is written as "[]" rather than removing the key, so the next load reports an
    // empty list, not missing.
    store.saveOpen({}, std::nullopt);
    QCOMPARE(m_defaults->data(store.openKey), std::optional<QByteArray>("[]"));
    const OpenLoad load = store.loadOpenOutcome();
    QCOMPARE(load.kind, OpenLoad::Kind::list);
    QVERIFY(load.sessions.isEmpty());
}

void TestSessionStore::openOutcome_data()
{
    QTest::addColumn<QVariant>("stored"); // invalid: nothing stored
    QTest::addColumn<int>("kind");
    QTest::newRow("nothing") << QVariant() << int(OpenLoad::Kind::missing);
    // Only byte data is parsed. A string or number under the key counts as missing even when, like
    // "[]", it holds valid JSON.
    QTest::newRow("text instead of data") << QVariant(QStringLiteral("[]")) << int(OpenLoad::Kind::missing);
    QTest::newRow("number") << QVariant(qint64(3)) << int(OpenLoad::Kind::missing);
    QTest::newRow("garbage data") << QVariant(QByteArray("[{")) << int(OpenLoad::Kind::corrupt);
    // Valid JSON that is not an array is corrupt, as is unparsable data.
    QTest::newRow("object data") << QVariant(QByteArray("{}")) << int(OpenLoad::Kind::corrupt);
    QTest::newRow("list") << QVariant(PersistedSession::encodeList({minimal(), full()})) << int(OpenLoad::Kind::list);
}

void TestSessionStore::openOutcome()
{
    QFETCH(QVariant, stored);
    QFETCH(int, kind);
    SessionStore store(m_defaults.get());
    if (stored.isValid()) m_defaults->set(store.openKey, stored);
    const OpenLoad load = store.loadOpenOutcome();
    QCOMPARE(int(load.kind), kind);
    if (load.kind == OpenLoad::Kind::list) QCOMPARE(load.sessions, (QList<PersistedSession>{minimal(), full()}));
}

void TestSessionStore::selectedIndex_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected"); // -100: absent
    QTest::newRow("missing") << QVariant() << -100;
    QTest::newRow("integer") << QVariant(qint64(2)) << 2;
    QTest::newRow("negative kept") << QVariant(qint64(-1)) << -1;
    // A double is accepted only when it has no fraction, so 3.0 reads as 3 and 1.5 as absent.
    // Numeric text such as "1" is also absent, and negative values are not range-checked.
    QTest::newRow("integral double") << QVariant(3.0) << 3;
    QTest::newRow("fraction") << QVariant(1.5) << -100;
    QTest::newRow("text") << QVariant(QStringLiteral("1")) << -100;
}

void TestSessionStore::selectedIndex()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    SessionStore store(m_defaults.get());
    if (stored.isValid()) m_defaults->set(store.selectedKey, stored);
    // Through a fresh store on the same file, so the stored type is what counts.
    UserDefaults reread(m_defaults->filePath());
    SessionStore again(&reread);
    QCOMPARE(again.loadSelectedIndex(), expected == -100 ? std::nullopt : std::optional<int>(expected));
}

void TestSessionStore::saveOpenWithoutSelectionRemovesIndex()
{
    SessionStore store(m_defaults.get());
    // Saving with an index stores it; saving again with nullopt must delete the key, not leave the
    // old 0 behind.
    store.saveOpen({minimal()}, 0);
    QCOMPARE(store.loadSelectedIndex(), std::optional<int>(0));
    store.saveOpen({minimal()}, std::nullopt);
    QVERIFY(!m_defaults->contains(store.selectedKey));
    QVERIFY(!store.loadSelectedIndex());
}

void TestSessionStore::closedListReadsEmptyWhenDamaged()
{
    SessionStore store(m_defaults.get());
    // An absent closed key reads as an empty list. Unlike the open list, a damaged value also
    // reads as empty, with no corrupt outcome.
    QVERIFY(store.decode(store.closedKey).isEmpty());
    store.encode({full(), minimal()}, store.closedKey);
    QCOMPARE(store.decode(store.closedKey), (QList<PersistedSession>{full(), minimal()}));
    m_defaults->set(store.closedKey, QStringLiteral("not data"));
    QVERIFY(store.decode(store.closedKey).isEmpty());
}

void TestSessionStore::unknownKeysDropAtNextSave()
{
    SessionStore store(m_defaults.get());
    // The extra key is accepted on load but not kept in PersistedSession, so saveOpen writes only
    // the known fields.
    m_defaults->set(store.openKey, QByteArray(R"([{"workingDirectory":"/a","styleRaw":"terminal","extra":1}])"));
    const OpenLoad load = store.loadOpenOutcome();
    QCOMPARE(load.kind, OpenLoad::Kind::list);
    store.saveOpen(load.sessions, 0);
    QVERIFY(!m_defaults->data(store.openKey)->contains("extra"));
}

// Runs the tests without a GUI application object; the .moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestSessionStore)
#include "tst_sessionstore.moc"
