#pragma once

// Keeps memory the process frees for its next allocations instead of handing
// it back to the system as soon as 128 KiB of it lie free at the top of the
// heap. Memory handed back is mapped in again a page at a time when the heap
// grows once more, and on a virtual machine a page fault can cost some
// microseconds: a chat's streamed text, a terminal's scroll-back and the
// parsed messages of an agent grow and shrink the heap all the time. Call it
// first thing in main, before other threads start.
void keepFreedHeapMemory();
