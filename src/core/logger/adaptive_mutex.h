#pragma once
// A mutex that spins briefly before it sleeps: the file logger's locks guard a few hundred
// nanoseconds of work that many emitting threads want at once, where sleeping in the kernel
// would cost more than the wait. Spinning only reads the lock word, so waiters do not steal its
// cache line from the holder; a sleeping waiter is woken by the unlock that sees it.
#include <atomic>
#include <cstdint>

namespace tavolib_core::logger {

class AdaptiveMutex {
 public:
  void lock() {
    std::uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpins; ++i) {
      pause();
      if (state_.load(std::memory_order_relaxed) != kFree) continue;
      seen = kFree;
      if (state_.compare_exchange_weak(seen, kLocked, std::memory_order_acquire)) return;
    }
    // Announce a sleeper; whoever unlocks after this wakes one.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    std::uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0, kLocked = 1, kContended = 2;
  static constexpr int kSpins = 100;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace tavolib_core::logger
