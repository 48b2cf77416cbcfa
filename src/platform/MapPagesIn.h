#pragma once

#include <cstdint>

// Maps in the pages of [from, to) (page-aligned) for writing and reads one
// byte of each, writing nothing, so their owner may already be using them.
// In small steps, each holding the process's memory map for reading only
// briefly. A kernel without this advice stops it: the rest is then mapped in
// when first used. Meant for a worker thread; the range must stay mapped
// until it returns.
void mapPagesIn(std::uintptr_t from, std::uintptr_t to);
