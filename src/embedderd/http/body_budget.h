#pragma once
// One bound for the request body bytes that all connections of the process hold at once.
//
// A body never waits while it holds bytes that other bodies wait for:
// - a body of declared length claims its whole length at once, or waits holding nothing;
// - a body of unknown length claims as it reads; the oldest such body still being received may
//   always go on, passing the limit by at most `pass` bytes (one body limit), so that bodies
//   that each hold a part cannot stall one another;
// - small bodies (up to `small_body` bytes in all) take their bytes beside larger claims that
//   wait, from a share (`small_share`) that larger bodies leave them, so that small calls are
//   not held up behind large uploads.
// Larger claims are granted in arrival order. A claim is always granted when nothing is taken,
// so that one body larger than the whole budget still goes through alone.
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

  struct Shares {
    // How far the oldest body of unknown length may take the budget past its limit.
    std::size_t pass = 0;
    // Bodies up to this size in all count as small.
    std::size_t small_body = std::size_t{1} << 20;
    // The part of the limit that larger bodies leave to small ones.
    std::size_t small_share = 0;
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
  BodyBudget(std::size_t limit, Shares shares) : limit_(limit), shares_(shares) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const;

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
  // Takes `bytes` whether they fit or not: for bytes that have arrived already.
  void take(std::size_t bytes);
  // Gives bytes back and grants the queued claims that may go now.
  void give_back(std::size_t bytes);

 private:
  struct Queued {
    Ticket ticket;
    Claim claim;
    std::function<void()> granted;
  };
  bool small(const Claim& claim) const { return claim.body_total <= shares_.small_body; }
  // Whether `claim` may have its bytes now; `larger_waits` when a larger claim queued before it
  // still waits.
  bool may_take(const Claim& claim, bool larger_waits) const;
  // Under the lock: takes bytes for the queued claims that may go now; their callbacks.
  std::vector<std::function<void()>> grant();

  const std::size_t limit_;
  const Shares shares_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  Ticket next_ticket_ = 0;
  BodyId next_body_ = 0;
  std::set<BodyId> receiving_;
  std::deque<Queued> queue_;
};

// Bytes taken from a budget by one holder, given back when the holder lets them go or ends.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() { release(); }

  std::size_t bytes() const { return bytes_; }
  // Records bytes taken from `budget` as this holder's (one budget per charge).
  void add(BodyBudget& budget, std::size_t bytes) {
    budget_ = &budget;
    bytes_ += bytes;
  }
  // Gives back `bytes` of the charge (at most what it holds).
  void give_back(std::size_t bytes);
  void release() { give_back(bytes_); }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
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
