#include "platform/HeapReuse.h"

#include <malloc.h>

void keepFreedHeapMemory()
{
    // The values glibc's own adaptive thresholds rise to once a large block
    // has been freed, set from the start: blocks under 32 MiB come from the
    // heap, and up to 64 MiB free at its top stays mapped. Fixing one turns
    // the adaptation off, so both are set.
    constexpr int mmapThreshold = 32 << 20;
    ::mallopt(M_MMAP_THRESHOLD, mmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, 2 * mmapThreshold);
}
