#include "platform/HeapReuse.h"

#include "platform/MapPagesIn.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <malloc.h>
#include <unistd.h>

namespace {

// The values glibc's own adaptive thresholds rise to once a large block has
// been freed, set from the start: blocks under 32 MiB come from the heap, and
// up to 64 MiB free at its top stays mapped. Fixing one turns the adaptation
// off, so both are set.
constexpr int mmapThreshold = 32 << 20;
constexpr int trimThreshold = 2 * mmapThreshold;

} // namespace

void keepFreedHeapMemory()
{
    ::mallopt(M_MMAP_THRESHOLD, mmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

std::jthread mapHeapAhead(std::size_t bytes)
{
    void* block = std::malloc(bytes);
    if (!block)
        return {};
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t from = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t to = (begin + bytes) & ~(page - 1);
    // Below the program break the block is heap; a block mapped on its own
    // (another allocator, or a threshold not raised) is unmapped by free.
    const bool inHeap = to <= reinterpret_cast<std::uintptr_t>(::sbrk(0));
    std::free(block); // merges into the free room at the heap's top
    if (!inHeap || to <= from)
        return {};
    // The caller may already be putting its first allocations there. The
    // worker reads each page, so the heap must not shrink below them until
    // it is done: nothing is handed back to the system meanwhile.
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    return std::jthread([from, to] {
        mapPagesIn(from, to);
        ::mallopt(M_TRIM_THRESHOLD, trimThreshold);
    });
}
