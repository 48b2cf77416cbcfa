// The lists an ingest reads before "git add" ("git ls-tree -z" and "git
// ls-files -z -o" of the job's worktree), split into records as they arrive,
// and the tree's records read as entries. Input: a seed byte (the cut
// points), then the list.

#include "FuzzSupport.h"

#include "assistant/ivra/IngestSetAside.h"
#include "platform/NulRecords.h"

namespace {

QList<QByteArray> records(const QByteArray& input, uint8_t seed, bool whole)
{
    QList<QByteArray> out;
    NulRecords reader;
    const auto onRecord = [&out](const QByteArray& record) { out << record; };
    if (whole)
        reader.feed(input, onRecord);
    else
        FuzzSupport::forEachPiece(input, seed, [&](const QByteArray& piece) { reader.feed(piece, onRecord); });
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t seed = data[0];
    const QByteArray input = FuzzSupport::bytes(data + 1, size - 1);

    const QList<QByteArray> whole = records(input, seed, true);
    FUZZ_CHECK(records(input, seed, false) == whole, "split feed differs from whole feed");
    QList<QByteArray> plain = input.split('\0');
    plain.removeLast(); // unterminated
    FUZZ_CHECK(whole == plain, "the records differ from the list split at NULs");

    // An entry's fields hold no separator, and its path is the rest of the
    // record after the first tab, whatever it holds.
    for (const QByteArray& record : whole) {
        const auto entry = IngestSetAside::treeEntry(record);
        if (!entry) continue;
        for (const QByteArray& field : {entry->mode, entry->type, entry->oid})
            FUZZ_CHECK(!field.isEmpty() && !field.contains(' ') && !field.contains('\t'), "a field holds a separator");
        FUZZ_CHECK(entry->mode + ' ' + entry->type + ' ' + entry->oid + '\t' + entry->path == record,
                   "the entry does not make up its record");
    }

    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) {
        NulRecords r;
        r.feed(b, [](const QByteArray& record) { (void)IngestSetAside::treeEntry(record); });
    }, "NulRecords", 16);
    return 0;
}
