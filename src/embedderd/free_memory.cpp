/*
 * Tunes glibc's malloc: fixes its mmap threshold at start-up and hands free heap pages back on
 * request.
 */
#include "embedderd/free_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace tavo_embedderd {

void map_large_blocks_alone() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // A mmap_threshold setting in GLIBC_TUNABLES wins, whatever its value.
  if (tunables != nullptr && std::string_view(tunables).find("glibc.malloc.mmap_threshold") !=
                                 std::string_view::npos) {
    return;
  }
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
}

// A pad of 0 keeps no extra space at the top of the heap.
void give_back_free_memory() { ::malloc_trim(0); }

}  // namespace tavo_embedderd
