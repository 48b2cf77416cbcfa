// The answers of "git cat-file --batch" an ingest reads to write the
// worktree's commit back over what a job changed: the objects' headers, their
// bytes and the names git has none for. Input: a seed byte (the cut points),
// then the answers.

#include "FuzzSupport.h"

#include "assistant/ivra/BlobBatchReader.h"

namespace {

struct Read {
    // The answers written out again from what the reader handed on.
    QByteArray again;
    bool broken = false;
    bool atRest = false;
    bool operator==(const Read&) const = default;
};

Read read(const QByteArray& input, uint8_t seed, bool whole)
{
    Read out;
    bool inObject = false;
    qint64 left = 0;
    BlobBatchReader reader({[&](QByteArrayView oid, QByteArrayView type, qint64 size) {
                                FUZZ_CHECK(!inObject, "an object began inside another");
                                for (QByteArrayView field : {oid, type})
                                    FUZZ_CHECK(!field.isEmpty() && !field.contains(' ') && !field.contains('\n'),
                                               "a header field holds a separator");
                                FUZZ_CHECK(size >= 0, "a negative size");
                                inObject = true;
                                left = size;
                                out.again += oid.toByteArray() + ' ' + type.toByteArray() + ' ' + QByteArray::number(size) + '\n';
                            },
                            [&](QByteArrayView bytes) {
                                FUZZ_CHECK(inObject, "bytes outside an object");
                                FUZZ_CHECK(!bytes.isEmpty() && bytes.size() <= left, "more bytes than the object's size");
                                left -= bytes.size();
                                out.again += bytes;
                            },
                            [&] {
                                FUZZ_CHECK(inObject && left == 0, "an object ended short of its size");
                                inObject = false;
                                out.again += '\n';
                            },
                            [&](QByteArrayView name, QByteArrayView why) {
                                FUZZ_CHECK(!inObject, "no object inside an object");
                                out.again += name.toByteArray() + ' ' + why.toByteArray() + '\n';
                            }});
    if (whole)
        reader.feed(input);
    else
        FuzzSupport::forEachPiece(input, seed, [&](const QByteArray& piece) { reader.feed(piece); });
    out.broken = reader.broken();
    out.atRest = reader.atRest();
    FUZZ_CHECK(!(out.broken && out.atRest), "broken and at rest");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    const QByteArray input = FuzzSupport::bytes(data + 1, size - 1);

    const Read whole = read(input, seed, true);
    FUZZ_CHECK(read(input, seed, false) == whole, "split feed differs from whole feed");
    // What was handed on is the answers as they stand, up to where the
    // reading stopped or waits for more; all of them when it rests.
    FUZZ_CHECK(input.startsWith(whole.again), "what was handed on is not the answers' start");
    if (whole.atRest) FUZZ_CHECK(whole.again == input, "at rest short of the answers' end");
    // Waiting, it holds no more than a header's start: an object's bytes
    // were handed on as they came.
    const QByteArray held = input.sliced(whole.again.size());
    if (!whole.broken && !whole.atRest)
        FUZZ_CHECK(held.size() <= BlobBatchReader::kMaxHeader && !held.contains('\n'), "holds more than a header's start");

    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) {
        BlobBatchReader r({[](QByteArrayView, QByteArrayView, qint64) {}, [](QByteArrayView) {}, [] {},
                           [](QByteArrayView, QByteArrayView) {}});
        r.feed(b);
    }, "BlobBatchReader", 16);
    return 0;
}
