#pragma once
// Giving the allocator's free memory back to the system.

namespace tavo_embedderd {

// Returns the free pages of every allocator arena. After a call that parsed a large body, the
// worker threads' arenas keep what its texts, tokens and outputs took; without this each arena
// would keep the largest such call it has seen.
void give_back_free_memory();

}  // namespace tavo_embedderd
