// The stored lists of phone secrets and live-activity tokens: one JSON array
// of strings whose entries phones sent, read back at every start.

#include "FuzzSupport.h"

#include "remote/StoredSecretList.h"

#include <QSet>

namespace {

// A store in memory: what the list writes is what it reads next.
class MemoryStore : public TokenStore {
public:
    std::optional<QString> value;
    ReadResult read() const override { return value; }
    WriteResult write(const QString& v) override
    {
        value = v;
        return {};
    }
    WriteResult remove() override
    {
        value.reset();
        return {};
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString text = QString::fromUtf8(input);
    const QStringList list = StoredSecretList::decode(text);
    FUZZ_CHECK(list.size() <= StoredSecretList::maxEntries, "at most the newest entries");
    FUZZ_CHECK(!list.contains(QString()), "no empty entry");
    FUZZ_CHECK(QSet<QString>(list.cbegin(), list.cend()).size() == list.size(), "no repeated entry");
    FUZZ_CHECK(StoredSecretList::decode(StoredSecretList::encode(list)) == list, "encode then decode round trip");

    // Read at a start, added to, read at the next start.
    auto store = std::make_unique<MemoryStore>();
    store->value = text;
    MemoryStore* raw = store.get();
    StoredSecretList stored(std::move(store));
    FUZZ_CHECK(stored.entries() == list, "a registry reads what decode gives");
    const QString added = QStringLiteral("added-by-a-phone");
    stored.add(added);
    FUZZ_CHECK(stored.entries().last() == added, "an addition is the newest entry");
    FUZZ_CHECK(stored.entries().size() <= StoredSecretList::maxEntries, "the limit holds after an addition");
    // The store is written on a writer thread: wait for it.
    FUZZ_CHECK(stored.flush(), "the write lands");
    FUZZ_CHECK(raw->value && StoredSecretList::decode(*raw->value) == stored.entries(), "the stored list is the held one");

    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) { (void)StoredSecretList::decode(QString::fromUtf8(b)); },
                                 "StoredSecretList::decode", 8);
    return 0;
}
