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

  explicit BufferPool(std::size_t capacity);

  // An empty buffer: a spent one with its capacity when one is spare, else a new one.
  std::string take();
  // Keeps `buffer` for a later take, or releases it when the pool is full or the buffer is large.
  void give(std::string buffer);

 private:
  struct alignas(64) Slot {
    std::atomic<std::size_t> seq;  // == position: free for it; == position + 1: holds a buffer
    std::string buffer;
  };

  const std::size_t capacity_;
  const std::unique_ptr<Slot[]> slots_;
  alignas(kCacheLine) std::atomic<std::size_t> give_pos_{0};
  alignas(kCacheLine) std::atomic<std::size_t> take_pos_{0};
};

}  // namespace tavolib_core::logger
