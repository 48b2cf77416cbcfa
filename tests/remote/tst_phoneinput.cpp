/*
 * Tests two checks made on a phone peer before its messages are read: PhoneFrameMeter, which
 * counts messages and control frames from WebSocket client frame headers as bytes arrive, and
 * UpgradeOrigin, which decides whether an upgrade request's Origin matches its Host or a published
 * origin. The helpers build frames from FrameSpec values and feed a stream to a fresh meter in
 * fixed-size pieces, writing each reported unit as a letter. Each meter row is run with three
 * cuttings and must give the same letters every time. Each origin row is checked once against the
 * Host and once as a published origin.
 */
#include "platform/LoopbackHttpServer.h"
#include "remote/PhoneFrameMeter.h"
#include "remote/UpgradeOrigin.h"

#include <QTest>

// What a peer sends before the phone protocol reads any of it: the frame
// headers the meter charges for, and the Origin of the upgrade.
namespace {

// Opcode values are the low four bits of the first header byte; 0x3 has no name here, so a row can
// pass it as a raw int to send a reserved opcode.
enum Op : int { cont = 0x0, text = 0x1, binary = 0x2, closing = 0x8, ping = 0x9, pong = 0xa };

struct FrameSpec {
    int op = text;
    bool fin = true;
    quint64 length = 0;
    bool masked = true;
    // Shifted into bits 4 to 6 of the first byte, so 4 sets the first reserved bit (0x40).
    int rsv = 0;
    qint64 payloadSent = -1; // bytes of payload actually written; -1: all
};

// A client frame with a masked payload of `length` bytes.
QByteArray frame(const FrameSpec& f)
{
    QByteArray out;
    // For example, a final text frame with no reserved bits gives 0x80 | 0x01 = 0x81.
    out.append(char((f.fin ? 0x80 : 0) | (f.rsv << 4) | f.op));
    const char mask = f.masked ? char(0x80) : char(0);
    // Lengths under 126 fit in the second byte; up to 65535 the marker 126 is followed by two
    // big-endian bytes; beyond that, 127 is followed by eight. For example, 300 masked gives 0xFE,
    // 0x01, 0x2C.
    if (f.length < 126) {
        out.append(char(mask | char(f.length)));
    } else if (f.length <= 0xffff) {
        out.append(char(mask | 126));
        out.append(char(f.length >> 8)).append(char(f.length));
    } else {
        out.append(char(mask | 127));
        for (int i = 0; i < 8; ++i) out.append(char(f.length >> (56 - 8 * i)));
    }
    // The payload is written as plain 'p' bytes and is not combined with this mask key.
    if (f.masked) out.append("\x11\x22\x33\x44", 4);
    // A smaller payloadSent lets a header announce more than is sent. For example, a header for
    // 2^40 bytes can be followed by only 10 bytes.
    const qint64 sent = f.payloadSent < 0 ? qint64(f.length) : f.payloadSent;
    out.append(QByteArray(sent, 'p'));
    return out;
}

QByteArray frames(std::initializer_list<FrameSpec> specs)
{
    QByteArray out;
    for (const auto& f : specs) out += frame(f);
    return out;
}

// Units as letters: m for a message, c for a control frame; "!" ends a
// stream that broke the rules.
QString unitsOf(const QByteArray& stream, qsizetype piece)
{
    // A fresh meter for each call, so state carries over only between the pieces of one stream.
    PhoneFrameMeter m;
    QString units;
    // The last piece is the remainder. For example, with 10 bytes and a piece of 7, the stream is
    // fed as 7 and then 3 bytes.
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        m.feed(QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at)), [&](PhoneFrameMeter::Unit u) {
            units += u == PhoneFrameMeter::Unit::message ? u'm' : u'c';
            // Answering true keeps the meter reading; meterStops covers an answer of false.
            return true;
        });
    }
    // broken() is checked only after all pieces are fed, so "!" follows whatever units were
    // counted before the fault.
    if (m.broken()) units += u'!';
    return units;
}

} // namespace

class TestPhoneInput : public QObject {
    Q_OBJECT

private slots:
    // Each message is counted at the header of its last frame, each control
    // frame at its header, whatever the payload and however the stream is cut.
    void meter_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("units");
        QTest::newRow("text") << frames({{text, true, 5}}) << "m";
        QTest::newRow("empty binary") << frames({{binary, true, 0}}) << "m";
        QTest::newRow("16-bit length") << frames({{text, true, 300}, {binary, true, 65535}}) << "mm";
        QTest::newRow("64-bit length") << frames({{binary, true, 70000}, {text, true, 1}}) << "mm";
        // A 1 TiB header followed by only 10 payload bytes must still count as one message.
        QTest::newRow("header of a huge message, no payload yet")
            << frame({binary, true, quint64(1) << 40, true, 0, 10}) << "m";
        QTest::newRow("fragments") << frames({{text, false, 3}, {cont, false, 3}, {cont, true, 3}}) << "m";
        // The ping is counted at its own header, which comes before the final fragment's header,
        // so the letters read "cm".
        QTest::newRow("ping between fragments") << frames({{text, false, 3}, {ping, true, 0}, {cont, true, 3}}) << "cm";
        QTest::newRow("controls") << frames({{ping, true, 125}, {pong, true, 0}, {closing, true, 2}}) << "ccc";
        QTest::newRow("unmasked") << frames({{text, true, 2}, {text, true, 2, false}}) << "m!";
        QTest::newRow("reserved bit") << frames({{text, true, 2, true, 4}}) << "!";
        QTest::newRow("reserved opcode") << frames({{text, true, 1}, {3, true, 1}}) << "m!";
        QTest::newRow("long ping") << frames({{ping, true, 126}}) << "!";
        QTest::newRow("fragmented ping") << frames({{ping, false, 1}}) << "!";
        QTest::newRow("continuation first") << frames({{cont, true, 1}}) << "!";
        QTest::newRow("text inside fragments") << frames({{text, false, 1}, {text, true, 1}}) << "!";
        // Byte 0 holds the opcode and byte 1 holds 0x80 | 127, so byte 2 is the most significant
        // byte of the 64-bit length.
        QByteArray top = frame({binary, true, 70000, true, 0, 0});
        top[2] = char(0x80); // the 64-bit length's top bit
        QTest::newRow("length's top bit") << top << "!";
    }
    void meter()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, units);
        // The stream is fed whole (a piece larger than the stream), one byte at a time, and in
        // 7-byte pieces that split headers.
        QCOMPARE(unitsOf(stream, stream.size() + 1), units);
        QCOMPARE(unitsOf(stream, 1), units);
        QCOMPARE(unitsOf(stream, 7), units);
    }

    // A callback that answers false stops the meter where it is: nothing
    // after that unit is read, now or later.
    void meterStops()
    {
        const QByteArray stream = frames({{text, true, 4}, {ping, true, 0}, {text, true, 4}});
        PhoneFrameMeter m;
        int seen = 0;
        // The callback allows the first unit (seen becomes 1) and refuses the second, the ping
        // (seen becomes 2).
        QVERIFY(!m.feed(stream, [&](PhoneFrameMeter::Unit) { return ++seen < 2; }));
        QCOMPARE(seen, 2);
        QVERIFY(m.stopped());
        QVERIFY(!m.broken());
        // The first frame takes 1 + 1 + 4 mask + 4 payload = 10 bytes, and the empty ping takes 6,
        // so 16 bytes are consumed and the second text frame is left unread.
        QCOMPARE(m.consumed(), quint64(frame({text, true, 4}).size() + 6));
        // The stopped meter never calls this callback, so seen stays at 2.
        QVERIFY(!m.feed(stream, [&](PhoneFrameMeter::Unit) { return ++seen, true; }));
        QCOMPARE(seen, 2);
    }

    void origins_data()
    {
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<QByteArray>("host"); // the Host header it is compared with
        QTest::addColumn<bool>("same");
        QTest::newRow("same") << QByteArray("http://127.0.0.1:8787") << QByteArray("127.0.0.1:8787") << true;
        QTest::newRow("letter case") << QByteArray("HTTP://Mac.Local:8787") << QByteArray("mac.local:8787") << true;
        QTest::newRow("default port, named") << QByteArray("http://mac.local:80") << QByteArray("mac.local") << true;
        QTest::newRow("default port, left out") << QByteArray("http://mac.local") << QByteArray("mac.local:80") << true;
        QTest::newRow("IPv6") << QByteArray("http://[::1]:8787") << QByteArray("[::1]:8787") << true;
        QTest::newRow("IPv6, other") << QByteArray("http://[::2]:8787") << QByteArray("[::1]:8787") << false;
        QTest::newRow("https") << QByteArray("https://mac.local:80") << QByteArray("mac.local:80") << false;
        QTest::newRow("other port") << QByteArray("http://mac.local:8788") << QByteArray("mac.local:8787") << false;
        QTest::newRow("suffix") << QByteArray("http://mac.local.evil:8787") << QByteArray("mac.local:8787") << false;
        QTest::newRow("user") << QByteArray("http://x@mac.local:8787") << QByteArray("mac.local:8787") << false;
        QTest::newRow("path") << QByteArray("http://mac.local:8787/") << QByteArray("mac.local:8787") << false;
        QTest::newRow("empty port") << QByteArray("http://mac.local:") << QByteArray("mac.local:") << false;
        QTest::newRow("port too large") << QByteArray("http://mac.local:65536") << QByteArray("mac.local:65536") << false;
        QTest::newRow("other scheme") << QByteArray("ws://mac.local:8787") << QByteArray("mac.local:8787") << false;
        QTest::newRow("null") << QByteArray("null") << QByteArray("null") << false;
        QTest::newRow("no Host") << QByteArray("http://mac.local:8787") << QByteArray() << false;
    }
    void origins()
    {
        QFETCH(QByteArray, origin);
        QFETCH(QByteArray, host);
        QFETCH(bool, same);
        HttpRequest request;
        // An empty host column leaves the request with no Host header at all.
        if (!host.isEmpty()) request.headers.append({QByteArray("Host"), host});
        // The header name is lower-case here and capitalised below, so both spellings go through
        // allowed().
        request.headers.append({QByteArray("origin"), origin});
        // With nothing published, only the comparison with Host can allow the origin.
        QCOMPARE(UpgradeOrigin::allowed(request, {}), same);
        // The same origin, published, is allowed whatever the Host.
        HttpRequest elsewhere;
        elsewhere.headers.append({QByteArray("Host"), QByteArray("127.0.0.1:1")});
        elsewhere.headers.append({QByteArray("Origin"), origin});
        // The expected result is whether parse accepts the origin, so a row refused against its
        // Host can still pass once its origin is published.
        QCOMPARE(UpgradeOrigin::allowed(elsewhere, {QByteArray("http://unrelated.example"), origin}),
                 UpgradeOrigin::parse(origin).has_value());
    }
};

QTEST_GUILESS_MAIN(TestPhoneInput)
#include "tst_phoneinput.moc"
