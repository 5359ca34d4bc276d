#pragma once
// Giving the allocator's free memory back to the system.

#include <cstddef>

namespace tavo_embedderd {

// Blocks of this size and more are mapped on their own and unmapped when freed.
inline constexpr std::size_t kMappedBlock = std::size_t{1} << 20;

// Sets the allocator's mmap threshold to kMappedBlock for good, before any thread starts, unless
// GLIBC_TUNABLES sets one. By default glibc raises the threshold to the size of each mapped
// block it frees (up to 32 MiB), after which blocks of that size come from the arenas, and each
// arena keeps up to twice that at its top: every large call would leave tens of MiB behind in
// whichever arenas served it. A failure leaves glibc's default.
void map_large_blocks_alone();

// Returns the free pages of every allocator arena. After a call that parsed a large body, the
// worker threads' arenas keep what its texts, tokens and outputs took; without this each arena
// would keep the largest such call it has seen.
void give_back_free_memory();

}  // namespace tavo_embedderd
