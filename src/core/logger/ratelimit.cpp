#include "core/logger/ratelimit.h"

#include <algorithm>
#include <limits>
#include <random>

namespace tavolib_core::logger {
namespace {

std::size_t random_seed() {
  std::random_device rd;
  return (static_cast<std::size_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::size_t RateLimiter::SeededHash::operator()(std::string_view s) const {
  // FNV-1a over the seed and the bytes.
  std::uint64_t h = 14695981039346656037ull ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

RateLimiter::RateLimiter(const LoggerConfig& config, WallClock clock)
    : rate_(config.rate_per_sec ? static_cast<double>(*config.rate_per_sec) : 0.0),
      max_sources_(config.max_sources),
      buckets_(0, SeededHash{random_seed()}),
      burst_(config.burst),
      sustain_secs_(config.sustain_secs),
      block_secs_(config.block_secs),
      enabled_(config.rate_per_sec.has_value()),
      clock_(std::move(clock)) {}

bool RateLimiter::check(std::string_view src) {
  const std::uint64_t now = epoch_seconds(clock_());
  std::lock_guard lock(mu_);

  auto it = buckets_.find(src);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_sources_ && !buckets_.empty()) {
      auto oldest = buckets_.begin();
      for (auto b = buckets_.begin(); b != buckets_.end(); ++b) {
        if (b->second.last_seen < oldest->second.last_seen) oldest = b;
      }
      buckets_.erase(oldest);
    }
    Bucket fresh;
    fresh.tokens = burst_;
    fresh.last_refill = now;
    fresh.last_seen = now;
    it = buckets_.emplace(std::string(src), fresh).first;
  }
  Bucket& b = it->second;
  b.last_seen = now;

  if (b.blocked_until > now) return false;
  if (b.blocked_until != 0) {
    b = Bucket{std::nullopt, static_cast<double>(burst_), now, now, 0};
  } else if (now > b.last_refill) {
    b.tokens = std::min(b.tokens + static_cast<double>(now - b.last_refill) * rate_,
                        static_cast<double>(burst_));
    b.last_refill = now;
  }

  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    b.violation_start.reset();
    return true;
  }
  if (!b.violation_start) b.violation_start = now;
  const std::uint64_t d = now > *b.violation_start ? now - *b.violation_start : 0;
  if (d + 1 < sustain_secs_) return false;
  b.blocked_until = now > std::numeric_limits<std::uint64_t>::max() - block_secs_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : now + block_secs_;
  b.tokens = 0;
  b.violation_start.reset();
  return false;
}

std::size_t RateLimiter::tracked() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::optional<Bucket> RateLimiter::bucket(std::string_view src) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(src);
  if (it == buckets_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavolib_core::logger
