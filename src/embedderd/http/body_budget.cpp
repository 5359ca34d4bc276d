#include "embedderd/http/body_budget.h"

#include <algorithm>
#include <vector>

namespace tavo_embedderd::http {

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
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
    // The next oldest body may now pass the limit.
    granted = grant();
  }
  for (auto& wake : granted) wake();
}

bool BodyBudget::may_take(const Claim& claim, bool larger_waits) const {
  if (in_use_ == 0) return true;
  const std::size_t after = in_use_ + claim.bytes;
  if (claim.unknown && !receiving_.empty() && *claim.unknown == *receiving_.begin() &&
      after <= limit_ + shares_.pass) {
    return true;
  }
  if (small(claim)) return after <= limit_;
  return !larger_waits && after <= limit_ - std::min(limit_, shares_.small_share);
}

std::optional<BodyBudget::Ticket> BodyBudget::take_or_queue(const Claim& claim, std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  const bool larger_waits =
      std::any_of(queue_.begin(), queue_.end(), [this](const Queued& q) { return !small(q.claim); });
  if (may_take(claim, larger_waits)) {
    in_use_ += claim.bytes;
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

void BodyBudget::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  in_use_ += bytes;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= std::min(bytes, in_use_);
    granted = grant();
  }
  for (auto& wake : granted) wake();
}

std::vector<std::function<void()>> BodyBudget::grant() {
  std::vector<std::function<void()>> granted;
  bool larger_waits = false;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (may_take(it->claim, larger_waits)) {
      in_use_ += it->claim.bytes;
      granted.push_back(std::move(it->granted));
      it = queue_.erase(it);
      continue;
    }
    if (!small(it->claim)) larger_waits = true;
    ++it;
  }
  return granted;
}

void BudgetCharge::give_back(std::size_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (bytes == 0 || budget_ == nullptr) return;
  bytes_ -= bytes;
  budget_->give_back(bytes);
}

}  // namespace tavo_embedderd::http
