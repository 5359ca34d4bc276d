#include "core/logger/ratelimit.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>

#include "core/logger/stripes.h"

namespace tavolib_core::logger {
namespace {

std::uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::atomic<std::uint64_t> next_limiter_id{1};

struct Key {
  std::string_view src;
  std::size_t hash;
  friend bool operator==(const Key& a, const Key& b) { return a.src == b.src; }
};
struct KeyHash {
  std::size_t operator()(const Key& k) const { return k.hash; }
};

}  // namespace

// One tracked source's bucket. Changed under its shard's lock between two steps of the
// sequence count, or, for a line that only takes a token within the second the bucket was last
// seen, by one compare-and-swap of `word` without any lock. `word` holds the sequence count
// (odd while the bucket changes under the lock) and the tokens: with a whole number of tokens
// per second and a whole burst, the tokens are always a whole number that fits in 32 bits, so a
// token can be taken only while nothing else in the bucket changed. The other fields are written
// with release and read with acquire, so a reader that sees any new field value also sees the
// odd count that came before it, and no fence is needed on either side.
struct alignas(kCacheLine) RateLimiter::Slot {
  std::atomic<std::uint64_t> word{0};   // sequence count << 32 | tokens
  std::atomic<std::uint64_t> owner{0};  // grows each time the slot passes to another source
  std::atomic<bool> violating{false};
  std::atomic<std::uint64_t> violation_start{0};
  std::atomic<std::uint64_t> last_refill{0};
  std::atomic<std::uint64_t> last_seen{0};
  std::atomic<std::uint64_t> blocked_until{0};
  // The source and its hash: change only under every shard's lock.
  std::string src;
  std::size_t hash = 0;

  static constexpr std::uint64_t kSeqStep = std::uint64_t{1} << 32;
  static bool changing(std::uint64_t w) { return ((w >> 32) & 1) != 0; }
  static std::uint32_t tokens_of(std::uint64_t w) { return static_cast<std::uint32_t>(w); }

  // The bucket: its tokens from `w`, read before, and the other fields.
  Bucket read_rest(std::uint64_t w) const {
    constexpr auto kAcquire = std::memory_order_acquire;
    Bucket b;
    if (violating.load(kAcquire)) b.violation_start = violation_start.load(kAcquire);
    b.tokens = tokens_of(w);
    b.last_refill = last_refill.load(kAcquire);
    b.last_seen = last_seen.load(kAcquire);
    b.blocked_until = blocked_until.load(kAcquire);
    return b;
  }
  // Under the shard's lock: marks the bucket as changing (a token taken meanwhile without the
  // lock counts) and returns it as it then stands. `end_change` must follow.
  Bucket begin_change() {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(w, w + kSeqStep, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    return read_rest(w + kSeqStep);
  }
  void end_change(const Bucket& b, bool new_owner = false) {
    constexpr auto kRelease = std::memory_order_release;
    const std::uint64_t w = word.load(std::memory_order_relaxed);
    if (new_owner) owner.store(owner.load(std::memory_order_relaxed) + 1, kRelease);
    violating.store(b.violation_start.has_value(), kRelease);
    violation_start.store(b.violation_start.value_or(0), kRelease);
    last_refill.store(b.last_refill, kRelease);
    last_seen.store(b.last_seen, kRelease);
    blocked_until.store(b.blocked_until, kRelease);
    const std::uint64_t seq = (w >> 32) + 1;
    word.store(seq << 32 | static_cast<std::uint32_t>(b.tokens), kRelease);
  }
  // Under every shard's lock: gives the slot a fresh bucket.
  void reset(const Bucket& fresh, bool new_owner) {
    begin_change();
    end_change(fresh, new_owner);
  }
  // Under the shard's lock.
  Bucket read_locked() const { return read_rest(word.load(std::memory_order_acquire)); }
};

struct alignas(kCacheLine) RateLimiter::Shard {
  AdaptiveMutex mu;
  std::unordered_map<Key, Slot*, KeyHash> sources;  // keys view their slot's `src`
};

namespace {

// Where this thread last found the buckets of a few sources, by the source's hash.
struct RememberedSlot {
  std::uint64_t limiter = 0;  // 0: empty
  std::size_t hash = 0;
  std::string src;
  void* slot = nullptr;
  std::uint64_t owner = 0;
};
constexpr std::size_t kRemembered = 8;
thread_local std::array<RememberedSlot, kRemembered> remembered_slots;

}  // namespace

RateLimiter::RateLimiter(const LoggerConfig& config, WallClock clock)
    : rate_(config.rate_per_sec ? static_cast<double>(*config.rate_per_sec) : 0.0),
      max_sources_(config.max_sources),
      burst_(config.burst),
      sustain_secs_(config.sustain_secs),
      block_secs_(config.block_secs),
      enabled_(config.rate_per_sec.has_value()),
      clock_(std::move(clock)),
      seed_(random_seed()),
      id_(next_limiter_id.fetch_add(1, std::memory_order_relaxed)),
      shards_(new Shard[kShards]) {}

RateLimiter::~RateLimiter() = default;

std::size_t RateLimiter::hash(std::string_view s) const {
  // FNV-1a over the seed and the bytes.
  std::uint64_t h = 14695981039346656037ull ^ seed_;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

bool RateLimiter::step(Bucket& b, std::uint64_t now) const {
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

bool RateLimiter::check_locked(Slot& slot, std::uint64_t now) {
  Bucket b = slot.begin_change();
  const bool allowed = step(b, now);
  slot.end_change(b);
  return allowed;
}

std::optional<bool> RateLimiter::check_unlocked(Slot& slot, std::uint64_t expected_owner,
                                                std::uint64_t now) const {
  std::uint64_t w = slot.word.load(std::memory_order_acquire);
  for (;;) {
    if (Slot::changing(w) || slot.owner.load(std::memory_order_acquire) != expected_owner) {
      return std::nullopt;
    }
    const Bucket before = slot.read_rest(w);
    Bucket after = before;
    const bool allowed = step(after, now);
    Bucket but_the_token = after;
    but_the_token.tokens += 1.0;
    if (allowed && but_the_token == before) {
      // Only the token changes: take it unless the bucket changed since `w` was read.
      if (slot.word.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
      continue;
    }
    // Nothing to change (a refusal while blocked or empty): as if taken under the lock.
    if (after == before && slot.word.load(std::memory_order_acquire) == w) return allowed;
    return std::nullopt;
  }
}

bool RateLimiter::check(std::string_view src) {
  const std::uint64_t now = epoch_seconds(clock_());
  const std::size_t h = hash(src);

  RememberedSlot& seen = remembered_slots[(h >> 8) % kRemembered];
  const bool known = seen.limiter == id_ && seen.hash == h && seen.src == src;
  if (known) {
    if (const std::optional<bool> allowed = check_unlocked(*static_cast<Slot*>(seen.slot), seen.owner, now)) {
      return *allowed;
    }
  }

  Slot* slot = nullptr;
  std::uint64_t owner = 0;
  bool allowed = false;
  {
    Shard& shard = shards_[h % kShards];
    std::lock_guard lock(shard.mu);
    if (auto it = shard.sources.find(Key{src, h}); it != shard.sources.end()) {
      slot = it->second;
      owner = slot->owner.load(std::memory_order_relaxed);
      allowed = check_locked(*slot, now);
    }
  }
  if (slot == nullptr) allowed = admit(src, h, now, slot, owner);

  if (!known) {
    seen.limiter = id_;
    seen.hash = h;
    seen.src.assign(src);
  }
  seen.slot = slot;
  seen.owner = owner;
  return allowed;
}

bool RateLimiter::admit(std::string_view src, std::size_t h, std::uint64_t now, Slot*& slot,
                        std::uint64_t& owner) {
  std::lock_guard sources_lock(sources_mu_);
  const std::size_t home = h % kShards;
  std::unique_lock home_lock(shards_[home].mu);
  if (auto it = shards_[home].sources.find(Key{src, h}); it != shards_[home].sources.end()) {
    slot = it->second;  // another thread added it meanwhile
    owner = slot->owner.load(std::memory_order_relaxed);
    return check_locked(*slot, now);
  }

  const Bucket fresh{std::nullopt, static_cast<double>(burst_), now, now, 0};
  if (slots_.size() >= max_sources_ && !slots_.empty()) {
    // Every other shard too, so the walk sees each bucket's `last_seen` as it stands.
    std::array<std::unique_lock<AdaptiveMutex>, kShards> others;
    for (std::size_t i = 0; i < kShards; ++i) {
      if (i != home) others[i] = std::unique_lock(shards_[i].mu);
    }
    Slot* oldest = slots_.front().get();
    for (const auto& s : slots_) {
      if (s->last_seen.load(std::memory_order_relaxed) < oldest->last_seen.load(std::memory_order_relaxed)) {
        oldest = s.get();
      }
    }
    shards_[oldest->hash % kShards].sources.erase(Key{oldest->src, oldest->hash});
    slot = oldest;
    slot->reset(fresh, /*new_owner=*/true);
  } else {
    slots_.push_back(std::make_unique<Slot>());
    slot = slots_.back().get();
    slot->reset(fresh, /*new_owner=*/false);
  }
  slot->src.assign(src);
  slot->hash = h;
  shards_[home].sources.emplace(Key{slot->src, h}, slot);
  owner = slot->owner.load(std::memory_order_relaxed);
  return check_locked(*slot, now);
}

std::size_t RateLimiter::tracked() const {
  std::lock_guard lock(sources_mu_);
  return slots_.size();
}

std::optional<Bucket> RateLimiter::bucket(std::string_view src) const {
  const std::size_t h = hash(src);
  Shard& shard = shards_[h % kShards];
  std::lock_guard lock(shard.mu);
  auto it = shard.sources.find(Key{src, h});
  if (it == shard.sources.end()) return std::nullopt;
  return it->second->read_locked();
}

}  // namespace tavolib_core::logger
