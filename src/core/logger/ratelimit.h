#pragma once
// Per-source token buckets for the file logger: a burst of lines, refilled each whole second;
// a source that stays without tokens for `sustain_secs` distinct seconds is blocked for
// `block_secs`. At most `max_sources` sources are tracked; the least recently seen one is
// forgotten when a new source arrives at a full table.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
};

class RateLimiter {
 public:
  RateLimiter(const LoggerConfig& config, WallClock clock);

  // On when the configuration gives a rate; when off, callers skip `check` entirely.
  bool enabled() const { return enabled_; }

  // Whether `src` may file a line now (consumes a token when it may).
  bool check(std::string_view src);

  // For inspection: the number of tracked sources and one source's bucket.
  std::size_t tracked() const;
  std::optional<Bucket> bucket(std::string_view src) const;

 private:
  struct SeededHash {
    using is_transparent = void;
    std::size_t seed;
    std::size_t operator()(std::string_view s) const;
  };

  double rate_;
  std::uint64_t max_sources_;
  mutable AdaptiveMutex mu_;
  std::unordered_map<std::string, Bucket, SeededHash, std::equal_to<>> buckets_;
  std::uint32_t burst_;
  std::uint32_t sustain_secs_;
  std::uint32_t block_secs_;
  bool enabled_;
  WallClock clock_;
};

}  // namespace tavolib_core::logger
