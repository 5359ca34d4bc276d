#pragma once
// Spent line buffers on their way back from the writer thread to the emitting threads. A line's
// buffer is allocated on the emitting thread and finished with on the writer thread; freeing it
// there would make every line cost a malloc and a free that contend for the same allocator arena
// across the two threads. The writer gives spent buffers back here instead and emitters take
// them for their next lines. A bounded ring of slots, safe for any number of givers and takers.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "core/logger/stripes.h"

namespace tavolib_core::logger {

class BufferPool {
 public:
  // Buffers larger than this are released rather than kept.
  static constexpr std::size_t kMaxKeptBytes = 1024;

  // Keeps up to `per_stripe` buffers for the threads of each stripe (see stripes.h).
  explicit BufferPool(std::size_t per_stripe);

  // An empty buffer for a thread of `stripe`: a spent one with its capacity when one is spare,
  // else a new one.
  std::string take(std::size_t stripe);
  // Keeps `buffer` for a later take by `stripe`, the stripe of the thread that filled it, or
  // releases it when that stripe's share is full or the buffer is large.
  void give(std::string buffer, std::size_t stripe);

 private:
  struct alignas(64) Slot {
    std::atomic<std::size_t> seq;  // == position: free for it; == position + 1: holds a buffer
    std::string buffer;
  };
  struct Ring {
    std::unique_ptr<Slot[]> slots;
    alignas(kCacheLine) std::atomic<std::size_t> give_pos{0};
    alignas(kCacheLine) std::atomic<std::size_t> take_pos{0};
  };

  const std::size_t per_stripe_;
  const std::unique_ptr<Ring[]> rings_;
};

}  // namespace tavolib_core::logger
