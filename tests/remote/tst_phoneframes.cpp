/*
 * Tests the phone wire protocol's JSON frames: ClientFrame (phone to computer), ServerFrame
 * (computer to phone) and the PhoneBase64 helpers. Sample frames from PhoneFrameSamples drive
 * round trips and comparisons with Qt's own JSON reader and writer. Hand-written texts check what
 * decoding tolerates and what it refuses, down to the error kind and key path. Exact-text rows fix
 * the bytes the encoders write. A Node script run through QProcess acts as an independent phone:
 * it writes client frames for us to read and checks the server frames we write.
 */
#include "remote/ClientFrame.h"
#include "remote/PhoneBase64.h"
#include "remote/ServerFrame.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include "common/TestSupport.h"
#include "remote/PhoneFrameSamples.h"

// These declarations let the QTest data columns and QFETCH hold frames and error kinds by value.
Q_DECLARE_METATYPE(ClientFrame)
Q_DECLARE_METATYPE(ServerFrame)
Q_DECLARE_METATYPE(PhoneFrameError::Kind)

using namespace PhoneFrameSamples;
using Kind = PhoneFrameError::Kind;

namespace {

// Rows expect uid(1) wherever this text appears, so uid(1) and this string must name the same
// UUID; the lower-case copy checks case-insensitive reading, and the peer is expected to flag it.
const QString idUpper = QStringLiteral("6F1C2A3B-4D5E-4F60-8A7B-000000000001");
const QString idLower = idUpper.toLower();

QByteArray j(const char* text)
{
    return QByteArray(text);
}

// Replaces each "@ID@" in a copy of the text. For example, withId(R"({"id":"@ID@"})", idLower)
// gives the same JSON with the lower-case id spliced in.
QByteArray withId(const QByteArray& text, const QString& id = idUpper)
{
    return QByteArray(text).replace("@ID@", id.toUtf8());
}

// JSON written with single quotes, for texts that hold no quote of their own.
QByteArray q(const char* text)
{
    return QByteArray(text).replace('\'', '"');
}

// ServerFrame::encode returns an optional that is empty when the frame cannot be written (see
// unencodable). The marker text keeps row names and byte comparisons readable instead of
// dereferencing an empty value.
QByteArray encoded(const ServerFrame& f)
{
    const auto text = f.encode();
    return text ? *text : QByteArray("<not encodable>");
}

QString typeOf(const QByteArray& text)
{
    // Reads the "t" member for row names only; text that is not a JSON object gives an empty name.
    return QJsonDocument::fromJson(text).object().value(QLatin1StringView("t")).toString();
}

// Runs the Node phone in one mode, feeding it `input`; its output, or an
// empty text when it could not run to a clean end.
QByteArray runPeer(const char* mode, const QByteArray& input = QByteArray())
{
    // A missing node only warns. start then fails, waitForStarted returns false and the caller
    // gets empty output, so its own checks fail.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) qWarning("node is not installed");
    QProcess p;
    // The mode ("client" or "server") is the script's only argument and chooses what it writes or
    // checks.
    p.start(node, {TestSupport::peersDir() + QStringLiteral("/phone-frames.mjs"), QString::fromLatin1(mode)});
    if (!p.waitForStarted(60000)) return QByteArray();
    p.write(input);
    // Closing stdin marks the end of input. A script that reads all of stdin before replying would
    // otherwise wait until the timeout.
    p.closeWriteChannel();
    // A timeout, crash or nonzero exit gives empty output rather than partial text.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return QByteArray();
    return p.readAllStandardOutput();
}

} // namespace

class TestPhoneFrames : public QObject {
    Q_OBJECT
private slots:
    // The samples must hold each variant alternative at least once. Pinning the variant sizes to
    // 31 and 26 makes a newly added alternative without a sample fail here. The sets count
    // distinct index() values, so repeated kinds among the samples are allowed.
    void everyKindOnce()
    {
        QSet<std::size_t> client, server;
        for (const auto& f : clientFrames()) client.insert(f.value.index());
        for (const auto& f : serverFrames()) server.insert(f.value.index());
        QCOMPARE(std::variant_size_v<ClientFrame::Value>, std::size_t(31));
        QCOMPARE(std::variant_size_v<ServerFrame::Value>, std::size_t(26));
        QCOMPARE(client.size(), qsizetype(31));
        QCOMPARE(server.size(), qsizetype(26));
    }

    // The phone writes client frames and the computer reads them; the
    // computer writes server frames and the phone reads them.
    void roundTrip_data()
    {
        // One row per sample, named by position and by its "t" value so a failure names the frame
        // kind.
        QTest::addColumn<bool>("isServer");
        QTest::addColumn<int>("index");
        const auto c = clientFrames();
        for (int i = 0; i < c.size(); ++i)
            QTest::addRow("client %d %s", i, qPrintable(typeOf(c[i].encode()))) << false << i;
        const auto s = serverFrames();
        for (int i = 0; i < s.size(); ++i) QTest::addRow("server %d %s", i, qPrintable(typeOf(encoded(s[i])))) << true << i;
    }
    void roundTrip()
    {
        QFETCH(bool, isServer);
        QFETCH(int, index);
        if (isServer) {
            const ServerFrame f = serverFrames().at(index);
            const auto text = f.encode();
            // Server encoding can fail, so the optional is checked before it is decoded.
            QVERIFY(text);
            const auto back = ServerFrame::decode(*text);
            // The error text is built only on failure, since error() is read only when back holds
            // no frame.
            QVERIFY2(back, qPrintable(back ? QString() : back.error().key + u' ' + back.error().description));
            QVERIFY2(*back == f, text->constData());
            // Re-encoding the decoded frame must give the same bytes. This shows decoding loses
            // nothing and encoding depends only on the value.
            QCOMPARE(back->encode(), text);
        } else {
            const ClientFrame f = clientFrames().at(index);
            const QByteArray text = f.encode();
            const auto back = ClientFrame::decode(text);
            QVERIFY2(back, qPrintable(back ? QString() : back.error().key + u' ' + back.error().description));
            QVERIFY2(*back == f, text.constData());
            QCOMPARE(back->encode(), text);
            // The QString entry point reads the same.
            QVERIFY(ClientFrame::decode(QString::fromUtf8(text)) == back);
        }
    }

    void equality()
    {
        using F = ClientFrame;
        // Equality compares every field. Optional presence counts: nullopt differs from an empty
        // QString. Two alternatives with the same payload are also unequal.
        QVERIFY(F(F::Resize{uid(1), 80, 24}) == F(F::Resize{uid(1), 80, 24}));
        QVERIFY(F(F::Resize{uid(1), 80, 24}) != F(F::Resize{uid(1), 80, 25}));
        QVERIFY(F(F::Detach{uid(1)}) != F(F::Attach{uid(1)}));
        QVERIFY(F(F::Ingest{QStringLiteral("c"), std::nullopt}) != F(F::Ingest{QStringLiteral("c"), QString()}));
        SessionDTO a{uid(1), QStringLiteral("t"), QStringLiteral("claude"), QStringLiteral("idle"), QStringLiteral("/x"),
                     std::nullopt, false, std::nullopt};
        SessionDTO b = a;
        QVERIFY(a == b);
        b.base = QStringLiteral("main");
        QVERIFY(a != b);
        // The double mtime is compared exactly, so 0.5 and 0.25 differ.
        QVERIFY((InboxItemDTO{QStringLiteral("a"), QStringLiteral("a"), 1, 0.5}) !=
                (InboxItemDTO{QStringLiteral("a"), QStringLiteral("a"), 1, 0.25}));
        QVERIFY((FolderDTO{QStringLiteral("/a"), QStringLiteral("a")}) == (FolderDTO{QStringLiteral("/a"), QStringLiteral("a")}));
        QVERIFY((IngestFileDiffDTO{QStringLiteral("a"), QStringLiteral("added"), QStringLiteral("+")}) !=
                (IngestFileDiffDTO{QStringLiteral("a"), QStringLiteral("deleted"), QStringLiteral("+")}));
    }

    void decodes_data()
    {
        using F = ClientFrame;
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<ClientFrame>("expected");
        const QString a = QStringLiteral("a");
        // Tolerated forms. An unknown key is ignored, even an "id" that is not a UUID when the
        // kind has no id. Key order and id case do not matter, and a missing or null optional
        // reads as nullopt.
        QTest::newRow("extra key ignored") << j(R"({"t":"listSessions","id":"not a uuid"})") << F(F::ListSessions{});
        QTest::newRow("t last") << withId(R"({"id":"@ID@","t":"attach"})") << F(F::Attach{uid(1)});
        QTest::newRow("lower-case id") << withId(R"({"t":"attach","id":"@ID@"})", idLower) << F(F::Attach{uid(1)});
        QTest::newRow("mixed-case id") << j(R"({"t":"detach","id":"6f1C2a3B-4d5e-4F60-8a7b-000000000001"})")
                                       << F(F::Detach{uid(1)});
        QTest::newRow("dest missing") << withId(R"({"t":"uploadBegin","id":"@ID@","uploadId":"u","filename":"f","size":3})")
                                      << F(F::UploadBegin{uid(1), QStringLiteral("u"), QStringLiteral("f"), 3, std::nullopt});
        QTest::newRow("dest null")
            << withId(R"({"t":"uploadBegin","id":"@ID@","uploadId":"u","filename":"f","size":3,"dest":null})")
            << F(F::UploadBegin{uid(1), QStringLiteral("u"), QStringLiteral("f"), 3, std::nullopt});
        QTest::newRow("attachmentPath null") << withId(R"({"t":"query","id":"@ID@","text":"a","attachmentPath":null})")
                                             << F(F::Query{uid(1), a, std::nullopt});
        QTest::newRow("note null") << j(R"({"note":null,"t":"ingest","captureId":"a"})") << F(F::Ingest{a, std::nullopt});
        // Integer fields accept a number with a zero fraction or an exponent when the value is
        // exact: 80.0 reads as 80, 1e2 as 100, and -0 as 0.
        QTest::newRow("cols 80.0") << withId(R"({"t":"resize","id":"@ID@","cols":80.0,"rows":24})")
                                   << F(F::Resize{uid(1), 80, 24});
        QTest::newRow("cols 1e2") << withId(R"({"t":"resize","id":"@ID@","cols":1e2,"rows":-0})")
                                  << F(F::Resize{uid(1), 100, 0});
        // This is qint64's maximum. A double can hold it only as 2^63, which refuses rejects, so
        // it must be read as an exact integer.
        QTest::newRow("largest integer") << j(R"({"t":"startPreview","port":9223372036854775807})")
                                         << F(F::StartPreview{std::numeric_limits<qint64>::max()});
        QTest::newRow("escaped solidus and unicode")
            << j(R"({"t":"createSession","cwd":"\/home\/me\/caf\u00e9","kind":"\ud83c\udf89"})")
            << F(F::CreateSession{QStringLiteral("/home/me/café"), QStringLiteral("🎉")});
        QTest::newRow("white space") << j("  {\n\t\"t\" : \"pair\" ,\r\n \"token\" : \"x\" }\n") << F(F::Pair{QStringLiteral("x")});
        QTest::newRow("empty strings") << j(R"({"t":"react","emoji":"","question":""})") << F(F::React{QString(), QString()});
        // Base64 fields stay as received text; decoding them is left to PhoneBase64, so invalid
        // Base64 is not a frame error.
        QTest::newRow("base64 left as text") << withId(R"({"t":"input","id":"@ID@","data":"not base64!"})")
                                             << F(F::Input{uid(1), QStringLiteral("not base64!")});
    }
    void decodes()
    {
        QFETCH(QByteArray, text);
        QFETCH(ClientFrame, expected);
        const auto got = ClientFrame::decode(text);
        QVERIFY2(got, qPrintable(got ? QString() : got.error().key + u' ' + got.error().description));
        QVERIFY(*got == expected);
    }

    // ServerFrame decoding is the phone's side. These checks show it is lenient too: key order, an
    // explicit null optional, an empty citations array, an integer size written as 2.0 and an
    // integer mtime read into a double.
    void phoneDecodes()
    {
        // The phone reads a missing and a null "url" alike.
        QVERIFY(ServerFrame::decode(j(R"({"t":"preview","url":null})")) == ServerFrame(ServerFrame::Preview{}));
        QVERIFY(ServerFrame::decode(j(R"({"t":"preview"})")) == ServerFrame(ServerFrame::Preview{}));
        const auto done = ServerFrame::decode(withId(R"({"ivraReaction":null,"citations":[],"ok":true,"id":"@ID@","t":"queryDone"})"));
        QVERIFY(done == ServerFrame(ServerFrame::QueryDone{uid(1), true, {}, std::nullopt, std::nullopt}));
        const auto inbox = ServerFrame::decode(j(R"({"t":"inbox","items":[{"id":"a","name":"a","size":2.0,"mtime":3}]})"));
        QVERIFY(inbox == ServerFrame(ServerFrame::Inbox{{InboxItemDTO{QStringLiteral("a"), QStringLiteral("a"), 2, 3.0}}}));
    }

    void refuses_data()
    {
        QTest::addColumn<bool>("isServer");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<PhoneFrameError::Kind>("kind");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("description"); // empty: not checked
        // An empty description leaves that column unchecked, so rows may check only kind and key.
        const auto row = [](const char* name, bool server, const QByteArray& text, Kind kind, const char* key,
                            const QString& description = QString()) {
            QTest::newRow(name) << server << text << kind << QString::fromLatin1(key) << description;
        };
        // Kind names are matched case-sensitively. An unknown "t" gives dataCorrupted on key "t",
        // with a description naming the frame family and the received value. A server kind sent to
        // the client decoder counts as unknown.
        row("t in other case", false, j(R"({"t":"ListSessions"})"), Kind::dataCorrupted, "t",
            QStringLiteral("Unknown ClientFrame type: ListSessions"));
        row("unknown kind", false, j(R"({"t":"pairing","token":"x"})"), Kind::dataCorrupted, "t",
            QStringLiteral("Unknown ClientFrame type: pairing"));
        row("server kind sent by phone", false, j(R"({"t":"paired","machine":"x"})"), Kind::dataCorrupted, "t",
            QStringLiteral("Unknown ClientFrame type: paired"));
        row("unknown server kind", true, j(R"({"t":"pair","token":"x"})"), Kind::dataCorrupted, "t",
            QStringLiteral("Unknown ServerFrame type: pair"));
        // The three "missing" cases differ: an absent key gives keyNotFound, a null gives
        // valueNotFound, and the wrong JSON type gives typeMismatch.
        row("no t", false, j(R"({"token":"x"})"), Kind::keyNotFound, "t");
        row("t null", false, j(R"({"t":null})"), Kind::valueNotFound, "t");
        row("t number", false, j(R"({"t":1})"), Kind::typeMismatch, "t");
        // Problems with the document as a whole carry an empty key. A non-object top level is a
        // typeMismatch; unparsable text, empty input and invalid UTF-8 are dataCorrupted.
        row("array", false, j(R"([{"t":"listSessions"}])"), Kind::typeMismatch, "");
        row("number", false, j("42"), Kind::typeMismatch, "");
        row("string", false, j(R"("listSessions")"), Kind::typeMismatch, "");
        row("not JSON", false, j(R"({"t":"listSessions")"), Kind::dataCorrupted, "");
        row("empty", false, j(""), Kind::dataCorrupted, "");
        row("invalid UTF-8", false, j("{\"t\":\"pair\",\"token\":\"\xff\"}"), Kind::dataCorrupted, "");
        row("cols string", false, withId(R"({"t":"resize","id":"@ID@","cols":"80","rows":24})"), Kind::typeMismatch, "cols");
        row("rows missing", false, withId(R"({"t":"resize","id":"@ID@","cols":80})"), Kind::keyNotFound, "rows");
        row("rows null", false, withId(R"({"t":"resize","id":"@ID@","cols":80,"rows":null})"), Kind::valueNotFound, "rows");
        // Integer fields refuse a fraction, anything at or above 2^63, 1e19 and booleans, each as
        // typeMismatch on that field's key.
        row("cols 80.5", false, withId(R"({"t":"resize","id":"@ID@","cols":80.5,"rows":24})"), Kind::typeMismatch, "cols");
        row("cols 2^63", false, withId(R"({"t":"resize","id":"@ID@","cols":9223372036854775808,"rows":24})"),
            Kind::typeMismatch, "cols");
        row("cols 1e19", false, withId(R"({"t":"resize","id":"@ID@","cols":1e19,"rows":24})"), Kind::typeMismatch, "cols");
        row("cols true", false, withId(R"({"t":"resize","id":"@ID@","cols":true,"rows":24})"), Kind::typeMismatch, "cols");
        // Only one error is reported. Here it names "id", not "cols", although both are wrong.
        row("first failure wins", false, j(R"({"t":"resize","id":5,"cols":"x"})"), Kind::typeMismatch, "id");
        // A UUID must be exactly 36 characters in the 8-4-4-4-12 hex pattern with no braces,
        // spaces or moved hyphens. A string in the wrong shape is dataCorrupted, not typeMismatch.
        row("braced id", false, j(R"({"t":"attach","id":"{6f1c2a3b-4d5e-4f60-8a7b-000000000001}"})"), Kind::dataCorrupted, "id");
        row("id without hyphens", false, j(R"({"t":"attach","id":"6f1c2a3b4d5e4f608a7b000000000001"})"), Kind::dataCorrupted, "id");
        row("id with a g", false, j(R"({"t":"attach","id":"6f1c2a3b-4d5e-4f60-8a7b-00000000000g"})"), Kind::dataCorrupted, "id");
        row("id short", false, j(R"({"t":"attach","id":"6f1c2a3b-4d5e-4f60-8a7b-00000000001"})"), Kind::dataCorrupted, "id");
        row("id hyphen moved", false, j(R"({"t":"attach","id":"6f1c2a3b4-d5e-4f60-8a7b-000000000001"})"), Kind::dataCorrupted, "id");
        row("id spaces", false, j(R"({"t":"attach","id":" 6f1c2a3b-4d5e-4f60-8a7b-000000000001"})"), Kind::dataCorrupted, "id");
        row("id number", false, j(R"({"t":"attach","id":1})"), Kind::typeMismatch, "id");
        row("id missing", false, j(R"({"t":"attach"})"), Kind::keyNotFound, "id");
        row("dest wrong type", false, withId(R"({"t":"uploadBegin","id":"@ID@","uploadId":"u","filename":"f","size":3,"dest":1})"),
            Kind::typeMismatch, "dest");
        // approveIngest's id is a plain string, not a UUID, yet a number there is still a
        // typeMismatch.
        row("plain-string id as number", false, j(R"({"t":"approveIngest","id":7})"), Kind::typeMismatch, "id");
        // Nested keys name the path with array indices, so the second session's bad id is reported
        // as items[1].id.
        row("nested id", true, withId(R"({"t":"sessions","items":[{"id":"@ID@","title":"a","kind":"claude","status":"idle","cwd":"/","worktree":false},{"id":"x","title":"a","kind":"claude","status":"idle","cwd":"/","worktree":false}]})"),
            Kind::dataCorrupted, "items[1].id");
        row("record missing key", true, j(R"({"t":"folders","items":[{"path":"/a"}]})"), Kind::keyNotFound, "items[0].name");
        row("record not object", true, j(R"({"t":"folders","items":[1]})"), Kind::typeMismatch, "items[0]");
        row("record null", true, j(R"({"t":"folders","items":[null]})"), Kind::valueNotFound, "items[0]");
        row("items not array", true, j(R"({"t":"folders","items":{}})"), Kind::typeMismatch, "items");
        row("citation number", true, withId(R"({"t":"queryDone","id":"@ID@","ok":true,"citations":["a",2]})"),
            Kind::typeMismatch, "citations[1]");
        row("mtime string", true, j(R"({"t":"inbox","items":[{"id":"a","name":"a","size":1,"mtime":"0"}]})"),
            Kind::typeMismatch, "items[0].mtime");
        row("ok as number", true, withId(R"({"t":"viewOwner","id":"@ID@","mine":1})"), Kind::typeMismatch, "mine");
        row("url number", true, j(R"({"t":"preview","url":8443})"), Kind::typeMismatch, "url");
    }
    void refuses()
    {
        QFETCH(bool, isServer);
        QFETCH(QByteArray, text);
        QFETCH(PhoneFrameError::Kind, kind);
        QFETCH(QString, key);
        QFETCH(QString, description);
        // A default PhoneFrameError has an empty description. An empty description after decoding
        // therefore means the text was accepted, and every real error must carry a description.
        PhoneFrameError error;
        if (isServer) {
            const auto r = ServerFrame::decode(text);
            if (!r) error = r.error();
        } else {
            const auto r = ClientFrame::decode(text);
            if (!r) error = r.error();
        }
        QVERIFY2(!error.description.isEmpty(), "decoded");
        QCOMPARE(int(error.kind), int(kind));
        QCOMPARE(error.key, key);
        if (!description.isEmpty()) QCOMPARE(error.description, description);
    }

    void exactTexts_data()
    {
        using F = ServerFrame;
        // These rows fix the computer's output byte for byte. Keys come in a fixed order per kind,
        // and absent optionals are left out, except preview's url, which is written as null. Empty
        // lists are written as [].
        QTest::addColumn<ServerFrame>("frame");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("preview none") << F(F::Preview{}) << q("{'t':'preview','url':null}");
        QTest::newRow("preview url") << F(F::Preview{QStringLiteral("https://m.ts.net:8443/")})
                                     << q("{'t':'preview','url':'https://m.ts.net:8443/'}");
        QTest::newRow("queryDone bare") << F(F::QueryDone{uid(1), true, {QStringLiteral("a.md")}, std::nullopt, std::nullopt})
                                        << withId(q("{'t':'queryDone','id':'@ID@','ok':true,'citations':['a.md']}"));
        QTest::newRow("queryDone full")
            << F(F::QueryDone{uid(1), false, {}, QStringLiteral("timeout"), QStringLiteral("😅")})
            << withId(q("{'t':'queryDone','id':'@ID@','ok':false,'citations':[],'error':'timeout','ivraReaction':'😅'}"));
        QTest::newRow("serveFileBegin no mime") << F(F::ServeFileBegin{QStringLiteral("f"), 10, std::nullopt})
                                                << q("{'t':'serveFileBegin','id':'f','size':10}");
        QTest::newRow("session bare")
            << F(F::Sessions{{SessionDTO{uid(1), QStringLiteral("a"), QStringLiteral("claude"), QStringLiteral("idle"),
                                         QStringLiteral("/x"), std::nullopt, false, std::nullopt}}})
            << withId(q("{'t':'sessions','items':[{'id':'@ID@','title':'a','kind':'claude','status':'idle','cwd':'/x','worktree':false}]}"));
        QTest::newRow("session full")
            << F(F::Sessions{{SessionDTO{uid(1), QStringLiteral("a"), QStringLiteral("claude"), QStringLiteral("working"),
                                         QStringLiteral("/x"), QStringLiteral("b"), true, QStringLiteral("main")}}})
            << withId(q("{'t':'sessions','items':[{'id':'@ID@','title':'a','kind':'claude','status':'working','cwd':'/x','branch':'b','worktree':true,'base':'main'}]}"));
        QTest::newRow("sessions empty") << F(F::Sessions{}) << q("{'t':'sessions','items':[]}");
        QTest::newRow("folders empty") << F(F::Folders{}) << q("{'t':'folders','items':[]}");
        QTest::newRow("inbox empty") << F(F::Inbox{}) << q("{'t':'inbox','items':[]}");
        // Whole-valued numbers carry no fraction (0, -1), and other doubles keep theirs, as in
        // 1700000000.25.
        QTest::newRow("inbox numbers")
            << F(F::Inbox{{InboxItemDTO{QStringLiteral("a"), QStringLiteral("a"), 0, 1700000000.25},
                           InboxItemDTO{QStringLiteral("b"), QStringLiteral("b"), -1, 0}}})
            << q("{'t':'inbox','items':[{'id':'a','name':'a','size':0,'mtime':1700000000.25},{'id':'b','name':'b','size':-1,'mtime':0}]}");
        QTest::newRow("escapes")
            << F(F::Error{QString::fromUtf8("q\"b\\s/n\nr\rt\tb\bf\f\x01\x1f\x7f \xc3\xa9\xf0\x9f\x8e\x89")})
            << q("{'t':'error','message':'q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f \xc3\xa9\xf0\x9f\x8e\x89'}");
        // The frame is built from the lower-case text, but the id is written upper-case.
        QTest::newRow("upper-case id") << F(F::SessionCreated{QUuid::fromString(idLower)})
                                       << withId(q("{'t':'sessionCreated','id':'@ID@'}"));
        QTest::newRow("attached") << F(F::Attached{uid(1), 80, 24}) << withId(q("{'t':'attached','id':'@ID@','cols':80,'rows':24}"));
    }
    void exactTexts()
    {
        QFETCH(ServerFrame, frame);
        QFETCH(QByteArray, text);
        QCOMPARE(encoded(frame), text);
    }

    void clientExactTexts()
    {
        using F = ClientFrame;
        // The client encoder also leaves out absent optionals rather than writing null.
        QCOMPARE(F(F::ListSessions{}).encode(), j(R"({"t":"listSessions"})"));
        QCOMPARE(F(F::UploadBegin{uid(1), QStringLiteral("u"), QStringLiteral("f"), 3, std::nullopt}).encode(),
                 withId(R"({"t":"uploadBegin","id":"@ID@","uploadId":"u","filename":"f","size":3})"));
        QCOMPARE(F(F::Ingest{QStringLiteral("c"), std::nullopt}).encode(), j(R"({"t":"ingest","captureId":"c"})"));
    }

    // Our writer against Qt's: the same value read back, and the same length
    // (so no insignificant white space and no extra escapes).
    void compactLikeQt()
    {
        // Qt may order keys differently, so objects and lengths are compared, not bytes. An equal
        // length with an equal object shows no extra white space and no longer escapes than Qt's
        // compact form.
        QList<QByteArray> texts;
        for (const auto& f : clientFrames()) texts << f.encode();
        for (const auto& f : serverFrames()) texts << encoded(f);
        for (const auto& text : texts) {
            QJsonParseError e;
            const auto doc = QJsonDocument::fromJson(text, &e);
            QVERIFY2(e.error == QJsonParseError::NoError, text.constData());
            const QByteArray qt = doc.toJson(QJsonDocument::Compact);
            QCOMPARE(QJsonDocument::fromJson(qt).object(), doc.object());
            QVERIFY2(qt.size() == text.size(), (text + "\n" + qt).constData());
        }
    }

    // Strings of every short length with one character that needs more than
    // a plain byte at every position read back unchanged, by us and by Qt.
    void stringsReadBack()
    {
        // Quote, backslash, newline, a control character, 2-, 3- and 4-byte UTF-8, a lone high
        // surrogate and "/" are each placed at every position of strings of 0 to 20 "a"s. That
        // gives 231 positions times 9 characters, or 2079 frames.
        const QList<QString> specials{QStringLiteral("\""), QStringLiteral("\\"), QStringLiteral("\n"),
                                      QString(QChar(0x01)), QStringLiteral("é"), QStringLiteral("€"),
                                      QStringLiteral("🎉"), QString(QChar(0xd800)), QStringLiteral("/")};
        for (int length = 0; length <= 20; ++length) {
            for (int at = 0; at <= length; ++at) {
                for (const auto& special : specials) {
                    QString text(length, u'a');
                    text.insert(at, special);
                    const ServerFrame f(ServerFrame::Error{text});
                    const auto json = f.encode();
                    QVERIFY(json);
                    QVERIFY2(ServerFrame::decode(*json) == f, json->constData());
                    // Qt's reader must agree with ours, so the output is standard JSON, not only
                    // text our own decoder accepts.
                    QCOMPARE(QJsonDocument::fromJson(*json).object().value(QLatin1StringView("message")).toString(), text);
                }
            }
        }
    }

    void unencodable()
    {
        // JSON has no infinity: the frame is dropped rather than sent broken.
        const ServerFrame inf(ServerFrame::Inbox{{InboxItemDTO{QStringLiteral("a"), QStringLiteral("a"), 1,
                                                               std::numeric_limits<double>::infinity()}}});
        // An infinite or NaN mtime makes encode return an empty optional.
        QVERIFY(!inf.encode());
        const ServerFrame nan(ServerFrame::Inbox{{InboxItemDTO{QStringLiteral("a"), QStringLiteral("a"), 1,
                                                               std::numeric_limits<double>::quiet_NaN()}}});
        QVERIFY(!nan.encode());
        // A lone surrogate is escaped: the text stays valid UTF-8 and reads
        // back as the same string.
        const ServerFrame lone(ServerFrame::Error{QString(QChar(0xdc01)) + u'x' + QChar(0xd800)});
        const auto text = lone.encode();
        QVERIFY(text);
        QCOMPARE(*text, q("{'t':'error','message':'\\udc01x\\ud800'}"));
        QVERIFY(ServerFrame::decode(*text) == lone);
    }

    void base64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QByteArray>("bytes");
        // PhoneBase64 accepts only standard Base64 with "+" and "/". The length must be a multiple
        // of four, with at most two "=" and only at the end, and no white space or line breaks. An
        // empty text decodes to empty bytes. For example, "YWI=" has three data characters and one
        // pad, giving two bytes.
        QTest::newRow("padded two") << QStringLiteral("YWI=") << true << j("ab");
        QTest::newRow("padded one") << QStringLiteral("YQ==") << true << j("a");
        QTest::newRow("no padding needed") << QStringLiteral("YWJj") << true << j("abc");
        QTest::newRow("empty") << QString() << true << QByteArray();
        QTest::newRow("plus and slash") << QStringLiteral("+/8=") << true << QByteArray("\xfb\xff", 2);
        QTest::newRow("url-safe minus") << QStringLiteral("-/8=") << false << QByteArray();
        QTest::newRow("url-safe underscore") << QStringLiteral("+_8=") << false << QByteArray();
        QTest::newRow("missing padding") << QStringLiteral("YWI") << false << QByteArray();
        QTest::newRow("missing both pads") << QStringLiteral("YQ") << false << QByteArray();
        QTest::newRow("embedded space") << QStringLiteral("YW I=") << false << QByteArray();
        QTest::newRow("line break") << QStringLiteral("YWJj\nYWJj") << false << QByteArray();
        // MIME-style line breaks are refused like any other white space.
        QTest::newRow("crlf every 76") << QStringLiteral("YWJj\r\n") << false << QByteArray();
        QTest::newRow("trailing space") << QStringLiteral("YWI= ") << false << QByteArray();
        QTest::newRow("padding inside") << QStringLiteral("YQ==YQ==") << false << QByteArray();
        QTest::newRow("too much padding") << QStringLiteral("Y===") << false << QByteArray();
        QTest::newRow("non-ASCII letter") << QStringLiteral("YWé=") << false << QByteArray();
        QTest::newRow("letter beyond Latin-1") << QStringLiteral("YW\u4e00=") << false << QByteArray();
    }
    void base64()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(QByteArray, bytes);
        const auto got = PhoneBase64::decode(text);
        QCOMPARE(got.has_value(), accepted);
        if (accepted) QCOMPARE(*got, bytes);
    }
    void base64AllBytes()
    {
        QByteArray all;
        // All 256 byte values, shortened by 0 to 4 bytes, give lengths 256 to 252. These cover
        // each remainder modulo 3, and so each padding case.
        for (int i = 0; i < 256; ++i) all.append(char(i));
        for (int n = 0; n <= 4; ++n) {
            const QByteArray bytes = all.left(all.size() - n);
            const QString text = PhoneBase64::encode(bytes);
            // Padding keeps every encoded length a multiple of four.
            QCOMPARE(text.size() % 4, 0);
            QCOMPARE(PhoneBase64::decode(text), std::optional<QByteArray>(bytes));
        }
    }
    // The encoder writes exactly Qt's standard Base64, whatever the length's
    // remainder, and appends without touching what is already there.
    void base64EncodingMatchesQt()
    {
        QByteArray bytes;
        // A fixed-seed linear congruential step makes the same pseudo-random bytes on each run.
        // The char cast keeps the low 8 bits of seed >> 16.
        quint32 seed = 7;
        for (int n = 0; n <= 300; ++n) {
            const QByteArray want = bytes.toBase64();
            QCOMPARE(PhoneBase64::encode(bytes), QString::fromLatin1(want));
            QByteArray out("prefix");
            // appendEncoded must leave "prefix" in place and add exactly the Base64 text after it.
            PhoneBase64::appendEncoded(out, bytes);
            QCOMPARE(out, "prefix" + want);
            // encodedSize must equal the encoded length; for 5 bytes that is 8.
            QCOMPARE(PhoneBase64::encodedSize(bytes.size()), want.size());
            seed = seed * 1103515245u + 12345u;
            bytes.append(char(seed >> 16));
        }
    }

    // An independent phone writes every client kind in the forms a phone may
    // use; each must read as the value it meant.
    void peerClientFrames()
    {
        // Each output line is an object with "wire", the text a phone would send, and "canonical",
        // the object our encoder should produce for the value it meant.
        const QByteArray out = runPeer("client");
        QVERIFY(!out.isEmpty());
        const auto lines = out.split('\n');
        QSet<QString> kinds;
        bool sawEscapedSolidus = false, sawUnicodeEscape = false, sawTLast = false, sawLowerId = false;
        int count = 0;
        for (const auto& line : lines) {
            if (line.isEmpty()) continue;
            ++count;
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            const QByteArray wire = entry.value(QLatin1StringView("wire")).toString().toUtf8();
            const QJsonObject canonical = entry.value(QLatin1StringView("canonical")).toObject();
            const auto frame = ClientFrame::decode(wire);
            QVERIFY2(frame, qPrintable(QString::fromUtf8(wire) + u'\n' +
                                       (frame ? QString() : frame.error().key + u' ' + frame.error().description)));
            // Re-encoding and comparing as objects checks the meaning regardless of the wire's key
            // order, escapes or id case.
            const QJsonObject meant = QJsonDocument::fromJson(frame->encode()).object();
            QVERIFY2(meant == canonical, (wire + "\n" + frame->encode()).constData());
            kinds.insert(canonical.value(QLatin1StringView("t")).toString());
            // These flags show the peer really used the lenient forms. Without them the test could
            // pass on compact texts alone.
            sawEscapedSolidus |= wire.contains("\\/");
            sawUnicodeEscape |= wire.contains("\\u");
            // True when a line ends with "t":"<kind>"}, so the type key came last.
            sawTLast |= wire.endsWith("\"t\":\"" + canonical.value(QLatin1StringView("t")).toString().toUtf8() + "\"}");
            // Matches a quoted lower-case hex start of a UUID, showing a lower-case id was sent.
            sawLowerId |= QRegularExpression(QStringLiteral("\"[0-9a-f]{8}-[0-9a-f]{4}-")).match(QString::fromUtf8(wire)).hasMatch();
        }
        // The peer must cover all 31 client kinds, with at least 124 lines, four per kind on
        // average.
        QCOMPARE(kinds.size(), qsizetype(31));
        QVERIFY(count >= 31 * 4);
        QVERIFY(sawEscapedSolidus && sawUnicodeEscape && sawTLast && sawLowerId);
    }

    // The same phone checks what we write against its own key and type table.
    void peerChecksServerFrames()
    {
        QByteArray input;
        const auto frames = serverFrames();
        // One encoded sample per line. An unencodable frame would be sent as its marker text and
        // reported by the peer.
        for (const auto& f : frames) input += encoded(f) + '\n';
        const QByteArray out = runPeer("server", input);
        // The peer answers with one JSON report holding a failures array, a checked count and a
        // list of the kinds seen.
        const QJsonObject report = QJsonDocument::fromJson(out).object();
        QVERIFY2(report.value(QLatin1StringView("failures")).toArray().isEmpty(), out.constData());
        QCOMPARE(report.value(QLatin1StringView("checked")).toInt(), int(frames.size()));
        QCOMPARE(report.value(QLatin1StringView("kinds")).toArray().size(), qsizetype(26));
    }

    void peerCatchesFaults()
    {
        // The peer's table is not lenient: lower-case ids, a null optional and
        // a missing "url" are reported.
        const QByteArray out = runPeer("server", withId(q("{'t':'sessionCreated','id':'@ID@'}\n"
                                                          "{'t':'serveFileDone','id':'f','error':null}\n"
                                                          "{'t':'preview'}\n{'t':'error', 'message':'x'}\n"),
                                                        idLower));
        const QJsonObject report = QJsonDocument::fromJson(out).object();
        // Each of the four lines must be reported. The last differs from our compact form only by
        // a space after the comma.
        QCOMPARE(report.value(QLatin1StringView("failures")).toArray().size(), qsizetype(4));
    }
};

// Builds main with a non-GUI application that runs each private slot. The .moc include is needed
// because the Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestPhoneFrames)
#include "tst_phoneframes.moc"
