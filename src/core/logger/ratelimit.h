#pragma once
// Per-source token buckets for the file logger: a burst of lines, refilled each whole second;
// a source that stays without tokens for `sustain_secs` distinct seconds is blocked for
// `block_secs`. At most `max_sources` sources are tracked; the least recently seen one is
// forgotten when a new source arrives at a full table.
//
// Every check is one step of the bucket's state taken atomically. Buckets are spread over
// shards by the source's hash, each with its own lock, so sources in different shards do not
// contend. A new source and an eviction take every shard, so the eviction walk sees every
// bucket as it stands. A check that would leave its bucket exactly as it is (a refusal while
// blocked, or while the bucket stays empty within the same second), or would only take a token
// within the second the bucket was last seen, needs no lock at all: each thread remembers where
// its recent sources' buckets are, reads them through a sequence count and takes a token by one
// compare-and-swap, so a flood from one source does not make every emitting thread queue on one
// lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logger/adaptive_mutex.h"
#include "core/logger/clock.h"
#include "core/logger/config.h"

namespace tavolib_core::logger {

struct Bucket {
  std::optional<std::uint64_t> violation_start;  // first empty-bucket second of this refusal run
  double tokens = 0;
  std::uint64_t last_refill = 0;
  std::uint64_t last_seen = 0;
  std::uint64_t blocked_until = 0;  // 0 = not blocked

  friend bool operator==(const Bucket&, const Bucket&) = default;
};

class RateLimiter {
 public:
  RateLimiter(const LoggerConfig& config, WallClock clock);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // On when the configuration gives a rate; when off, callers skip `check` entirely.
  bool enabled() const { return enabled_; }

  // Whether `src` may file a line now (consumes a token when it may).
  bool check(std::string_view src);

  // For inspection: the number of tracked sources and one source's bucket.
  std::size_t tracked() const;
  std::optional<Bucket> bucket(std::string_view src) const;

 private:
  struct Slot;
  struct Shard;
  static constexpr std::size_t kShards = 64;

  // The rest of a check once the bucket is found: applies one line at `now` to `b`.
  bool step(Bucket& b, std::uint64_t now) const;
  // Under the lock of the slot's shard.
  bool check_locked(Slot& slot, std::uint64_t now);
  // Without a lock, for a source this thread has seen: the decision when the check takes at
  // most a token, or nothing when it has to take the lock.
  std::optional<bool> check_unlocked(Slot& slot, std::uint64_t expected_owner, std::uint64_t now) const;
  // A source that no shard holds: tracks it (evicting when full), then checks it.
  bool admit(std::string_view src, std::size_t hash, std::uint64_t now, Slot*& slot,
             std::uint64_t& owner);
  std::size_t hash(std::string_view s) const;

  double rate_;
  std::uint64_t max_sources_;
  std::uint32_t burst_;
  std::uint32_t sustain_secs_;
  std::uint32_t block_secs_;
  bool enabled_;
  WallClock clock_;
  std::uint64_t seed_;
  std::uint64_t id_;  // tells this limiter apart in the threads' memory of buckets
  std::unique_ptr<Shard[]> shards_;
  // Held to add a source or evict one; every bucket ever made, evicted ones being reused.
  mutable std::mutex sources_mu_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace tavolib_core::logger
