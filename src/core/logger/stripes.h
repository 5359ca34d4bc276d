#pragma once
// Per-thread stripes for state that every emitting thread writes (counters, in-use marks): each
// thread works on the cache line of its own stripe, so these writes do not bounce between cores.
#include <atomic>
#include <cstddef>

namespace tavolib_core::logger {

// Two cache lines: the adjacent-line prefetcher moves lines in pairs.
inline constexpr std::size_t kCacheLine = 128;
inline constexpr std::size_t kStripes = 16;

// This thread's stripe, 0 to kStripes - 1; threads take them in turn at their first call.
inline std::size_t thread_stripe() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

}  // namespace tavolib_core::logger
