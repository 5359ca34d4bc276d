/*
 * Checks a pool of reusable string buffers. give(buffer, n) hands a spent buffer back under index
 * n, and take(n) returns a kept buffer for that index, or an unallocated string when there is
 * none. The tests cover four things: a buffer comes back cleared, with its allocation, once and
 * only to its own index; the pool keeps a bounded number of buffers; it turns away oversized ones;
 * and concurrent takers never share a buffer.
 */
#include "core/logger/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavolib_core::logger {
namespace {

// This is a default string's capacity, so a taken buffer with this capacity holds no allocation
// and the pool had nothing to give.
const std::size_t kNoHeap = std::string().capacity();

TEST(BufferPool, SpentBuffersComeBackEmptyOnceToTheirStripe) {
  BufferPool pool(2);
  std::string line(200, 'x');
  const char* const data = line.data();
  const std::size_t capacity = line.capacity();
  pool.give(std::move(line), 3);
  EXPECT_EQ(pool.take(4).capacity(), kNoHeap);
  const std::string back = pool.take(3);
  EXPECT_EQ(back.data(), data);
  EXPECT_EQ(back.capacity(), capacity);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(pool.take(3).capacity(), kNoHeap);
}

TEST(BufferPool, KeepsItsShareAndNoLargeBuffer) {
  BufferPool pool(2);
  // The pool is built from 2, so only two of these three buffers are kept.
  for (int i = 0; i < 3; ++i) pool.give(std::string(100, 'x'), 0);
  EXPECT_GE(pool.take(0).capacity(), 100u);
  EXPECT_GE(pool.take(0).capacity(), 100u);
  EXPECT_EQ(pool.take(0).capacity(), kNoHeap);
  pool.give(std::string(BufferPool::kMaxKeptBytes + 1, 'x'), 0);
  EXPECT_EQ(pool.take(0).capacity(), kNoHeap);
  for (int round = 0; round < 5; ++round) {  // the ring wraps around
    pool.give(std::string(50, 'y'), 0);
    EXPECT_GE(pool.take(0).capacity(), 50u) << round;
  }
}

TEST(BufferPool, ThreadsTakingFromOneStripeNeverShareABuffer) {
  BufferPool pool(16);
  constexpr int kBuffers = 20000, kTakers = 4;
  std::atomic<bool> given_all{false};
  std::vector<std::vector<std::string>> taken(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      for (;;) {
        // The flag is read before taking. If it was already set and the take still finds nothing,
        // every buffer had been given, so stopping here cannot leave one behind.
        const bool last_round = given_all.load();
        std::string buffer = pool.take(0);
        if (buffer.capacity() != kNoHeap) {
          taken[t].push_back(std::move(buffer));
        } else if (last_round) {
          return;
        }
      }
    });
  }
  for (int i = 0; i < kBuffers; ++i) pool.give(std::string(64, 'b'), 0);
  given_all = true;
  for (auto& th : takers) th.join();

  std::vector<const char*> seen;
  for (const auto& buffers : taken) {
    for (const std::string& b : buffers) seen.push_back(b.data());
  }
  std::sort(seen.begin(), seen.end());
  // Every taken buffer is still alive, so after sorting, two equal data pointers would mean one
  // buffer went to two threads.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_GT(seen.size(), 0u);
}

}  // namespace
}  // namespace tavolib_core::logger
