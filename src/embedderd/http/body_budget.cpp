/*
 * Keeps the body budget as per-pool counters guarded by one mutex. Claims that must wait go into a
 * FIFO queue. Unknown-length bodies being received sit in an ordered set, whose smallest id is the
 * oldest. Every path that frees bytes or ends a body rescans the queue through grant under the
 * lock and collects the callbacks of the claims it granted. It runs them only after unlocking, so
 * a callback may call back into the budget.
 */
#include "embedderd/http/body_budget.h"

#include <algorithm>
#include <vector>

namespace tavo_embedderd::http {

namespace {

// Subtraction that stops at zero: above(3, 5) is 0. This keeps large_share_ at 0 when the small
// and window shares exceed the limit.
std::size_t above(std::size_t value, std::size_t floor) { return value > floor ? value - floor : 0; }

}  // namespace

BodyBudget::BodyBudget(std::size_t limit, Shares shares)
    : limit_(limit), shares_(shares), large_share_(above(limit, shares.small_share + shares.window_share)) {}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_[0] + used_[1] + used_[2];
}

std::size_t BodyBudget::in_use(Pool pool) const {
  std::lock_guard lock(mutex_);
  return used(pool);
}

BodyBudget::BodyId BodyBudget::begin_unknown() {
  std::lock_guard lock(mutex_);
  const BodyId body = next_body_++;
  receiving_.insert(body);
  return body;
}

void BodyBudget::end_unknown(BodyId body) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    receiving_.erase(body);
    // The next oldest body may now go on.
    granted = grant();
  }
  for (auto& wake : granted) wake();
}

bool BodyBudget::may_take(const Claim& claim, bool larger_waits) const {
  // Window bytes are not counted here, so a lone claim larger than the limit is still granted.
  if (used(Pool::Small) + used(Pool::Large) == 0) return true;
  // Small bodies past their own share hold part of what larger bodies may have.
  const std::size_t small_over = above(used(Pool::Small), shares_.small_share);
  if (oldest(claim)) {
    // Its own bytes ride above the limit; what the other larger bodies hold must be within
    // their share, which they pass only with bodies received whole.
    const std::size_t own = std::min(used(Pool::Large), above(claim.body_total, claim.bytes));
    return used(Pool::Large) - own + small_over <= large_share_;
  }
  if (pool(claim) == Pool::Small) {
    // Small bodies may borrow what larger bodies leave of their share. With small_share 8,
    // large_share_ 32, Large holding 30 and Small holding 7, a claim of 2 gives 9 <= 10 and is
    // granted.
    return used(Pool::Small) + claim.bytes <= shares_.small_share + above(large_share_, used(Pool::Large));
  }
  // A larger claim never passes a larger one queued before it; small claims ignore larger_waits.
  return !larger_waits && used(Pool::Large) + small_over + claim.bytes <= large_share_;
}

std::optional<BodyBudget::Ticket> BodyBudget::take_or_queue(const Claim& claim, std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  // A new claim is judged against the whole queue, since every queued claim arrived before it.
  const bool larger_waits = std::any_of(queue_.begin(), queue_.end(),
                                        [this](const Queued& q) { return pool(q.claim) == Pool::Large; });
  if (may_take(claim, larger_waits)) {
    used(pool(claim)) += claim.bytes;
    // nullopt means the bytes were taken now; the callback is then dropped and never run.
    return std::nullopt;
  }
  const Ticket ticket = next_ticket_++;
  queue_.push_back(Queued{ticket, claim, std::move(granted)});
  return ticket;
}

bool BodyBudget::withdraw(Ticket ticket) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(queue_.begin(), queue_.end(), [ticket](const Queued& q) { return q.ticket == ticket; });
    if (it == queue_.end()) return false;
    queue_.erase(it);
    // The claim may have held back later ones.
    granted = grant();
  }
  for (auto& wake : granted) wake();
  return true;
}

bool BodyBudget::reserve_window(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Window bytes are granted at once or refused, and reserving them never grants anything queued.
  if (used(Pool::Window) + bytes > shares_.window_share) return false;
  used(Pool::Window) += bytes;
  return true;
}

void BodyBudget::give_back(Pool pool, std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    // Clamping keeps a counter from wrapping below zero when more is given back than it holds.
    used(pool) -= std::min(bytes, used(pool));
    // Window bytes play no part in may_take, so giving them back cannot unblock a claim.
    if (pool != Pool::Window) granted = grant();
  }
  for (auto& wake : granted) wake();
}

std::vector<std::function<void()>> BodyBudget::grant() {
  std::vector<std::function<void()>> granted;
  bool larger_waits = false;
  // A single pass in arrival order. Once a larger claim stays queued, later larger claims stay
  // behind it, while small claims and the oldest unknown-length body may still go.
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (may_take(it->claim, larger_waits)) {
      used(pool(it->claim)) += it->claim.bytes;
      granted.push_back(std::move(it->granted));
      it = queue_.erase(it);
      continue;
    }
    if (pool(it->claim) == Pool::Large) larger_waits = true;
    ++it;
  }
  return granted;
}

void BudgetCharge::give_back(Pool pool, std::size_t bytes) {
  auto& held = bytes_[static_cast<std::size_t>(pool)];
  bytes = std::min(bytes, held);
  // A charge with nothing added has no budget and gives nothing back.
  if (bytes == 0 || budget_ == nullptr) return;
  held -= bytes;
  budget_->give_back(pool, bytes);
}

void BudgetCharge::give_back_body(std::size_t bytes) {
  // Larger bytes are given back first; the rest comes from the small pool.
  const std::size_t large = std::min(bytes, this->bytes(Pool::Large));
  give_back(Pool::Large, large);
  give_back(Pool::Small, bytes - large);
}

void BudgetCharge::release() {
  give_back(Pool::Window, bytes(Pool::Window));
  give_back(Pool::Small, bytes(Pool::Small));
  give_back(Pool::Large, bytes(Pool::Large));
}

}  // namespace tavo_embedderd::http
