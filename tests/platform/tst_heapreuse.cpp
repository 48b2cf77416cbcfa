#include "platform/HeapReuse.h"

#include <QTest>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

long minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Allocates `total` bytes in blocks of `block` bytes and writes every byte;
// returns the page faults the writing took.
long fill(std::vector<char*>& blocks, std::size_t total, std::size_t block)
{
    blocks.reserve(total / block + 1);
    const long before = minorFaults();
    for (std::size_t n = 0; n < total; n += block) {
        auto* p = static_cast<char*>(std::malloc(block));
        std::memset(p, 1, block);
        blocks.push_back(p);
    }
    return minorFaults() - before;
}

void freeAll(std::vector<char*>& blocks)
{
    for (char* p : blocks)
        std::free(p);
    blocks.clear();
}

// fill() and freeAll() in one.
long churn(std::size_t total, std::size_t block)
{
    std::vector<char*> blocks;
    const long faults = fill(blocks, total, block);
    freeAll(blocks);
    return faults;
}

} // namespace

class TestHeapReuse : public QObject {
    Q_OBJECT

private slots:
    void freedMemoryIsTakenAgainWithoutPageFaults_data();
    void freedMemoryIsTakenAgainWithoutPageFaults();
    void heapMappedAheadIsTakenWithoutPageFaults();
    void heapMappedAheadStaysWhileItsWorkerRuns();
};

void TestHeapReuse::freedMemoryIsTakenAgainWithoutPageFaults_data()
{
    QTest::addColumn<int>("block");
    // Text of a chat's blocks, a large message, a picture's pixels.
    QTest::newRow("20 KiB blocks") << (20 << 10);
    QTest::newRow("1 MiB blocks") << (1 << 20);
    QTest::newRow("8 MiB blocks") << (8 << 20);
}

void TestHeapReuse::freedMemoryIsTakenAgainWithoutPageFaults()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer brings its own allocator");
#endif
    QFETCH(int, block);
    keepFreedHeapMemory();
    constexpr std::size_t total = 16 << 20;
    const long pages = long(total / 4096);
    churn(total, std::size_t(block)); // the first time, the pages are new
    // Handed back to the system, every page would fault again.
    const long again = churn(total, std::size_t(block));
    QVERIFY2(again < pages / 10, qPrintable(QStringLiteral("%1 page faults for %2 pages").arg(again).arg(pages)));
}

void TestHeapReuse::heapMappedAheadIsTakenWithoutPageFaults()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer brings its own allocator");
#endif
    keepFreedHeapMemory();
    constexpr std::size_t total = 4 << 20;
    const long pages = long(total / 4096);
    std::vector<char*> blocks;
    ::malloc_trim(0); // no free room left from before: new heap faults in
    const long cold = fill(blocks, total, 512);
    freeAll(blocks);
    QVERIFY2(cold > pages / 2, qPrintable(QStringLiteral("only %1 page faults for %2 new pages").arg(cold).arg(pages)));

    ::malloc_trim(0);
    {
        const std::jthread worker = mapHeapAhead(2 * total);
        QVERIFY(worker.joinable());
    }
    const long ahead = fill(blocks, total, 512);
    freeAll(blocks);
    QVERIFY2(ahead < pages / 10, qPrintable(QStringLiteral("%1 page faults for %2 pages").arg(ahead).arg(pages)));
}

// The worker reads the room's pages. Blocks taken from the room and beyond
// it, then freed, leave more free memory at the top of the heap than is kept:
// handed back to the system, that would unmap pages under the worker. Once it
// is done, the limit holds again.
void TestHeapReuse::heapMappedAheadStaysWhileItsWorkerRuns()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer brings its own allocator");
#endif
    keepFreedHeapMemory();
    ::malloc_trim(0);
    constexpr std::size_t room = 24 << 20; // from the heap: under the 32 MiB that get a mapping of their own
    const auto top = [] { return reinterpret_cast<std::uintptr_t>(::sbrk(0)); };
    std::vector<void*> blocks;
    blocks.reserve(4); // nothing else between the blocks, so all of it joins the free top
    std::jthread worker = mapHeapAhead(room);
    QVERIFY(worker.joinable());
    for (int i = 0; i < 4; ++i) // 96 MiB, above the 64 MiB kept free
        blocks.push_back(std::malloc(room));
    const std::uintptr_t grown = top();
    for (void* block : blocks)
        std::free(block);
    QCOMPARE(top(), grown);
    worker.join();
    void* volatile block = std::malloc(1 << 20); // freed into the free top, which is then trimmed
    std::free(block);
    QVERIFY2(top() < grown - room, "the free top is handed back again once the worker is done");
}

QTEST_GUILESS_MAIN(TestHeapReuse)
#include "tst_heapreuse.moc"
