/*
 * Checks how terminal transcripts become a model name and a token count, and how an account email
 * is read from a settings file. The parse rows drive parseTerminalUsage with JSON-lines text.
 * reverseScanMatchesWholeParse writes the same kind of text to a file and requires the block-wise
 * backward scan in lastUsageInFile to agree with the whole-text parse. The live tests build a
 * temporary home, derive the transcript folder from a working directory and set file times to show
 * that the newest transcript by modification time is read. The account tests inject a fake date
 * and a fake content loader, count the loads, and show that the reader rereads only when the date
 * changes.
 */
#include "model/ClaudeAccountReader.h"
#include "model/TerminalUsageReader.h"

#include "common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <utime.h>

using namespace TestSupport;

namespace {

// Builds one qualifying assistant line. output_tokens is fixed at 999 and never shows up in any
// expected sum, so the used count is input + cacheRead + cacheCreate only, e.g. 5 + 100 + 2000 =
// 2105.
QByteArray assistantLine(const QString& model, int input, int cacheRead, int cacheCreate)
{
    return QStringLiteral(R"({"type":"assistant","message":{"role":"assistant","model":"%1","usage":{"input_tokens":%2,"cache_read_input_tokens":%3,"cache_creation_input_tokens":%4,"output_tokens":999}}})")
        .arg(model).arg(input).arg(cacheRead).arg(cacheCreate).toUtf8();
}

// Sets both access and modification time, so the live reader's ordering is driven by the times set
// here rather than by write order. A failing QVERIFY only returns from this helper: the failure is
// recorded, but the calling test keeps running.
void setMtime(const QString& path, qint64 secondsSinceEpoch)
{
    struct utimbuf t {};
    t.actime = t.modtime = secondsSinceEpoch;
    QVERIFY(::utime(QFile::encodeName(path).constData(), &t) == 0);
}

} // namespace

class TestUsageReader : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void reverseScanMatchesWholeParse_data();
    void reverseScanMatchesWholeParse();
    void projectFolderName_data();
    void projectFolderName();
    void liveReadsNewestTranscript();
    void liveWithoutFolderIsAbsent();
    void accountEmail_data();
    void accountEmail();
    void accountReaderCachesByModificationDate();
    void liveAccountReader();
};

void TestUsageReader::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("model");   // empty: absent
    QTest::addColumn<qint64>("used");

    const QByteArray a = assistantLine("claude-opus-4", 5, 100, 2000);
    QTest::newRow("sum of three input kinds") << a << "claude-opus-4" << qint64(2105);
    QTest::newRow("later assistant wins")
        << assistantLine("m1", 1, 1, 1) + "\n" + assistantLine("m2", 10, 0, 0) + "\n" << "m2" << qint64(10);
    QTest::newRow("user line keeps earlier")
        << a + "\n" + R"({"message":{"role":"user","model":"x","usage":{"input_tokens":1}}})" << "claude-opus-4" << qint64(2105);
    QTest::newRow("no usage keeps earlier")
        << a + "\n" + R"({"message":{"role":"assistant","model":"x"}})" << "claude-opus-4" << qint64(2105);
    QTest::newRow("no model keeps earlier")
        << a + "\n" + R"({"message":{"role":"assistant","usage":{"input_tokens":7}}})" << "claude-opus-4" << qint64(2105);
    QTest::newRow("trailing partial line skipped")
        << a + "\n" + assistantLine("cut", 1, 2, 3).left(40) << "claude-opus-4" << qint64(2105);
    QTest::newRow("only input tokens")
        << QByteArray(R"({"message":{"role":"assistant","model":"m","usage":{"input_tokens":42}}})") << "m" << qint64(42);
    // The string "5" and the fraction 2.5 both count as 0, leaving only the integral 3.
    QTest::newRow("non-integer counts as zero")
        << QByteArray(R"({"message":{"role":"assistant","model":"m","usage":{"input_tokens":"5","cache_read_input_tokens":2.5,"cache_creation_input_tokens":3}}})")
        << "m" << qint64(3);
    // Numbers outside the qint64 range, in either direction, count as 0, so the sum is just 4.
    QTest::newRow("out of range counts as zero")
        << QByteArray(R"({"message":{"role":"assistant","model":"m","usage":{"input_tokens":1e300,"cache_read_input_tokens":-1e300,"cache_creation_input_tokens":4}}})")
        << "m" << qint64(4);
    // 9e18 + 9e18 + 1 exceeds the qint64 maximum of about 9.22e18, so the sum is clamped there
    // instead of wrapping to a negative value.
    QTest::newRow("sum saturates")
        << QByteArray(R"({"message":{"role":"assistant","model":"m","usage":{"input_tokens":9000000000000000000,"cache_read_input_tokens":9000000000000000000,"cache_creation_input_tokens":1}}})")
        << "m" << std::numeric_limits<qint64>::max();
    // A blank line, a JSON array and non-JSON text are all skipped. With no qualifying line the
    // result is absent.
    QTest::newRow("no assistant line") << QByteArray(R"({"message":{"role":"user"}})" "\n\n[1,2]\nnot json\n") << "" << qint64(0);
    QTest::newRow("empty") << QByteArray() << "" << qint64(0);
    // Qualification rests on message.role, not on the top-level type. An empty usage object still
    // qualifies and sums to 0.
    QTest::newRow("type not consulted")
        << QByteArray(R"({"type":"user","message":{"role":"assistant","model":"t","usage":{}}})") << "t" << qint64(0);
}

void TestUsageReader::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, model);
    QFETCH(qint64, used);
    const auto u = parseTerminalUsage(QString::fromUtf8(text));
    // An empty expected model marks an absent result, so no row that expects a value can expect an
    // empty model.
    if (model.isEmpty()) {
        QVERIFY(!u);
        return;
    }
    QVERIFY(u);
    QCOMPARE(u->modelId, model);
    QCOMPARE(u->usedTokens, used);
}

// The file reader scans backwards in blocks; it must agree with a whole
// parse, also when lines straddle block borders.
void TestUsageReader::reverseScanMatchesWholeParse_data()
{
    QTest::addColumn<QByteArray>("text");
    // Builds 3000 assistant/user pairs whose user lines are padded by i % 97 characters, so line
    // ends fall at many different offsets against the reader's blocks.
    QByteArray big;
    for (int i = 0; i < 3000; ++i) {
        big += assistantLine(QStringLiteral("model-%1").arg(i), i, 1, 1) + "\n";
        big += R"({"message":{"role":"user","content":")" + QByteArray(i % 97, 'x') + "\"}}\n";
    }
    QTest::newRow("many blocks, user line last") << big;
    // Ends with a 200000-byte user line and no trailing newline. The scan has to read past it
    // before it reaches the last assistant line.
    QTest::newRow("huge trailing non-qualifying line")
        << big + R"({"message":{"role":"user","content":")" + QByteArray(200000, 'y') + "\"}}";
    // The qualifying line is 150000 bytes long and is followed by an empty line. The result must
    // be "long" with 9 tokens, not the short line before it.
    QTest::newRow("assistant line longer than a block")
        << assistantLine("tiny", 1, 2, 3) + "\n" + R"({"message":{"role":"assistant","model":"long","pad":")"
               + QByteArray(150000, 'z') + R"(","usage":{"input_tokens":9}}})" + "\n\n";
    // A single line with no newline at all, so the scan must reach the very start of the file.
    QTest::newRow("first line only") << assistantLine("only", 3, 0, 0);
    QTest::newRow("nothing qualifies") << QByteArray("a\nb\n\n");
}

void TestUsageReader::reverseScanMatchesWholeParse()
{
    QFETCH(QByteArray, text);
    const QString path = makeTempDir() + QStringLiteral("/t.jsonl");
    QVERIFY(writeFile(path, text));
    // The whole-text parser is the reference for the file reader, including the case where both
    // return nothing.
    QCOMPARE(TerminalUsageReader::lastUsageInFile(path), parseTerminalUsage(QString::fromUtf8(text)));
}

void TestUsageReader::projectFolderName_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("name");
    // Each '/' and '.' becomes '-'. A trailing slash keeps its '-', and spaces pass through
    // unchanged.
    QTest::newRow("dots") << "/Users/dev/my.app" << "-Users-dev-my-app";
    QTest::newRow("trailing slash") << "/Users/dev/my.app/" << "-Users-dev-my-app-";
    QTest::newRow("spaces kept") << "/home/a b/x" << "-home-a b-x";
}

void TestUsageReader::projectFolderName()
{
    QFETCH(QString, dir);
    QFETCH(QString, name);
    QCOMPARE(TerminalUsageReader::projectFolderName(dir), name);
}

void TestUsageReader::liveReadsNewestTranscript()
{
    const QString home = makeTempDir(QStringLiteral("home"));
    const QString work = QStringLiteral("/srv/my.project");
    // The folder lies under home in .claude/projects, named by projectFolderName of the working
    // directory. The working directory itself never has to exist.
    const QString folder = TerminalUsageReader::transcriptFolder(home, work);
    QCOMPARE(folder, home + "/.claude/projects/-srv-my-project");
    QVERIFY(QDir().mkpath(folder));
    // The name that sorts first is the newer one: order by date, not name.
    QVERIFY(writeFile(folder + "/a.jsonl", assistantLine("newer", 1, 0, 0) + "\n"));
    QVERIFY(writeFile(folder + "/b.jsonl", assistantLine("older", 2, 0, 0) + "\n"));
    // The .txt file has the newest time but is ignored, so only .jsonl files are candidates.
    QVERIFY(writeFile(folder + "/c.txt", assistantLine("ignored", 3, 0, 0) + "\n"));
    setMtime(folder + "/a.jsonl", 2000000000);
    setMtime(folder + "/b.jsonl", 1900000000);
    setMtime(folder + "/c.txt", 2100000000);

    const auto reader = TerminalUsageReader::live(home);
    // a.jsonl has the later time (2000000000 against 1900000000), so "newer" with 1 token is read.
    QCOMPARE(reader.read(work), (TerminalUsage{QStringLiteral("newer"), 1}));
    // Moving b.jsonl past a.jsonl changes the answer of the same reader on its next read, so the
    // choice is made again on each read.
    setMtime(folder + "/b.jsonl", 2050000000);
    QCOMPARE(reader.read(work), (TerminalUsage{QStringLiteral("older"), 2}));
}

void TestUsageReader::liveWithoutFolderIsAbsent()
{
    const QString home = makeTempDir(QStringLiteral("home"));
    // A missing transcript folder and an empty one both give no usage.
    QVERIFY(!TerminalUsageReader::live(home).read(QStringLiteral("/nowhere")));
    QVERIFY(QDir().mkpath(TerminalUsageReader::transcriptFolder(home, QStringLiteral("/empty"))));
    QVERIFY(!TerminalUsageReader::live(home).read(QStringLiteral("/empty")));

    // A supplied transcript loader goes through the same parser.
    const auto fromText = TerminalUsageReader::fromTranscript([](const QString& dir) -> std::optional<QString> {
        if (dir == u"/x") return QString::fromUtf8(assistantLine("m", 1, 2, 3));
        return std::nullopt;
    });
    // 1 + 2 + 3 = 6, summed the same way as in parse.
    QCOMPARE(fromText.read(QStringLiteral("/x")), (TerminalUsage{QStringLiteral("m"), 6}));
    // A loader that returns nullopt means no usage.
    QVERIFY(!fromText.read(QStringLiteral("/y")));
}

void TestUsageReader::accountEmail_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("email");
    // Only a non-empty string at oauthAccount.emailAddress gives a value. An empty string, a
    // number, a non-object account, a top-level array and broken JSON all give nothing.
    QTest::newRow("present") << QByteArray(R"({"oauthAccount":{"emailAddress":"ann@example.com"},"x":1})") << "ann@example.com";
    QTest::newRow("empty") << QByteArray(R"({"oauthAccount":{"emailAddress":""}})") << "";
    QTest::newRow("not text") << QByteArray(R"({"oauthAccount":{"emailAddress":5}})") << "";
    QTest::newRow("account not object") << QByteArray(R"({"oauthAccount":"ann"})") << "";
    QTest::newRow("array top level") << QByteArray("[1]") << "";
    QTest::newRow("bad json") << QByteArray("{") << "";
}

void TestUsageReader::accountEmail()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, email);
    const auto got = parseClaudeAccountEmail(bytes);
    // An empty expected email stands for an absent result, which is why the empty-string row
    // expects nothing.
    if (email.isEmpty())
        QVERIFY(!got);
    else
        QCOMPARE(got, std::optional<QString>(email));
}

void TestUsageReader::accountReaderCachesByModificationDate()
{
    std::optional<QDateTime> mtime;
    std::optional<QByteArray> content;
    int loads = 0;
    // The two lambdas stand in for the file system: one reports the modification date, the other
    // counts content loads. Both capture the locals by reference, so the test can change them
    // between calls.
    ClaudeAccountReader reader(
        QStringLiteral("/fake/.claude.json"), [&](const QString&) { return mtime; },
        [&](const QString&) {
            ++loads;
            return content;
        });

    // Missing file: absent, and remembered.
    QVERIFY(!reader.currentEmail());
    QVERIFY(!reader.currentEmail());
    // With no date the file counts as missing. That costs one load, and the absent answer is
    // reused on the second call.
    QCOMPARE(loads, 1);

    // Created: the next call reads it.
    const QDateTime t1 = QDateTime::fromSecsSinceEpoch(1000);
    mtime = t1;
    content = R"({"oauthAccount":{"emailAddress":"a@b.c"}})";
    QCOMPARE(reader.currentEmail(), std::optional<QString>("a@b.c"));
    QCOMPARE(loads, 2);

    // Rewritten with the same date: the old answer stays.
    content = R"({"oauthAccount":{"emailAddress":"new@b.c"}})";
    // Same date t1, new content, and no new load: the cached answer is keyed on the date alone.
    QCOMPARE(reader.currentEmail(), std::optional<QString>("a@b.c"));
    QCOMPARE(loads, 2);

    // A new date forces a third load and returns the new address.
    mtime = QDateTime::fromSecsSinceEpoch(2000);
    QCOMPARE(reader.currentEmail(), std::optional<QString>("new@b.c"));
    QCOMPARE(loads, 3);
}

void TestUsageReader::liveAccountReader()
{
    const QString home = makeTempDir(QStringLiteral("home"));
    auto reader = ClaudeAccountReader::live(home);
    // live places the settings file directly in home.
    QCOMPARE(reader.path(), home + "/.claude.json");
    QVERIFY(!reader.currentEmail());
    QVERIFY(writeFile(home + "/.claude.json", R"({"oauthAccount":{"emailAddress":"me@x.org"}})"));
    // The next call picks up the file written after the first, absent answer.
    QCOMPARE(reader.currentEmail(), std::optional<QString>("me@x.org"));
}

QTEST_GUILESS_MAIN(TestUsageReader)
#include "tst_usagereader.moc"
