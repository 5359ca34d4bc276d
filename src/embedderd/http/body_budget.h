#pragma once
// One bound for the request body bytes that all connections of the process hold at once.
//
// The limit is split three ways: a share that only small bodies (up to `small_body` in all) use
// before any other, an allowance for the bytes that a waiting HTTP/2 stream's window lets its
// peer send before this side can refuse them (`window_share`), and the rest for larger bodies
// and bodies of unknown length. No reachable state has bodies waiting for one another with
// nothing left to give bytes back:
// - a body of declared length claims its whole length at once, or waits holding nothing (but,
//   on HTTP/2, its window allowance);
// - a body of unknown length claims as it reads; the oldest such body still being received gets
//   every claim as long as the other larger bodies hold no more than their share, which they only
//   pass through bytes of bodies received whole (and so on their way to being answered). It may
//   take the budget past its limit by its own bytes: at most one body limit and one read;
// - small bodies take their bytes beside larger claims that wait, from their share and from what
//   larger bodies leave of theirs;
// - window allowance is granted at once or refused, never queued.
// Larger claims are granted in arrival order, the oldest body of unknown length passing them.
// A claim is always granted when no claim holds bytes, so that one body larger than the whole
// budget still goes through alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tavo_embedderd::http {

class BodyBudget {
 public:
  using Ticket = std::uint64_t;
  // A body of unknown length being received, by arrival order.
  using BodyId = std::uint64_t;

  // Where a holder's bytes come from.
  enum class Pool : std::uint8_t { Small, Large, Window };

  struct Shares {
    // Bodies of declared length up to this size are small.
    std::size_t small_body = std::size_t{1} << 20;
    // The part of the limit that only small bodies use before larger ones.
    std::size_t small_share = 0;
    // The part of the limit for bytes that waiting HTTP/2 streams may receive unasked.
    std::size_t window_share = 0;
  };

  // What a body asks for: `bytes` now, after which it holds `body_total`; `unknown` names a body
  // of unknown length (from begin_unknown).
  struct Claim {
    std::size_t bytes = 0;
    std::size_t body_total = 0;
    std::optional<BodyId> unknown;

    // A body of declared length: all of it at once.
    static Claim whole(std::size_t length) { return Claim{length, length, std::nullopt}; }
    // `bytes` more of a body of unknown length, which then holds `body_total`.
    static Claim part(std::size_t bytes, std::size_t body_total, BodyId body) { return Claim{bytes, body_total, body}; }
  };

  explicit BodyBudget(std::size_t limit) : BodyBudget(limit, Shares{}) {}
  BodyBudget(std::size_t limit, Shares shares);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const;
  std::size_t in_use(Pool pool) const;
  // The pool a claim's bytes come from: bodies of unknown length are never small.
  Pool pool(const Claim& claim) const {
    return !claim.unknown && claim.body_total <= shares_.small_body ? Pool::Small : Pool::Large;
  }

  // A body of unknown length begins to arrive / is no longer being received.
  BodyId begin_unknown();
  void end_unknown(BodyId body);

  // Takes the claim's bytes at once when it may have them now; otherwise queues it and returns
  // its ticket. `granted` runs once the bytes have been taken for the claim: on the thread that
  // gave bytes back or ended a body, outside the budget's lock.
  std::optional<Ticket> take_or_queue(const Claim& claim, std::function<void()> granted);
  // Withdraws a claim: true when it was still queued (nothing was taken for it), false when it
  // was granted already (the bytes are the caller's to give back).
  bool withdraw(Ticket ticket);
  // Takes `bytes` of the window allowance when they fit in it; never waits.
  bool reserve_window(std::size_t bytes);
  // Gives bytes of `pool` back and grants the queued claims that may go now.
  void give_back(Pool pool, std::size_t bytes);

 private:
  struct Queued {
    Ticket ticket;
    Claim claim;
    std::function<void()> granted;
  };
  std::size_t& used(Pool pool) { return used_[static_cast<std::size_t>(pool)]; }
  std::size_t used(Pool pool) const { return used_[static_cast<std::size_t>(pool)]; }
  bool oldest(const Claim& claim) const {
    return claim.unknown && !receiving_.empty() && *claim.unknown == *receiving_.begin();
  }
  // Whether `claim` may have its bytes now; `larger_waits` when a larger claim queued before it
  // still waits.
  bool may_take(const Claim& claim, bool larger_waits) const;
  // Under the lock: takes bytes for the queued claims that may go now; their callbacks.
  std::vector<std::function<void()>> grant();

  const std::size_t limit_;
  const Shares shares_;
  // What larger bodies may hold: the limit less the small share and the window allowance.
  const std::size_t large_share_;
  mutable std::mutex mutex_;
  std::array<std::size_t, 3> used_{};
  Ticket next_ticket_ = 0;
  BodyId next_body_ = 0;
  std::set<BodyId> receiving_;
  std::deque<Queued> queue_;
};

// Bytes taken from a budget by one holder, by pool, given back when the holder lets them go or
// ends.
class BudgetCharge {
 public:
  using Pool = BodyBudget::Pool;

  BudgetCharge() = default;
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() { release(); }

  std::size_t bytes() const { return bytes_[0] + bytes_[1] + bytes_[2]; }
  std::size_t bytes(Pool pool) const { return bytes_[static_cast<std::size_t>(pool)]; }
  // Records bytes taken from `budget` as this holder's (one budget per charge).
  void add(BodyBudget& budget, Pool pool, std::size_t bytes) {
    budget_ = &budget;
    bytes_[static_cast<std::size_t>(pool)] += bytes;
  }
  // Gives back `bytes` of the charge's `pool` (at most what it holds there).
  void give_back(Pool pool, std::size_t bytes);
  // Gives back `bytes` of the body's own bytes, larger ones first (at most what it holds).
  void give_back_body(std::size_t bytes);
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::array<std::size_t, 3> bytes_{};
};

// A body of unknown length registered as being received until this goes or ends it.
class UnknownBody {
 public:
  UnknownBody() = default;
  explicit UnknownBody(BodyBudget& budget) : budget_(&budget), id_(budget.begin_unknown()) {}
  UnknownBody(const UnknownBody&) = delete;
  UnknownBody& operator=(const UnknownBody&) = delete;
  ~UnknownBody() { end(); }

  std::optional<BodyBudget::BodyId> id() const {
    return budget_ != nullptr ? std::optional<BodyBudget::BodyId>(id_) : std::nullopt;
  }
  void end() {
    if (budget_ != nullptr) std::exchange(budget_, nullptr)->end_unknown(id_);
  }

 private:
  BodyBudget* budget_ = nullptr;
  BodyBudget::BodyId id_ = 0;
};

}  // namespace tavo_embedderd::http
