/*
 * Implements the pool as one bounded ring per stripe: an array of sequence-numbered slots that
 * givers claim through give_pos and takers through take_pos, with each slot's seq saying whose
 * turn it is. Neither method waits. take returns a new empty string when no filled slot is ready,
 * and give drops the buffer when its ring is full or the buffer is too large.
 */
#include "core/logger/buffer_pool.h"

#include <cstdint>

namespace tavolib_core::logger {

BufferPool::BufferPool(std::size_t per_stripe)
    : per_stripe_(per_stripe == 0 ? 1 : per_stripe), rings_(new Ring[kStripes]) {
  for (std::size_t r = 0; r < kStripes; ++r) {
    rings_[r].slots.reset(new Slot[per_stripe_]);
    // Slot i starts with seq i: it is free for the giver at position i, and a taker at position i
    // needs seq i + 1, so it is not yet taken.
    for (std::size_t i = 0; i < per_stripe_; ++i) rings_[r].slots[i].seq.store(i, std::memory_order_relaxed);
  }
}

std::string BufferPool::take(std::size_t stripe) {
  Ring& ring = rings_[stripe % kStripes];
  std::size_t pos = ring.take_pos.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = ring.slots[pos % per_stripe_];
    const std::size_t seq = slot.seq.load(std::memory_order_acquire);
    // With per_stripe 4, a slot filled at give position 5 holds seq 6. A taker at position 5 sees
    // diff 0 and claims it, then stores seq 9, so give position 9 may refill it. A negative diff
    // means nothing has been given there yet; a positive one means another taker moved on, so pos
    // is reloaded.
    const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
    if (diff == 0) {
      if (ring.take_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        std::string buffer = std::move(slot.buffer);
        slot.seq.store(pos + per_stripe_, std::memory_order_release);
        // clear drops the old text but keeps the capacity, which is what the next emitter reuses.
        buffer.clear();
        return buffer;
      }
    } else if (diff < 0) {
      return {};  // nothing spare
    } else {
      pos = ring.take_pos.load(std::memory_order_relaxed);
    }
  }
}

void BufferPool::give(std::string buffer, std::size_t stripe) {
  // The check runs before any slot is claimed; a rejected buffer is freed when this call returns.
  if (buffer.capacity() > kMaxKeptBytes) return;
  Ring& ring = rings_[stripe % kStripes];
  std::size_t pos = ring.give_pos.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = ring.slots[pos % per_stripe_];
    const std::size_t seq = slot.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
    if (diff == 0) {
      if (ring.give_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot.buffer = std::move(buffer);
        slot.seq.store(pos + 1, std::memory_order_release);
        return;
      }
    } else if (diff < 0) {
      return;  // full: the buffer is released here
    } else {
      pos = ring.give_pos.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace tavolib_core::logger
