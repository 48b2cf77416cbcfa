#pragma once

#include <cstddef>
#include <thread>

// Keeps memory the process frees for its next allocations instead of handing
// it back to the system as soon as 128 KiB of it lie free at the top of the
// heap. Memory handed back is mapped in again a page at a time when the heap
// grows once more, and on a virtual machine a page fault can cost some
// microseconds: a chat's streamed text, a terminal's scroll-back and the
// parsed messages of an agent grow and shrink the heap all the time. Call it
// first thing in main, before other threads start.
void keepFreedHeapMemory();

// Grows the heap by `bytes` of free room at once and returns a worker that
// maps its pages in, so that the calling thread's next allocations find them
// present instead of faulting them in one by one. Meant for start-up, when
// the main thread fills megabytes of new heap. Needs keepFreedHeapMemory()
// first, or the room goes straight back to the system; until the worker is
// done the heap keeps all its free memory, and then keepFreedHeapMemory()'s
// limit holds again (malloc_trim must not be called meanwhile). Does nothing
// (returns no thread) where the room did not come from the heap.
std::jthread mapHeapAhead(std::size_t bytes);
