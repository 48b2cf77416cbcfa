#include "platform/MapPagesIn.h"

#include <algorithm>

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14
#endif

void mapPagesIn(std::uintptr_t from, std::uintptr_t to)
{
    const std::uintptr_t step = 16 * std::uintptr_t(::sysconf(_SC_PAGESIZE));
    for (std::uintptr_t at = from; at < to; at += step) {
        if (::madvise(reinterpret_cast<void*>(at), std::min(step, to - at), MADV_POPULATE_WRITE) != 0)
            return;
    }
}
