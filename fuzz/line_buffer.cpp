// Standard output of the assistant's jobs, split into lines as it is read.

#include "FuzzSupport.h"

#include "platform/StreamingProcess.h"

#include <QList>

namespace {

QList<QString> linesOf(const std::function<void(LineBuffer&)>& feed)
{
    QList<QString> lines;
    LineBuffer buffer([&](const QString& line) { lines.append(line); });
    feed(buffer);
    buffer.flush();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    const QByteArray input = FuzzSupport::bytes(data + 1, size - 1);

    const QList<QString> whole = linesOf([&](LineBuffer& b) { b.append(input); });
    const QList<QString> split = linesOf([&](LineBuffer& b) {
        FuzzSupport::forEachPiece(input, seed, [&](const QByteArray& piece) { b.append(piece); });
    });
    FUZZ_CHECK(split == whole, "split feed differs from whole feed");

    // The lines are the pieces between line feeds that are UTF-8; an empty
    // piece after the last line feed is no line.
    QList<QByteArray> pieces = input.split('\n');
    if (pieces.last().isEmpty()) pieces.removeLast();
    QList<QString> expected;
    bool allValid = true;
    for (const QByteArray& p : pieces) {
        QString line;
        if (LineBuffer::decodeStrict(p, &line))
            expected.append(line);
        else
            allValid = false;
    }
    FUZZ_CHECK(whole == expected, "lines are not the valid pieces between line feeds");

    // Nothing dropped: the lines put back together are the input.
    if (allValid) {
        QByteArray again;
        for (qsizetype i = 0; i < whole.size(); ++i) {
            if (i > 0) again += '\n';
            again += whole[i].toUtf8();
        }
        if (input.endsWith('\n')) again += '\n';
        FUZZ_CHECK(again == input, "lines reassembled differ from the input");
    }

    // With a bound: the same lines up to the first piece longer than it,
    // then none, the bound told once, whatever the reads.
    const qsizetype bound = 1 + seed % 32;
    const auto boundedLines = [&](const std::function<void(LineBuffer&)>& feed, int* told) {
        QList<QString> lines;
        LineBuffer buffer([&](const QString& line) { lines.append(line); }, bound, [told] { ++*told; });
        feed(buffer);
        buffer.flush();
        return lines;
    };
    int toldWhole = 0;
    int toldSplit = 0;
    const QList<QString> boundedWhole = boundedLines([&](LineBuffer& b) { b.append(input); }, &toldWhole);
    const QList<QString> boundedSplit = boundedLines(
        [&](LineBuffer& b) { FuzzSupport::forEachPiece(input, seed, [&](const QByteArray& piece) { b.append(piece); }); },
        &toldSplit);
    FUZZ_CHECK(boundedSplit == boundedWhole && toldSplit == toldWhole, "bounded: split feed differs from whole feed");
    QList<QString> boundedExpected;
    bool past = false;
    for (const QByteArray& p : pieces) {
        if (p.size() > bound) {
            past = true;
            break;
        }
        QString line;
        if (LineBuffer::decodeStrict(p, &line)) boundedExpected.append(line);
    }
    FUZZ_CHECK(boundedWhole == boundedExpected && toldWhole == (past ? 1 : 0),
               "bounded: lines are not the valid pieces before the first one past the bound");

    // Read a byte at a time, a long line must not be searched again from
    // its start on every read. (A unit longer than the smaller size is not
    // repeated eight times over, so it tells nothing.)
    if (input.size() <= 4096) {
        FuzzSupport::checkLinearCost(
            input,
            [](const QByteArray& text) {
                // Four times over, so that a rescan of what is held outweighs
                // the fixed cost of a read even at the smaller size.
                LineBuffer buffer([](const QString&) {});
                for (int round = 0; round < 4; ++round)
                    for (qsizetype i = 0; i < text.size(); ++i)
                        buffer.append(QByteArray::fromRawData(text.constData() + i, 1));
                buffer.flush();
            },
            "LineBuffer", 16);
    }
    return 0;
}
