// The frame meter in front of the phone socket. The first byte picks how the
// rest is cut into reads.
// - The rest as raw bytes: the units, the verdict and the bytes read are the
//   same however the stream is cut.
// - The rest as a program of frames: a stream of well-formed frames built
//   from it gives exactly the units its frames stand for, and never breaks.

#include "FuzzSupport.h"

#include "remote/PhoneFrameMeter.h"

#include <QList>

namespace {

struct Reading {
    QByteArray units; // 'm' message, 'c' control
    bool broken = false;
    quint64 consumed = 0;
    bool operator==(const Reading&) const = default;
};

template <class Feed>
Reading read(Feed feed)
{
    PhoneFrameMeter meter;
    Reading r;
    const auto onUnit = [&](PhoneFrameMeter::Unit u) {
        r.units += u == PhoneFrameMeter::Unit::message ? 'm' : 'c';
        return true;
    };
    feed([&](QByteArrayView piece) { meter.feed(piece, onUnit); });
    r.broken = meter.broken();
    r.consumed = meter.consumed();
    return r;
}

// One client frame: header (7-, 16- or 64-bit length), mask, payload.
void appendFrame(QByteArray& out, int opcode, bool fin, quint64 length, quint8 maskSeed)
{
    out.append(char((fin ? 0x80 : 0) | opcode));
    if (length < 126) {
        out.append(char(0x80 | length));
    } else if (length <= 0xffff) {
        out.append(char(0x80 | 126));
        out.append(char(length >> 8)).append(char(length));
    } else {
        out.append(char(0x80 | 127));
        for (int i = 0; i < 8; ++i) out.append(char(length >> (56 - 8 * i)));
    }
    for (int i = 0; i < 4; ++i) out.append(char(maskSeed + i * 37));
    out.append(qsizetype(length), char(maskSeed));
}

// Three bytes per frame: what it is, its length, a mask seed. Written into
// `stream`, whose memory serves every run (large buffers made afresh each
// time cost more than the meter).
void program(const QByteArray& code, QByteArray& stream, QByteArray& expected)
{
    // Each length form and its edges; the long ones are rare, they cost time.
    static const quint64 lengths[] = {0, 1, 2, 125, 126, 127, 300};
    static const quint64 longLengths[] = {65535, 65536, 70000};
    stream.resize(0);
    bool inMessage = false;
    for (qsizetype i = 0; i + 2 < code.size() && stream.size() < 128 * 1024; i += 3) {
        const quint8 what = quint8(code[i]);
        const quint8 lengthByte = quint8(code[i + 1]);
        const bool control = what % 4 == 0;
        const bool fin = control || (what / 4) % 2 == 0;
        if (control) {
            static const int ops[] = {0x8, 0x9, 0xa};
            appendFrame(stream, ops[(what / 8) % 3], true, lengthByte % 126, quint8(code[i + 2]));
            expected += 'c';
            continue;
        }
        const quint64 length =
            lengthByte >= 248 ? longLengths[lengthByte % std::size(longLengths)] : lengths[lengthByte % std::size(lengths)];
        const int opcode = inMessage ? 0x0 : (what % 2 ? 0x1 : 0x2);
        appendFrame(stream, opcode, fin, length, quint8(code[i + 2]));
        inMessage = !fin;
        if (fin) expected += 'm';
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t seed = data[0];
    const QByteArray rest = FuzzSupport::bytes(data + 1, size - 1);

    const Reading whole = read([&](auto feed) { feed(rest); });
    const Reading split = read([&](auto feed) { FuzzSupport::forEachPiece(rest, seed, feed); });
    FUZZ_CHECK(whole == split, "split feed differs from whole feed");
    FUZZ_CHECK(whole.broken || whole.consumed == quint64(rest.size()), "a sound stream read only in part");

    QByteArray expected;
    static QByteArray stream;
    program(rest, stream, expected);
    // Long payloads go by in larger pieces: the cuts that matter are the
    // ones through headers, and there are as many of those.
    const Reading built = read([&](auto feed) {
        if (stream.size() < 16 * 1024) {
            FuzzSupport::forEachPiece(stream, seed, feed);
            return;
        }
        for (qsizetype at = 0, turn = 0; at < stream.size(); ++turn) {
            const qsizetype n = std::min<qsizetype>(stream.size() - at, 1 + (seed + turn * 7919) % 4096);
            feed(QByteArrayView(stream).sliced(at, n));
            at += n;
        }
    });
    FUZZ_CHECK(!built.broken, "well-formed frames read as broken");
    FUZZ_CHECK(built.units == expected, "units differ from the frames sent");
    FUZZ_CHECK(built.consumed == quint64(stream.size()), "well-formed frames not read to the end");
    return 0;
}
