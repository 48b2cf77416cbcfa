#include "platform/MapPagesIn.h"

#include <algorithm>

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14
#endif

namespace {

// One load from the page, its value unused. Written as an instruction of its
// own: the owner may be writing the page meanwhile, and a load the compiler
// sees could be reordered, merged or dropped.
inline void loadFrom(std::uintptr_t page)
{
#if defined(__x86_64__)
    asm volatile("movb (%0), %%al" : : "r"(page) : "al", "memory");
#else
    (void)__atomic_load_n(reinterpret_cast<const volatile char*>(page), __ATOMIC_RELAXED);
#endif
}

} // namespace

void mapPagesIn(std::uintptr_t from, std::uintptr_t to)
{
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t step = 16 * page;
    for (std::uintptr_t at = from; at < to; at += step) {
        const std::uintptr_t end = std::min(at + step, to);
        if (::madvise(reinterpret_cast<void*>(at), end - at, MADV_POPULATE_WRITE) != 0)
            return;
        // Under a hypervisor that keeps its own copy of the page tables, the
        // kernel's mapping is not yet the processor's: the first access from
        // user space costs a trip to the hypervisor (about 4 us a page on the
        // machines we measure on), paid here rather than by the owner.
        for (std::uintptr_t p = at; p < end; p += page)
            loadFrom(p);
    }
}
