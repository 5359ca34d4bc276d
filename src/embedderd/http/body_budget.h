#pragma once
// One bound for the request body bytes that all connections of the process hold at once. A
// connection takes bytes before it reads a body further and gives them back when the request's
// body is released; when they do not fit, it queues a claim and reads nothing until the claim is
// granted. Claims are granted in arrival order, and a claim is always granted when nothing is
// taken at all, so that one request larger than the whole budget still goes through alone.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tavo_embedderd::http {

class BodyBudget {
 public:
  using Ticket = std::uint64_t;

  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const;
  // Whether more is taken than the limit (possible through take()).
  bool over() const;

  // Takes `bytes` at once when they fit and no claim waits before them; otherwise queues a claim
  // and returns its ticket. `granted` runs once the bytes have been taken for the claim: on the
  // thread that gave bytes back, outside the budget's lock.
  std::optional<Ticket> take_or_queue(std::size_t bytes, const std::function<void()>& granted);
  // Withdraws a claim: true when it was still queued (nothing was taken for it), false when it
  // was granted already (the bytes are the caller's to give back).
  bool withdraw(Ticket ticket);
  // Takes `bytes` whether they fit or not: for bytes that have arrived already.
  void take(std::size_t bytes);
  // Gives bytes back and grants the queued claims that fit now, in order.
  void give_back(std::size_t bytes);

 private:
  struct Claim {
    Ticket ticket;
    std::size_t bytes;
    std::function<void()> granted;
  };
  bool fits(std::size_t bytes) const { return in_use_ == 0 || in_use_ + bytes <= limit_; }
  // Under the lock: takes bytes for the queued claims that fit, in order; their callbacks.
  std::vector<std::function<void()>> grant_fitting();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  Ticket next_ticket_ = 0;
  std::deque<Claim> queue_;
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

}  // namespace tavo_embedderd::http
