/*
 * Tests the per-source rate limiter, with a fake clock stepped by hand. With rate_per_sec 100, a
 * new source is allowed 200 lines and then 100 more for each later second. Refusals in three
 * distinct seconds block the source, and an accepted line clears the run. The table of sources is
 * bounded and forgets the least recently seen source first. The checks read bucket state through
 * bucket() and tracked(), and some run from many threads to show that tokens and blocks are
 * shared.
 */
#include "core/logger/ratelimit.h"

#include <atomic>
#include <latch>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tavolib_core::logger {
namespace {

using testing::FakeClock;

// The base second; each test moves the clock relative to it.
constexpr std::int64_t T = 1'700'000'000;

int count_allowed(RateLimiter& limiter, const std::string& src, int lines) {
  int n = 0;
  for (int i = 0; i < lines; ++i) n += limiter.check(src) ? 1 : 0;
  return n;
}

class RateLimiterTest : public ::testing::Test {
 protected:
  // clock_ is declared before limiter_, so it is built first; limiter_ takes clock_.clock() in
  // this initializer.
  RateLimiterTest() : clock_(T), limiter_(config(), clock_.clock()) {}
  static LoggerConfig config() {
    LoggerConfig c;
    c.rate_per_sec = 100;
    return c;
  }
  int allowed(const std::string& src, int lines) { return count_allowed(limiter_, src, lines); }
  // Lines allowed when `threads` threads each check `src` `lines` times at once.
  int allowed_by_threads(const std::string& src, int threads, int lines) {
    std::atomic<int> n{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&] { n += allowed(src, lines); });
    for (auto& th : pool) th.join();
    return n.load();
  }

  FakeClock clock_;
  RateLimiter limiter_;
};

TEST_F(RateLimiterTest, OffWithoutARate) {
  EXPECT_TRUE(limiter_.enabled());
  // The default LoggerConfig leaves rate_per_sec unset, which turns limiting off.
  EXPECT_FALSE(RateLimiter(LoggerConfig{}, clock_.clock()).enabled());
}

TEST_F(RateLimiterTest, NewSourceGetsItsBurstThenTheRatePerSecondWithoutBlock) {
  // Of 250 lines, 200 pass. Each later second then refuses 900 of its 1000 lines without ever
  // blocking, because that second's first line is accepted and clears the run of refusals.
  EXPECT_EQ(allowed("a", 250), 200);
  for (int s = 1; s <= 5; ++s) {
    clock_.set(T + s);
    EXPECT_EQ(allowed("a", 1000), 100) << "second " << s;
    EXPECT_EQ(limiter_.bucket("a")->blocked_until, 0u);
  }
}

TEST_F(RateLimiterTest, RefusalsInThreeDistinctSecondsBlockEvenWhenTheClockStepsBack) {
  EXPECT_EQ(allowed("a", 200), 200);
  // Stepping the clock back still gives new distinct seconds: T-10, T-9 and T-8 count as three.
  clock_.set(T - 10);
  EXPECT_FALSE(limiter_.check("a"));
  clock_.set(T - 9);
  EXPECT_FALSE(limiter_.check("a"));
  EXPECT_EQ(limiter_.bucket("a")->blocked_until, 0u);
  clock_.set(T - 8);
  EXPECT_FALSE(limiter_.check("a"));
  // The block ends 30 seconds after the third refused second: T-8 + 30 = T+22.
  EXPECT_EQ(limiter_.bucket("a")->blocked_until, static_cast<std::uint64_t>(T + 22));

  clock_.set(T + 21);
  EXPECT_FALSE(limiter_.check("a"));
  clock_.set(T + 22);
  EXPECT_TRUE(limiter_.check("a"));
  const Bucket b = *limiter_.bucket("a");
  // At T+22 the bucket is full again, and this line takes one of its 200 tokens.
  EXPECT_EQ(b.tokens, 199.0);
  EXPECT_EQ(b.blocked_until, 0u);
  EXPECT_FALSE(b.violation_start.has_value());
}

TEST_F(RateLimiterTest, AnAcceptedLineClearsTheRunOfRefusals) {
  EXPECT_EQ(allowed("a", 201), 200);  // violation starts at T
  clock_.set(T + 1);
  EXPECT_EQ(allowed("a", 101), 100);  // first line of T+1 accepted: run cleared
  clock_.set(T + 2);
  EXPECT_EQ(allowed("a", 1), 1);
  EXPECT_EQ(limiter_.bucket("a")->blocked_until, 0u);
}

TEST_F(RateLimiterTest, OneSourcesRefusalsLeaveOthersAlone) {
  EXPECT_EQ(allowed("noisy", 300), 200);
  EXPECT_EQ(allowed("quiet", 200), 200);
}

TEST_F(RateLimiterTest, ClockBeforeTheEpochCountsAsSecondZero) {
  clock_.set(-3600);
  EXPECT_TRUE(limiter_.check("a"));
  // A time before the epoch is stored as second 0.
  EXPECT_EQ(limiter_.bucket("a")->last_seen, 0u);
}

TEST_F(RateLimiterTest, FullTableForgetsTheLeastRecentlySeenSource) {
  // This fills the table to 4096 sources. At T+1 every source but s17 is seen again, so adding
  // "new" at T+2 evicts s17 alone and the count stays at 4096.
  for (int i = 0; i < 4096; ++i) limiter_.check("s" + std::to_string(i));
  clock_.set(T + 1);
  for (int i = 0; i < 4096; ++i) {
    if (i != 17) limiter_.check("s" + std::to_string(i));
  }
  clock_.set(T + 2);
  limiter_.check("new");
  EXPECT_EQ(limiter_.tracked(), 4096u);
  EXPECT_FALSE(limiter_.bucket("s17").has_value());
  EXPECT_TRUE(limiter_.bucket("s16").has_value());
  EXPECT_TRUE(limiter_.bucket("new").has_value());
}

TEST_F(RateLimiterTest, ThreadsCheckingOneSourceShareItsBucketAndItsBlock) {
  // 8 threads × 25 lines = 200, exactly the burst. At T+1, 4 × 25 = 100, exactly one second's
  // refill.
  EXPECT_EQ(allowed_by_threads("a", 8, 25), 200);  // the whole burst, no refusal yet
  clock_.set(T + 1);
  EXPECT_EQ(allowed_by_threads("a", 4, 25), 100);  // one second's refill
  for (std::int64_t s : {T - 10, T - 9}) {
    clock_.set(s);
    EXPECT_EQ(allowed_by_threads("a", 8, 50), 0);
    EXPECT_EQ(limiter_.bucket("a")->blocked_until, 0u);
  }
  clock_.set(T - 8);  // the third distinct second of refusals
  EXPECT_EQ(allowed_by_threads("a", 8, 50), 0);
  EXPECT_EQ(limiter_.bucket("a")->blocked_until, static_cast<std::uint64_t>(T + 22));
  clock_.set(T + 21);
  EXPECT_EQ(allowed_by_threads("a", 8, 50), 0);
  clock_.set(T + 22);
  // Once the block lapses the bucket is full, so 200 of 800 lines pass. One second later, 100 more
  // pass.
  EXPECT_EQ(allowed_by_threads("a", 8, 100), 200);
  clock_.set(T + 23);
  EXPECT_EQ(allowed_by_threads("a", 8, 100), 100);
}

// Threads that start together and take tokens from one large bucket: every token goes to
// exactly one line, in the burst and again in the next second's refill.
TEST_F(RateLimiterTest, ThreadsRacingForOneBucketTakeEachTokenOnce) {
  LoggerConfig c = config();
  c.burst = 100000;
  c.rate_per_sec = 30000;
  // Attempts (8 × 25000 = 200000) outnumber both the burst and the refill. Getting exactly 100000
  // and then exactly 30000 shows that no token is lost or taken twice.
  RateLimiter limiter(c, clock_.clock());
  constexpr int kThreads = 8, kLines = 25000;
  for (const auto& [second, expected] : {std::pair{T, 100000}, std::pair{T + 1, 30000}}) {
    clock_.set(second);
    std::latch start(kThreads);
    std::atomic<int> n{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&] {
        // The latch releases all threads at once, so they contend for the bucket.
        start.arrive_and_wait();
        n += count_allowed(limiter, "a", kLines);
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(n.load(), expected) << "second " << second - T;
  }
}

TEST_F(RateLimiterTest, AForgottenSourceComesBackWithAFreshBucketOfItsOwn) {
  LoggerConfig c = config();
  c.max_sources = 2;
  RateLimiter limiter(c, clock_.clock());
  EXPECT_TRUE(limiter.check("a"));
  clock_.set(T + 1);
  EXPECT_TRUE(limiter.check("b"));
  clock_.set(T + 2);
  // c arrives while a (seen at T) and b (seen at T+1) are tracked. With max_sources 2, a is
  // evicted.
  EXPECT_EQ(count_allowed(limiter, "c", 201), 200);
  EXPECT_FALSE(limiter.bucket("a").has_value());  // forgotten: seen least recently
  // In the same second, a's line must not be judged by c's empty bucket.
  EXPECT_TRUE(limiter.check("a"));
  // a gets a fresh bucket: 200 minus this line. c's bucket stays empty.
  EXPECT_EQ(limiter.bucket("a")->tokens, 199.0);
  EXPECT_EQ(limiter.bucket("c")->tokens, 0.0);
  // a's return evicts b, which is now the least recently seen.
  EXPECT_FALSE(limiter.bucket("b").has_value());
  EXPECT_EQ(limiter.tracked(), 2u);
}

}  // namespace
}  // namespace tavolib_core::logger
