#include "core/logger/buffer_pool.h"

#include <cstdint>

namespace tavolib_core::logger {

BufferPool::BufferPool(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), slots_(new Slot[capacity_]) {
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
}

std::string BufferPool::take() {
  std::size_t pos = take_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos % capacity_];
    const std::size_t seq = slot.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
    if (diff == 0) {
      if (take_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        std::string buffer = std::move(slot.buffer);
        slot.seq.store(pos + capacity_, std::memory_order_release);
        buffer.clear();
        return buffer;
      }
    } else if (diff < 0) {
      return {};  // nothing spare
    } else {
      pos = take_pos_.load(std::memory_order_relaxed);
    }
  }
}

void BufferPool::give(std::string buffer) {
  if (buffer.capacity() > kMaxKeptBytes) return;
  std::size_t pos = give_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos % capacity_];
    const std::size_t seq = slot.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
    if (diff == 0) {
      if (give_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot.buffer = std::move(buffer);
        slot.seq.store(pos + 1, std::memory_order_release);
        return;
      }
    } else if (diff < 0) {
      return;  // full: the buffer is released here
    } else {
      pos = give_pos_.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace tavolib_core::logger
